// Selectors over the live tree of the simulated desktop: the window choice,
// path resolution, canonical selectors and the excluded-process refusal.
#include "ax/resolution.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "ax/ax_access.hpp"
#include "helper/sim_context.hpp"
#include "torvix/core/params.hpp"
#include "torvix/core/provider_error.hpp"

namespace torvix {
namespace {

using namespace std::chrono_literals;
using platform::Element;
using testing::SimContext;

// Tree (801), windows in this order:
//
//   21 "Main" (focused)
//   ├── OK, OK, Cancel       AXButtons, no identifiers
//   ├── list                 AXGroup with twelve AXCell "Row"
//   ├── pw                   AXTextField/AXSecureTextField "Password"
//   ├── web                  AXWebArea ── AXGroup ── AXLink "Docs"
//   └── L1 ... L64, M1 ... M65   chains of groups (added in code)
//   22 "Dup", 23 "Dup"
//
// Bare (802) has no window; Solo (803) has one and no focused window.
constexpr const char* kScenario = R"({
  "applications": [
    {"pid": 801, "bundleId": "com.example.tree", "name": "Tree", "active": true, "focusedWindow": 21,
     "startedAtMs": 1760000000000,
     "windows": [
       {"number": 21, "name": "Main", "bounds": {"x": 0, "y": 0, "width": 800, "height": 600},
        "ax": {"children": [
          {"id": "ok1", "role": "AXButton", "title": "OK"},
          {"role": "AXButton", "title": "OK"},
          {"id": "cancel", "role": "AXButton", "title": "Cancel", "description": "Closes"},
          {"role": "AXGroup", "identifier": "list", "children": [
            {"role": "AXCell", "title": "Row"}, {"role": "AXCell", "title": "Row"}, {"role": "AXCell", "title": "Row"},
            {"role": "AXCell", "title": "Row"}, {"role": "AXCell", "title": "Row"}, {"role": "AXCell", "title": "Row"},
            {"role": "AXCell", "title": "Row"}, {"role": "AXCell", "title": "Row"}, {"role": "AXCell", "title": "Row"},
            {"role": "AXCell", "title": "Row"}, {"role": "AXCell", "title": "Row"}, {"role": "AXCell", "title": "Row"}
          ]},
          {"role": "AXTextField", "subrole": "AXSecureTextField", "identifier": "pw", "title": "Password",
           "description": "Your password"},
          {"role": "AXWebArea", "identifier": "web", "children": [
            {"role": "AXGroup", "children": [{"role": "AXLink", "identifier": "docs", "title": "Docs"}]}]}
        ]}},
       {"number": 22, "name": "Dup", "bounds": {"x": 0, "y": 0, "width": 10, "height": 10}, "ax": {}},
       {"number": 23, "name": "Dup", "bounds": {"x": 20, "y": 0, "width": 10, "height": 10}, "ax": {}}
     ]},
    {"pid": 802, "bundleId": "com.example.bare", "name": "Bare"},
    {"pid": 803, "bundleId": "com.example.solo", "name": "Solo", "focusedWindow": null,
     "windows": [{"number": 31, "name": "Only", "bounds": {"x": 0, "y": 0, "width": 10, "height": 10}, "ax": {}},
                 {"number": 32, "name": "Later", "bounds": {"x": 0, "y": 0, "width": 10, "height": 10}, "ax": {}}]}
  ]
})";

// Goes through the same fromJson parser as any other JSON selector, so the tests state selectors
// as text rather than building them field by field.
MacSelector selector(std::string_view json) {
  return MacSelector::fromJson(boost::json::parse(json).as_object());
}

// The error a call throws; fails the test when it throws none.
template <typename Call>
ProviderError errorOf(Call&& call) {
  try {
    call();
  } catch (const ProviderError& e) {
    return e;
  }
  ADD_FAILURE() << "no error";
  return ProviderError("none", "none");
}

// Each test has its own simulated desktop, so changes to trust, titles or exclusions end with the
// test. ctx refers into sim and therefore has to be declared after it.
class Resolution : public ::testing::Test {
 protected:
  SimContext sim{testing::withNestedGroupChains(kScenario)};
  HelperContext& ctx = sim.context;

