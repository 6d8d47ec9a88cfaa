// The announced selector additions over literal trees: descendant segments,
// text operators, explained failures and healing, and their JSON form.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <functional>
#include <map>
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
using Kind = Outcome::Kind;
using namespace std::chrono_literals;

// A fixed instant for the clock, away from the zero point. Each resolver in this file is given
// start + 1h as its time limit and reads the time from a local set to start, which no test moves
// forward, so the searches here end by result or by node count and not by time.
const Deadline start = Deadline{} + 1h;

// The clock is handed the address of now, so the caller's variable must outlive the resolver. The
// non-const reference keeps a temporary from being passed. Because reads comes after maxNodes, a
// test that wants counters must spell out the budget too.
Resolver resolverAt(Deadline& now, std::int64_t maxNodes = 2000, TreeReads* reads = nullptr) {
  return Resolver(TestTree(reads), ResolveLimits(maxNodes, start + 1h, 8), ManualClock{&now});
}

// Turns a throw into a value the test can examine. A ProviderError comes back as a copy, which
// stays valid after the handler has ended, and nullopt means that run threw nothing. Any other
// exception type passes through and fails the test that called it.
std::optional<ProviderError> errorOf(const std::function<void()>& run) {
  try {
    run();
  } catch (const ProviderError& e) {
    return e;
  }
  return std::nullopt;
}

// Returns the object by value because the parsed value it is taken from is a temporary that is
// gone at the end of the statement.
json::object parse(const char* text) { return boost::json::parse(text).as_object(); }

// ── JSON form ────────────────────────────────────────────────────────────

struct Rejection {
  // JSON text, parsed when the test runs. It is also printed with each failed check, since the
  // rows have no label.
  const char* selector;
  const char* code;
  // Compared in full with the error's message, so a change of wording in the parser needs the same
  // change here.
  const char* message;
};

class AdditionRejects : public ::testing::TestWithParam<Rejection> {};

TEST_P(AdditionRejects, WithAClearMessage) {
  const Rejection& c = GetParam();
  // The cast drops the parsed selector, as the throw is the result of interest. A selector that
  // parses leaves error empty, and the ASSERT below stops the test before error is dereferenced.
  const auto error = errorOf([&] { (void)MacSelector::fromJson(parse(c.selector)); });
  ASSERT_TRUE(error.has_value()) << c.selector;
  EXPECT_EQ(error->code(), c.code) << c.selector;
  EXPECT_EQ(error->message(), c.message) << c.selector;
  // A malformed selector is reported by code and message alone. Details are expected where a
  // lookup runs out of nodes, as in StaysWithinTheNodeBudget.
  EXPECT_TRUE(error->details().empty()) << c.selector;
}

// The rows fix how strict the parser is: the number 1 is not taken for true, "Contains" with a
// capital is no operator name, and an operator without its text is refused. In the raw string, \n
// is left for the JSON parser to turn into a line break, so that title is a space and a newline
// and counts as empty once trimmed.
INSTANTIATE_TEST_SUITE_P(
    Selector, AdditionRejects,
    ::testing::Values(
        Rejection{R"({"bundleId":"a","path":[{"role":"AXButton","descendant":"yes"}]})",
                  "invalid_selector", "Selector descendant must be true or false"},
        Rejection{R"({"bundleId":"a","path":[{"role":"AXButton","descendant":1}]})",
                  "invalid_selector", "Selector descendant must be true or false"},
        Rejection{R"({"bundleId":"a","window":{"descendant":true}})", "invalid_selector",
                  "Selector window cannot be a descendant segment"},
        Rejection{R"({"bundleId":"a","path":[{"role":"B","title":"x","operators":"contains"}]})",
                  "invalid_selector", "Selector operators must be an object"},
        Rejection{
            R"({"bundleId":"a","path":[{"role":"B","domId":"x","operators":{"domId":"contains"}}]})",
            "invalid_selector",
            "Selector operators apply to title and description only, not domId"},
        Rejection{
            R"({"bundleId":"a","path":[{"role":"B","title":"x","operators":{"title":"like"}}]})",
            "invalid_selector",
            "Selector operator for title must be equals, equalsIgnoringCase, contains or "
            "containsIgnoringCase"},
        Rejection{
            R"({"bundleId":"a","path":[{"role":"B","title":"x","operators":{"title":"Contains"}}]})",
            "invalid_selector",
            "Selector operator for title must be equals, equalsIgnoringCase, contains or "
            "containsIgnoringCase"},
        Rejection{
            R"({"bundleId":"a","path":[{"role":"B","operators":{"description":"contains"}}]})",
            "invalid_selector", "Selector operator for description needs a description"},
        Rejection{
            R"({"bundleId":"a","path":[{"role":"B","title":" \n","operators":{"title":"containsIgnoringCase"}}]})",
            "invalid_selector", "Selector title must not be empty for containsIgnoringCase"},
        // The plain form's faults come first, with their own code.
        Rejection{R"({"bundleId":"a","path":[{"role":"B","title":3,"descendant":"yes"}]})",
                  "invalid_params", "Selector title must be a string"},
        Rejection{R"({"path":[{"role":"B","descendant":"yes"}]})", "invalid_params",
                  "Selector bundleId is required"}));

// Parses one selector that uses the additions in its window and its first segment, then writes it
// back. What equals a default must vanish from the output, so that a selector without additions
// keeps the plain form.
TEST(AdditionJson, ReadsAndWritesBackOnlyWhatWasAskedFor) {
  const MacSelector selector = MacSelector::fromJson(parse(
      R"({"bundleId":"a","window":{"title":"Doc","operators":{"title":"contains"}},
          "path":[{"role":"AXButton","title":"sans","description":"Font",
                   "descendant":true,"operators":{"title":"containsIgnoringCase","description":"equals"}},
                  {"role":"AXStaticText","descendant":false,"operators":null}]})"));
  ASSERT_EQ(selector.path.size(), 2u);
  EXPECT_TRUE(selector.path[0].descendant);
  EXPECT_EQ(selector.path[0].titleOperator, TextOperator::containsIgnoringCase);
  // "equals" is spelled out in the input but is also the default, which is why the description has
  // no entry under operators in the text expected below.
  EXPECT_EQ(selector.path[0].descriptionOperator, TextOperator::equals);
  EXPECT_EQ(selector.window->titleOperator, TextOperator::contains);
  // An explicit false and a null operators count as not asking for anything, the same as leaving
  // both keys out.
  EXPECT_FALSE(selector.path[1].usesAdditions());
  // The whole text is compared, so key order matters as well: path comes before window, and
  // operators comes last in its segment. The window gains the role AXWindow, which the input did
  // not give, and version and platform are written too.
  EXPECT_EQ(boost::json::serialize(selector.json()),
            R"({"version":1,"platform":"macos","bundleId":"a","path":[{"role":"AXButton",)"
            R"("title":"sans","description":"Font","descendant":true,"operators":{"title":)"
            R"("containsIgnoringCase"}},{"role":"AXStaticText"}],"window":{"role":"AXWindow",)"
            R"("title":"Doc","operators":{"title":"contains"}}})");
}

