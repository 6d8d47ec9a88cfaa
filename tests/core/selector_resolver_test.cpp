// The resolver over a small literal tree: candidate collection, the node and
// time budget, strict and lenient segment resolution, and path resolution.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "selector_test_tree.hpp"
#include "torvix/core/selector_resolver.hpp"

namespace torvix {
namespace {

using testing::ManualClock;
using testing::names;
using testing::node;
using testing::TestNode;
using testing::TestTree;
using testing::TreeReads;
using Resolver = SelectorResolver<TestTree, ManualClock>;
using Outcome = Resolver::Outcome;
using namespace std::chrono_literals;

// Runs a SelectorResolver over small literal trees with a clock that the test owns, and checks
// which nodes it visits, when its node or time budget ends the work, and which node a segment or a
// path selects. A test keeps a local Deadline, hands it to resolverAt, and the resolver's clock
// then reads and moves that local through a pointer. Failures come back as values through errorOf,
// and expectBudgetError compares the budget ones in full. The parameterised suites hold the
// selection rules as tables of cases, each run on a fresh resolver, because the visited count
// builds up inside a resolver.
const Deadline start = Deadline{} + 1h;

// The depth comes before the deadline here, the reverse of the ResolveLimits constructor, so a
// test can vary the depth alone. With the default deadline and a clock that stays at start, time
// cannot run out and only maxNodes can end the work.
ResolveLimits limits(std::int64_t maxNodes, std::int64_t depth = 8,
                     Deadline deadline = start + 1h) {
  return ResolveLimits(maxNodes, deadline, depth);
}

// The clock keeps the address of now, so that variable must outlive the resolver, and a test can
// change the time between calls by assigning to it. The default step of zero freezes the clock.
// Read counts are gathered only when reads is given.
Resolver resolverAt(Deadline& now, ResolveLimits l, TreeReads* reads = nullptr,
                    ResolveClock::duration step = ResolveClock::duration::zero()) {
  return Resolver(TestTree(reads), l, ManualClock{&now, step});
}

// Turns a thrown ProviderError into a value, so that a test can inspect its code, message and
// details. An empty result means that run returned normally. An exception of another type is not
// caught here and fails the test by itself.
std::optional<ProviderError> errorOf(const std::function<void()>& run) {
  try {
    run();
  } catch (const ProviderError& e) {
    return e;
  }
  return std::nullopt;
}

// A case label as a test name.
std::string testName(std::string label) {
  for (char& ch : label) {
    // The cast matters because std::isalnum is undefined for negative char values. GoogleTest
    // accepts only letters, digits and underscores here: "role only, strict" becomes
    // "role_only__strict". Labels in one suite must still differ after this, since duplicate test
    // names are rejected.
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  }
  return label;
}

// The visited count includes the node that broke the budget, so running out of nodes reports
// maxNodes + 1. The ASSERT leaves only this helper, not the calling test, but it does keep the
// lines below from dereferencing an empty optional.
void expectBudgetError(const std::optional<ProviderError>& error, std::int64_t visited) {
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->code(), "traversal_truncated");
  EXPECT_EQ(error->message(), "Accessibility traversal exceeded its node or time budget");
  // The details are compared as a whole object, so an added or missing key fails as well as a
  // wrong number.
  EXPECT_EQ(error->details(), (json::object{{"visitedNodes", visited}, {"dispatch", "none"}}));
}

// root
// ├── a
// │   └── a1
// │       └── a11
// │           └── a111
// └── b
//     ├── b1
//     └── b2
const TestNode layered =
    node("root", {.role = "AXWindow"},
         {node("a", {.role = "AXGroup"},
               {node("a1", {.role = "AXGroup"},
                     {node("a11", {.role = "AXGroup"}, {node("a111", {.role = "AXButton"})})})}),
          node("b", {.role = "AXGroup"},
               {node("b1", {.role = "AXButton"}), node("b2", {.role = "AXButton"})})});

// One walk over the layered tree. The expected list serves twice: its order is the visiting order,
// and its length is the number of nodes that must have been counted.
struct CandidatesCase {
  bool deep;
  std::int64_t depth;
  std::vector<std::string> expected;
};

class Candidates : public ::testing::TestWithParam<CandidatesCase> {};

// Comparing visited with the size of the list shows that the root itself is not charged to the
// budget and that no node is counted twice.
TEST_P(Candidates, WalksBreadthFirstDownToTheWebDepth) {
  Deadline now = start;
  Resolver resolver = resolverAt(now, limits(2000, GetParam().depth));
  EXPECT_EQ(names(resolver.candidates(&layered, GetParam().deep)), GetParam().expected);
  EXPECT_EQ(resolver.visited(), static_cast<std::int64_t>(GetParam().expected.size()));
}

// A shallow walk gives a and b even with depth 8, so the depth bears on deep walks only. Depths 0
// and 1 give the same result, since the direct children are listed in either case. Depth 2 adds
// a1, b1 and b2, depth 3 adds a11, and depth 8 reaches a111. In a depth-first walk a1 would come
// before b.
INSTANTIATE_TEST_SUITE_P(
    Resolver, Candidates,
    ::testing::Values(CandidatesCase{false, 8, {"a", "b"}}, CandidatesCase{true, 1, {"a", "b"}},
                      CandidatesCase{true, 0, {"a", "b"}},
                      CandidatesCase{true, 2, {"a", "b", "a1", "b1", "b2"}},
                      CandidatesCase{true, 3, {"a", "b", "a1", "b1", "b2", "a11"}},
                      CandidatesCase{true, 8, {"a", "b", "a1", "b1", "b2", "a11", "a111"}}));

// root ── c1, c2, c3
const TestNode threeChildren =
    node("root", {.role = "AXWindow"},
         {node("c1", {.role = "AXButton"}), node("c2", {.role = "AXButton"}),
          node("c3", {.role = "AXButton"})});

// The limit is inclusive: three children fit a limit of 3. With a limit of 2 the third child is
// counted first and then rejected, which is why the error reports 3 and not 2.
TEST(ResolverBudget, CountsExactlyMaxNodesAndFailsOnTheNext) {
  Deadline now = start;
  Resolver enough = resolverAt(now, limits(3));
  EXPECT_EQ(names(enough.candidates(&threeChildren, false)),
            (std::vector<std::string>{"c1", "c2", "c3"}));

  Resolver tooFew = resolverAt(now, limits(2));
  expectBudgetError(errorOf([&] { tooFew.candidates(&threeChildren, false); }), 3);
}

// The count belongs to the resolver and is not reset between calls. The first call uses 3 of the 5
// nodes, the second brings the count to 4 and 5, and its third child makes 6, which fails.
TEST(ResolverBudget, CoversEverythingOneResolverDoes) {
  Deadline now = start;
  Resolver resolver = resolverAt(now, limits(5));
  resolver.candidates(&threeChildren, false);
  EXPECT_EQ(resolver.visited(), 3);
  expectBudgetError(errorOf([&] { resolver.candidates(&threeChildren, false); }), 6);
}

// Index 1 selects b out of a and b, then b2 out of b1 and b2. The subtree of a is never counted,
// because a walk outside a web area lists only the children of the node just matched. With a limit
// of 3, b2 is the fourth node and fails.
TEST(ResolverBudget, SpansTheSegmentsOfAPath) {
  // 2 nodes for the window's children, then 2 for b's children: 4 in all.
  const std::vector<SelectorSegment> path{{.role = "AXGroup", .siblingIndex = 1},
                                          {.role = "AXButton", .siblingIndex = 1}};
  Deadline now = start;
  Resolver enough = resolverAt(now, limits(4));
  EXPECT_EQ(enough.resolvePath(path, &layered, true).match().node->name, "b2");
  Resolver tooFew = resolverAt(now, limits(3));
  expectBudgetError(errorOf([&] { tooFew.resolvePath(path, &layered, true); }), 4);
}

TEST(ResolverBudget, CollectsEveryCandidateBeforeReadingProperties) {
  // The first child's properties cannot be read, but the node budget runs out
  // first: candidates are all counted before any is scored.
  TestNode tree = threeChildren;
  // The tree is a deep copy, as children are held by value, so the shared threeChildren stays
  // readable for the other tests. If scoring were mixed with counting, the "ax_error" of c1 would
  // surface here in place of the budget error.
  tree.children[0].failsProperties = true;
  Deadline now = start;
  Resolver resolver = resolverAt(now, limits(2));
  expectBudgetError(errorOf([&] { resolver.resolve({.role = "AXButton"}, &tree, false, false); }),
                    3);
}

// Every child has the wanted role, so each one has to be looked at, although none has the title.
// Comparing the whole map also shows that the properties of the root are not read.
TEST(ResolverBudget, ReadsEachCandidatesPropertiesOnce) {
  TreeReads reads;
  Deadline now = start;
  Resolver resolver = resolverAt(now, limits(2000), &reads);
  resolver.resolve({.role = "AXButton", .title = "x"}, &threeChildren, false, false);
  EXPECT_EQ(reads.properties, (std::map<std::string, int>{{"c1", 1}, {"c2", 1}, {"c3", 1}}));
}

// The parameter is the strict flag; the tests below must hold in both modes.
class ResolverDeadline : public ::testing::TestWithParam<bool> {};

// The deadline lies 1 ms before the frozen clock, while 2000 nodes are far from used up. The
// failure comes with the first counted node, hence 1, and carries the same message as running out
// of nodes.
TEST_P(ResolverDeadline, APassedDeadlineFailsWhenTheFirstNodeIsCounted) {
  const bool strict = GetParam();
  Deadline now = start;
  Resolver resolver = resolverAt(now, limits(2000, 8, start - 1ms));
  expectBudgetError(
      errorOf([&] { resolver.resolve({.role = "AXButton"}, &threeChildren, false, strict); }), 1);
}

// A leaf has no children, so nothing is counted and the late clock never becomes an error. The
// answer is an ordinary notFound, even though the deadline has passed.
TEST_P(ResolverDeadline, NothingToCountIsNoFailure) {
  const TestNode leaf = node("leaf", {.role = "AXButton"});
  Deadline now = start;
  Resolver resolver = resolverAt(now, limits(2000, 8, start - 1ms));
  EXPECT_TRUE(resolver.resolve({.role = "AXButton"}, &leaf, false, GetParam()).isNotFound());
}

// An empty path matches the starting node itself, with neither a node nor any time left in the
// budget. Callers can therefore address the window with no segments at all.
TEST_P(ResolverDeadline, EmptyPathCountsNothing) {
  Deadline now = start;
  Resolver resolver = resolverAt(now, limits(0, 8, start - 1ms));
  const Outcome outcome = resolver.resolvePath({}, &threeChildren, GetParam());
  ASSERT_TRUE(outcome.isFound());
  EXPECT_EQ(outcome.match().node, &threeChildren);
  EXPECT_TRUE(outcome.match().softMismatches.empty());
  EXPECT_EQ(resolver.visited(), 0);
}

// The argument is GoogleTest's parameter info, whose param member holds the bool, hence
// param.param.
INSTANTIATE_TEST_SUITE_P(Resolver, ResolverDeadline, ::testing::Values(true, false),
                         [](const auto& param) { return param.param ? "strict" : "lenient"; });

TEST(ResolverDeadline, StrictStopsWhenTheDeadlinePassesWhileScoring) {
  // Each clock reading advances 1 ms: the three counts read start, +1, +2 (all
  // within the deadline at +2); the strict check before the first properties
  // read sees +3.
  Deadline now = start;
  // The third count reads exactly the deadline and still passes, so the limit is inclusive for
  // time as it is for nodes. Only a reading later than start + 2 ms fails.
  Resolver strict = resolverAt(now, limits(2000, 8, start + 2ms), nullptr, 1ms);
  const std::optional<ProviderError> error = errorOf([&] {
    strict.resolve({.role = "AXButton", .siblingIndex = 0}, &threeChildren, false, true);
  });
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->code(), "traversal_truncated");
  // This is not the error raised while counting: the message names only the time budget and the
  // details carry no visitedNodes. That is why expectBudgetError cannot be used here.
  EXPECT_EQ(error->message(), "Accessibility traversal exceeded its time budget");
  EXPECT_EQ(error->details(), (json::object{{"dispatch", "none"}}));