  // Counts from zero in scenario order: 0 is window 21 "Main", 1 is 22 and 2 is 23. An index
  // beyond these throws.
  Element window(std::size_t i) { return sim.windows(801).at(i); }
  // Worked out at each call, so every lookup gets a full five seconds, however long the test has
  // been running.
  Deadline later() { return ResolveClock::now() + 5s; }
  ElementTree::Resolution resolve(std::string_view json, bool strict) {
    return ElementTree::resolve(ctx, selector(json), strict, later());
  }
  // A strict selector in the main window of Tree with the given path.
  ElementTree::Resolution inMain(std::string_view path) {
    // The path is JSON text for an array, and the closing brace is added after it. The window
    // segment is needed because Tree has three windows, and a strict selector without one is
    // refused as ambiguous.
    return resolve(
        R"({"bundleId": "com.example.tree", "window": {"role": "AXWindow", "title": "Main"}, "path": )" +
            std::string(path) + "}",
        true);
  }
};

TEST_F(Resolution, WithoutAWindowSegmentLenientTakesTheFocusedThenTheFirstWindow) {
  const auto focused =
      Apps::window(ctx, selector(R"({"bundleId": "com.example.tree", "path": []})"), false);
  EXPECT_EQ(focused.window, window(0));
  EXPECT_EQ(focused.application.pid, 801);
  // Solo has no focused window but has two windows, so the result shows that the lenient choice
  // falls back to the first, number 31, instead of reporting a tie.
  const auto first =
      Apps::window(ctx, selector(R"({"bundleId": "com.example.solo", "path": []})"), false);
  EXPECT_EQ(first.window, sim.windows(803).at(0));

  // Bare has neither a focused nor a first window to fall back on.
  const ProviderError none = errorOf([&] {
    (void)Apps::window(ctx, selector(R"({"bundleId": "com.example.bare", "path": []})"), false);
  });
  EXPECT_EQ(none.code(), "window_not_found");
  EXPECT_EQ(none.message(), "The application has no window");
  EXPECT_EQ(none.details(), (json::object{{"bundleId", "com.example.bare"}, {"dispatch", "none"}}));
}

TEST_F(Resolution, WithoutAWindowSegmentStrictWantsTheOneWindow) {
  // Without a window segment all three windows of Tree match. Strict does not let the focus decide
  // between them, and its details name no candidates.
  const ProviderError several = errorOf([&] {
    (void)Apps::window(ctx, selector(R"({"bundleId": "com.example.tree", "path": []})"), true);
  });
  EXPECT_EQ(several.code(), "element_ambiguous");
  EXPECT_EQ(several.message(), "Several windows match the selector");
  EXPECT_EQ(several.details(), (json::object{{"dispatch", "none"}}));

  // The code and details are those of the lenient case, but the message differs: strict reports
  // that nothing matched, lenient that there is no window at all.
  const ProviderError none = errorOf([&] {
    (void)Apps::window(ctx, selector(R"({"bundleId": "com.example.bare", "path": []})"), true);
  });
  EXPECT_EQ(none.code(), "window_not_found");
  EXPECT_EQ(none.message(), "No window matches the selector");
  EXPECT_EQ(none.details(), (json::object{{"bundleId", "com.example.bare"}, {"dispatch", "none"}}));
}

TEST_F(Resolution, ALenientTieBetweenWindowsListsTheirSnapshots) {
  // The title fits windows 22 and 23 but not the focused 21. Focus does not help here, because the
  // selector has a window segment and must match it.
  const MacSelector dup = selector(
      R"({"bundleId": "com.example.tree", "window": {"role": "AXWindow", "title": "Dup"}, "path": []})");
  const ProviderError tie = errorOf([&] { (void)Apps::window(ctx, dup, false); });
  EXPECT_EQ(tie.code(), "element_ambiguous");
  const json::array& candidates = tie.details().at("candidates").as_array();
  // Fatal on a wrong count, because both entries are read by index below. Window ids are strings
  // in a snapshot, not numbers.
  ASSERT_EQ(candidates.size(), 2u);
  EXPECT_EQ(candidates[0].at("windowId"), "22");
  EXPECT_EQ(candidates[1].at("windowId"), "23");
  EXPECT_EQ(candidates[0].at("role"), "AXWindow");
  EXPECT_FALSE(candidates[0].as_object().contains("application"));

  // A title that only one window has satisfies strict as well, so it is the tie and not the window
  // segment that was refused above.
  const MacSelector main = selector(
      R"({"bundleId": "com.example.tree", "window": {"role": "AXWindow", "title": "Main"}, "path": []})");
  EXPECT_EQ(Apps::window(ctx, main, true).window, window(0));
}

TEST_F(Resolution, ChoosingAWindowNeedsTrust) {
  // The same selector succeeds in the first test of this fixture; only the missing trust makes it
  // fail, and with a permission error rather than a missing window.
  sim.setSystem({{"trusted", false}});
  const ProviderError e = errorOf([&] {
    (void)Apps::window(ctx, selector(R"({"bundleId": "com.example.tree", "path": []})"), false);
  });
  EXPECT_EQ(e.code(), "permission_denied");
  EXPECT_EQ(e.details().at("prompted"), true);
}