// ── Text operators ───────────────────────────────────────────────────────

struct OperatorCase {
  const char* label;
  // Applied to the title alone. The description's operator has a test of its own,
  // DescriptionHasItsOwnOperator.
  TextOperator op;
  const char* wanted;
  // The element to compare with. A row may leave out the role, and the test then fills in
  // AXButton; rows about hidden text set a role themselves.
  NodeProperties node;
  bool agrees;
  // Comes last and has a default so that the rows can omit it; one row sets it to true.
  bool secureInput = false;
};

class TextOperators : public ::testing::TestWithParam<OperatorCase> {};

// Runs each row through both matchesExactly and softScore, because the two must agree on what
// counts as a match: strict and lenient lookups would otherwise differ on the same text.
TEST_P(TextOperators, CompareNormalisedTextOfNodesThatShowIt) {
  const OperatorCase& c = GetParam();
  // GetParam returns a const reference to the shared row, so the role is filled in on a copy.
  NodeProperties node = c.node;
  if (!node.role) node.role = "AXButton";
  // The segment takes its role from the node itself, so the role agrees by construction and the
  // title is left to decide the result.
  const SelectorSegment segment{.role = *node.role, .title = c.wanted, .titleOperator = c.op};
  EXPECT_EQ(segment.matchesExactly(node, 0, c.secureInput), c.agrees) << c.label;
  // A title that agrees is worth 3 points and leaves no mismatch. One that disagrees scores 0 and
  // is listed as a mismatch. With "Regular" wanted and "Sans Regular" shown, contains gives 3 and
  // equals would give 0.
  const SoftScore score = segment.softScore(node, 0, c.secureInput);
  EXPECT_EQ(score.score, c.agrees ? 3 : 0) << c.label;
  EXPECT_EQ(score.mismatches.empty(), c.agrees) << c.label;
}

const TextOperator eq = TextOperator::equals;
const TextOperator eqCase = TextOperator::equalsIgnoringCase;
const TextOperator has = TextOperator::contains;
const TextOperator hasCase = TextOperator::containsIgnoringCase;

// Texts are trimmed and composed before comparing: e followed by a combining accent equals the
// single letter é, and under full folding ß equals SS. The straße literal is cut after \x9F
// because the following e is a hex digit and would be drawn into the escape. In the rows on
// password fields, unknown roles and secure input the text does occur in the node, yet the answer
// is false: the three newer operators treat hidden text as absent, so that a selector can't probe
// it piece by piece.
INSTANTIATE_TEST_SUITE_P(
    Selector, TextOperators,
    ::testing::Values(
        OperatorCase{"ignoring case", eqCase, "sans regular", {.title = "Sans Regular"}, true},
        OperatorCase{
            "ignoring case is still whole", eqCase, "sans", {.title = "Sans Regular"}, false},
        OperatorCase{"full folding",
                     eqCase,
                     "STRASSE",
                     {.title = " stra\xC3\x9F"
                               "e\n"},
                     true},
        OperatorCase{"equals keeps case", eq, "sans regular", {.title = "Sans Regular"}, false},
        OperatorCase{"contains", has, "Regular", {.title = "Sans Regular"}, true},
        OperatorCase{"contains keeps case", has, "regular", {.title = "Sans Regular"}, false},
        OperatorCase{
            "contains trims the operand", has, " Regular ", {.title = "Sans Regular"}, true},
        OperatorCase{
            "contains composes accents", has, "cafe\xCC\x81", {.title = "Le caf\xC3\xA9"}, true},
        OperatorCase{"contains ignoring case", hasCase, "REG", {.title = "Sans Regular"}, true},
        OperatorCase{"no title", hasCase, "REG", {}, false},
        OperatorCase{
            "password field", has, "hun", {.role = "AXSecureTextField", .title = "hunter2"}, false},
        OperatorCase{"password subrole",
                     eqCase,
                     "HUNTER2",
                     {.role = "AXTextField", .subrole = "AXSecureTextField", .title = "hunter2"},
                     false},
        OperatorCase{"unknown role", has, "sec", {.role = "AXUnknown", .title = "secret"}, false},
        OperatorCase{
            "secure input hides every text", has, "Reg", {.title = "Sans Regular"}, false, true},
        // The plain equality keeps comparing what it always compared.
        OperatorCase{"equals on a password field",
                     eq,
                     "hunter2",
                     {.role = "AXSecureTextField", .title = "hunter2"},
                     true}));

TEST(TextOperators, DescriptionHasItsOwnOperator) {
  // No titleOperator is given, so the title falls back to equals and keeps case.
  const SelectorSegment segment{.role = "AXButton",
                                .title = "Bold",
                                .description = "font",
                                .descriptionOperator = TextOperator::containsIgnoringCase};
  // "font" is found in "Font" because the description's operator ignores case, while "Bold"
  // differs from "bold" under the title's equals. If one operator served both fields, the list
  // would be empty or hold both names.
  EXPECT_EQ(
      segment.softScore({.role = "AXButton", .title = "bold", .description = "Font"}, 0).mismatches,
      std::vector<std::string>{"title"});
}

// ── Descendant segments ─────────────────────────────────────────────────

TestNode groups(int levels, TestNode leaf) {
  // The leaf is the innermost node, and each turn of the loop wraps what has been built so far in
  // one more group. With levels 0 the leaf comes back unchanged.
  TestNode current = std::move(leaf);
  // Counts down so that the names rise from the outside in. For 5, the leaf goes into g5 first,
  // then g4 around that, and g1 ends up as the outermost group.
  for (int i = levels; i > 0; --i)
    current = node("g" + std::to_string(i), {.role = "AXGroup"}, {std::move(current)});
  return current;
}

