#pragma once
// Selectors over the live accessibility tree: which window of which
// application a selector designates, which element below that window its path
// designates, and the canonical selector of the element found, for the methods
// that must later prove they act on the same element.
//
// The ElementTree builders (properties, candidates, segment, canonicalPath) are
// shared by this resolution, bound path resolution and tree inspection: a
// canonical segment describes one node among the candidates of its level, with
// a sibling index only when its other fields do not single it out.
//
// Every resolution gets its own SelectorResolver, so a window choice and the
// path resolution after it do not share a node budget.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "torvix/core/json.hpp"
#include "torvix/core/params.hpp"
#include "torvix/core/selector.hpp"
#include "torvix/platform/accessibility.hpp"
#include "torvix/platform/workspace.hpp"

namespace torvix {

struct HelperContext;

// Announced additions a request may ask of a lookup; the defaults are the
// plain lookup, whose answers they leave untouched.
struct LookupOptions {
  // Failures of the lookup say why: details.explanation (explanationJson).
  bool explain = false;
  // A segment (or the window segment) that finds nothing is healed onto the
  // best remaining candidate of its hard fields, where something speaks for it.
  bool heal = false;
};

// The explanation of a failed lookup as its failure's details show it: which
// segment failed ("window" or its path index), how many candidates its level
// had and how many passed the hard fields, and the nearest candidates (their
// properties as read, redacted as snapshots are, and the fields that
// disagreed) or the field that tells ambiguous ones apart. Built from what
// the lookup read; it reads nothing more.
[[nodiscard]] json::object explanationJson(HelperContext& context,
                                           const Explanation<platform::Element>& explanation,
                                           std::optional<std::size_t> segmentIndex);

// The `healing` object of an answer whose lookup healed: the repaired
// selector and, for each changed field, its segment ("window" or the path
// index), the field, and its value before and after (absent when the node
// lacks it).
[[nodiscard]] json::object healingJson(const MacSelector& selector,
                                       const std::optional<Repair>& windowRepair,
                                       const std::vector<Repair>& repairs);

namespace Apps {

struct WindowChoice {
  platform::Element window;
  platform::RunningApplication application;
  // Set when the window segment was healed (LookupOptions::heal).
  std::optional<Repair> windowRepair = std::nullopt;
};

// The window a selector designates, and its application. Without a window
// segment a lenient selector takes the focused window, else the first one; a
// strict one asks for the one window with role "AXWindow". Throws
// "window_not_found", "element_ambiguous" and everything Apps::require and the
// accessibility reads throw.
[[nodiscard]] WindowChoice window(HelperContext& context, const MacSelector& selector, bool strict,
                                  const LookupOptions& options = {});

}  // namespace Apps

namespace Elements {

struct PathMatch {
  platform::Element element;
  // "<role>.<field>" for every soft field that did not agree.
  std::vector<std::string> softMismatches;
  // Healed segments of the path, in order (LookupOptions::heal).
  std::vector<Repair> repairs = {};
  // Set when the window segment was healed.
  std::optional<Repair> windowRepair = std::nullopt;
  // The node each segment of the path found, in order: what the answer's
  // snapshot reads the way up from, all at once.
  std::vector<platform::Element> path = {};
  // The application whose window the lookup searched, as the lookup found it.
  std::optional<platform::RunningApplication> application = std::nullopt;
};

// The element the selector's path designates below `window` (the window
// itself for an empty path). The selector's window segment is not looked at.
// Throws "element_not_found" and "element_ambiguous" (lenient: with up to 10
// candidate snapshots).
[[nodiscard]] PathMatch resolvePath(HelperContext& context, const MacSelector& selector,
                                    const platform::Element& window, Deadline deadline, bool strict,
                                    const LookupOptions& options = {});

// The lookup additions a request asks for, read after its own parameters:
// `explain` (boolean, default false) explains a failed lookup, `repair`
// ("report" or "act") heals it. A selector that uses an addition is
// explained unasked. "explain must be a boolean", "repair must be report or act".
struct LookupRequest {
  LookupOptions options;
  // `repair` "act": an acting method may act on a healed element.
  bool actOnHealed = false;
};
[[nodiscard]] LookupRequest lookupRequest(const Params& params, const MacSelector& selector);

// lookupRequest for a selector that is only explained, never healed: the
// second selector of a method (a hover's waitFor, a drag's target), which
// the request's `repair` does not cover.
[[nodiscard]] LookupOptions explainOnly(const Params& params, const MacSelector& selector);

// Refuses a healed lookup unless the request said "act": the failure the
// plain lookup would have given ("element_not_found", or "window_not_found"
// for a healed window), its details holding the `healing` found.
void requireLeaveToAct(const MacSelector& selector, const std::optional<Repair>& windowRepair,
                       const std::vector<Repair>& repairs, const LookupRequest& lookup);

// Adds `healing` to a result whose lookup healed; leaves any other unchanged.
void addHealing(json::object& result, const MacSelector& selector, const PathMatch& match);
void addHealing(json::object& result, const MacSelector& selector,
                const std::optional<Repair>& windowRepair);

}  // namespace Elements

namespace ElementTree {

// One element with the properties it had when its level was listed.
struct Candidate {
  platform::Element element;
  NodeProperties properties;
};
using CandidateList = std::vector<Candidate>;

struct Resolution {
  platform::Element window;
  platform::RunningApplication application;
  platform::Element element;
  MacSelector canonical;
  // The window's properties as reported (title and description only when clear).
  NodeProperties windowProperties;
};

// Window, application, element and the canonical selector of the element.
// Refuses to search the application whose windows are excluded from capture.
[[nodiscard]] Resolution resolve(HelperContext& context, const MacSelector& selector, bool strict,
                                 Deadline deadline);

// The reported properties of each element, in order. Throws
// "traversal_truncated" once the deadline has passed.
[[nodiscard]] CandidateList properties(HelperContext& context,
                                       const std::vector<platform::Element>& elements,
                                       Deadline deadline);

// The candidates of one level below `node`: its children (or the given
// `children`), or every descendant up to 8 levels once the selector's path
// holds a web area.
[[nodiscard]] CandidateList candidates(
    HelperContext& context, const platform::Element& node, const MacSelector& selector,
    Deadline deadline, const std::optional<std::vector<platform::Element>>& children);

// The canonical segment of `node` among `candidates`. Throws "element_not_found"
// when the node has no role or its properties changed since the candidates were
// read.
[[nodiscard]] SelectorSegment segment(HelperContext& context, const platform::Element& node,
                                      const NodeProperties& properties,
                                      const CandidateList& candidates);

// A selector with the given bundle identifier and window segment whose path
// names every level from the window down to `element` (at most 64). Throws
// "element_not_found" when the element has no path to the window.
[[nodiscard]] MacSelector canonicalPath(HelperContext& context, const MacSelector& selector,
                                        const platform::Element& window,
                                        const platform::Element& element,
                                        SelectorSegment windowSegment, Deadline deadline);

}  // namespace ElementTree
}  // namespace torvix