TEST_F(Resolution, AnEmptyPathIsTheWindowItself) {
  // Strict is no obstacle here even though the selector names no window: resolvePath starts from
  // the window it is given and does not choose one.
  const Elements::PathMatch m = Elements::resolvePath(
      ctx, selector(R"({"bundleId": "com.example.tree", "path": []})"), window(0), later(), true);
  EXPECT_EQ(m.element, window(0));
  EXPECT_TRUE(m.softMismatches.empty());

  // Lenient, since the full resolution does choose the window and strict would find three.
  const ElementTree::Resolution r =
      resolve(R"({"bundleId": "com.example.tree", "path": []})", false);
  EXPECT_EQ(r.element, window(0));
  EXPECT_TRUE(r.canonical.path.empty());
  // The selector had no window segment. The canonical one gets it from the window that was found,
  // so it can be used strictly later on.
  EXPECT_EQ(r.canonical.window, (SelectorSegment{.role = "AXWindow", .title = "Main"}));
  EXPECT_EQ(r.windowProperties.title, "Main");
}

TEST_F(Resolution, PathOutcomes) {
  // Cancel's real description is "Closes". Its title agrees and its description does not, while
  // the two OK buttons agree on neither, so Cancel wins.
  const std::string cancel =
      R"({"bundleId": "com.example.tree", "path": [{"role": "AXButton", "title": "Cancel", "description": "Opens"}]})";
  const Elements::PathMatch found =
      Elements::resolvePath(ctx, selector(cancel), window(0), later(), false);
  EXPECT_EQ(found.element, sim.element(801, "Cancel", "AXTitle"));
  // A lenient match keeps what did not fit, written as the segment's role and the property's name,
  // so the caller can see how the element differs from the selector.
  EXPECT_EQ(found.softMismatches, (std::vector<std::string>{"AXButton.description"}));

  // The role has to match even in a lenient lookup. No element of Tree is an AXSlider, so there is
  // nothing to fall back on.
  const ProviderError missing = errorOf([&] {
    (void)Elements::resolvePath(
        ctx, selector(R"({"bundleId": "com.example.tree", "path": [{"role": "AXSlider"}]})"),
        window(0), later(), false);
  });
  EXPECT_EQ(missing.code(), "element_not_found");
  EXPECT_EQ(missing.message(), "No element matches the selector");
  EXPECT_EQ(missing.details(),
            (json::object{{"bundleId", "com.example.tree"}, {"dispatch", "none"}}));
}

// One element whose subrole cannot be read is only that element's problem:
// the lookups beside it still find what they look for, and the broken one
// still matches by role.
TEST(ResolutionBesideABrokenElement, ASubroleThatCannotBeReadSpoilsNoLookup) {
  // Both codes must be treated alike: reading the subrole fails, and the lookup goes on.
  for (const int code : {-25201, -25204}) {
    SCOPED_TRACE(code);
    // The code is written into the scenario text, so each round needs a desktop of its own.
    SimContext sim(R"({"applications": [{"pid": 801, "bundleId": "com.example.tree", "name": "Tree",
      "active": true, "windows": [{"number": 21, "name": "Main",
        "bounds": {"x": 0, "y": 0, "width": 800, "height": 600}, "ax": {"children": [
          {"role": "AXButton", "title": "Broken", "errors": {"AXSubrole": )" +
                   std::to_string(code) + R"(}},
          {"role": "AXButton", "title": "Cancel"}]}}]}]})");
    const Deadline later = ResolveClock::now() + 5s;
    // The broken button comes first among the children, so the lookup has to read past it to reach
    // Cancel.
    const Elements::PathMatch cancel = Elements::resolvePath(
        sim.context,
        selector(
            R"({"bundleId": "com.example.tree", "path": [{"role": "AXButton", "title": "Cancel"}]})"),
        sim.windows(801).at(0), later, false);
    EXPECT_EQ(cancel.element, sim.element(801, "Cancel", "AXTitle"));
    // The selector asks for role and title, both still readable, and says nothing about the
    // subrole, so the element can be matched.
    const Elements::PathMatch broken = Elements::resolvePath(
        sim.context,
        selector(
            R"({"bundleId": "com.example.tree", "path": [{"role": "AXButton", "title": "Broken"}]})"),
        sim.windows(801).at(0), later, false);
    EXPECT_EQ(broken.element, sim.element(801, "Broken", "AXTitle"));
  }
}