  // The strict run took four readings and left the clock at start + 4 ms. Without this reset the
  // lenient run would already fail on its first counted node.
  now = start;
  Resolver lenient = resolverAt(now, limits(2000, 8, start + 2ms), nullptr, 1ms);
  // The lenient mode does not consult the clock while scoring. A check at the same point would
  // read start + 3 ms and throw, but the call finishes and index 0 gives c1.
  EXPECT_EQ(lenient.resolve({.role = "AXButton", .siblingIndex = 0}, &threeChildren, false, false)
                .match()
                .node->name,
            "c1");
}

// An error thrown by the tree must reach the caller as it was thrown, with no budget code in its
// place and no details added by the resolver.
TEST(ResolverErrors, TreeErrorsPassUnchanged) {
  TestNode brokenChildren = layered;
  // Child 1 of layered is b, which the walk reaches after the children of root and of a have been
  // read.
  brokenChildren.children[1].failsChildren = true;
  TestNode brokenProperties = threeChildren;
  // The unreadable node is the last of the three, so the error also shows that scoring goes on to
  // the final candidate.
  brokenProperties.children[2].failsProperties = true;
  Deadline now = start;

  // The generous node limit keeps a budget error from hiding the tree's own error.
  Resolver deep = resolverAt(now, limits(2000));
  std::optional<ProviderError> error = errorOf([&] { deep.candidates(&brokenChildren, true); });
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->description(), "ax_error: children of b");
  EXPECT_TRUE(error->details().empty());

  Resolver scoring = resolverAt(now, limits(2000));
  error = errorOf([&] { scoring.resolve({.role = "AXButton"}, &brokenProperties, false, true); });
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->description(), "ax_error: properties of c3");
}