// win ── g1 ── g2 ── g3 ── g4 ── g5 ── sans (AXButton "Sans Regular")
//     └─ other (AXButton "Other")
const TestNode fontWindow =
    node("win", {.role = "AXWindow"},
         {groups(5, node("sans", {.role = "AXButton", .title = "Sans Regular"})),
          node("other", {.role = "AXButton", .title = "Other"})});

// Shared by several tests. The child form is made from a copy with descendant switched off, so
// that the two differ in nothing else.
const SelectorSegment sansButton{.role = "AXButton", .title = "Sans Regular", .descendant = true};

TEST(DescendantSegment, FindsTheButtonFiveGroupsDownWhereAChildSegmentDoesNot) {
  Deadline now = start;
  // The depth of the search must not depend on the mode, so both are tried with the same
  // expectations.
  for (const bool strict : {true, false}) {
    Resolver resolver = resolverAt(now);
    const Outcome found = resolver.resolvePath({sansButton}, &fontWindow, strict);
    ASSERT_TRUE(found.isFound());
    EXPECT_EQ(found.match().node->name, "sans");
    SelectorSegment child = sansButton;
    child.descendant = false;
    // As a child segment it looks at g1 and other alone. The button other has the right role but
    // not the title, the one soft field asked for, and with nothing soft in its favour even the
    // lenient mode does not take it.
    EXPECT_TRUE(resolverAt(now).resolvePath({child}, &fontWindow, strict).isNotFound());
  }
}

// win ── near (AXButton "Go")
//     └─ g1 ── deep (AXButton "Go"), twin (AXButton "Go")
//     └─ g2 ── best (AXButton "Go", description "exact")
const TestNode nested =
    node("win", {.role = "AXWindow"},
         {node("near", {.role = "AXButton", .title = "Go"}),
          node("g1", {.role = "AXGroup"},
               {node("deep", {.role = "AXButton", .title = "Go"}),
                node("twin", {.role = "AXButton", .title = "Go"})}),
          node("g2", {.role = "AXGroup"},
               {node("best", {.role = "AXButton", .title = "Go", .description = "exact"})})});

struct DescendantCase {
  const char* label;
  // Held by value, so each case owns its tree. The outcome points at nodes inside c.root, which
  // lives as long as the parameter does.
  TestNode root;
  SelectorSegment segment;
  bool strict;
  Kind kind;
  // For a found case the first name is the expected match. For an ambiguous one the whole list is
  // compared, in the order in which the search met the nodes.
  std::vector<std::string> nodes;
};

class Descendant : public ::testing::TestWithParam<DescendantCase> {};

// Calls resolve on a single segment directly, without a path, so that the ranking by score and
// then by depth is seen on its own.
TEST_P(Descendant, PrefersTheNearestOfEquallyGoodMatches) {
  const DescendantCase& c = GetParam();
  Deadline now = start;
  Resolver resolver = resolverAt(now);
  const Outcome outcome = resolver.resolve(c.segment, &c.root, false, c.strict);
  // An ASSERT, because match and nodes below are read according to the kind.
  ASSERT_EQ(outcome.kind(), c.kind) << c.label;
  if (outcome.isFound()) {
    EXPECT_EQ(outcome.match().node->name, c.nodes.front()) << c.label;
  } else if (outcome.isAmbiguous()) {
    EXPECT_EQ(names(outcome.nodes()), c.nodes) << c.label;
  }
}

// In nested, near agrees fully with the title "Go" and beats the deeper buttons. When the
// description "exact" is wanted as well, near agrees on the title alone while best agrees on both,
// so the higher score wins over the shorter distance. The index row counts buttons level by level
// from zero: near is 0, deep is 1, twin is 2 and best is 3, so siblingIndex 2 gives twin.
INSTANTIATE_TEST_SUITE_P(
    Selector, Descendant,
    ::testing::Values(
        DescendantCase{"nearer wins, strict",
                       nested,
                       {.role = "AXButton", .title = "Go", .descendant = true},
                       true,
                       Kind::found,
                       {"near"}},
        DescendantCase{"nearer wins, lenient",
                       nested,
                       {.role = "AXButton", .title = "Go", .descendant = true},
                       false,
                       Kind::found,
                       {"near"}},
        DescendantCase{
            "a better score farther down wins, lenient",
            nested,
            {.role = "AXButton", .title = "Go", .description = "exact", .descendant = true},
            false,
            Kind::found,
            {"best"}},
        DescendantCase{"same level, same score: ambiguous",
                       node("win", {.role = "AXWindow"}, {nested.children[1]}),
                       {.role = "AXButton", .title = "Go", .descendant = true},
                       false,
                       Kind::ambiguous,
                       {"deep", "twin"}},
        DescendantCase{"index counts hard candidates breadth first",
                       nested,
                       {.role = "AXButton", .siblingIndex = 2, .descendant = true},
                       true,
                       Kind::found,
                       {"twin"}},
        DescendantCase{"contains among descendants",
                       fontWindow,
                       {.role = "AXButton",
                        .title = "regular",
                        .descendant = true,
                        .titleOperator = TextOperator::containsIgnoringCase},
                       true,
                       Kind::found,
                       {"sans"}}));

TEST(DescendantSegment, StopsBelowTheFirstLevelWithAnExactMatch) {
  Deadline now = start;
  // Counts the reads per node name, which shows what the search left alone and not just what it
  // returned.
  TreeReads reads;
  Resolver resolver = resolverAt(now, 2000, &reads);
  ASSERT_TRUE(
      resolver
          .resolve({.role = "AXButton", .title = "Go", .descendant = true}, &nested, false, true)
          .isFound());
  EXPECT_EQ(resolver.visited(), 3);  // near, g1, g2: nothing below them
  // A key is expected to be absent altogether, not to be zero. Listing the children of g1 would
  // already mean that the search had begun the next level.
  EXPECT_EQ(reads.children.count("g1"), 0u);
  EXPECT_EQ(reads.properties.count("deep"), 0u);
}

// The button sits at the seventh place in breadth-first order: g1, other, g2, g3, g4, g5, sans. A
// budget of 5 therefore runs out before it is reached, and the search must end in an error, not in
// a not-found that would wrongly claim the whole tree had been looked at.
TEST(DescendantSegment, StaysWithinTheNodeBudget) {
  Deadline now = start;
  Resolver resolver = resolverAt(now, 5);
  const auto error = errorOf([&] { (void)resolver.resolvePath({sansButton}, &fontWindow, false); });
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->code(), "traversal_truncated");
  // The count includes the node that broke the limit: g5 is the sixth one visited. The window
  // itself, the root of the search, is not counted.
  EXPECT_EQ(error->details().at("visitedNodes"), 6);
}