TEST_F(Resolution, ALenientTieAmongTwelveReportsTenSnapshots) {
  // The first segment leads to the group by its identifier, and the second fits all twelve cells
  // in it equally well.
  const MacSelector rows = selector(
      R"({"bundleId": "com.example.tree", "path": [{"role": "AXGroup", "identifier": "list"}, {"role": "AXCell", "title": "Row"}]})");
  const ProviderError lenient =
      errorOf([&] { (void)Elements::resolvePath(ctx, rows, window(0), later(), false); });
  EXPECT_EQ(lenient.code(), "element_ambiguous");
  EXPECT_EQ(lenient.message(), "Several elements match the selector");
  const json::array& candidates = lenient.details().at("candidates").as_array();
  // Twelve cells tie but only ten are listed, which bounds the size of the error for a long list.
  ASSERT_EQ(candidates.size(), 10u);
  EXPECT_EQ(candidates[0].at("role"), "AXCell");
  // The snapshots in an error leave out the element's value.
  EXPECT_FALSE(candidates[0].as_object().contains("value"));

  // Strict gives the same code for the same tie but lists no candidates.
  const ProviderError strict =
      errorOf([&] { (void)Elements::resolvePath(ctx, rows, window(0), later(), true); });
  EXPECT_EQ(strict.code(), "element_ambiguous");
  EXPECT_EQ(strict.details(), (json::object{{"dispatch", "none"}}));
}

TEST_F(Resolution, TwinButtonsGetCanonicalIndexesAndAUniqueOneNone) {
  // siblingIndex counts from zero, so 1 picks the second OK. The two buttons differ in nothing
  // else the selector can name.
  const ElementTree::Resolution second =
      inMain(R"([{"role": "AXButton", "title": "OK", "siblingIndex": 1}])");
  // Main's children start with the two OK buttons, so the second OK is also child 1 of the window.
  EXPECT_EQ(second.element, AX::elements(ctx, window(0), "AXChildren").at(1));
  EXPECT_EQ(second.canonical.path,
            (std::vector<SelectorSegment>{{.role = "AXButton", .title = "OK", .siblingIndex = 1}}));
  EXPECT_EQ(second.canonical.window, (SelectorSegment{.role = "AXWindow", .title = "Main"}));

  // The first twin gets its index too. An index of 0 is not the same as none: without it the
  // segment would fit both buttons.
  const ElementTree::Resolution first =
      inMain(R"([{"role": "AXButton", "title": "OK", "siblingIndex": 0}])");
  EXPECT_EQ(first.canonical.path.at(0).siblingIndex, 0);

  // Cancel needs no index. Its description was not in the selector but is taken from the element
  // into the canonical segment.
  const ElementTree::Resolution unique = inMain(R"([{"role": "AXButton", "title": "Cancel"}])");
  EXPECT_EQ(unique.canonical.path,
            (std::vector<SelectorSegment>{
                {.role = "AXButton", .title = "Cancel", .description = "Closes"}}));
}

TEST_F(Resolution, ASecureFieldsCanonicalSegmentHasNoTexts) {
  // The scenario gives this field a title and a description, and both are left out because its
  // subrole marks it as secure. The identifier is enough to find it again.
  const ElementTree::Resolution r = inMain(R"([{"role": "AXTextField", "identifier": "pw"}])");
  EXPECT_EQ(r.canonical.path,
            (std::vector<SelectorSegment>{
                {.role = "AXTextField", .subrole = "AXSecureTextField", .identifier = "pw"}}));
}

TEST_F(Resolution, CanonicalPathsNeverSkipALevelBelowAWebArea) {
  // The link is not a direct child of the web area: a group without title or identifier lies
  // between them. The selector may skip that level, but the canonical path names it, so two
  // segments become three.
  const ElementTree::Resolution r =
      inMain(R"([{"role": "AXWebArea"}, {"role": "AXLink", "identifier": "docs"}])");
  ASSERT_EQ(r.canonical.path.size(), 3u);
  EXPECT_EQ(r.canonical.path[1].role, "AXGroup");
  EXPECT_EQ(r.canonical.path[2].identifier, "docs");
}