// One segment resolved against the direct children of root. The case owns its tree by value, so
// the node pointers in an outcome stay valid while the case is checked.
struct ResolveCase {
  const char* label;
  TestNode root;
  SelectorSegment segment;
  // Strict accepts only candidates that agree on every field given in the segment. Lenient takes
  // the best score and reports the fields that disagreed.
  bool strict;
  Outcome::Kind kind;
  std::vector<std::string> nodes;  // the found node, or the ambiguous ones
  // The fields of the found node that disagreed, by bare field name. It is compared only when a
  // node was found, and empty means an exact match.
  std::vector<std::string> mismatches = {};
};

class Resolve : public ::testing::TestWithParam<ResolveCase> {};

// The ASSERT on the kind comes first, so match() and nodes() are called only on an outcome of the
// fitting kind. For notFound the kind is the whole check.
TEST_P(Resolve, ChoosesByTheStrictOrLenientRule) {
  const ResolveCase& c = GetParam();
  Deadline now = start;
  Resolver resolver = resolverAt(now, limits(2000));
  const Outcome outcome = resolver.resolve(c.segment, &c.root, false, c.strict);
  ASSERT_EQ(outcome.kind(), c.kind) << c.label;
  if (outcome.isFound()) {
    EXPECT_EQ(std::vector<std::string>{outcome.match().node->name}, c.nodes) << c.label;
    EXPECT_EQ(outcome.match().softMismatches, c.mismatches) << c.label;
  } else if (outcome.isAmbiguous()) {
    EXPECT_EQ(names(outcome.nodes()), c.nodes) << c.label;
  }
}