TEST(DescendantSegment, SearchesBelowTheMatchOfTheSegmentBefore) {
  // win ── a (AXGroup "A") ── x ── hit (AXButton "Go")
  //     └─ b (AXGroup "B") ── y ── miss (AXButton "Go")
  const TestNode tree = node(
      "win", {.role = "AXWindow"},
      {node("a", {.role = "AXGroup", .title = "A"},
            {node("x", {.role = "AXGroup"}, {node("hit", {.role = "AXButton", .title = "Go"})})}),
       node(
           "b", {.role = "AXGroup", .title = "B"},
           {node("y", {.role = "AXGroup"}, {node("miss", {.role = "AXButton", .title = "Go"})})})});
  Deadline now = start;
  Resolver resolver = resolverAt(now);
  // Node names are no verdict here: the button called miss is the one wanted, as it lies below B.
  // A search that started at the window again would meet hit and miss on the same level and find
  // them ambiguous.
  const Outcome outcome = resolver.resolvePath(
      {{.role = "AXGroup", .title = "B"}, {.role = "AXButton", .title = "Go", .descendant = true}},
      &tree, true);
  ASSERT_TRUE(outcome.isFound());
  EXPECT_EQ(outcome.match().node->name, "miss");
}

// A tree that can read a node's role alone, counting full property reads.
struct RoleReadingTree {
  using Node = const TestNode*;
  // Holds the pointer to the counters. Full reads go through it, so they are recorded under the
  // node's name.
  TestTree tree;
  // Taken straight from the node and not through tree, so a role read leaves no trace in the
  // counters.
  std::optional<std::string> role(Node n) const { return n->properties.role; }
  NodeProperties properties(Node n) const { return tree.properties(n); }
  std::vector<Node> children(Node n) const { return tree.children(n); }
};

TEST(DescendantSegment, ReadsOnlyTheRoleOfNodesItRulesOut) {
  TreeReads reads;
  Deadline now = start;
  // The Resolver alias is fixed to TestTree, so the type is written out here with the tree that
  // offers role.
  SelectorResolver<RoleReadingTree, ManualClock> resolver(
      RoleReadingTree{TestTree(&reads)}, ResolveLimits(2000, start + 1h, 8), ManualClock{&now});
  const auto outcome = resolver.resolvePath({sansButton}, &fontWindow, true);
  ASSERT_TRUE(outcome.isFound());
  // The five groups are missing because their role already rules them out. The button other has
  // the right role, so its properties must be read once to see that its title differs. As whole
  // maps are compared, a read of any further node fails the test as well.
  std::map<std::string, int> expected{{"other", 1}, {"sans", 1}};
  EXPECT_EQ(reads.properties, expected);
}

// A tree that reads each field alone, as the live one does, counting every
// read as "<node>.<field>".
struct FieldReadingTree {
  using Node = const TestNode*;
  // Belongs to the test and must outlive the tree. Being a pointer, it lets the const read methods
  // below count, and it is dereferenced without a check, so it has to be set.
  std::map<std::string, int>* reads;
  NodeProperties properties(Node n) const {
    // No expected map in this file has an ".all" key, so a single fall back to reading a whole
    // node makes the comparison fail.
    ++(*reads)[n->name + ".all"];
    return n->properties;
  }
  // Listing children is not counted. It goes through a fresh TestTree made without counters.
  std::vector<Node> children(Node n) const { return TestTree().children(n); }
  std::optional<std::string> role(Node n) const {
    ++(*reads)[n->name + ".role"];
    return n->properties.role;
  }
  std::optional<std::string> field(Node n, NodeField f) const {
    // Indexed by the value of NodeField, so the order here must be that of the enumerators, from
    // subrole to domId. If a field is added or moved there, this list and the switch below have to
    // follow.
    static const char* const fieldNames[] = {"subrole", "identifier", "title", "description",
                                             "domId"};
    ++(*reads)[n->name + "." + fieldNames[static_cast<int>(f)]];
    const NodeProperties& p = n->properties;
    switch (f) {
      case NodeField::subrole:
        return p.subrole;
      case NodeField::identifier:
        return p.identifier;
      case NodeField::title:
        return p.title;
      case NodeField::description:
        return p.description;
      // Leaves the switch for the return after it, so that the function ends in a return on every
      // path.
      case NodeField::domId:
        break;
    }
    return p.domId;
  }
};

// win ── g ── pw (password field "Go"), stop (button "Stop", "halts", domId x),
//             go (button "Go", identifier "go")
const TestNode fieldWindow = node(
    "win", {.role = "AXWindow"},
    {node(
        "g", {.role = "AXGroup"},
        {node("pw", {.role = "AXTextField", .subrole = "AXSecureTextField", .title = "Go"}),
         node("stop", {.role = "AXButton", .title = "Stop", .description = "halts", .domId = "x"}),
         node("go", {.role = "AXButton", .identifier = "go", .title = "Go"})})});

struct FieldReadCase {
  const char* name;
  SelectorSegment segment;
  Kind kind;
  // The complete set of expected reads. A missing key means that the field must not be touched,
  // and the value 1 that it is read once and then remembered.
  std::map<std::string, int> reads;
};

class DescendantFieldReads : public ::testing::TestWithParam<FieldReadCase> {};

// Field reads on a live tree cost time, so the search should check the role first, then the other
// hard fields, and the soft ones last. The test states this as exact read counts for a lenient
// descendant lookup.
TEST_P(DescendantFieldReads, ReadSoftFieldsOnlyOfNodesPassingTheHardOnes) {
  const FieldReadCase& c = GetParam();
  std::map<std::string, int> reads;
  Deadline now = start;
  SelectorResolver<FieldReadingTree, ManualClock> resolver(
      FieldReadingTree{&reads}, ResolveLimits(2000, start + 1h, 8), ManualClock{&now});
  const auto outcome = resolver.resolve(c.segment, &fieldWindow, false, false);
  EXPECT_EQ(outcome.kind(), c.kind);
  // The map is compared after the outcome is complete, so reads made for the explanation count
  // too.
  EXPECT_EQ(reads, c.reads);
}

