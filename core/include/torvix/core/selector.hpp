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

// The properties besides the role, each of which a tree may read alone.
enum class NodeField { subrole, identifier, title, description, domId };

// How well a node fits a segment's soft fields: the sum of the weights of the
// fields that agree, and the names of those that do not, in the fixed order
// domId, title, description, siblingIndex.
struct SoftScore {
  std::int64_t score = 0;
  std::vector<std::string> mismatches;

  friend bool operator==(const SoftScore&, const SoftScore&) = default;
};

// How a segment's title or description is compared with a node's, after both
// are normalised. `equals` is the plain agreement every selector has; the
// others are announced additions a client asks for per field.
enum class TextOperator { equals, equalsIgnoringCase, contains, containsIgnoringCase };

// The operator's name on the wire ("equals", "equalsIgnoringCase", ...).
std::string_view textOperatorName(TextOperator op);
// Every operator's name, "equals" first: what capabilities announce.
const std::vector<std::string_view>& textOperatorNames();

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
  // Additions a client asks for explicitly; the defaults are the plain
  // selector. `descendant`: the segment is matched among every descendant of
  // the level above, breadth first, not only among its children.
  bool descendant = false;
  TextOperator titleOperator = TextOperator::equals;
  TextOperator descriptionOperator = TextOperator::equals;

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
  // position among the hard candidates. `secureInputActive` matters only to
  // the text operators beyond equals: they never see the text of a node that
  // does not expose it (exposesText).
  SoftScore softScore(const NodeProperties& node, std::int64_t index,
                      bool secureInputActive = false) const;
  // hardMatch, and no soft field disagrees.
  bool matchesExactly(const NodeProperties& node, std::int64_t index,
                      bool secureInputActive = false) const;
  // Whether the segment asks for one of the announced additions.
  bool usesAdditions() const;
  // The first step of hardMatch alone: the role is present and agrees.
  bool roleAgrees(const std::optional<std::string>& nodeRole) const;
  // The hard fields the node disagrees with, in the order role, subrole,
  // identifier (empty exactly when hardMatch holds).
  std::vector<std::string> hardMismatches(const NodeProperties& node) const;
};

// Whether a node shows its title and description to a client: neither
// unknown (role "AXUnknown") nor secure (a password field, or anything while
// secure input is active). The text operators beyond equals, the explanations
// of a failed lookup and healing look at a node's text only when it does.
bool exposesText(const NodeProperties& node, bool secureInputActive);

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

// A segment of a path that no longer resolved and was healed: the segment as
// it now describes the node found, and the soft fields that changed (the
// scoring's names, in its order). Hard fields never change.
struct Repair {
  std::size_t segmentIndex = 0;
  SelectorSegment segment;
  std::vector<std::string> fields;
};

// A node found for a segment or a path, with the soft fields it did not satisfy.
template <typename Node>
struct Match {
  Node node;
  std::vector<std::string> softMismatches;
  // Healed segments, in path order; empty unless the resolver was asked to heal.
  std::vector<Repair> repairs = {};
  // From a path: the node each segment found, in order (the last is `node`).
  std::vector<Node> path = {};
};

// One of the nearest candidates of a segment that found nothing: what was
// read of it, and the fields on which it disagrees with the segment (hard
// ones first, then the soft ones in scoring order). A candidate whose role
// alone was read disagrees on "role" alone.
template <typename Node>
struct NearCandidate {
  Node node;
  NodeProperties properties;
  std::vector<std::string> disagreeing;
};

// Why a segment found nothing or more than one node, from what the lookup had
// already read: which segment (its position in the path), how many candidates
// its level offered and how many passed the hard fields, and either the
// nearest few candidates (not found) or a field that would tell the ambiguous
// nodes apart.
template <typename Node>
struct Explanation {
  std::size_t segmentIndex = 0;
  std::size_t candidateCount = 0;
  std::size_t hardMatchCount = 0;
  std::vector<NearCandidate<Node>> nearest;
  std::optional<std::string> distinguishingField;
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

  // Why it is not found or ambiguous, when the resolver explained it.
  const std::optional<Explanation<Node>>& explanation() const { return explanation_; }
  std::optional<Explanation<Node>>& explanation() { return explanation_; }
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
  std::optional<Explanation<Node>> explanation_;
};

// The form in which two strings are compared: canonical composition (NFC),
// then white space and line breaks trimmed at both ends. Case, inner white
// space and punctuation are kept.
std::string normalized(std::string_view s);

// Both absent, or both present and equal once normalised.
bool same(const std::optional<std::string>& a, const std::optional<std::string>& b);

// How alike two texts are once normalised and case-folded, from 0 (no pair of
// neighbouring characters in common) to 1 (the same text): the Dice
// coefficient of their character pairs, and at least 0.75 when one holds the
// other whole. Healing uses it to tell a renamed
// element ("Save" to "Save As…") from an unrelated one.
double textSimilarity(std::string_view a, std::string_view b);

// The segment healed onto a node: a copy of `segment` whose disagreeing soft
// fields (`mismatches`, as softScore names them) take the node's values (an
// absent value drops the field, a changed field is compared with equals
// again) and whose siblingIndex becomes `index`.
SelectorSegment healedSegment(const SelectorSegment& segment, const NodeProperties& node,
                              std::int64_t index, const std::vector<std::string>& mismatches);

// The segment that describes one node among its siblings. `hardSiblings` holds
// the properties of the siblings (the node included, in child order) that pass
// hardMatch against the node's own role (or "AXUnknown"), subrole and
// identifier; `indexAmongHard` is the node's position in that list. Carries a
// siblingIndex only when the node has no identifier and its title, description
// and domId do not tell it apart from another hard sibling.
SelectorSegment segment(const NodeProperties& node, const std::vector<NodeProperties>& hardSiblings,
                        std::int64_t indexAmongHard);

}  // namespace torvix