// win ── b0 AXButton, b1 AXButton
const TestNode twoButtons =
    node("win", {.role = "AXWindow"},
         {node("b0", {.role = "AXButton"}), node("b1", {.role = "AXButton"})});

// win ── t0 AXStaticText, b0 AXButton, t1 AXStaticText, b1 AXButton
const TestNode mixed =
    node("win", {.role = "AXWindow"},
         {node("t0", {.role = "AXStaticText"}), node("b0", {.role = "AXButton"}),
          node("t1", {.role = "AXStaticText"}), node("b1", {.role = "AXButton"})});

// win ── other (identifier "go", title "Other")
const TestNode oneIdentified =
    node("win", {.role = "AXWindow"},
         {node("other", {.role = "AXButton", .identifier = "go", .title = "Other"})});

// win ── A (title "Save"), B (domId "save")
const TestNode titleOrDomId = node("win", {.role = "AXWindow"},
                                   {node("A", {.role = "AXButton", .title = "Save"}),
                                    node("B", {.role = "AXButton", .domId = "save"})});

// win ── A (title "Save"), B (title "Save"), C (title "Open")
const TestNode equalTitles = node("win", {.role = "AXWindow"},
                                  {node("A", {.role = "AXButton", .title = "Save"}),
                                   node("B", {.role = "AXButton", .title = "Save"}),
                                   node("C", {.role = "AXButton", .title = "Open"})});