// The password field pw has the role AXTextField, so after its role nothing more of it is read. In
// the second row stop has no identifier and fails there, which spares its title. In the third row
// no soft field is asked for and both buttons remain; their other fields are read to explain the
// ambiguity, without reading role or subrole again.
INSTANTIATE_TEST_SUITE_P(
    Cases, DescendantFieldReads,
    ::testing::Values(
        FieldReadCase{"a title asked for: no identifier, description or domId",
                      {.role = "AXButton", .title = "Go", .descendant = true},
                      Kind::found,
                      {{"g.role", 1},
                       {"pw.role", 1},
                       {"stop.role", 1},
                       {"stop.subrole", 1},
                       {"stop.title", 1},
                       {"go.role", 1},
                       {"go.subrole", 1},
                       {"go.title", 1}}},
        FieldReadCase{"a hard field that disagrees: no soft field read",
                      {.role = "AXButton", .identifier = "go", .title = "Go", .descendant = true},
                      Kind::found,
                      {{"g.role", 1},
                       {"pw.role", 1},
                       {"stop.role", 1},
                       {"stop.subrole", 1},
                       {"stop.identifier", 1},
                       {"go.role", 1},
                       {"go.subrole", 1},
                       {"go.identifier", 1},
                       {"go.title", 1}}},
        FieldReadCase{"an ambiguity: its candidates read in full, once",
                      {.role = "AXButton", .descendant = true},
                      Kind::ambiguous,
                      {{"g.role", 1},
                       {"pw.role", 1},
                       {"stop.role", 1},
                       {"stop.subrole", 1},
                       {"stop.identifier", 1},
                       {"stop.title", 1},
                       {"stop.description", 1},
                       {"stop.domId", 1},
                       {"go.role", 1},
                       {"go.subrole", 1},
                       {"go.identifier", 1},
                       {"go.title", 1},
                       {"go.description", 1},
                       {"go.domId", 1}}}),
    [](const auto& param) {
      std::string name;
      // Test names may hold only letters, digits and underscores, so every other character becomes
      // an underscore: "a title asked for: no" turns into "a_title_asked_for__no".
      for (char ch : std::string(param.param.name)) name += std::isalnum(ch) ? ch : '_';
      return name;
    });

TEST(DescendantSegment, ReadingFieldsAloneExplainsWithTheHardFieldsThatDisagree) {
  std::map<std::string, int> reads;
  Deadline now = start;
  SelectorResolver<FieldReadingTree, ManualClock> byField(
      FieldReadingTree{&reads}, ResolveLimits(2000, start + 1h, 8), ManualClock{&now});
  // No button has the identifier "stop": each button's text was never read,
  // so only the identifier is said to disagree; the password field's role
  // alone was read.
  const SelectorSegment segment{
      .role = "AXButton", .identifier = "stop", .title = "Halt", .descendant = true};
  // Two buttons pass the role and both fail on the identifier, so no node gets as far as having
  // its title compared with "Halt".
  const auto outcome = byField.resolve(segment, &fieldWindow, false, false);
  ASSERT_TRUE(outcome.isNotFound());
  // Collects just the field lists, in order of nearness: the two buttons with one wrong field come
  // before the entry with two.
  std::vector<std::vector<std::string>> disagreeing;
  for (const auto& near : outcome.explanation()->nearest) disagreeing.push_back(near.disagreeing);
  EXPECT_EQ(disagreeing, (std::vector<std::vector<std::string>>{
                             {"identifier"}, {"identifier"}, {"role", "identifier"}}));
  // A hard match needs every hard field to agree; the right role is not enough when the identifier
  // is wrong.
  EXPECT_EQ(outcome.explanation()->hardMatchCount, 0u);
  // Must stay ahead of the second lookup. That one uses the same resolver and the same map, and it
  // reads the title of stop to explain the ambiguity.
  EXPECT_EQ(reads.count("stop.title"), 0u);
  // The ambiguity still names the field that tells its candidates apart.
  const auto ambiguous =
      byField.resolve({.role = "AXButton", .descendant = true}, &fieldWindow, false, false);
  ASSERT_TRUE(ambiguous.isAmbiguous());
  // The button go has an identifier and stop has none, and the field expected is still the title.
  // Where both candidates carry differing identifiers, the identifier is named instead, as the
  // rows of ExplainedAmbiguity show.
  EXPECT_EQ(ambiguous.explanation()->distinguishingField, "title");
}

// A plain level read for what decides finds what reading every field finds,
// and reads the soft fields only of candidates that pass the hard ones.
struct PlainReadCase {
  const char* name;
  // The first segment leads to the group g and the second one to its buttons, the level whose
  // reads are compared.
  std::vector<SelectorSegment> path;
  bool strict;
  Kind kind;
  // The reads of the button level alone (every node's role is read once).
  std::map<std::string, int> buttonReads;
};

class PlainFieldReads : public ::testing::TestWithParam<PlainReadCase> {};

// Resolves the same path twice over the same tree, once in the usual way and once reading lazily.
// The saving is acceptable only if kind, node, mismatches and path all stay the same.
TEST_P(PlainFieldReads, ReadOnlyWhatDecidesFindsTheSame) {
  const PlainReadCase& c = GetParam();
  // The tree needs a map to write to; these counts are not compared with anything.
  std::map<std::string, int> fullReads;
  std::map<std::string, int> reads;
  Deadline now = start;
  SelectorResolver<FieldReadingTree, ManualClock> full(
      FieldReadingTree{&fullReads}, ResolveLimits(2000, start + 1h, 8), ManualClock{&now});
  SelectorResolver<FieldReadingTree, ManualClock> lazy(
      FieldReadingTree{&reads}, ResolveLimits(2000, start + 1h, 8), ManualClock{&now});
  // Has to be switched on before the lookup. The other resolver stays at its default and serves as
  // the yardstick.
  lazy.readOnlyWhatDecides(true);
  auto expected = full.resolvePath(c.path, &fieldWindow, c.strict);
  auto outcome = lazy.resolvePath(c.path, &fieldWindow, c.strict);
  ASSERT_EQ(outcome.kind(), c.kind);
  ASSERT_EQ(expected.kind(), c.kind);
  if (c.kind == Kind::found) {
    // The pointers can be compared directly because both resolvers walk the one fieldWindow.
    EXPECT_EQ(outcome.match().node, expected.match().node);
    // A lenient match must report the same disagreeing fields in both modes, so the lazy one has
    // to read each soft field asked for on the node it returns.
    EXPECT_EQ(outcome.match().softMismatches, expected.match().softMismatches);
    EXPECT_EQ(outcome.match().path, expected.match().path);
  } else if (c.kind == Kind::ambiguous) {
    EXPECT_EQ(outcome.nodes(), expected.nodes());
  }
  // Drops the reads of the group level, whose keys start with "g.". The dot matters: "go.role"
  // begins with g as well but stays in.
  std::erase_if(reads, [](const auto& read) { return read.first.rfind("g.", 0) == 0; });
  EXPECT_EQ(reads, c.buttonReads);
}