TEST_F(Resolution, CanonicalPathsReachSixtyFourLevelsAndNoFurther) {
  // The path of the base selector is empty, so all segments in the result come from walking
  // between the element and the window.
  const MacSelector base = selector(R"({"bundleId": "com.example.tree", "path": []})");
  const SelectorSegment windowSegment{.role = "AXWindow"};
  // deep64 ends the chain that starts with L1 right below the window. One segment for each level
  // gives 64, with the outermost level first.
  const MacSelector deep = ElementTree::canonicalPath(
      ctx, base, window(0), sim.element(801, "deep64"), windowSegment, later());
  ASSERT_EQ(deep.path.size(), 64u);
  EXPECT_EQ(deep.path.front().title, "L1");

  // One level more is refused outright; no shortened path is returned, since that would lead to
  // another element.
  const ProviderError tooDeep = errorOf([&] {
    (void)ElementTree::canonicalPath(ctx, base, window(0), sim.element(801, "deep65"),
                                     windowSegment, later());
  });
  EXPECT_EQ(tooDeep.code(), "element_not_found");
  EXPECT_EQ(tooDeep.message(), "The root no longer has a path to the window");
}

TEST_F(Resolution, AChangedOrRolelessNodeFailsItsSegment) {
  const Element ok1 = sim.element(801, "OK", "AXTitle");
  const MacSelector base = selector(R"({"bundleId": "com.example.tree", "path": []})");
  // Listed before the title changes, so this list still has the button as "OK".
  const ElementTree::CandidateList listed =
      ElementTree::candidates(ctx, window(0), base, later(), std::nullopt);
  // The order matters: list first, then change, then read again. Now the properties say "Okay"
  // while the list says "OK", and a segment built from either could point to the wrong element.
  sim.control({{"op", "update"}, {"node", "ok1"}, {"set", {{"title", "Okay"}}}});
  const NodeProperties now = AX::inspectedProperties(ctx, ok1).properties;

  const ProviderError changed = errorOf([&] { (void)ElementTree::segment(ctx, ok1, now, listed); });
  EXPECT_EQ(changed.code(), "element_not_found");
  EXPECT_EQ(changed.message(), "The accessibility node changed during inspection");

  // Default properties have no role, and a segment cannot do without one. This case has its own
  // message, so it can be told from a changed title.
  const ProviderError roleless =
      errorOf([&] { (void)ElementTree::segment(ctx, ok1, NodeProperties{}, listed); });
  EXPECT_EQ(roleless.message(), "An accessibility node no longer has a role");
}

TEST_F(Resolution, CandidateReadingStopsAtTheDeadline) {
  // The deadline has passed before the first read. The call throws instead of returning the part
  // it managed to read, since a short list could make an ambiguous match look unique.
  const ProviderError late = errorOf([&] {
    (void)ElementTree::properties(ctx, AX::elements(ctx, window(0), "AXChildren"),
                                  ResolveClock::now() - 1ms);
  });
  EXPECT_EQ(late.code(), "traversal_truncated");
  EXPECT_EQ(late.message(), "Accessibility traversal exceeded its time budget");
  EXPECT_EQ(late.details(), (json::object{{"dispatch", "none"}}));
  // With no elements there is nothing to read, so even a passed deadline does not count as an
  // error.
  EXPECT_TRUE(ElementTree::properties(ctx, {}, ResolveClock::now() - 1ms).empty());
}

TEST_F(Resolution, TheProcessWithExcludedWindowsIsNotSearched) {
  const std::string cancel = R"([{"role": "AXButton", "title": "Cancel"}])";
  // The start time is the same instant as Tree's startedAtMs, so process id and start time
  // together name the running Tree. Only window 22 is listed as excluded.
  const Params exclude(json::object{
      {"ownerGeneration", "3f2b8c1e-9a4d-4e2b-8f7a-0c1d2e3f4a5b"},
      {"supervisor", {{"processId", 801}, {"processStartedAt", "2025-10-09T08:53:20Z"}}},
      {"windows", json::array{json::object{{"windowId", "22"}}}},
  });
  (void)ctx.exclusions.replace(exclude, ctx.desktop.windowServer, ctx.desktop.system);
  // The lookup goes to window 21, which is not in the list, and is refused all the same: one
  // excluded window closes the whole process to searching.
  const ProviderError e = errorOf([&] { (void)inMain(cancel); });
  EXPECT_EQ(e.code(), "element_not_found");
  EXPECT_EQ(e.message(), "The target window is excluded");
  EXPECT_EQ(e.details(), (json::object{{"dispatch", "none"}}));

  // Another application is searched as before, and so is this one once cleared.
  EXPECT_NO_THROW((void)resolve(
      R"({"bundleId": "com.example.solo", "window": {"role": "AXWindow", "title": "Only"}, "path": []})",
      true));
  // The same lookup that failed above now succeeds, so the refusal came from the exclusion and
  // left nothing behind.
  ctx.exclusions.reset();
  EXPECT_NO_THROW((void)inMain(cancel));
}

}  // namespace
}  // namespace torvix
