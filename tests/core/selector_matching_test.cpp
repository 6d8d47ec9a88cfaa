// Agreement of strings, hard matching, soft scoring and segment synthesis.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "torvix/core/selector.hpp"

namespace torvix {
namespace {

using Opt = std::optional<std::string>;

// "é" written as e + combining acute accent, and as the precomposed letter.
const std::string decomposedE = "e\xCC\x81";
const std::string precomposedE = "\xC3\xA9";

struct NormalizedCase {
  std::string input;
  std::string expected;
};

class Normalized : public ::testing::TestWithParam<NormalizedCase> {};

TEST_P(Normalized, ComposesAndTrimsOnlyTheEnds) {
  EXPECT_EQ(normalized(GetParam().input), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Text, Normalized,
    ::testing::Values(NormalizedCase{"AXWindow", "AXWindow"},
                      NormalizedCase{" AXWindow\n", "AXWindow"},
                      NormalizedCase{"\t\r\v\f x y \n", "x y"},
                      // no-break space, line separator, next line
                      NormalizedCase{"\xC2\xA0Save\xE2\x80\xA8\xC2\x85", "Save"},
                      NormalizedCase{"Caf" + decomposedE, "Caf" + precomposedE},
                      NormalizedCase{" Caf" + decomposedE + " ", "Caf" + precomposedE},
                      NormalizedCase{"Mixed Case,  Inner  Blanks!", "Mixed Case,  Inner  Blanks!"},
                      NormalizedCase{"   ", ""}, NormalizedCase{"", ""}));

struct SameCase {
  Opt a;
  Opt b;
  bool expected;
};

class Same : public ::testing::TestWithParam<SameCase> {};

TEST_P(Same, ComparesPresenceThenNormalisedText) {
  EXPECT_EQ(same(GetParam().a, GetParam().b), GetParam().expected);
  EXPECT_EQ(same(GetParam().b, GetParam().a), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Text, Same,
    ::testing::Values(SameCase{std::nullopt, std::nullopt, true}, SameCase{std::nullopt, "", false},
                      SameCase{"a", " a ", true}, SameCase{"a", "A", false}, SameCase{"", "", true},
                      SameCase{decomposedE, precomposedE, true}, SameCase{"a b", "a  b", false}));

struct HardCase {
  const char* label;
  SelectorSegment segment;
  NodeProperties node;
  bool expected;
};

class HardMatch : public ::testing::TestWithParam<HardCase> {};

TEST_P(HardMatch, DecidesCandidacy) {
  EXPECT_EQ(GetParam().segment.hardMatch(GetParam().node), GetParam().expected) << GetParam().label;
}

INSTANTIATE_TEST_SUITE_P(
    Segment, HardMatch,
    ::testing::Values(
        HardCase{"same role", {.role = "AXWindow"}, {.role = "AXWindow"}, true},
        HardCase{"role trimmed", {.role = "AXWindow"}, {.role = " AXWindow\n"}, true},
        HardCase{"segment role trimmed", {.role = " AXWindow "}, {.role = "AXWindow"}, true},
        HardCase{"role case matters", {.role = "AXWindow"}, {.role = "axwindow"}, false},
        HardCase{"node without role", {.role = "AXWindow"}, {.title = "AXWindow"}, false},
        HardCase{"other role", {.role = "AXButton"}, {.role = "AXGroup", .identifier = "x"}, false},
        HardCase{"any subrole when none wanted",
                 {.role = "AXButton"},
                 {.role = "AXButton", .subrole = "s"},
                 true},
        HardCase{"no subrole when none wanted", {.role = "AXButton"}, {.role = "AXButton"}, true},
        HardCase{"wanted subrole missing",
                 {.role = "AXButton", .subrole = "s"},
                 {.role = "AXButton"},
                 false},
        HardCase{"wanted subrole agrees",
                 {.role = "AXButton", .subrole = "s"},
                 {.role = "AXButton", .subrole = "s\t"},
                 true},
        HardCase{"wanted subrole differs",
                 {.role = "AXButton", .subrole = "s"},
                 {.role = "AXButton", .subrole = "t"},
                 false},
        HardCase{"wanted identifier missing",
                 {.role = "AXButton", .identifier = "i"},
                 {.role = "AXButton"},
                 false},
        HardCase{"wanted identifier differs",
                 {.role = "AXButton", .identifier = "i"},
                 {.role = "AXButton", .identifier = "I"},
                 false},
        HardCase{"wanted identifier agrees",
                 {.role = "AXButton", .identifier = "id-" + decomposedE},
                 {.role = "AXButton", .identifier = "id-" + precomposedE},
                 true},
        HardCase{"soft fields do not matter",
                 {.role = "AXButton", .title = "Save", .siblingIndex = 4},
                 {.role = "AXButton", .title = "Open"},
                 true}));

struct SoftCase {
  const char* label;
  SelectorSegment segment;
  NodeProperties node;
  std::int64_t index;
  SoftScore expected;
};

class SoftScoring : public ::testing::TestWithParam<SoftCase> {};

TEST_P(SoftScoring, WeighsAgreementsAndListsMismatchesInFixedOrder) {
  const SoftCase& c = GetParam();
  EXPECT_EQ(c.segment.softScore(c.node, c.index), c.expected) << c.label;
}

const SelectorSegment allSoft{.role = "AXLink",
                              .title = "Home",
                              .description = "Go home",
                              .domId = "home",
                              .siblingIndex = 2};

INSTANTIATE_TEST_SUITE_P(
    Segment, SoftScoring,
    ::testing::Values(
        SoftCase{
            "no soft field", {.role = "AXButton"}, {.role = "AXButton", .title = "x"}, 0, {0, {}}},
        SoftCase{"title agrees",
                 {.role = "AXButton", .title = "Save"},
                 {.role = "AXButton", .title = " Save "},
                 0,
                 {3, {}}},
        SoftCase{"title missing",
                 {.role = "AXButton", .title = "Save"},
                 {.role = "AXButton"},
                 0,
                 {0, {"title"}}},
        SoftCase{"title differs",
                 {.role = "AXButton", .title = "Save"},
                 {.role = "AXButton", .title = "save"},
                 0,
                 {0, {"title"}}},
        SoftCase{"composed title agrees",
                 {.role = "AXButton", .title = "Caf" + precomposedE},
                 {.role = "AXButton", .title = "Caf" + decomposedE},
                 0,
                 {3, {}}},
        SoftCase{"domId agrees",
                 {.role = "AXLink", .domId = "a"},
                 {.role = "AXLink", .domId = "a"},
                 0,
                 {4, {}}},
        SoftCase{"description agrees",
                 {.role = "AXLink", .description = "d"},
                 {.role = "AXLink", .description = "d"},
                 0,
                 {2, {}}},
        SoftCase{"all four agree",
                 allSoft,
                 {.role = "AXLink", .title = "Home", .description = "Go home", .domId = "home"},
                 2,
                 {10, {}}},
        SoftCase{"all four disagree",
                 allSoft,
                 {.role = "AXLink", .title = "Away", .description = "Go away", .domId = "away"},
                 0,
                 {0, {"domId", "title", "description", "siblingIndex"}}},
        SoftCase{"absent on the node counts as disagreeing",
                 allSoft,
                 {.role = "AXLink"},
                 2,
                 {1, {"domId", "title", "description"}}},
        SoftCase{"mixed",
                 allSoft,
                 {.role = "AXLink", .title = "Away", .domId = "home"},
                 2,
                 {5, {"title", "description"}}},
        SoftCase{
            "index agrees", {.role = "AXRow", .siblingIndex = 1}, {.role = "AXRow"}, 1, {1, {}}},
        SoftCase{"index differs",
                 {.role = "AXRow", .siblingIndex = 1},
                 {.role = "AXRow"},
                 0,
                 {0, {"siblingIndex"}}},
        SoftCase{"node fields the segment lacks are ignored",
                 {.role = "AXRow", .title = "t"},
                 {.role = "AXRow", .title = "t", .description = "x", .domId = "y"},
                 5,
                 {3, {}}}));

TEST(SoftWeights, AreTheFourSoftFields) {
  const std::map<std::string, std::int64_t, std::less<>> expected{
      {"domId", 4}, {"title", 3}, {"description", 2}, {"siblingIndex", 1}};
  EXPECT_EQ(SelectorSegment::softWeights(), expected);
}

TEST(MatchesExactly, NeedsTheHardFieldsAndNoSoftMismatch) {
  const SelectorSegment bare{.role = "AXButton"};
  EXPECT_TRUE(bare.matchesExactly({.role = "AXButton", .title = "anything"}, 7));
  EXPECT_FALSE(bare.matchesExactly({.role = "AXGroup"}, 0));

  const SelectorSegment titled{.role = "AXButton", .title = "Save", .siblingIndex = 1};
  EXPECT_TRUE(titled.matchesExactly({.role = "AXButton", .title = "Save"}, 1));
  EXPECT_FALSE(titled.matchesExactly({.role = "AXButton", .title = "Save"}, 0));
  EXPECT_FALSE(titled.matchesExactly({.role = "AXButton", .title = "Open"}, 1));
  EXPECT_FALSE(titled.matchesExactly({.role = "AXGroup", .title = "Save"}, 1));
}

struct SynthesisCase {
  const char* label;
  std::vector<NodeProperties> hardSiblings;
  std::int64_t index;
  SelectorSegment expected;
};

class SegmentSynthesis : public ::testing::TestWithParam<SynthesisCase> {};

TEST_P(SegmentSynthesis, CopiesTheNodeAndAddsAnIndexOnlyForLookAlikes) {
  const SynthesisCase& c = GetParam();
  const NodeProperties& self = c.hardSiblings[static_cast<std::size_t>(c.index)];
  EXPECT_EQ(segment(self, c.hardSiblings, c.index), c.expected) << c.label;
}

const NodeProperties saveButton{.role = "AXButton", .title = "Save"};

INSTANTIATE_TEST_SUITE_P(
    Segment, SegmentSynthesis,
    ::testing::Values(
        SynthesisCase{"alone", {saveButton}, 0, {.role = "AXButton", .title = "Save"}},
        SynthesisCase{"unique title",
                      {{.role = "AXButton", .title = "Open"}, saveButton},
                      1,
                      {.role = "AXButton", .title = "Save"}},
        SynthesisCase{"identical twins",
                      {{.role = "AXButton"}, {.role = "AXButton"}},
                      1,
                      {.role = "AXButton", .siblingIndex = 1}},
        SynthesisCase{"identifier never gets an index",
                      {{.role = "AXButton", .identifier = "b", .title = "Save"},
                       {.role = "AXButton", .identifier = "b", .title = "Save"}},
                      1,
                      {.role = "AXButton", .identifier = "b", .title = "Save"}},
        // the index counts every hard sibling, not only the look-alikes
        SynthesisCase{"index among all hard siblings",
                      {{.role = "AXButton", .title = "A"},
                       {.role = "AXButton", .title = "B"},
                       saveButton,
                       saveButton},
                      3,
                      {.role = "AXButton", .title = "Save", .siblingIndex = 3}},
        SynthesisCase{"look-alike by normalised text",
                      {{.role = "AXButton", .title = "Caf" + decomposedE},
                       {.role = "AXButton", .title = "Caf" + precomposedE}},
                      0,
                      {.role = "AXButton", .title = "Caf" + decomposedE, .siblingIndex = 0}},
        SynthesisCase{"a different description tells them apart",
                      {{.role = "AXButton", .title = "Save", .description = "one"},
                       {.role = "AXButton", .title = "Save", .description = "two"}},
                      1,
                      {.role = "AXButton", .title = "Save", .description = "two"}},
        // An untitled node is matched by its segment wherever the role agrees,
        // so a titled sibling is a look-alike and only the index can tell them apart.
        SynthesisCase{"untitled among titled siblings",
                      {{.role = "AXButton", .title = "Open"}, {.role = "AXButton"}, saveButton},
                      1,
                      {.role = "AXButton", .siblingIndex = 1}},
        SynthesisCase{
            "fields copied unchanged",
            {{.role = " AXCell ", .subrole = "s", .title = " T ", .description = "", .domId = "d"}},
            0,
            {.role = " AXCell ", .subrole = "s", .title = " T ", .description = "", .domId = "d"}},
        SynthesisCase{"absent role", {{.title = "x"}}, 0, {.role = "AXUnknown", .title = "x"}}));

}  // namespace
}  // namespace torvix