// In the second row stop is found although its title is not "Halt", since its domId x agrees and
// go agrees on neither field. The strict row has no such leeway and finds nothing. In the last row
// both buttons pass and no text is asked for, so none is read, whereas the descendant form of the
// same question reads its candidates in full.
INSTANTIATE_TEST_SUITE_P(
    Cases, PlainFieldReads,
    ::testing::Values(
        PlainReadCase{
            "an identifier: read only where the role agrees, text only of the match",
            {{.role = "AXGroup"}, {.role = "AXButton", .identifier = "go", .title = "Go"}},
            false,
            Kind::found,
            {{"pw.role", 1},
             {"stop.role", 1},
             {"stop.subrole", 1},
             {"stop.identifier", 1},
             {"go.role", 1},
             {"go.subrole", 1},
             {"go.identifier", 1},
             {"go.title", 1}}},
        PlainReadCase{"a lenient title that disagrees: still found, the mismatch reported",
                      {{.role = "AXGroup"}, {.role = "AXButton", .title = "Halt", .domId = "x"}},
                      false,
                      Kind::found,
                      {{"pw.role", 1},
                       {"stop.role", 1},
                       {"stop.subrole", 1},
                       {"stop.title", 1},
                       {"stop.domId", 1},
                       {"go.role", 1},
                       {"go.subrole", 1},
                       {"go.title", 1},
                       {"go.domId", 1}}},
        PlainReadCase{"strict: nothing agrees on every field",
                      {{.role = "AXGroup"}, {.role = "AXButton", .title = "Halt"}},
                      true,
                      Kind::notFound,
                      {{"pw.role", 1},
                       {"stop.role", 1},
                       {"stop.subrole", 1},
                       {"stop.title", 1},
                       {"go.role", 1},
                       {"go.subrole", 1},
                       {"go.title", 1}}},
        PlainReadCase{"two buttons and no soft field: ambiguous without reading any text",
                      {{.role = "AXGroup"}, {.role = "AXButton"}},
                      false,
                      Kind::ambiguous,
                      {{"pw.role", 1},
                       {"stop.role", 1},
                       {"stop.subrole", 1},
                       {"go.role", 1},
                       {"go.subrole", 1}}}),
    [](const auto& param) {
      std::string name;
      // The cleaned names must stay distinct within the suite, so two labels that differ just in
      // punctuation would clash.
      for (char ch : std::string(param.param.name)) name += std::isalnum(ch) ? ch : '_';
      return name;
    });

// ── Explained failures ──────────────────────────────────────────────────

// win ── toolbar ── save (AXButton "Save"), saveAs (AXButton "Save As"),
//                   field (AXTextField "Save"), open (AXButton "Open")
const TestNode toolbar =
    node("win", {.role = "AXWindow"},
         {node("toolbar", {.role = "AXToolbar"},
               {node("save", {.role = "AXButton", .title = "Save", .description = "Stores"}),
                node("saveAs", {.role = "AXButton", .title = "Save As"}),
                node("field", {.role = "AXTextField", .title = "Print"}),
                node("open", {.role = "AXButton", .title = "Open", .description = "Stores"})})});

// The toolbar segment resolves and the button segment does not, so the explanation has to speak of
// the second segment and of the toolbar's children.
TEST(ExplainedFailure, NamesTheSegmentItsCandidatesAndTheNearestOnes) {
  Deadline now = start;
  Resolver resolver = resolverAt(now);
  const Outcome outcome = resolver.resolvePath(
      {{.role = "AXToolbar"}, {.role = "AXButton", .title = "Print", .description = "Stores"}},
      &toolbar, true);
  ASSERT_TRUE(outcome.isNotFound());
  ASSERT_TRUE(outcome.explanation().has_value());
  // Refers into outcome, which must stay alive while why is in use.
  const Explanation<const TestNode*>& why = *outcome.explanation();
  // Counted from zero, so 1 is the button segment.
  EXPECT_EQ(why.segmentIndex, 1u);
  EXPECT_EQ(why.candidateCount, 4u);
  // Three of the four children are buttons. The text field has the wrong role and drops out of
  // this count, though it still counts as a candidate.
  EXPECT_EQ(why.hardMatchCount, 3u);
  // The list ends at three although there are four candidates. The one left out is field: it is
  // the only node titled "Print", but a wrong hard field ranks it behind every button.
  ASSERT_EQ(why.nearest.size(), 3u);
  // Hard fields right first, then by score: the two that agree on the
  // description, in candidate order, then the one that agrees on nothing.
  EXPECT_EQ(why.nearest[0].node->name, "save");
  EXPECT_EQ(why.nearest[0].disagreeing, std::vector<std::string>{"title"});
  EXPECT_EQ(why.nearest[1].node->name, "open");
  EXPECT_EQ(why.nearest[2].node->name, "saveAs");
  EXPECT_EQ(why.nearest[2].disagreeing, (std::vector<std::string>{"title", "description"}));
  // The properties come along with the explanation, so a caller can show what the near candidate
  // is called without reading the tree again.
  EXPECT_EQ(why.nearest[2].properties.title, "Save As");
}

TEST(ExplainedFailure, ReportsAWrongRoleAsTheFieldThatDisagrees) {
  Deadline now = start;
  Resolver resolver = resolverAt(now);
  const Outcome outcome = resolver.resolvePath(
      {{.role = "AXToolbar"}, {.role = "AXCheckBox", .title = "Print"}}, &toolbar, false);
  ASSERT_TRUE(outcome.isNotFound());
  const auto& why = *outcome.explanation();
  EXPECT_EQ(why.hardMatchCount, 0u);
  // Nothing in the toolbar is a check box, so all four fail on the role and the soft score sets
  // the order. The title "Print" puts field first, with the role as its one disagreement.
  EXPECT_EQ(why.nearest[0].node->name, "field");
  EXPECT_EQ(why.nearest[0].disagreeing, std::vector<std::string>{"role"});
  EXPECT_EQ(why.nearest[1].disagreeing, (std::vector<std::string>{"role", "title"}));
}