// win ── x0, x1 (both identifier "x", titles "P" and "Q")
const TestNode sharedIdentifier =
    node("win", {.role = "AXWindow"},
         {node("x0", {.role = "AXButton", .identifier = "x", .title = "P"}),
          node("x1", {.role = "AXButton", .identifier = "x", .title = "Q"})});

using Kind = Outcome::Kind;
// With nothing but a role, each button fits equally well, so two buttons are ambiguous in either
// mode.
const SelectorSegment button{.role = "AXButton"};

// For "heavier field wins", A agrees on the title and B on the domId; B wins, so domId outweighs
// title and the title is reported. For "heavier title beats the index", A sits at index 0 but C
// has the title, and C wins. The index counts candidates of the right role: in mixed, index 1 is
// b1, the fourth child. Lenient still needs some agreement: a title nobody has gives notFound,
// unless an identifier matches, which carries a node even with a wrong title.
INSTANTIATE_TEST_SUITE_P(
    Resolver, Resolve,
    ::testing::Values(
        ResolveCase{"role only, strict", twoButtons, button, true, Kind::ambiguous, {"b0", "b1"}},
        ResolveCase{"role only, lenient", twoButtons, button, false, Kind::ambiguous, {"b0", "b1"}},
        ResolveCase{"index, strict",
                    twoButtons,
                    {.role = "AXButton", .siblingIndex = 1},
                    true,
                    Kind::found,
                    {"b1"}},
        ResolveCase{"index, lenient",
                    twoButtons,
                    {.role = "AXButton", .siblingIndex = 1},
                    false,
                    Kind::found,
                    {"b1"}},
        ResolveCase{"index out of range, lenient",
                    twoButtons,
                    {.role = "AXButton", .siblingIndex = 2},
                    false,
                    Kind::notFound,
                    {}},
        ResolveCase{"index counts hard candidates only",
                    mixed,
                    {.role = "AXButton", .siblingIndex = 1},
                    true,
                    Kind::found,
                    {"b1"}},
        ResolveCase{"no role agrees", mixed, {.role = "AXCheckBox"}, false, Kind::notFound, {}},
        ResolveCase{"title nobody has, strict",
                    twoButtons,
                    {.role = "AXButton", .title = "Save"},
                    true,
                    Kind::notFound,
                    {}},
        ResolveCase{"title nobody has, lenient",
                    twoButtons,
                    {.role = "AXButton", .title = "Save"},
                    false,
                    Kind::notFound,
                    {}},
        ResolveCase{"identifier with another title, strict",
                    oneIdentified,
                    {.role = "AXButton", .identifier = "go", .title = "Save"},
                    true,
                    Kind::notFound,
                    {}},
        ResolveCase{"identifier with another title, lenient",
                    oneIdentified,
                    {.role = "AXButton", .identifier = "go", .title = "Save"},
                    false,
                    Kind::found,
                    {"other"},
                    {"title"}},
        ResolveCase{"identifier keeps every score, lenient",
                    sharedIdentifier,
                    {.role = "AXButton", .identifier = "x", .title = "R"},
                    false,
                    Kind::ambiguous,
                    {"x0", "x1"}},
        ResolveCase{"identifier, best title wins",
                    sharedIdentifier,
                    {.role = "AXButton", .identifier = "x", .title = "Q"},
                    false,
                    Kind::found,
                    {"x1"}},
        ResolveCase{"heavier field wins, lenient",
                    titleOrDomId,
                    {.role = "AXButton", .title = "Save", .domId = "save"},
                    false,
                    Kind::found,
                    {"B"},
                    {"title"}},
        ResolveCase{"neither exact, strict",
                    titleOrDomId,
                    {.role = "AXButton", .title = "Save", .domId = "save"},
                    true,
                    Kind::notFound,
                    {}},
        ResolveCase{"equal best scores, lenient",
                    equalTitles,
                    {.role = "AXButton", .title = "Save"},
                    false,
                    Kind::ambiguous,
                    {"A", "B"}},
        ResolveCase{"equal exact matches, strict",
                    equalTitles,
                    {.role = "AXButton", .title = "Save"},
                    true,
                    Kind::ambiguous,
                    {"A", "B"}},
        ResolveCase{"title and index single one out, strict",
                    equalTitles,
                    {.role = "AXButton", .title = "Save", .siblingIndex = 1},
                    true,
                    Kind::found,
                    {"B"}},
        ResolveCase{"heavier title beats the index, lenient",
                    equalTitles,
                    {.role = "AXButton", .title = "Open", .siblingIndex = 0},
                    false,
                    Kind::found,
                    {"C"},
                    {"siblingIndex"}}),
    [](const auto& param) { return testName(param.param.label); });

