// Selector resolution, soft scoring and key-chord parsing at the sizes the
// helper allows: a 2000-node budget, 2000 candidates, 64 chords.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "torvix/core/key_codes.hpp"
#include "torvix/core/selector_resolver.hpp"

namespace {

using torvix::NodeProperties;
using torvix::SelectorSegment;

// A tree held in flat arrays, so that reading it costs a copy and nothing more:
// what is measured is the resolver's own work.
class FlatTree {
 public:
  using Node = std::size_t;

  Node add(NodeProperties properties, std::optional<Node> parent) {
    properties_.push_back(std::move(properties));
    children_.emplace_back();
    if (parent) children_[*parent].push_back(properties_.size() - 1);
    return properties_.size() - 1;
  }
  const NodeProperties& properties(Node n) const { return properties_[n]; }
  const std::vector<Node>& children(Node n) const { return children_[n]; }
  std::size_t size() const { return properties_.size(); }

 private:
  std::vector<NodeProperties> properties_;
  std::vector<std::vector<Node>> children_;
};

// A borrowed view, so each resolver copies a pointer and not the tree.
struct TreeView {
  using Node = FlatTree::Node;
  const FlatTree* tree;
  const NodeProperties& properties(Node n) const { return tree->properties(n); }
  const std::vector<Node>& children(Node n) const { return tree->children(n); }
};

// window ── web area ── 1999 descendants, 7 children to a node, five levels
// deep; the last of them, deepest and collected last, is the link "target".
// With the window's one child that is exactly the 2000-node budget for the
// path [web area, link "target"].
FlatTree webPage() {
  FlatTree tree;
  const auto window = tree.add({.role = "AXWindow"}, std::nullopt);
  const auto web = tree.add({.role = "AXWebArea"}, window);
  std::vector<FlatTree::Node> level{web};
  while (tree.size() < 2000) {
    std::vector<FlatTree::Node> next;
    for (FlatTree::Node parent : level) {
      for (int i = 0; i < 7 && tree.size() < 2000; ++i) {
        const bool link = i % 2 == 1;
        const std::string number = std::to_string(tree.size());
        next.push_back(tree.add({.role = link ? "AXLink" : "AXGroup",
                                 .title = std::string("item ").append(number),
                                 .domId = std::string("n").append(number)},
                                parent));
      }
    }
    level = std::move(next);
  }
  tree.add({.role = "AXLink", .title = "target", .description = "the one"}, level.front());
  return tree;
}

void resolvePath(benchmark::State& state) {
  const FlatTree tree = webPage();
  const bool strict = state.range(0) != 0;
  const std::vector<SelectorSegment> path{
      {.role = "AXWebArea"}, {.role = "AXLink", .title = "target", .description = "the one"}};
  std::int64_t visited = 0;
  for (auto _ : state) {
    torvix::SelectorResolver resolver(
        TreeView{&tree},
        torvix::ResolveLimits(2000, torvix::ResolveClock::now() + std::chrono::seconds(2), 8));
    auto outcome = resolver.resolvePath(path, 0, strict);
    if (!outcome.isFound()) state.SkipWithError("target not found");
    benchmark::DoNotOptimize(outcome);
    visited = resolver.visited();
  }
  state.counters["visited"] = static_cast<double>(visited);
}
BENCHMARK(resolvePath)->ArgName("strict")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// A descendant segment against the full path to the same node, in the same
// 2000-node windows; the full path is the floor. Arg 0: the web page above,
// where the full path also walks every node (everything below a web area is
// searched to 8 levels). Arg 1: 20 groups of 99 buttons with the target last,
// where the full path reads one group's buttons and the descendant search
// every level down to them: a whole-window search costs what a whole window
// costs, which no index can spare a tree that is read live.
FlatTree groupsOfButtons() {
  FlatTree tree;
  const auto window = tree.add({.role = "AXWindow"}, std::nullopt);
  for (int g = 0; g < 20; ++g) {
    const auto group =
        tree.add({.role = "AXGroup", .identifier = "group-" + std::to_string(g)}, window);
    for (int b = 0; b < 99 && tree.size() < 2000; ++b)
      tree.add({.role = "AXButton", .title = "Item " + std::to_string(g * 99 + b)}, group);
  }
  return tree;
}

struct Shape {
  FlatTree tree;
  std::vector<SelectorSegment> fullPath;
  std::vector<SelectorSegment> descendant;
};

Shape shape(bool groups) {
  if (!groups) {
    return Shape{
        webPage(),
        {{.role = "AXWebArea"}, {.role = "AXLink", .title = "target", .description = "the one"}},
        {{.role = "AXLink", .title = "target", .description = "the one", .descendant = true}}};
  }
  FlatTree tree = groupsOfButtons();
  const std::string last = *tree.properties(tree.size() - 1).title;
  return Shape{std::move(tree),
               {{.role = "AXGroup", .identifier = "group-19"}, {.role = "AXButton", .title = last}},
               {{.role = "AXButton", .title = last, .descendant = true}}};
}

void resolveShape(benchmark::State& state, bool descendant) {
  Shape s = shape(state.range(0) != 0);
  const auto& path = descendant ? s.descendant : s.fullPath;
  std::int64_t visited = 0;
  for (auto _ : state) {
    torvix::SelectorResolver resolver(
        TreeView{&s.tree},
        torvix::ResolveLimits(2000, torvix::ResolveClock::now() + std::chrono::seconds(2), 8));
    auto outcome = resolver.resolvePath(path, 0, true);
    if (!outcome.isFound()) state.SkipWithError("target not found");
    benchmark::DoNotOptimize(outcome);
    visited = resolver.visited();
  }
  state.counters["visited"] = static_cast<double>(visited);
}

void fullPathFloor(benchmark::State& state) { resolveShape(state, false); }
void descendantSearch(benchmark::State& state) { resolveShape(state, true); }
BENCHMARK(fullPathFloor)->ArgName("groups")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(descendantSearch)->ArgName("groups")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// 2000 candidates against a segment with every soft field. Arg 0: ASCII text
// (the common case); arg 1: text with accents and blanks, which takes the
// Unicode normalisation path.
void softScore(benchmark::State& state) {
  const bool unicode = state.range(0) != 0;
  const std::string accent = unicode ? " caf\xC3\xA9 " : "";
  const SelectorSegment segment{.role = "AXButton",
                                .title = "Save" + accent,
                                .description = "Stores it" + accent,
                                .domId = "save",
                                .siblingIndex = 1999};
  std::vector<NodeProperties> candidates;
  for (int i = 0; i < 2000; ++i) {
    candidates.push_back({.role = "AXButton",
                          .title = (i % 3 == 0 ? "Save" : "Other") + accent,
                          .description = "Stores it" + accent,
                          .domId = i % 5 == 0 ? "save" : "x"});
  }
  for (auto _ : state) {
    std::int64_t total = 0;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      total += segment.softScore(candidates[i], static_cast<std::int64_t>(i)).score;
    }
    benchmark::DoNotOptimize(total);
  }
  state.SetItemsProcessed(state.iterations() * 2000);
}
BENCHMARK(softScore)->ArgName("unicode")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void parseSequence(benchmark::State& state) {
  const char* texts[] = {"cmd+shift+z", "Ctrl + Alt + Delete", "fn+f12", "return", "opt+left",
                         "cmd+,"};
  torvix::json::array chords;
  for (int i = 0; i < 64; ++i) chords.emplace_back(texts[i % 6]);
  const torvix::json::value keys = std::move(chords);
  for (auto _ : state) {
    auto parsed = torvix::KeyCodes::parseSequence(&keys);
    benchmark::DoNotOptimize(parsed);
  }
}
BENCHMARK(parseSequence)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