struct AmbiguityCase {
  const char* label;
  TestNode root;
  SelectorSegment segment;
  // The name of the field a caller should add to the selector in order to choose between the
  // candidates.
  std::string field;
};

class ExplainedAmbiguity : public ::testing::TestWithParam<AmbiguityCase> {};

TEST_P(ExplainedAmbiguity, AddsTheFieldThatTellsTheCandidatesApart) {
  const AmbiguityCase& c = GetParam();
  Deadline now = start;
  // Each of these ties is a tie in both modes, so the advice must be the same too.
  for (const bool strict : {true, false}) {
    Resolver resolver = resolverAt(now);
    const Outcome outcome = resolver.resolvePath({c.segment}, &c.root, strict);
    ASSERT_TRUE(outcome.isAmbiguous()) << c.label;
    EXPECT_EQ(outcome.explanation()->distinguishingField, c.field) << c.label;
    EXPECT_EQ(outcome.explanation()->segmentIndex, 0u) << c.label;
  }
}

// The rows show an order of preference. Differing identifiers are named before differing titles,
// and the position is the last resort when nothing readable differs. The two password fields have
// different titles, but these are hidden text, so the answer is again siblingIndex and gives
// nothing away about them.
INSTANTIATE_TEST_SUITE_P(
    Selector, ExplainedAmbiguity,
    ::testing::Values(
        AmbiguityCase{"titles differ", toolbar.children[0], {.role = "AXButton"}, "title"},
        AmbiguityCase{"identifiers first",
                      node("w", {.role = "AXWindow"},
                           {node("a", {.role = "AXButton", .identifier = "a", .title = "x"}),
                            node("b", {.role = "AXButton", .identifier = "b", .title = "y"})}),
                      {.role = "AXButton"},
                      "identifier"},
        AmbiguityCase{"nothing but the position",
                      node("w", {.role = "AXWindow"},
                           {node("a", {.role = "AXButton", .title = "Go"}),
                            node("b", {.role = "AXButton", .title = "Go"})}),
                      {.role = "AXButton", .title = "Go"},
                      "siblingIndex"},
        AmbiguityCase{"hidden text tells nothing",
                      node("w", {.role = "AXWindow"},
                           {node("a", {.role = "AXSecureTextField", .title = "one"}),
                            node("b", {.role = "AXSecureTextField", .title = "two"})}),
                      {.role = "AXSecureTextField"},
                      "siblingIndex"}));

// The explanation must come from what the lookup has already read. The same path is run over two
// separate sets of counters, and after the second run the explanation is looked at as well.
TEST(ExplainedFailure, ReadsNothingMoreThanTheLookup) {
  TreeReads plain;
  TreeReads explained;
  Deadline now = start;
  const std::vector<SelectorSegment> path{{.role = "AXToolbar"},
                                          {.role = "AXButton", .title = "Print"}};
  Resolver first = resolverAt(now, 2000, &plain);
  (void)first.resolvePath(path, &toolbar, true);
  Resolver second = resolverAt(now, 2000, &explained);
  const Outcome outcome = second.resolvePath(path, &toolbar, true);
  ASSERT_TRUE(outcome.explanation().has_value());
  // Both maps are compared by node name and count, so an extra read of a single node would show.
  EXPECT_EQ(explained.properties, plain.properties);
  EXPECT_EQ(explained.children, plain.children);
  // And each candidate was read once.
  for (const auto& [name, times] : explained.properties) EXPECT_EQ(times, 1) << name;
}

// ── Healing ─────────────────────────────────────────────────────────────

struct HealCase {
  const char* label;
  TestNode root;
  // The segment in need of repair is the last one, which is what the test expects of segmentIndex.
  // A repair farther up the path is covered by LaterSegmentsResolveBelowTheHealedNode.
  std::vector<SelectorSegment> path;
  std::optional<std::string> healedTo;  // nullopt: stays not found
  // The fields whose value had to change, in the order reported. Rows that stay not found leave it
  // empty.
  std::vector<std::string> fields = {};
  bool strict = false;
};

class Healing : public ::testing::TestWithParam<HealCase> {};

TEST_P(Healing, TakesTheBestRemainingCandidateOnlyWhenSomethingSpeaksForIt) {
  const HealCase& c = GetParam();
  Deadline now = start;
  Resolver plain = resolverAt(now);
  // Makes sure that the row really depends on healing: without it the path must fail, or a later
  // success would prove nothing.
  ASSERT_TRUE(plain.resolvePath(c.path, &c.root, c.strict).isNotFound()) << c.label;
  Resolver resolver = resolverAt(now);
  // Healing is off unless asked for, and it must be allowed before the path is resolved.
  resolver.allowHealing(true);
  const Outcome outcome = resolver.resolvePath(c.path, &c.root, c.strict);
  if (!c.healedTo) {
    EXPECT_TRUE(outcome.isNotFound()) << c.label;
    // The checks below read the match, which a not-found outcome does not have.
    return;
  }
  ASSERT_TRUE(outcome.isFound()) << c.label;
  EXPECT_EQ(outcome.match().node->name, *c.healedTo) << c.label;
  // An ASSERT, since front on an empty list would be undefined. Exactly one segment may have been
  // changed.
  ASSERT_EQ(outcome.match().repairs.size(), 1u) << c.label;
  const Repair& repair = outcome.match().repairs.front();
  EXPECT_EQ(repair.segmentIndex, c.path.size() - 1) << c.label;
  EXPECT_EQ(repair.fields, c.fields) << c.label;
  // The repaired path resolves without healing, strictly.
  std::vector<SelectorSegment> repaired = c.path;
  // Replaces just the segment named by the repair and leaves the others as they were.
  repaired[repair.segmentIndex] = repair.segment;
  Resolver again = resolverAt(now);
  // Strict even where the row itself is lenient. A healed segment has to describe the node
  // exactly, as otherwise a stored repair would need healing again the next time.
  const Outcome check = again.resolvePath(repaired, &c.root, true);
  ASSERT_TRUE(check.isFound()) << c.label;
  EXPECT_EQ(check.match().node->name, *c.healedTo) << c.label;
}

// The first button's title ends in an ellipsis character, so "Save" no longer equals it. The
// password field is titled exactly "Save", which makes it a tempting but wrong choice.
const TestNode renamed =
    node("win", {.role = "AXWindow"},
         {node("toolbar", {.role = "AXToolbar"},
               {node("saveAs", {.role = "AXButton", .title = "Save As\xE2\x80\xA6"}),
                node("open", {.role = "AXButton", .title = "Open"}),
                node("pw", {.role = "AXSecureTextField", .title = "Save"})})});