// win
// ├── group (identifier "tools", description "Tools")
// │   └── save (title "Save")
// └── web AXWebArea
//     └── div AXGroup
//         └── link AXLink (title "Home")
//             └── span AXGroup
//                 └── deepLink AXLink (title "Deep")
const TestNode page =
    node("win", {.role = "AXWindow"},
         {node("group", {.role = "AXGroup", .identifier = "tools", .description = "Tools"},
               {node("save", {.role = "AXButton", .title = "Save"})}),
          node("web", {.role = "AXWebArea"},
               {node("div", {.role = "AXGroup"},
                     {node("link", {.role = "AXLink", .title = "Home"},
                           {node("span", {.role = "AXGroup"},
                                 {node("deepLink", {.role = "AXLink", .title = "Deep"})})})})})});

// One path resolved from the window of page, each segment starting at the node that the previous
// one found.
struct PathCase {
  const char* label;
  std::vector<SelectorSegment> path;
  // How many levels below the current node are searched once the path has passed a web area.
  std::int64_t webDepth;
  bool strict;
  Outcome::Kind kind;
  std::vector<std::string> nodes;
  // Unlike in ResolveCase, each entry has the segment's role and a dot before the field, since
  // several segments of a path can contribute.
  std::vector<std::string> mismatches = {};
};

class ResolvePath : public ::testing::TestWithParam<PathCase> {};

TEST_P(ResolvePath, WalksSegmentBySegment) {
  const PathCase& c = GetParam();
  Deadline now = start;
  Resolver resolver = resolverAt(now, limits(2000, c.webDepth));
  const Outcome outcome = resolver.resolvePath(c.path, &page, c.strict);
  ASSERT_EQ(outcome.kind(), c.kind) << c.label;
  if (outcome.isFound()) {
    EXPECT_EQ(std::vector<std::string>{outcome.match().node->name}, c.nodes) << c.label;
    EXPECT_EQ(outcome.match().softMismatches, c.mismatches) << c.label;
  } else if (outcome.isAmbiguous()) {
    EXPECT_EQ(names(outcome.nodes()), c.nodes) << c.label;
  }
}

// Matching this segment switches the rest of the walk from children to descendants.
const SelectorSegment webArea{.role = "AXWebArea"};
const SelectorSegment homeLink{.role = "AXLink", .title = "Home"};
// Found through its identifier, with a description that disagrees.
const SelectorSegment toolbarGroup{
    .role = "AXGroup", .identifier = "tools", .description = "Toolbar"};

