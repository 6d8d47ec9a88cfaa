/*
 * Turns a selector into live accessibility nodes, and a node back into a selector that singles it
 * out. A lookup runs in two stages: Apps::window picks the application and window, then
 * Elements::resolvePath walks the selector's path below that window. Both hand the work to a
 * SelectorResolver and translate its outcome into a result or a ProviderError, with candidates,
 * explanations or healing in the details. ElementTree::resolve chains the two stages and then
 * reads the tree again, level by level, to build the canonical selector of what was found. The
 * lookup functions keep no state of their own between calls; what they share comes in through the
 * HelperContext.
 */
#include "ax/resolution.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "ax/apps_lookup.hpp"
#include "ax/ax_access.hpp"
#include "ax/snapshots.hpp"
#include "context/helper_context.hpp"
#include "torvix/core/provider_error.hpp"
#include "torvix/core/redaction.hpp"
#include "torvix/core/selector_resolver.hpp"
#include "torvix/core/text.hpp"

namespace torvix {

using platform::Element;

namespace {

constexpr std::int64_t maxNodes = 2000;
constexpr std::int64_t webDescendantDepth = 8;
// Bounds the resolver's work on the window. Apps::window takes no deadline, so the one given to
// ElementTree::resolve does not limit this stage.
constexpr std::chrono::seconds windowChoiceBudget{2};
constexpr std::size_t maxAmbiguousCandidates = 10;
constexpr std::size_t maxCanonicalDepth = 64;

ResolveLimits limitsUntil(Deadline deadline) {
  return ResolveLimits(maxNodes, deadline, webDescendantDepth);
}

ProviderError elementNotFound(std::string message) {
  return ProviderError::refused("element_not_found", std::move(message));
}

// The snapshots of the given nodes, leaving out any that cannot be read: an
// ambiguity is still reported when one of its candidates has vanished.
template <typename Snapshot>
json::array readableSnapshots(const std::vector<Element>& nodes, std::size_t limit,
                              Snapshot&& take) {
  json::array out;
  // The limit counts the nodes tried, not the snapshots taken. With 14 matches, a limit of 10 and
  // two unreadable nodes among the first ten, the answer lists 8 and does not go on to the
  // eleventh.
  for (std::size_t i = 0; i < nodes.size() && i < limit; ++i) {
    try {
      out.emplace_back(take(nodes[i]));
    } catch (const ProviderError&) {
      // Dropped: the candidate could not be described.
    }
  }
  return out;
}

// Turns on what the request asked of the resolver. The secure-input flag
// matters only to the additions (text operators, healing), so the plain
// lookup does not ask for it.
template <typename Tree>
void prepare(HelperContext& context, SelectorResolver<Tree>& resolver, const LookupOptions& options,
             bool additions) {
  resolver.allowHealing(options.heal);
  if (additions || options.heal) resolver.setSecureInputActive(AX::secureInputActive(context));
}

bool usesAdditions(const std::vector<SelectorSegment>& path) {
  return std::any_of(path.begin(), path.end(),
                     [](const SelectorSegment& s) { return s.usesAdditions(); });
}

// Leaves details untouched when no explanation was asked for or the resolver has none, so each
// failure path can call it unconditionally. Poll::timedOut looks the "explanation" key up by this
// name to carry it into a time-out, so the two must agree.
void explainInto(HelperContext& context, json::object& details, const LookupOptions& options,
                 const SegmentOutcome<Element>& outcome, std::optional<std::size_t> segmentIndex) {
  if (options.explain && outcome.explanation())
    details["explanation"] = explanationJson(context, *outcome.explanation(), segmentIndex);
}

// Runs one window segment against the application's window list. The segment comes from the
// selector, or is the bare "AXWindow" that Apps::window supplies for a strict selector without
// one. Any outcome that is neither found nor not found is reported as ambiguous.
Apps::WindowChoice resolveWindow(HelperContext& context, const SelectorSegment& segment,
                                 const Element& application,
                                 const platform::RunningApplication& app,
                                 const std::string& bundleId, bool strict,
                                 const LookupOptions& options) {
  std::vector<Element> windows = AX::elements(context, application, "AXWindows");
  SelectorResolver<AX::WindowList> resolver(
      AX::WindowList{&context, std::move(windows), application},
      limitsUntil(ResolveClock::now() + windowChoiceBudget));
  prepare(context, resolver, options, segment.usesAdditions());
  SegmentOutcome<Element> outcome = resolver.resolve(segment, application, false, strict);
  if (outcome.isFound()) {
    std::vector<Repair>& repairs = outcome.match().repairs;
    std::optional<Repair> repair;
    // One segment was resolved, so the first repair is the window's own; WindowChoice has room for
    // just one.
    if (!repairs.empty()) repair = std::move(repairs.front());
    return Apps::WindowChoice{outcome.match().node, app, std::move(repair)};
  }
  if (outcome.isNotFound()) {
    json::object details{{"bundleId", bundleId}};
    // No index stands for the window segment: segmentName writes it as "window".
    explainInto(context, details, options, outcome, std::nullopt);
    throw ProviderError::refused("window_not_found", "No window matches the selector",
                                 std::move(details));
  }
  json::object details;
  if (!strict) {
    details["candidates"] = readableSnapshots(
        outcome.nodes(), outcome.nodes().size(),
        [&](const Element& w) { return AX::windowSnapshot(context, w, std::nullopt); });
  }
  explainInto(context, details, options, outcome, std::nullopt);
  // Several windows share the code used for several elements. Poll::isRetryable accepts it, and
  // Poll::timedOut rethrows it as it is, whereas "window_not_found" ends up as
  // "operation_timeout".
  throw ProviderError::refused("element_ambiguous", "Several windows match the selector",
                               std::move(details));
}

// What an explanation shows of a node: the properties the lookup read, with
// the text of a secure node replaced as its snapshot would have it and the
// text of an unknown one left out.
json::object readNodeJson(const NodeProperties& p, bool secureInput) {
  json::object out;
  const auto put = [&](std::string_view key, const std::optional<std::string>& value) {
    if (value) out[key] = text::toValidUtf8(*value);
  };
  put("role", p.role);
  put("subrole", p.subrole);
  put("identifier", p.identifier);
  const bool secure = Redaction::isSecure(p.role, p.subrole, secureInput);
  if (secure) {
    // Both fields are written even when the node had no title or description, so the output does
    // not tell whether there was one.
    out["title"] = Redaction::titlePlaceholder;
    out["description"] = "";
  } else if (exposesText(p, secureInput)) {
    put("title", p.title);
    put("description", p.description);
  }
  // Outside the branches on purpose of content: role, subrole, identifier and domId are shown for
  // secure and unknown nodes too; the branches decide about title and description alone.
  put("domId", p.domId);
  if (secure) {
    out["isSecure"] = true;
    out["redacted"] = true;
  }
  return out;
}

json::array stringArray(const std::vector<std::string>& strings) {
  return json::array(strings.begin(), strings.end());
}

json::value segmentName(std::optional<std::size_t> index) {
  // Tests for absence, not for zero: an index of 0 is the first segment of the path and is written
  // as the number 0.
  if (!index) return json::value("window");
  return json::value(static_cast<std::int64_t>(*index));
}

// A soft field's value in a segment, as JSON (absent: nothing).
std::optional<json::value> fieldValue(const SelectorSegment& segment, std::string_view field) {
  // The lambda shares its name with the text namespace. A name before :: is looked up among
  // namespaces and types only, so the call inside still reaches the namespace.
  const auto text = [](const std::optional<std::string>& v) -> std::optional<json::value> {
    if (!v) return std::nullopt;
    return json::value(text::toValidUtf8(*v));
  };
  if (field == "title") return text(segment.title);
  if (field == "description") return text(segment.description);
  if (field == "domId") return text(segment.domId);
  if (field == "siblingIndex" && segment.siblingIndex) return json::value(*segment.siblingIndex);
  // Reached for an unset siblingIndex and for a field name not handled above; addChanges then
  // leaves out "from" or "to".
  return std::nullopt;
}

void addChanges(json::array& changes, std::optional<std::size_t> index,
                const SelectorSegment& before, const Repair& repair) {
  // Each entry names a field and takes its two values from the two segments. A title healed from
  // "Save" to "Save as" in path segment 2 gives segment 2, field "title", from "Save", to "Save
  // as".
  for (const std::string& field : repair.fields) {
    json::object change{{"segment", segmentName(index)}, {"field", field}};
    if (std::optional<json::value> from = fieldValue(before, field)) change["from"] = *from;
    if (std::optional<json::value> to = fieldValue(repair.segment, field)) change["to"] = *to;
    changes.emplace_back(std::move(change));
  }
}

bool hasWebArea(const MacSelector& selector) {
  return std::any_of(selector.path.begin(), selector.path.end(),
                     [](const SelectorSegment& s) { return s.role == "AXWebArea"; });
}

// From the element up to the window's child; fails when the walk loses its way
// or needs more than 64 levels.
std::vector<Element> pathToWindow(HelperContext& context, const Element& window,
                                  const Element& element) {
  std::vector<Element> chain;
  Element current = element;
  for (;;) {
    const platform::AXValue parentValue = AX::attribute(context, current, "AXParent");
    // Points into parentValue, which lives for this round of the loop only; next is therefore made
    // from it before the round ends.
    const Element* parent = parentValue.element();
    if (!parent) break;
    Element next = AX::withTimeout(context, *parent);
    // Added before the comparison, so the chain holds the window's child but not the window. It
    // grows from the element upwards and is reversed before it is returned.
    chain.push_back(current);
    if (next == window) {
      std::reverse(chain.begin(), chain.end());
      return chain;
    }
    // Tested after the comparison with the window, so a chain of exactly 64 elements still
    // succeeds and one of 65 fails. It also ends the walk if the parents form a loop.
    if (chain.size() == maxCanonicalDepth) break;
    current = std::move(next);
  }
  throw elementNotFound("The root no longer has a path to the window");
}

}  // namespace

json::object explanationJson(HelperContext& context, const Explanation<Element>& explanation,
                             std::optional<std::size_t> segmentIndex) {
  json::object out{{"segment", segmentName(segmentIndex)},
                   {"candidateCount", static_cast<std::int64_t>(explanation.candidateCount)},
                   {"hardMatchCount", static_cast<std::int64_t>(explanation.hardMatchCount)}};
  // A field that tells the ambiguous candidates apart replaces the list of nearest ones; the
  // answer never holds both.
  if (explanation.distinguishingField) {
    out["distinguishingField"] = *explanation.distinguishingField;
    return out;
  }
  const bool secureInput = AX::secureInputActive(context);
  json::array nearest;
  for (const NearCandidate<Element>& near : explanation.nearest) {
    nearest.emplace_back(json::object{{"snapshot", readNodeJson(near.properties, secureInput)},
                                      {"disagreeing", stringArray(near.disagreeing)}});
  }
  out["nearest"] = std::move(nearest);
  return out;
}

json::object healingJson(const MacSelector& selector, const std::optional<Repair>& windowRepair,
                         const std::vector<Repair>& repairs) {
  // Repairs go into a copy, while the "before" values are read from the selector as requested. The
  // repairs must come from a lookup of this same selector, because their segmentIndex is used on
  // its path without a range check.
  MacSelector repaired = selector;
  json::array changes;
  if (windowRepair) {
    // A strict lookup without a window segment searched for a bare "AXWindow", so the change is
    // measured against that same segment. A title gained by healing then has a "to" and no "from".
    addChanges(changes, std::nullopt, selector.window.value_or(SelectorSegment{.role = "AXWindow"}),
               *windowRepair);
    repaired.window = windowRepair->segment;
  }
  for (const Repair& repair : repairs) {
    addChanges(changes, repair.segmentIndex, selector.path[repair.segmentIndex], repair);
    repaired.path[repair.segmentIndex] = repair.segment;
  }
  return json::object{{"selector", repaired.json()}, {"changes", std::move(changes)}};
}

namespace Apps {

WindowChoice window(HelperContext& context, const MacSelector& selector, bool strict,
                    const LookupOptions& options) {
  AX::requireTrusted(context);
  const RunningApplication app = require(context, selector.bundleId, strict);
  const Element application = AX::applicationElement(context, app.pid);

  if (selector.window) {
    return resolveWindow(context, *selector.window, application, app, selector.bundleId, strict,
                         options);
  }
  // Focus plays no part here: two windows that both match are refused as ambiguous.
  if (strict) {
    return resolveWindow(context, SelectorSegment{.role = "AXWindow"}, application, app,
                         selector.bundleId, strict, options);
  }
  // From here on no resolver is involved, so options have no effect: the window is never healed
  // and the failure below carries no explanation.
  const platform::AXValue focused = AX::attribute(context, application, "AXFocusedWindow");
  if (const Element* focusedWindow = focused.element()) {
    return WindowChoice{AX::withTimeout(context, *focusedWindow), app};
  }
  const std::vector<Element> windows = AX::elements(context, application, "AXWindows");
  if (!windows.empty()) return WindowChoice{windows.front(), app};
  throw ProviderError::refused("window_not_found", "The application has no window",
                               json::object{{"bundleId", selector.bundleId}});
}

}  // namespace Apps

namespace Elements {
namespace {

bool wasHealed(const PathMatch& match) { return match.windowRepair || !match.repairs.empty(); }

bool selectorUsesAdditions(const MacSelector& selector) {
  return (selector.window && selector.window->usesAdditions()) || usesAdditions(selector.path);
}

}  // namespace

PathMatch resolvePath(HelperContext& context, const MacSelector& selector, const Element& window,
                      Deadline deadline, bool strict, const LookupOptions& options) {
  // An empty path is answered before a resolver exists, so neither the deadline nor the options
  // matter.
  if (selector.path.empty()) return PathMatch{window, {}};
  const AX::Look look(context);
  SelectorResolver<AX::AXTree> resolver(AX::AXTree{&context, false}, limitsUntil(deadline));
  prepare(context, resolver, options, usesAdditions(selector.path));
  // An explanation shows, and healing weighs, every field of the candidates;
  // a plain lookup reads of each what decides it, where each read is a round
  // trip (the look keeps them). Where reads are cheap every field is read,
  // as before: the node found is the same either way.
  resolver.readOnlyWhatDecides(look.keeps() && !options.explain && !options.heal);
  SegmentOutcome<Element> outcome = resolver.resolvePath(selector.path, window, strict);
  if (outcome.isFound()) {
    Match<Element>& match = outcome.match();
    // The window repair stays empty because this function sees only the path; a caller that healed
    // the window has to fill it in, or addHealing will not report it.
    return PathMatch{match.node, std::move(match.softMismatches), std::move(match.repairs),
                     std::nullopt, std::move(match.path)};
  }
  // Empty when there is no explanation. segmentName would turn that into "window", but explainInto
  // writes nothing in that case.
  const std::optional<std::size_t> failed =
      outcome.explanation() ? std::optional(outcome.explanation()->segmentIndex) : std::nullopt;
  if (outcome.isNotFound()) {
    json::object details{{"bundleId", selector.bundleId}};
    explainInto(context, details, options, outcome, failed);
    throw ProviderError::refused("element_not_found", "No element matches the selector",
                                 std::move(details));
  }
  json::object details;
  if (!strict) {
    details["candidates"] =
        readableSnapshots(outcome.nodes(), maxAmbiguousCandidates,
                          [&](const Element& e) { return AX::snapshot(context, e, false); });
  }
  explainInto(context, details, options, outcome, failed);
  throw ProviderError::refused("element_ambiguous", "Several elements match the selector",
                               std::move(details));
}

LookupRequest lookupRequest(const Params& params, const MacSelector& selector) {
  LookupRequest out;
  // The parameter is read first, so a malformed "explain" is refused even when the selector alone
  // would switch explanations on. Swapping the operands would skip that check.
  out.options.explain = params.boolean("explain", false) || selectorUsesAdditions(selector);
  const std::optional<std::string> repair = params.string("repair");
  if (repair && *repair != "report" && *repair != "act")
    throw ProviderError::invalidParams("repair must be report or act");
  // "report" and "act" both heal. They differ in actOnHealed, which requireLeaveToAct consults
  // afterwards.
  out.options.heal = repair.has_value();
  out.actOnHealed = repair == "act";
  return out;
}

LookupOptions explainOnly(const Params& params, const MacSelector& selector) {
  // Goes through lookupRequest, so an invalid "repair" is refused here as well, although healing
  // is then switched off.
  LookupOptions options = lookupRequest(params, selector).options;
  options.heal = false;
  return options;
}

void requireLeaveToAct(const MacSelector& selector, const std::optional<Repair>& windowRepair,
                       const std::vector<Repair>& repairs, const LookupRequest& lookup) {
  if ((!windowRepair && repairs.empty()) || lookup.actOnHealed) return;
  // The failure the plain lookup would have given, found at the first try
  // and so not waited out: what was found instead is for the client to judge.
  json::object details{{"bundleId", selector.bundleId},
                       {"healing", healingJson(selector, windowRepair, repairs)}};
  // When both the window and the path were healed, the window decides the code, since a plain
  // lookup would have failed there first. The details hold the repairs of both.
  if (windowRepair) {
    throw ProviderError::refused("window_not_found", "No window matches the selector",
                                 std::move(details));
  }
  throw ProviderError::refused("element_not_found", "No element matches the selector",
                               std::move(details));
}

void addHealing(json::object& result, const MacSelector& selector, const PathMatch& match) {
  if (wasHealed(match))
    result["healing"] = healingJson(selector, match.windowRepair, match.repairs);
}

void addHealing(json::object& result, const MacSelector& selector,
                const std::optional<Repair>& windowRepair) {
  if (windowRepair) result["healing"] = healingJson(selector, windowRepair, {});
}

}  // namespace Elements

namespace ElementTree {

CandidateList properties(HelperContext& context, const std::vector<Element>& elements,
                         Deadline deadline) {
  CandidateList out;
  out.reserve(elements.size());
  for (const Element& element : elements) {
    // Checked before each element, so a read already begun may finish late, and an empty list
    // never throws.
    if (deadline < ResolveClock::now()) {
      // This code is not among Poll::retryableCodes, so it ends a poll at once.
      throw ProviderError::refused("traversal_truncated",
                                   "Accessibility traversal exceeded its time budget");
    }
    out.push_back(Candidate{element, AX::inspectedProperties(context, element).properties});
  }
  return out;
}

CandidateList candidates(HelperContext& context, const Element& node, const MacSelector& selector,
                         Deadline deadline, const std::optional<std::vector<Element>>& children) {
  const bool web = hasWebArea(selector);
  // Children already at hand save listing them again, but they are one level only. Under a web
  // area they are ignored and the resolver lists the descendants.
  if (!web && children) return properties(context, *children, deadline);
  SelectorResolver<AX::AXTree> resolver(AX::AXTree{&context}, limitsUntil(deadline));
  return properties(context, resolver.candidates(node, web), deadline);
}

// Describes the node by its own properties, narrows the candidates to those passing the hard
// fields, and finds the node's position k among them. The sibling index is set only if another one
// fits the description as well. If three such candidates are titled "OK", "Cancel" and "OK" and
// the node is the last, k is 2, the first is its twin, and siblingIndex becomes 2: the count
// includes "Cancel", not just equal titles.
SelectorSegment segment(HelperContext& context, const Element& node, const NodeProperties& p,
                        const CandidateList& candidateList) {
  if (!p.role) throw elementNotFound("An accessibility node no longer has a role");
  SelectorSegment out{
      .role = *p.role, .subrole = p.subrole, .identifier = p.identifier, .domId = p.domId};
  const bool secure = Redaction::isSecure(p.role, p.subrole, AX::secureInputActive(context));
  const bool unknown = *p.role == "AXUnknown";
  // Keeps the text of secure and unknown nodes out of the canonical selector. Such nodes are told
  // apart by their remaining fields and, if need be, by the sibling index.
  if (!secure && !unknown) {
    out.title = p.title;
    out.description = p.description;
  }

  std::vector<const Candidate*> hard;
  for (const Candidate& c : candidateList) {
    if (out.hardMatch(c.properties)) hard.push_back(&c);
  }
  const auto found = std::find_if(hard.begin(), hard.end(),
                                  [&](const Candidate* c) { return c->element == node; });
  const std::int64_t k = found - hard.begin();
  // Absence is tested first because the iterator may not be dereferenced at the end. A node that
  // is listed but no longer fits the properties given for it is refused too.
  if (found == hard.end() || !out.matchesExactly((*found)->properties, k)) {
    throw elementNotFound("The accessibility node changed during inspection");
  }
  for (std::size_t j = 0; j < hard.size(); ++j) {
    const auto index = static_cast<std::int64_t>(j);
    // siblingIndex is still unset during this loop, so the comparison asks whether the other
    // fields alone would also fit this candidate.
    if (index != k && out.matchesExactly(hard[j]->properties, index)) {
      out.siblingIndex = k;
      break;
    }
  }
  return out;
}

MacSelector canonicalPath(HelperContext& context, const MacSelector& selector,
                          const Element& window, const Element& element,
                          SelectorSegment windowSegment, Deadline deadline) {
  // Only the bundle identifier is taken from the requested selector; its window segment and path
  // are replaced.
  MacSelector out{selector.bundleId, std::move(windowSegment), {}};
  // pathToWindow compares parents only, so starting from the window itself it would climb past it
  // and fail.
  if (element == window) return out;
  Element parent = window;
  for (const Element& node : pathToWindow(context, window, element)) {
    // Passes the path built so far, not the requested one. For a group, a web area and a button,
    // the first two levels list plain children; once the "AXWebArea" segment is in the path, the
    // button's level lists descendants.
    const CandidateList level = candidates(context, parent, out, deadline, std::nullopt);
    // Read after the level was listed, so a node that changed in between no longer matches its
    // candidate and segment refuses it.
    const NodeProperties p = AX::inspectedProperties(context, node).properties;
    out.path.push_back(segment(context, node, p, level));
    parent = node;
  }
  return out;
}

Resolution resolve(HelperContext& context, const MacSelector& selector, bool strict,
                   Deadline deadline) {
  const AX::Look look(context);
  // Uses the default options, as does the path lookup below, so nothing is healed and the
  // canonical selector describes a plain match.
  Apps::WindowChoice choice = Apps::window(context, selector, strict);
  // Comes before the path lookup, so no element of an excluded application's window is searched
  // for.
  if (context.exclusions.isExcludedPid(choice.application.pid)) {
    throw elementNotFound("The target window is excluded");
  }
  Element element =
      Elements::resolvePath(context, selector, choice.window, deadline, strict).element;
  NodeProperties windowProperties = AX::inspectedProperties(context, choice.window).properties;
  const Element application = AX::applicationElement(context, choice.application.pid);
  // The window must itself be in this list: a focused window that "AXWindows" does not report
  // makes segment throw "element_not_found".
  const CandidateList windows =
      properties(context, AX::elements(context, application, "AXWindows"), deadline);
  SelectorSegment windowSegment = segment(context, choice.window, windowProperties, windows);
  MacSelector canonical =
      canonicalPath(context, selector, choice.window, element, std::move(windowSegment), deadline);
  return Resolution{std::move(choice.window), std::move(choice.application), std::move(element),
                    std::move(canonical), std::move(windowProperties)};
}

}  // namespace ElementTree
}  // namespace torvix