// Healing needs likeness and a clear winner. "Save" is contained in the new title and is healed,
// "Quit" shares nothing with any button, and "Save 1" and "Save 2" are equally close to "Save", so
// neither is taken. Role and secure text stay barriers however alike the title is. In the last row
// save and open share the description "Stores", and siblingIndex 0 tips the choice to save,
// leaving the title as the only field to change.
INSTANTIATE_TEST_SUITE_P(
    Selector, Healing,
    ::testing::Values(
        HealCase{"a renamed button",
                 renamed,
                 {{.role = "AXToolbar"}, {.role = "AXButton", .title = "Save"}},
                 "saveAs",
                 {"title"}},
        HealCase{"a renamed button, strict",
                 renamed,
                 {{.role = "AXToolbar"}, {.role = "AXButton", .title = "Save"}},
                 "saveAs",
                 {"title"},
                 true},
        HealCase{"an unrelated title is not healed",
                 renamed,
                 {{.role = "AXToolbar"}, {.role = "AXButton", .title = "Quit"}},
                 std::nullopt},
        HealCase{"a hard field is never crossed",
                 renamed,
                 {{.role = "AXToolbar"}, {.role = "AXCheckBox", .title = "Save As"}},
                 std::nullopt},
        HealCase{"a secure element is never a healed one",
                 renamed,
                 {{.role = "AXToolbar"}, {.role = "AXSecureTextField", .title = "Sav"}},
                 std::nullopt},
        HealCase{"equally alike candidates are not guessed between",
                 node("w", {.role = "AXWindow"},
                      {node("a", {.role = "AXButton", .title = "Save 1"}),
                       node("b", {.role = "AXButton", .title = "Save 2"})}),
                 {{.role = "AXButton", .title = "Save"}},
                 std::nullopt},
        HealCase{"a window title with a modified marker",
                 node("app", {.role = "AXApplication"},
                      {node("doc", {.role = "AXWindow", .title = "Report.txt \xE2\x80\x94 Edited"}),
                       node("prefs", {.role = "AXWindow", .title = "Settings"})}),
                 {{.role = "AXWindow", .title = "Report.txt"}},
                 "doc",
                 {"title"}},
        HealCase{"a moved position",
                 node("w", {.role = "AXWindow"}, {node("only", {.role = "AXButton"})}),
                 {{.role = "AXButton", .siblingIndex = 2}},
                 "only",
                 {"siblingIndex"},
                 true},
        HealCase{
            "a segment that still agrees on one field",
            toolbar,
            {{.role = "AXToolbar"},
             {.role = "AXButton", .title = "Keep", .description = "Stores", .siblingIndex = 0}},
            "save",
            {"title"},
            true}));

TEST(Healing, LaterSegmentsResolveBelowTheHealedNode) {
  const TestNode tree = node("win", {.role = "AXWindow"},
                             {node("box", {.role = "AXGroup", .title = "Fonts and colours"},
                                   {node("bold", {.role = "AXCheckBox", .title = "Bold"})})});
  Deadline now = start;
  Resolver resolver = resolverAt(now);
  resolver.allowHealing(true);
  // The first segment is the one healed, from "Fonts" to the group's present title. The check box
  // lies below that group, so it can be found only if the search goes on from the healed node.
  const Outcome outcome = resolver.resolvePath(
      {{.role = "AXGroup", .title = "Fonts"}, {.role = "AXCheckBox", .title = "Bold"}}, &tree,
      false);
  ASSERT_TRUE(outcome.isFound());
  EXPECT_EQ(outcome.match().node->name, "bold");
  ASSERT_EQ(outcome.match().repairs.size(), 1u);
  // The check box matched as it was, so the one repair belongs to segment 0.
  EXPECT_EQ(outcome.match().repairs[0].segmentIndex, 0u);
  EXPECT_EQ(outcome.match().repairs[0].segment.title, "Fonts and colours");
}

TEST(Healing, ResetsTheOperatorOfAChangedField) {
  const SelectorSegment segment{.role = "AXButton",
                                .title = "sav",
                                .description = "x",
                                .titleOperator = TextOperator::containsIgnoringCase};
  // Calls the repair step directly, with a node titled "Keep" that has no description, and names
  // both text fields as changed.
  const SelectorSegment healed =
      healedSegment(segment, {.role = "AXButton", .title = "Keep"}, 4, {"title", "description"});
  EXPECT_EQ(healed.title, "Keep");
  // The new title is the node's full text, so it is compared for equality. With the old operator
  // kept, "Keep" would also match longer titles that merely contain it.
  EXPECT_EQ(healed.titleOperator, TextOperator::equals);
  // The node has no description, so the old "x" is dropped; keeping it would make the healed
  // segment fail on the very node it was made from.
  EXPECT_EQ(healed.description, std::nullopt);
  // The position was neither in the segment nor among the changed fields, so healing does not add
  // it.
  EXPECT_EQ(healed.siblingIndex, std::nullopt);
}

TEST(TextSimilarity, MeasuresSharedCharacterPairs) {
  // Case and surrounding spaces are removed first, so these two count as the same text.
  EXPECT_DOUBLE_EQ(textSimilarity("Save", " save "), 1.0);
  EXPECT_DOUBLE_EQ(textSimilarity("ab", "cd"), 0.0);
  // "saved" has the 4 pairs sa, av, ve, ed, and "save as" has 6, counting those with the space.
  // Three are shared, so the result is twice 3 over 10, or 0.6.
  EXPECT_DOUBLE_EQ(textSimilarity("Saved", "Save As"), 2.0 * 3 / (4 + 6));
  // A single character forms no pair at all. The result must be a plain 0 and not a division by
  // zero.
  EXPECT_DOUBLE_EQ(textSimilarity("a", "b"), 0.0);
  // The pair formula alone would give 2 * 4 / (4 + 16) = 0.4. A text contained in the other is
  // rated 0.75 here, which lets a title that has merely been extended count as alike.
  EXPECT_DOUBLE_EQ(textSimilarity("Fonts", "Fonts and colours"), 0.75);
  // The same rating holds for a text too short to have a pair, where the formula would give 0.
  EXPECT_DOUBLE_EQ(textSimilarity("a", "ab"), 0.75);
}

}  // namespace
}  // namespace torvix