// Under web, link is at level 2 (div, link), so depth 2 finds it and depth 1 does not. "web switch
// stays on" starts its last step at div, where deepLink is at level 3 (link, span, deepLink); a
// search of children alone would see only link. The role " AXWebArea" matches the node in spite of
// its leading space but does not turn the switch on, so homeLink is sought among the children of
// web and missed. A mismatch entry keeps the role as written, space included.
INSTANTIATE_TEST_SUITE_P(
    Resolver, ResolvePath,
    ::testing::Values(
        PathCase{"mismatch named by role and field",
                 {toolbarGroup, {.role = "AXButton", .title = "Save"}},
                 8,
                 false,
                 Kind::found,
                 {"save"},
                 {"AXGroup.description"}},
        PathCase{"role written as given",
                 {{.role = " AXGroup", .identifier = "tools", .description = "Toolbar"},
                  {.role = "AXButton", .title = "Open", .siblingIndex = 0}},
                 8,
                 false,
                 Kind::found,
                 {"save"},
                 {" AXGroup.description", "AXButton.title"}},
        PathCase{"strict tolerates no mismatch",
                 {toolbarGroup, {.role = "AXButton", .title = "Save"}},
                 8,
                 true,
                 Kind::notFound,
                 {}},
        PathCase{
            "below a web area, descendants", {webArea, homeLink}, 2, true, Kind::found, {"link"}},
        PathCase{"web depth too shallow", {webArea, homeLink}, 1, true, Kind::notFound, {}},
        PathCase{"web switch needs the exact role",
                 {{.role = " AXWebArea"}, homeLink},
                 8,
                 true,
                 Kind::notFound,
                 {}},
        PathCase{
            "web switch stays on",
            {webArea, {.role = "AXGroup", .siblingIndex = 0}, {.role = "AXLink", .title = "Deep"}},
            3,
            true,
            Kind::found,
            {"deepLink"}},
        PathCase{"ambiguous segment ends the walk",
                 {webArea, {.role = "AXGroup"}, {.role = "AXLink", .title = "Deep"}},
                 8,
                 false,
                 Kind::ambiguous,
                 {"div", "span"}},
        PathCase{"descendant ambiguity in level order",
                 {webArea, {.role = "AXLink"}},
                 8,
                 false,
                 Kind::ambiguous,
                 {"link", "deepLink"}},
        PathCase{"not found stops the walk",
                 {{.role = "AXToolbar"}, {.role = "AXButton"}},
                 8,
                 false,
                 Kind::notFound,
                 {}}),
    [](const auto& param) { return testName(param.param.label); });

// Segments synthesised for each child of a row of siblings must resolve back
// to that child, strictly and leniently.
//
// win ── open "Open", blank (no title), save "Save", twinA "Twin", twinB "Twin",
//        text AXStaticText "Save", id (identifier "id", title "Save")
TEST(SynthesisedSegments, ResolveBackToTheirNode) {
  // The row holds the hard cases: a button without a title, two twins that only their position
  // tells apart, and the title "Save" shared by a button, a text and a button with an identifier.
  const TestNode row = node(
      "win", {.role = "AXWindow"},
      {node("open", {.role = "AXButton", .title = "Open"}), node("blank", {.role = "AXButton"}),
       node("save", {.role = "AXButton", .title = "Save"}),
       node("twinA", {.role = "AXButton", .title = "Twin"}),
       node("twinB", {.role = "AXButton", .title = "Twin"}),
       node("text", {.role = "AXStaticText", .title = "Save"}),
       node("id", {.role = "AXButton", .identifier = "id", .title = "Save"})});
  for (const TestNode& child : row.children) {
    const NodeProperties& self = child.properties;
    // Only the role, subrole and identifier go in, to select the siblings that compete with this
    // child. The role is dereferenced unchecked, so each node of the row must have one.
    const SelectorSegment provisional{
        .role = *self.role, .subrole = self.subrole, .identifier = self.identifier};
    std::vector<NodeProperties> hard;
    std::int64_t k = 0;
    for (const TestNode& sibling : row.children) {
      if (!provisional.hardMatch(sibling.properties)) continue;
      // The position has to be taken before the push, while the size still equals the index the
      // child is about to get. It counts competing siblings, not row places: text is the sixth
      // child but gets 0, and twinB gets 4.
      if (&sibling == &child) k = static_cast<std::int64_t>(hard.size());
      hard.push_back(sibling.properties);
    }
    const SelectorSegment synthesised = segment(self, hard, k);
    for (const bool strict : {true, false}) {
      Deadline now = start;
      // A fresh resolver for each run keeps the node count of one child from eating into the
      // budget of the next.
      Resolver resolver = resolverAt(now, limits(2000));
      const Outcome outcome = resolver.resolve(synthesised, &row, false, strict);
      ASSERT_TRUE(outcome.isFound()) << child.name << (strict ? " strict" : " lenient");
      // Compares addresses, because twinA and twinB have equal properties and only identity shows
      // that the right one was found.
      EXPECT_EQ(outcome.match().node, &child) << child.name;
      // Even a lenient match must be exact here; a soft mismatch would mean that the segment
      // misdescribes its own node.
      EXPECT_TRUE(outcome.match().softMismatches.empty()) << child.name;
    }
  }
}

}  // namespace
}  // namespace torvix
