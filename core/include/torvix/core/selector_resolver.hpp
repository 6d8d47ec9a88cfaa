#pragma once
// Resolution of selector segments and paths over any tree, within a node budget
// and a deadline. Written once against the SelectorTree concept, so the same
// code runs over the live accessibility hierarchy and over test trees.
#include <algorithm>
#include <concepts>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "torvix/core/provider_error.hpp"
#include "torvix/core/selector.hpp"

namespace torvix {

// A tree the resolver can search. `Node` is a handle copied freely;
// `properties` and `children` may throw, and the resolver passes their errors
// on unchanged.
template <typename T>
concept SelectorTree = std::copyable<typename T::Node> &&
    requires(const T& tree, const typename T::Node& node) {
  { tree.properties(node) } -> std::convertible_to<NodeProperties>;
  { tree.children(node) } -> std::convertible_to<std::vector<typename T::Node>>;
};

// Where the resolver reads the time that it compares with the deadline.
template <typename C>
concept DeadlineClock = requires(const C& clock) {
  { clock.now() } -> std::convertible_to<Deadline>;
};

struct SteadyClock {
  Deadline now() const { return ResolveClock::now(); }
};

// Finds the node that a segment or a path designates. Made for one resolution
// and thrown away: the node count only grows, so the budget covers everything
// one resolver does, across all the segments of a path. Not thread-safe; it
// belongs to the request that made it.
template <SelectorTree Tree, DeadlineClock Clock = SteadyClock>
class SelectorResolver {
 public:
  using Node = typename Tree::Node;
  using Outcome = SegmentOutcome<Node>;

  SelectorResolver(Tree tree, ResolveLimits limits, Clock clock = Clock{})
      : tree_(std::move(tree)), limits_(limits), clock_(std::move(clock)) {}

  const Tree& tree() const { return tree_; }
  const ResolveLimits& limits() const { return limits_; }
  // Nodes counted so far.
  std::int64_t visited() const { return visited_; }

  // Counts one node. Throws the "traversal_truncated" refusal, with
  // `visitedNodes`, once more than maxNodes nodes are counted or the deadline
  // has passed.
  void count() {
    ++visited_;
    if (visited_ > limits_.maxNodes || pastDeadline()) {
      throw ProviderError::refused("traversal_truncated",
                                   "Accessibility traversal exceeded its node or time budget",
                                   json::object{{"visitedNodes", visited_}});
    }
  }

  // The nodes below `root` (never root itself), breadth first: its children,
  // and with `deep` every descendant down to webDescendantDepth levels, level
  // by level. Every collected node is counted once.
  std::vector<Node> candidates(const Node& root, bool deep) {
    std::vector<Node> level = tree_.children(root);
    std::vector<Node> result;
    for (std::int64_t depth = 1; !level.empty(); ++depth) {
      std::vector<Node> next;
      const bool descend = deep && depth < limits_.webDescendantDepth;
      for (const Node& node : level) {
        count();
        result.push_back(node);
        if (descend) appendAll(next, tree_.children(node));
      }
      level = std::move(next);
    }
    return result;
  }

  // Resolves one segment among the candidates under `root`. Strict: only nodes
  // on which every given soft field agrees. Lenient: the best soft score wins,
  // its disagreeing fields reported.
  Outcome resolve(const SelectorSegment& segment, const Node& root, bool deep, bool strict) {
    const std::vector<Entry> hard = hardCandidates(segment, candidates(root, deep), strict);
    return strict ? strictOutcome(segment, hard) : lenientOutcome(segment, hard);
  }

  // Resolves a path segment by segment from `start`. Soft mismatches are
  // reported as "<role>.<field>". Once a segment with role "AXWebArea" is
  // found, every later segment is searched among descendants.
  Outcome resolvePath(const std::vector<SelectorSegment>& path, const Node& start, bool strict) {
    Node current = start;
    std::vector<std::string> mismatches;
    bool deep = false;
    for (const SelectorSegment& segment : path) {
      Outcome outcome = resolve(segment, current, deep, strict);
      if (!outcome.isFound()) return outcome;
      Match<Node>& match = outcome.match();
      current = std::move(match.node);
      for (const std::string& field : match.softMismatches)
        mismatches.push_back(segment.role + "." + field);
      if (segment.role == "AXWebArea") deep = true;
    }
    return Outcome::found(Match<Node>{std::move(current), std::move(mismatches)});
  }

 private:
  struct Entry {
    Node node;
    NodeProperties properties;
  };

  bool pastDeadline() const { return clock_.now() > limits_.deadline; }

  static void appendAll(std::vector<Node>& to, std::vector<Node> from) {
    to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
  }

  // The candidates that pass the segment's hard fields, with their properties,
  // in candidate order. Each one's position here is its index for scoring.
  std::vector<Entry> hardCandidates(const SelectorSegment& segment, std::vector<Node> candidates,
                                    bool strict) {
    std::vector<Entry> hard;
    for (Node& node : candidates) {
      if (strict && pastDeadline()) {
        throw ProviderError::refused("traversal_truncated",
                                     "Accessibility traversal exceeded its time budget");
      }
      NodeProperties properties = tree_.properties(node);
      if (segment.hardMatch(properties))
        hard.push_back(Entry{std::move(node), std::move(properties)});
    }
    return hard;
  }

  static Outcome strictOutcome(const SelectorSegment& segment, const std::vector<Entry>& hard) {
    std::vector<Node> exact;
    for (std::size_t i = 0; i < hard.size(); ++i) {
      if (segment.matchesExactly(hard[i].properties, static_cast<std::int64_t>(i)))
        exact.push_back(hard[i].node);
    }
    if (exact.empty()) return Outcome::notFound();
    if (exact.size() == 1) return Outcome::found(Match<Node>{std::move(exact.front()), {}});
    return Outcome::ambiguous(std::move(exact));
  }

  // Whether a scored candidate stays in the running of a lenient resolution.
  static bool staysInRunning(const SelectorSegment& segment, std::int64_t score) {
    if (segment.identifier) return true;
    if (segment.domId || segment.title || segment.description || segment.siblingIndex)
      return score > 0;
    return true;
  }

  static Outcome lenientOutcome(const SelectorSegment& segment, const std::vector<Entry>& hard) {
    struct Ranked {
      std::size_t entry;
      SoftScore soft;
    };
    std::vector<Ranked> running;
    for (std::size_t i = 0; i < hard.size(); ++i) {
      SoftScore soft = segment.softScore(hard[i].properties, static_cast<std::int64_t>(i));
      if (staysInRunning(segment, soft.score)) running.push_back(Ranked{i, std::move(soft)});
    }
    if (running.empty()) return Outcome::notFound();
    const std::int64_t best =
        std::max_element(running.begin(), running.end(), [](const Ranked& a, const Ranked& b) {
          return a.soft.score < b.soft.score;
        })->soft.score;
    std::vector<const Ranked*> top;
    for (const Ranked& r : running) {
      if (r.soft.score == best) top.push_back(&r);
    }
    if (top.size() == 1)
      return Outcome::found(
          Match<Node>{hard[top.front()->entry].node, top.front()->soft.mismatches});
    std::vector<Node> nodes;
    nodes.reserve(top.size());
    for (const Ranked* r : top) nodes.push_back(hard[r->entry].node);
    return Outcome::ambiguous(std::move(nodes));
  }

  const Tree tree_;
  const ResolveLimits limits_;
  const Clock clock_;
  std::int64_t visited_ = 0;
};

}  // namespace torvix
