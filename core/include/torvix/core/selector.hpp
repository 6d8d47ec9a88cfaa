#pragma once
// The selector model: how one user-interface element of one application is
// named so that the name survives across requests, its JSON form, and the
// rules that match a selector segment against a node of a tree.
//
// Everything here is plain values and pure computation; the resolver that walks
// a tree with these rules is in selector_resolver.hpp.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "torvix/core/json.hpp"

namespace torvix {

// The identifying strings of one node, as read from the platform. Each field is
// absent when the node has no such value. Equality is exact (no normalisation).
struct NodeProperties {
  std::optional<std::string> role = std::nullopt;
  std::optional<std::string> subrole = std::nullopt;
  std::optional<std::string> identifier = std::nullopt;
  std::optional<std::string> title = std::nullopt;
  std::optional<std::string> description = std::nullopt;
  std::optional<std::string> domId = std::nullopt;

  friend bool operator==(const NodeProperties&, const NodeProperties&) = default;
};

// How well a node fits a segment's soft fields: the sum of the weights of the
// fields that agree, and the names of those that do not, in the fixed order
// domId, title, description, siblingIndex.
struct SoftScore {
  std::int64_t score = 0;
  std::vector<std::string> mismatches;

  friend bool operator==(const SoftScore&, const SoftScore&) = default;
};

// One step of a selector path. `role`, `subrole` and `identifier` are hard: a
// node that disagrees with one of them is no candidate. `title`, `description`,
// `domId` and `siblingIndex` are soft: they rank candidates and are reported
// when they disagree.
struct SelectorSegment {
  std::string role;
  std::optional<std::string> subrole = std::nullopt;
  std::optional<std::string> identifier = std::nullopt;
  std::optional<std::string> title = std::nullopt;
  std::optional<std::string> description = std::nullopt;
  std::optional<std::string> domId = std::nullopt;
  // Position among the candidates that pass the hard fields, counted from 0.
  std::optional<std::int64_t> siblingIndex = std::nullopt;

  friend bool operator==(const SelectorSegment&, const SelectorSegment&) = default;

  // Weight of each soft field: "domId" 4, "title" 3, "description" 2,
  // "siblingIndex" 1. Built once, never changes.
  static const std::map<std::string, std::int64_t, std::less<>>& softWeights();

  // Reads a segment from a JSON object. Throws ProviderError "invalid_params"
  // with the first fault found; keys it does not know are ignored.
  static SelectorSegment fromJson(const json::object& object);
  // `role` always; every other field only when present (never null).
  json::object json() const;

  // Whether the node is a candidate at all: its role agrees, and its subrole
  // and identifier agree where the segment gives them.
  bool hardMatch(const NodeProperties& node) const;
  // Scores the soft fields against a node that passed hardMatch; `index` is its
  // position among the hard candidates.
  SoftScore softScore(const NodeProperties& node, std::int64_t index) const;
  // hardMatch, and no soft field disagrees.
  bool matchesExactly(const NodeProperties& node, std::int64_t index) const;
};

// A whole selector: the application, optionally its window, and the path of
// segments from the window down to the element (empty: the window itself).
// Deliberately without equality: two selectors are compared by what they resolve to.
struct MacSelector {
  std::string bundleId;
  std::optional<SelectorSegment> window = std::nullopt;
  std::vector<SelectorSegment> path = {};

  // Reads a selector from a JSON object. Throws ProviderError "invalid_params"
  // with the first fault found, in the order platform, version, bundleId,
  // window, path.
  static MacSelector fromJson(const json::object& object);
  // {"version": 1, "platform": "macos", "bundleId", "path", "window" (when present)}.
  json::object json() const;
};

// Resolution deadlines are measured on the monotonic clock, so that a change of
// the wall clock can neither cut a resolution short nor stretch it.
using ResolveClock = std::chrono::steady_clock;
using Deadline = ResolveClock::time_point;

// The budget of one resolution; every caller states all three.
struct ResolveLimits {
  ResolveLimits(std::int64_t maxNodes_, Deadline deadline_, std::int64_t webDescendantDepth_)
      : maxNodes(maxNodes_), deadline(deadline_), webDescendantDepth(webDescendantDepth_) {}

  // Most nodes that one resolver may count, over everything it resolves.
  std::int64_t maxNodes;
  // Resolution stops once the clock is later than this.
  Deadline deadline;
  // Levels below a node searched when a segment is matched among descendants.
  std::int64_t webDescendantDepth;
};

// A node found for a segment or a path, with the soft fields it did not satisfy.
template <typename Node>
struct Match {
  Node node;
  std::vector<std::string> softMismatches;
};

// The outcome of resolving a segment or a path: exactly one best node, several
// equally good ones (all of them, in candidate order), or none.
template <typename Node>
class SegmentOutcome {
 public:
  enum class Kind { found, ambiguous, notFound };

  static SegmentOutcome found(Match<Node> match) { return SegmentOutcome(std::move(match)); }
  static SegmentOutcome ambiguous(std::vector<Node> nodes) {
    return SegmentOutcome(std::move(nodes));
  }
  static SegmentOutcome notFound() { return SegmentOutcome(std::monostate{}); }

  Kind kind() const { return static_cast<Kind>(state_.index()); }
  bool isFound() const { return kind() == Kind::found; }
  bool isAmbiguous() const { return kind() == Kind::ambiguous; }
  bool isNotFound() const { return kind() == Kind::notFound; }

  // Requires isFound() (throws std::bad_variant_access otherwise).
  const Match<Node>& match() const { return std::get<Match<Node>>(state_); }
  Match<Node>& match() { return std::get<Match<Node>>(state_); }
  // Requires isAmbiguous() (throws std::bad_variant_access otherwise).
  const std::vector<Node>& nodes() const { return std::get<std::vector<Node>>(state_); }
  std::vector<Node>& nodes() { return std::get<std::vector<Node>>(state_); }

 private:
  using State = std::variant<Match<Node>, std::vector<Node>, std::monostate>;
  explicit SegmentOutcome(State state) : state_(std::move(state)) {}

  State state_;
};

// The form in which two strings are compared: canonical composition (NFC),
// then white space and line breaks trimmed at both ends. Case, inner white
// space and punctuation are kept.
std::string normalized(std::string_view s);

// Both absent, or both present and equal once normalised.
bool same(const std::optional<std::string>& a, const std::optional<std::string>& b);

// The segment that describes one node among its siblings. `hardSiblings` holds
// the properties of the siblings (the node included, in child order) that pass
// hardMatch against the node's own role (or "AXUnknown"), subrole and
// identifier; `indexAmongHard` is the node's position in that list. Carries a
// siblingIndex only when the node has no identifier and its title, description
// and domId do not tell it apart from another hard sibling.
SelectorSegment segment(const NodeProperties& node, const std::vector<NodeProperties>& hardSiblings,
                        std::int64_t indexAmongHard);

}  // namespace torvix
