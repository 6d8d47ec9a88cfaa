#include "ax/resolution.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "ax/apps_lookup.hpp"
#include "ax/ax_access.hpp"
#include "context/helper_context.hpp"
#include "ax/snapshots.hpp"
#include "torvix/core/provider_error.hpp"
#include "torvix/core/redaction.hpp"
#include "torvix/core/selector_resolver.hpp"

namespace torvix {

using platform::Element;

namespace {

constexpr std::int64_t maxNodes = 2000;
constexpr std::int64_t webDescendantDepth = 8;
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
  for (std::size_t i = 0; i < nodes.size() && i < limit; ++i) {
    try {
      out.emplace_back(take(nodes[i]));
    } catch (const ProviderError&) {
      // Dropped: the candidate could not be described.
    }
  }
  return out;
}

Apps::WindowChoice resolveWindow(HelperContext& context, const SelectorSegment& segment,
                                 const Element& application,
                                 const platform::RunningApplication& app,
                                 const std::string& bundleId, bool strict) {
  std::vector<Element> windows = AX::elements(context, application, "AXWindows");
  SelectorResolver<AX::WindowList> resolver(AX::WindowList{&context, std::move(windows)},
                                            limitsUntil(ResolveClock::now() + windowChoiceBudget));
  SegmentOutcome<Element> outcome = resolver.resolve(segment, application, false, strict);
  if (outcome.isFound()) return Apps::WindowChoice{outcome.match().node, app};
  if (outcome.isNotFound()) {
    throw ProviderError::refused("window_not_found", "No window matches the selector",
                                 json::object{{"bundleId", bundleId}});
  }
  json::object details;
  if (!strict) {
    details["candidates"] = readableSnapshots(
        outcome.nodes(), outcome.nodes().size(),
        [&](const Element& w) { return AX::windowSnapshot(context, w, std::nullopt); });
  }
  throw ProviderError::refused("element_ambiguous", "Several windows match the selector",
                               std::move(details));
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
    const Element* parent = parentValue.element();
    if (!parent) break;
    Element next = AX::withTimeout(context, *parent);
    chain.push_back(current);
    if (next == window) {
      std::reverse(chain.begin(), chain.end());
      return chain;
    }
    if (chain.size() == maxCanonicalDepth) break;
    current = std::move(next);
  }
  throw elementNotFound("The root no longer has a path to the window");
}

}  // namespace

namespace Apps {

WindowChoice window(HelperContext& context, const MacSelector& selector, bool strict) {
  AX::requireTrusted(context);
  const RunningApplication app = require(context, selector.bundleId, strict);
  const Element application = AX::applicationElement(context, app.pid);

  if (selector.window)
    return resolveWindow(context, *selector.window, application, app, selector.bundleId, strict);
  if (strict) {
    return resolveWindow(context, SelectorSegment{.role = "AXWindow"}, application, app,
                         selector.bundleId, strict);
  }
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

PathMatch resolvePath(HelperContext& context, const MacSelector& selector, const Element& window,
                      Deadline deadline, bool strict) {
  if (selector.path.empty()) return PathMatch{window, {}};
  SelectorResolver<AX::AXTree> resolver(AX::AXTree{&context}, limitsUntil(deadline));
  SegmentOutcome<Element> outcome = resolver.resolvePath(selector.path, window, strict);
  if (outcome.isFound())
    return PathMatch{outcome.match().node, std::move(outcome.match().softMismatches)};
  if (outcome.isNotFound()) {
    throw ProviderError::refused("element_not_found", "No element matches the selector",
                                 json::object{{"bundleId", selector.bundleId}});
  }
  json::object details;
  if (!strict) {
    details["candidates"] =
        readableSnapshots(outcome.nodes(), maxAmbiguousCandidates,
                          [&](const Element& e) { return AX::snapshot(context, e, false); });
  }
  throw ProviderError::refused("element_ambiguous", "Several elements match the selector",
                               std::move(details));
}

}  // namespace Elements

namespace ElementTree {

CandidateList properties(HelperContext& context, const std::vector<Element>& elements,
                         Deadline deadline) {
  CandidateList out;
  out.reserve(elements.size());
  for (const Element& element : elements) {
    if (deadline < ResolveClock::now()) {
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
  if (!web && children) return properties(context, *children, deadline);
  SelectorResolver<AX::AXTree> resolver(AX::AXTree{&context}, limitsUntil(deadline));
  return properties(context, resolver.candidates(node, web), deadline);
}

SelectorSegment segment(HelperContext& context, const Element& node, const NodeProperties& p,
                        const CandidateList& candidateList) {
  if (!p.role) throw elementNotFound("An accessibility node no longer has a role");
  SelectorSegment out{
      .role = *p.role, .subrole = p.subrole, .identifier = p.identifier, .domId = p.domId};
  const bool secure = Redaction::isSecure(p.role, p.subrole, AX::secureInputActive(context));
  const bool unknown = *p.role == "AXUnknown";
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
  if (found == hard.end() || !out.matchesExactly((*found)->properties, k)) {
    throw elementNotFound("The accessibility node changed during inspection");
  }
  for (std::size_t j = 0; j < hard.size(); ++j) {
    const auto index = static_cast<std::int64_t>(j);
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
  MacSelector out{selector.bundleId, std::move(windowSegment), {}};
  if (element == window) return out;
  Element parent = window;
  for (const Element& node : pathToWindow(context, window, element)) {
    const CandidateList level = candidates(context, parent, out, deadline, std::nullopt);
    const NodeProperties p = AX::inspectedProperties(context, node).properties;
    out.path.push_back(segment(context, node, p, level));
    parent = node;
  }
  return out;
}

Resolution resolve(HelperContext& context, const MacSelector& selector, bool strict,
                   Deadline deadline) {
  Apps::WindowChoice choice = Apps::window(context, selector, strict);
  if (context.exclusions.isExcludedPid(choice.application.pid)) {
    throw elementNotFound("The target window is excluded");
  }
  Element element =
      Elements::resolvePath(context, selector, choice.window, deadline, strict).element;
  NodeProperties windowProperties = AX::inspectedProperties(context, choice.window).properties;
  const Element application = AX::applicationElement(context, choice.application.pid);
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
