#pragma once
// Resolution of selector segments and paths over any tree, within a node budget
// and a deadline. Written once against the SelectorTree concept, so the same
// code runs over the live accessibility hierarchy and over test trees.
#include <algorithm>
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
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
    return collect(root, deep ? limits_.webDescendantDepth : 1);
  }

  // Every node below `root`, breadth first, however deep, each counted once:
  // what a descendant segment is matched among when all its matches are wanted.
  std::vector<Node> descendants(const Node& root) {
    return collect(root, std::numeric_limits<std::int64_t>::max());
  }

  // Announced additions, off unless the request asked for them. Healing: a
  // segment that finds nothing takes the best remaining candidate that
  // passes its hard fields (see heal). Secure input: while it is active, the
  // text operators beyond equals, explanations and healing see no node's text.
  void allowHealing(bool allowed) { healing_ = allowed; }
  // Whether a plain level reads every field of every candidate (the default:
  // an explanation shows what its nearest candidates hold, and healing weighs
  // every field) or, on a tree that reads fields one at a time, only what
  // decides: the role of each candidate, its other hard fields once the role
  // agrees, and the soft fields the segment gives once the hard ones pass.
  // The node found, its mismatches and every failure's kind are the same.
  void readOnlyWhatDecides(bool on) { onlyWhatDecides_ = on; }
  void setSecureInputActive(bool active) { secureInputActive_ = active; }

  // Resolves one segment among the candidates under `root`. Strict: only nodes
  // on which every given soft field agrees. Lenient: the best soft score wins,
  // its disagreeing fields reported. A descendant segment searches every level
  // below `root`, nearest first (see descendantLevel). What is not found or
  // ambiguous carries its explanation.
  Outcome resolve(const SelectorSegment& segment, const Node& root, bool deep, bool strict) {
    Level level = segment.descendant ? descendantLevel(segment, root, strict)
                                     : plainLevel(segment, candidates(root, deep), strict);
    const Decision decision =
        strict ? strictDecision(segment, level) : lenientDecision(segment, level);
    if (decision.kind == Outcome::Kind::ambiguous && segment.descendant)
      completeEntries(level, decision.entries);
    if (decision.kind == Outcome::Kind::found) {
      return Outcome::found(
          Match<Node>{level.entries[decision.entries.front()].node, decision.mismatches});
    }
    if (decision.kind == Outcome::Kind::notFound && healing_) {
      if (std::optional<Outcome> healed = heal(segment, level)) return std::move(*healed);
    }
    Outcome outcome = decision.kind == Outcome::Kind::notFound
                          ? Outcome::notFound()
                          : Outcome::ambiguous(nodesOf(level, decision.entries));
    outcome.explanation() = explain(segment, level, decision);
    return outcome;
  }

  // Resolves a path segment by segment from `start`. Soft mismatches are
  // reported as "<role>.<field>". Once a segment with role "AXWebArea" is
  // found, every later segment is searched among descendants.
  Outcome resolvePath(const std::vector<SelectorSegment>& path, const Node& start, bool strict) {
    Node current = start;
    std::vector<std::string> mismatches;
    std::vector<Repair> repairs;
    std::vector<Node> through;
    bool deep = false;
    for (std::size_t i = 0; i < path.size(); ++i) {
      const SelectorSegment& segment = path[i];
      Outcome outcome = resolve(segment, current, deep, strict);
      if (!outcome.isFound()) {
        if (outcome.explanation()) outcome.explanation()->segmentIndex = i;
        return outcome;
      }
      Match<Node>& match = outcome.match();
      current = std::move(match.node);
      through.push_back(current);
      for (const std::string& field : match.softMismatches)
        mismatches.push_back(segment.role + "." + field);
      for (Repair& repair : match.repairs) {
        repair.segmentIndex = i;
        repairs.push_back(std::move(repair));
      }
      if (segment.role == "AXWebArea") deep = true;
    }
    return Outcome::found(Match<Node>{std::move(current), std::move(mismatches), std::move(repairs),
                                      std::move(through)});
  }

 private:
  // One candidate of a level. `hard` is its position among the candidates
  // that passed the segment's hard fields (its index for scoring), or -1.
  // `complete`: every property the search needs was read, not only the role
  // (for a descendant search over a tree that reads fields one at a time: the
  // hard fields agree and the segment's soft fields were read).
  struct Entry {
    Node node;
    NodeProperties properties;
    std::int64_t depth = 1;
    std::int64_t hard = -1;
    bool complete = true;
    // Whether it matches the segment exactly, once a descendant walk has asked.
    std::optional<bool> exact = std::nullopt;
  };
  struct Level {
    std::vector<Entry> entries;
    std::vector<std::size_t> hard;  // positions in entries, in candidate order
  };
  // What a level's candidates say: the kind of outcome, the entries it names
  // (the one found, or the ambiguous ones) and the found one's mismatches.
  struct Decision {
    typename Outcome::Kind kind = Outcome::Kind::notFound;
    std::vector<std::size_t> entries;
    std::vector<std::string> mismatches;
  };

  static constexpr std::size_t nearestCount = 3;
  static constexpr double healingSimilarity = 0.5;

  bool pastDeadline() const { return clock_.now() > limits_.deadline; }

  // Breadth first below `root`, descending from the levels above maxDepth.
  std::vector<Node> collect(const Node& root, std::int64_t maxDepth) {
    std::vector<Node> level = tree_.children(root);
    std::vector<Node> result;
    for (std::int64_t depth = 1; !level.empty(); ++depth) {
      std::vector<Node> next;
      const bool descend = depth < maxDepth;
      for (const Node& node : level) {
        count();
        result.push_back(node);
        if (descend) appendAll(next, tree_.children(node));
      }
      level = std::move(next);
    }
    return result;
  }

  static void appendAll(std::vector<Node>& to, std::vector<Node> from) {
    to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
  }

  static std::vector<Node> nodesOf(const Level& level, const std::vector<std::size_t>& entries) {
    std::vector<Node> nodes;
    nodes.reserve(entries.size());
    for (std::size_t e : entries) nodes.push_back(level.entries[e].node);
    return nodes;
  }

  void checkStrictDeadline(bool strict) const {
    if (strict && pastDeadline()) {
      throw ProviderError::refused("traversal_truncated",
                                   "Accessibility traversal exceeded its time budget");
    }
  }

  void add(Level& level, Entry entry, const SelectorSegment& segment) {
    if (entry.complete && segment.hardMatch(entry.properties)) {
      entry.hard = static_cast<std::int64_t>(level.hard.size());
      level.hard.push_back(level.entries.size());
    }
    level.entries.push_back(std::move(entry));
  }

  // The candidates with their properties, each read once, in candidate order.
  Level plainLevel(const SelectorSegment& segment, std::vector<Node> nodes, bool strict) {
    Level level;
    level.entries.reserve(nodes.size());
    const bool lazy = readsFields && onlyWhatDecides_;
    if (lazy) {
      prefetchDeciding(segment, nodes);
    } else if constexpr (prefetches) {
      // Asking for the subrole asks for the role too: one request for all.
      tree_.prefetch(nodes, {NodeField::subrole, NodeField::identifier, NodeField::title,
                             NodeField::description, NodeField::domId});
    }
    for (Node& node : nodes) {
      checkStrictDeadline(strict);
      bool complete = true;
      NodeProperties properties = lazy ? readFor(segment, node, complete) : tree_.properties(node);
      add(level, Entry{std::move(node), std::move(properties), 1, -1, complete}, segment);
    }
    return level;
  }

  static constexpr bool readsFields = requires(const Tree& tree, const Node& node) {
    { tree.field(node, NodeField::title) } -> std::convertible_to<std::optional<std::string>>;
  };

  // A tree that can ask for many nodes' fields at once, so that the reads
  // that follow are answered without a wait each. Asking for the subrole
  // asks for the role as well.
  static constexpr bool prefetches = requires(const Tree& tree, const std::vector<Node>& nodes) {
    tree.prefetchRoles(nodes);
    tree.prefetch(nodes, std::vector<NodeField>{});
  };

  // Asks for what readFor will read of these nodes, stage by stage: every
  // role; the identifier of those whose role agrees, when the segment gives
  // one (the subrole comes with the role); then the soft fields the segment
  // gives of those whose hard fields pass. Changes no answer.
  void prefetchDeciding(const SelectorSegment& segment, const std::vector<Node>& nodes) const {
    if constexpr (prefetches && readsFields) {
      if (nodes.empty()) return;
      tree_.prefetchRoles(nodes);
      std::vector<Node> roleAgrees;
      for (const Node& node : nodes)
        if (segment.roleAgrees(tree_.role(node))) roleAgrees.push_back(node);
      if (roleAgrees.empty()) return;
      if (segment.identifier)
        tree_.prefetch(roleAgrees, {NodeField::subrole, NodeField::identifier});
      if (!segment.title && !segment.description && !segment.domId) return;
      std::vector<Node> hard;
      for (const Node& node : roleAgrees) {
        NodeProperties p{.role = segment.role};
        p.subrole = tree_.field(node, NodeField::subrole);
        if (segment.identifier) p.identifier = tree_.field(node, NodeField::identifier);
        if (segment.hardMatch(p)) hard.push_back(node);
      }
      std::vector<NodeField> soft;
      if (segment.title) soft.push_back(NodeField::title);
      if (segment.description) soft.push_back(NodeField::description);
      if (segment.domId) soft.push_back(NodeField::domId);
      tree_.prefetch(hard, soft);
    } else {
      (void)segment;
      (void)nodes;
    }
  }

  // The hard fields of a node whose role agrees, then, only when they pass,
  // the soft fields the segment gives: what a descendant search needs to
  // score it. The subrole is always read, since it tells a password field
  // whose text no operator, explanation or healing may see. False (and the
  // soft fields unread) when a hard field disagrees.
  bool readWanted(const SelectorSegment& segment, const Node& node, NodeProperties& p) const {
    p.subrole = tree_.field(node, NodeField::subrole);
    if (segment.identifier) p.identifier = tree_.field(node, NodeField::identifier);
    if (!segment.hardMatch(p)) return false;
    if (segment.title) p.title = tree_.field(node, NodeField::title);
    if (segment.description) p.description = tree_.field(node, NodeField::description);
    if (segment.domId) p.domId = tree_.field(node, NodeField::domId);
    return true;
  }

  // The fields readWanted left unread, for the entries of an ambiguity only:
  // what tells them apart is among them.
  void completeEntries(Level& level, const std::vector<std::size_t>& chosen) const {
    if constexpr (readsFields) {
      for (std::size_t e : chosen) {
        NodeProperties& p = level.entries[e].properties;
        const Node& node = level.entries[e].node;
        if (!p.identifier) p.identifier = tree_.field(node, NodeField::identifier);
        if (!p.title) p.title = tree_.field(node, NodeField::title);
        if (!p.description) p.description = tree_.field(node, NodeField::description);
        if (!p.domId) p.domId = tree_.field(node, NodeField::domId);
      }
    }
  }

  // A tree that can read a node's role alone lets a descendant search skip
  // the other properties of every node whose role rules it out; one that can
  // read each field alone, also the soft fields of every node whose hard
  // fields rule it out and the fields the segment does not ask about.
  NodeProperties readFor(const SelectorSegment& segment, const Node& node, bool& complete) const {
    if constexpr (requires {
                    { tree_.role(node) } -> std::convertible_to<std::optional<std::string>>;
                  }) {
      std::optional<std::string> role = tree_.role(node);
      if (!segment.roleAgrees(role)) {
        complete = false;
        return NodeProperties{.role = std::move(role)};
      }
      if constexpr (readsFields) {
        NodeProperties p{.role = std::move(role)};
        complete = readWanted(segment, node, p);
        return p;
      }
      // The role just read need not be read again.
      if constexpr (requires {
                      { tree_.properties(node, role) } -> std::convertible_to<NodeProperties>;
                    }) {
        complete = true;
        return tree_.properties(node, role);
      }
    }
    complete = true;
    return tree_.properties(node);
  }

  // Every descendant of `root`, breadth first, level by level, each node
  // counted once, within the node budget and the deadline. A nearer match
  // beats a farther one of equal score, so the walk stops below the first
  // level that holds a node matching every field of the segment: nothing
  // deeper could be chosen over it.
  Level descendantLevel(const SelectorSegment& segment, const Node& root, bool strict) {
    Level level;
    std::vector<Node> nodes = tree_.children(root);
    for (std::int64_t depth = 1; !nodes.empty(); ++depth) {
      for (std::size_t i = 0; i < nodes.size(); ++i) count();
      prefetchDeciding(segment, nodes);
      bool exact = false;
      for (const Node& node : nodes) {
        checkStrictDeadline(strict);
        bool complete = true;
        NodeProperties properties = readFor(segment, node, complete);
        add(level, Entry{node, std::move(properties), depth, -1, complete}, segment);
        Entry& entry = level.entries.back();
        if (entry.hard >= 0) {
          entry.exact = segment.matchesExactly(entry.properties, entry.hard, secureInputActive_);
          exact = exact || *entry.exact;
        }
      }
      if (exact) break;
      std::vector<Node> next;
      for (const Node& node : nodes) appendAll(next, tree_.children(node));
      nodes = std::move(next);
    }
    return level;
  }

  // Among equally good matches of a descendant segment, the nearest level wins.
  static void keepNearest(const SelectorSegment& segment, const Level& level,
                          std::vector<std::size_t>& chosen) {
    if (!segment.descendant || chosen.empty()) return;
    std::int64_t nearest = level.entries[chosen.front()].depth;
    for (std::size_t e : chosen) nearest = std::min(nearest, level.entries[e].depth);
    std::erase_if(chosen, [&](std::size_t e) { return level.entries[e].depth != nearest; });
  }

  Decision strictDecision(const SelectorSegment& segment, const Level& level) const {
    Decision decision;
    for (std::size_t e : level.hard) {
      const Entry& entry = level.entries[e];
      const bool exact =
          entry.exact ? *entry.exact
                      : segment.matchesExactly(entry.properties, entry.hard, secureInputActive_);
      if (exact) decision.entries.push_back(e);
    }
    keepNearest(segment, level, decision.entries);
    if (decision.entries.size() == 1) decision.kind = Outcome::Kind::found;
    if (decision.entries.size() > 1) decision.kind = Outcome::Kind::ambiguous;
    return decision;
  }

  // Whether a scored candidate stays in the running of a lenient resolution.
  static bool staysInRunning(const SelectorSegment& segment, std::int64_t score) {
    if (segment.identifier) return true;
    if (segment.domId || segment.title || segment.description || segment.siblingIndex)
      return score > 0;
    return true;
  }

  Decision lenientDecision(const SelectorSegment& segment, const Level& level) const {
    struct Ranked {
      std::size_t entry;
      SoftScore soft;
    };
    std::vector<Ranked> running;
    for (std::size_t e : level.hard) {
      const Entry& entry = level.entries[e];
      SoftScore soft = segment.softScore(entry.properties, entry.hard, secureInputActive_);
      if (staysInRunning(segment, soft.score)) running.push_back(Ranked{e, std::move(soft)});
    }
    Decision decision;
    if (running.empty()) return decision;
    const std::int64_t best =
        std::max_element(running.begin(), running.end(), [](const Ranked& a, const Ranked& b) {
          return a.soft.score < b.soft.score;
        })->soft.score;
    for (const Ranked& r : running) {
      if (r.soft.score == best) decision.entries.push_back(r.entry);
    }
    keepNearest(segment, level, decision.entries);
    if (decision.entries.size() > 1) {
      decision.kind = Outcome::Kind::ambiguous;
      return decision;
    }
    decision.kind = Outcome::Kind::found;
    for (Ranked& r : running) {
      if (r.entry == decision.entries.front()) decision.mismatches = std::move(r.soft.mismatches);
    }
    return decision;
  }

  // The fields on which an entry disagrees with the segment.
  std::vector<std::string> disagreeing(const SelectorSegment& segment, const Entry& entry) const {
    std::vector<std::string> fields = segment.hardMismatches(entry.properties);
    if (!entry.complete) return fields;
    const SoftScore soft = segment.softScore(entry.properties, entry.hard, secureInputActive_);
    fields.insert(fields.end(), soft.mismatches.begin(), soft.mismatches.end());
    return fields;
  }

  // The first field whose values tell every one of the chosen entries apart:
  // identifier, domId, title, description, subrole; else their position,
  // which always does.
  std::string distinguishingField(const Level& level,
                                  const std::vector<std::size_t>& chosen) const {
    using Field = std::optional<std::string> NodeProperties::*;
    const std::pair<const char*, Field> fields[] = {{"identifier", &NodeProperties::identifier},
                                                    {"domId", &NodeProperties::domId},
                                                    {"title", &NodeProperties::title},
                                                    {"description", &NodeProperties::description},
                                                    {"subrole", &NodeProperties::subrole}};
    for (const auto& [name, field] : fields) {
      const bool text = field == &NodeProperties::title || field == &NodeProperties::description;
      bool apart = true;
      for (std::size_t i = 0; apart && i < chosen.size(); ++i) {
        const NodeProperties& a = level.entries[chosen[i]].properties;
        apart = (a.*field).has_value() && (!text || exposesText(a, secureInputActive_));
        for (std::size_t j = 0; apart && j < i; ++j)
          apart = !same(a.*field, level.entries[chosen[j]].properties.*field);
      }
      if (apart) return name;
    }
    return "siblingIndex";
  }

  Explanation<Node> explain(const SelectorSegment& segment, const Level& level,
                            const Decision& decision) const {
    Explanation<Node> out;
    out.candidateCount = level.entries.size();
    out.hardMatchCount = level.hard.size();
    if (decision.kind == Outcome::Kind::ambiguous) {
      out.distinguishingField = distinguishingField(level, decision.entries);
      return out;
    }
    // Nearest: fewest hard fields wrong, then the best soft score, then
    // candidate order.
    struct Near {
      std::size_t entry;
      std::size_t hardWrong;
      std::int64_t score;
    };
    std::vector<Near> ranked;
    ranked.reserve(level.entries.size());
    for (std::size_t e = 0; e < level.entries.size(); ++e) {
      const Entry& entry = level.entries[e];
      const std::int64_t score =
          entry.complete ? segment.softScore(entry.properties, entry.hard, secureInputActive_).score
                         : 0;
      ranked.push_back(Near{e, segment.hardMismatches(entry.properties).size(), score});
    }
    const auto better = [](const Near& a, const Near& b) {
      if (a.hardWrong != b.hardWrong) return a.hardWrong < b.hardWrong;
      return a.score > b.score;
    };
    const std::size_t shown = std::min(nearestCount, ranked.size());
    std::partial_sort(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(shown),
                      ranked.end(), [&](const Near& a, const Near& b) {
                        if (better(a, b)) return true;
                        if (better(b, a)) return false;
                        return a.entry < b.entry;
                      });
    for (std::size_t i = 0; i < shown; ++i) {
      const Entry& entry = level.entries[ranked[i].entry];
      out.nearest.push_back(
          NearCandidate<Node>{entry.node, entry.properties, disagreeing(segment, entry)});
    }
    return out;
  }

  // How alike the changed text fields of a candidate are to the segment's.
  static double similarity(const SelectorSegment& segment, const NodeProperties& node,
                           const std::vector<std::string>& mismatches) {
    double total = 0;
    for (const std::string& field : mismatches) {
      if (field == "title" && node.title) total += textSimilarity(*segment.title, *node.title);
      if (field == "description" && node.description)
        total += textSimilarity(*segment.description, *node.description);
      if (field == "domId" && node.domId) total += textSimilarity(*segment.domId, *node.domId);
    }
    return total;
  }

  // The best remaining candidate of a segment that found nothing: among the
  // candidates that pass its hard fields and show their text, the one with
  // the best soft score and then the most alike changed text, when it is
  // alone in that rank and something speaks for it (a field that still
  // agrees, changed text at least half alike, or only its position changed).
  // Otherwise nothing is healed and the failure stands.
  std::optional<Outcome> heal(const SelectorSegment& segment, const Level& level) const {
    struct Ranked {
      std::size_t entry;
      SoftScore soft;
      double alike;
    };
    std::optional<Ranked> best;
    bool tied = false;
    for (std::size_t e : level.hard) {
      const Entry& entry = level.entries[e];
      if (!exposesText(entry.properties, secureInputActive_)) continue;
      SoftScore soft = segment.softScore(entry.properties, entry.hard, secureInputActive_);
      const double alike = similarity(segment, entry.properties, soft.mismatches);
      if (!best || soft.score > best->soft.score ||
          (soft.score == best->soft.score && alike > best->alike)) {
        best = Ranked{e, std::move(soft), alike};
        tied = false;
      } else if (soft.score == best->soft.score && alike == best->alike) {
        tied = tied || !segment.descendant ||
               level.entries[e].depth == level.entries[best->entry].depth;
      }
    }
    if (!best || tied) return std::nullopt;
    const bool onlyPosition = best->soft.mismatches == std::vector<std::string>{"siblingIndex"};
    if (best->soft.score == 0 && best->alike < healingSimilarity && !onlyPosition)
      return std::nullopt;
    const Entry& entry = level.entries[best->entry];
    Repair repair{0, healedSegment(segment, entry.properties, entry.hard, best->soft.mismatches),
                  best->soft.mismatches};
    return Outcome::found(Match<Node>{entry.node, {}, {std::move(repair)}});
  }

  const Tree tree_;
  const ResolveLimits limits_;
  const Clock clock_;
  std::int64_t visited_ = 0;
  bool healing_ = false;
  bool secureInputActive_ = false;
  bool onlyWhatDecides_ = false;
};

}  // namespace torvix
