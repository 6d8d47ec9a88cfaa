#include "ax/snapshots.hpp"

#include <array>
#include <cmath>
#include <cstdint>
#include <deque>
#include <string_view>
#include <utility>
#include <vector>

#include "ax/apps_lookup.hpp"
#include "ax/ax_access.hpp"
#include "context/helper_context.hpp"
#include "torvix/core/provider_error.hpp"
#include "torvix/core/redaction.hpp"
#include "torvix/platform/window_server.hpp"

namespace torvix::AX {

using platform::AXValue;
using platform::Element;

namespace {

// How many levels above an element its selector describes.
constexpr int maxSelectorDepth = 64;
// Window-list bounds within this many points of the window's frame (each
// edge and extent) count as the same place.
constexpr double frameTolerance = 2.0;

// A boolean stays a boolean, an integer an integer; a number JSON cannot
// carry is no value.
std::optional<json::value> numberJson(const platform::AXNumber& n) {
  if (n.isBoolean) return json::value(n.integer != 0);
  if (n.isInteger) return json::value(n.integer);
  if (!std::isfinite(n.value)) return std::nullopt;
  return json::value(n.value);
}

// A boolean attribute: a number's truth, or `fallback` when it is absent or
// no number.
bool flag(HelperContext& context, const Element& element, std::string_view name, bool fallback) {
  const AXValue value = attribute(context, element, name);
  if (!value.number()) return fallback;
  return value.isTrue();
}

void putIfPresent(json::object& out, std::string_view key,
                  const std::optional<std::string>& value) {
  if (value) out[key] = *value;
}

bool nearlyEqual(const platform::Rect& a, const platform::Rect& b) {
  return std::fabs(a.origin.x - b.origin.x) < frameTolerance &&
         std::fabs(a.origin.y - b.origin.y) < frameTolerance &&
         std::fabs(a.size.width - b.size.width) < frameTolerance &&
         std::fabs(a.size.height - b.size.height) < frameTolerance;
}

// The window-server number of an accessibility window: the best-scoring entry
// of its process at layer 0, 2 points for the frame and 1 for the title; the
// earlier entry wins a tie.
std::optional<std::int64_t> windowNumber(HelperContext& context, const Element& window,
                                         const std::string& title, bool secure) {
  const platform::Pid processId = pid(context, window);
  std::optional<platform::Rect> windowFrame;
  try {
    windowFrame = frame(context, window);
  } catch (const ProviderError&) {
    // Without a frame only the title can match; the summary is still useful.
  }
  const std::optional<std::vector<platform::WindowInfo>> list =
      context.desktop.windowServer.copyWindowList(platform::kWindowListExcludeDesktopElements);
  if (!list) return std::nullopt;

  std::optional<std::int64_t> best;
  int bestScore = 0;
  for (const platform::WindowInfo& entry : *list) {
    if (entry.ownerPid != processId || entry.layer != 0 || !entry.number) continue;
    int score = windowFrame && entry.bounds && nearlyEqual(*entry.bounds, *windowFrame) ? 2 : 0;
    if (!secure && entry.name == title) score += 1;
    if (score > bestScore) {
      best = *entry.number;
      bestScore = score;
    }
  }
  return best;
}

// A path node read as selector synthesis reads it: a protected node keeps
// neither title nor description.
NodeProperties readNode(HelperContext& context, const Element& node) {
  const std::optional<std::string> role = stringAttribute(context, node, "AXRole");
  const Classification classification = passwordClassification(context, node, role);
  return properties(context, node, role, classification.subrole,
                    classification.state != PasswordState::clear);
}

// From the topmost node reached down to the element. Stops at the window, at
// a node without parent, or after 64 levels; in the last two cases the first
// node stands as a child of the window.
std::vector<Element> chainBelow(HelperContext& context, const Element& element,
                                const Element& window) {
  std::deque<Element> chain;
  if (element == window) return {};
  Element current = element;
  for (int round = 0; round < maxSelectorDepth; ++round) {
    chain.push_front(current);
    const AXValue parentValue = attribute(context, current, "AXParent");
    const Element* parent = parentValue.element();
    if (!parent) break;
    Element next = withTimeout(context, *parent);
    if (next == window) break;
    current = std::move(next);
  }
  return {chain.begin(), chain.end()};
}

bool isBlank(const std::optional<std::string>& s) { return !s || s->empty(); }

// Below a web area, a group that says nothing about itself.
bool isAnonymousGroup(const NodeProperties& p) {
  return p.role == "AXGroup" && !p.identifier && !p.domId && isBlank(p.title) &&
         isBlank(p.description);
}

// The siblings of `node` (itself among them) that share its role and
// subrole, and the node's index among them: only those can be mistaken for
// it once its segment has no identifier. Of each, only the soft fields the
// node's own segment gives are read (title and description of clear ones
// alone, as readNode has them): those are all that tell a look-alike.
std::vector<NodeProperties> lookAlikeSiblings(HelperContext& context,
                                              const std::vector<Element>& siblings,
                                              const Element& node, const NodeProperties& own,
                                              std::int64_t& index) {
  const SelectorSegment kind{.role = own.role.value_or("AXUnknown"), .subrole = own.subrole};
  prefetch(context, siblings, {"AXRole", "AXSubrole"});
  struct Sibling {
    Element element;
    NodeProperties properties;
    bool clear;
  };
  std::vector<Sibling> sameKind;
  std::vector<Element> clear;
  for (const Element& sibling : siblings) {
    const std::optional<std::string> role = stringAttribute(context, sibling, "AXRole");
    if (!kind.roleAgrees(role)) continue;
    const Classification classification = passwordClassification(context, sibling, role);
    NodeProperties p{.role = role, .subrole = classification.subrole};
    if (!kind.hardMatch(p)) continue;
    const bool isClear = classification.state == PasswordState::clear;
    if (isClear) clear.push_back(sibling);
    sameKind.push_back(Sibling{sibling, std::move(p), isClear});
  }
  if (own.domId) {
    std::vector<Element> all;
    for (const Sibling& s : sameKind) all.push_back(s.element);
    prefetch(context, all, {"AXDOMIdentifier"});
  }
  if (own.title && own.description) {
    prefetch(context, clear, {"AXTitle", "AXDescription"});
  } else if (own.title) {
    prefetch(context, clear, {"AXTitle"});
  } else if (own.description) {
    prefetch(context, clear, {"AXDescription"});
  }
  std::vector<NodeProperties> hard;
  for (Sibling& s : sameKind) {
    if (own.domId) s.properties.domId = stringAttribute(context, s.element, "AXDOMIdentifier");
    if (s.clear && own.title) s.properties.title = stringAttribute(context, s.element, "AXTitle");
    if (s.clear && own.description)
      s.properties.description = stringAttribute(context, s.element, "AXDescription");
    if (s.element == node) index = static_cast<std::int64_t>(hard.size());
    hard.push_back(std::move(s.properties));
  }
  return hard;
}

// Sends, for every level whose siblings decide its segment, the children of
// its parent and then the kinds of those children, all levels at once: the
// level-by-level synthesis below then waits for none of them. Only a
// prefetch: an error met here is left for the synthesis to meet in its order.
void prefetchSiblingKinds(HelperContext& context, const std::vector<Element>& chain,
                          const Element& window) {
  std::vector<Element> parents;
  try {
    Element parent = window;
    for (const Element& node : chain) {
      const NodeProperties own = readNode(context, node);
      if (!own.identifier) parents.push_back(parent);
      // Below a web area no siblings are read.
      if (own.role == "AXWebArea") break;
      parent = node;
    }
    prefetch(context, parents, {"AXChildren"});
    std::vector<Element> siblings;
    for (const Element& above : parents) {
      std::vector<Element> children = elements(context, above, "AXChildren");
      siblings.insert(siblings.end(), children.begin(), children.end());
    }
    prefetch(context, siblings, {"AXRole", "AXSubrole"});
  } catch (const ProviderError&) {
  }
}

std::vector<SelectorSegment> pathSegments(HelperContext& context, const std::vector<Element>& chain,
                                          const Element& window) {
  std::vector<SelectorSegment> path;
  Element parent = window;
  bool web = false;
  prefetchProperties(context, chain);
  prefetchSiblingKinds(context, chain, window);
  for (const Element& node : chain) {
    const NodeProperties own = readNode(context, node);
    const SelectorSegment provisional{.role = own.role.value_or("AXUnknown"),
                                      .subrole = own.subrole,
                                      .identifier = own.identifier};

    // A node with an identifier is named by it alone: its siblings decide
    // nothing of its segment.
    std::vector<NodeProperties> hard;
    std::int64_t index = 0;
    if (own.identifier) {
      hard.push_back(own);
    } else if (web) {
      if (provisional.hardMatch(own)) hard.push_back(own);
    } else {
      hard = lookAlikeSiblings(context, elements(context, parent, "AXChildren"), node, own, index);
    }

    if (!(web && isAnonymousGroup(own))) path.push_back(segment(own, hard, index));
    if (own.role == "AXWebArea") web = true;
    parent = node;
  }
  return path;
}

// With `trustTitle` false the segment leaves the title out even where it may
// show, as for a secure window: a title that follows the document ("*Untitled
// 1 - Editor" after one keystroke) would break the selector at once.
SelectorSegment windowSegment(HelperContext& context, const Element& window,
                              bool trustTitle = true) {
  const NodeProperties p = inspectedProperties(context, window).properties;
  SelectorSegment out{
      .role = p.role.value_or("AXWindow"), .subrole = p.subrole, .identifier = p.identifier};
  if (trustTitle && !Redaction::isSecure(p.role, p.subrole, secureInputActive(context))) {
    out.title = p.title;
    return out;
  }
  // Without its title a window is told apart by its place among the
  // application's windows of the same kind.
  const Element application = applicationElement(context, pid(context, window));
  std::vector<Element> matching;
  for (const Element& candidate : elements(context, application, "AXWindows")) {
    if (out.hardMatch(readNode(context, candidate))) matching.push_back(candidate);
  }
  if (matching.size() > 1) {
    for (std::size_t i = 0; i < matching.size(); ++i) {
      if (matching[i] == window) out.siblingIndex = static_cast<std::int64_t>(i);
    }
  }
  return out;
}

}  // namespace

json::object frameJson(const platform::Rect& r) {
  return json::object{
      {"x", r.origin.x}, {"y", r.origin.y}, {"width", r.size.width}, {"height", r.size.height}};
}

namespace {

// What a snapshot reads of its element: of any, then of a clear one.
constexpr std::array<std::string_view, 9> kElementReads{
    "AXRole",    "AXSubrole",  "AXIdentifier", "AXDOMIdentifier", "AXEnabled",
    "AXFocused", "AXPosition", "AXWindow",     "AXParent"};
constexpr std::array<std::string_view, 3> kClearElementReads{"AXTitle", "AXDescription",
                                                             "AXPlaceholderValue"};

template <std::size_t N>
std::vector<std::string_view> names(const std::array<std::string_view, N>& reads) {
  return {reads.begin(), reads.end()};
}

json::object elementSnapshot(HelperContext& context, const Element& element, bool includeValue,
                             const std::optional<platform::RunningApplication>& known) {
  const Look look(context);
  // What follows reads these of the element, asked together; its text (title,
  // description, value, placeholder) only once it is known to be clear.
  using Group = platform::Accessibility::PrefetchGroup;
  prefetchEach(context, {Group{{element}, names(kElementReads)}});
  if (passwordState(context, element) == PasswordState::clear) {
    std::vector<std::string_view> text = names(kClearElementReads);
    if (includeValue) text.emplace_back("AXValue");
    prefetchEach(context, {Group{{element}, std::move(text)}});
  }
  const Inspected inspected = inspectedProperties(context, element);
  const NodeProperties& p = inspected.properties;
  const bool clear = inspected.state == PasswordState::clear;

  json::object out;
  out["role"] = p.role.value_or("AXUnknown");
  putIfPresent(out, "subrole", p.subrole);
  putIfPresent(out, "identifier", p.identifier);
  out["title"] = p.title.value_or("");
  out["description"] = p.description.value_or("");
  putIfPresent(out, "domId", p.domId);

  if (clear) {
    if (includeValue) {
      const AXValue value = attribute(context, element, "AXValue");
      if (const std::string* s = value.string()) {
        out["value"] = *s;
      } else if (const platform::AXNumber* n = value.number()) {
        if (std::optional<json::value> number = numberJson(*n)) out["value"] = std::move(*number);
      }
    }
    putIfPresent(out, "placeholder", stringAttribute(context, element, "AXPlaceholderValue"));
  }

  out["enabled"] = flag(context, element, "AXEnabled", true);
  out["focused"] = flag(context, element, "AXFocused", false);
  if (const std::optional<platform::Rect> f = frame(context, element)) out["frame"] = frameJson(*f);
  const platform::Pid owner = pid(context, element);
  const std::optional<platform::RunningApplication> application =
      known && known->pid == owner ? known : context.desktop.workspace.runningApplication(owner);
  if (application) out["application"] = Apps::identity(*application);

  if (const std::optional<Element> win = window(context, element)) {
    // The window's summary and segment read its kind, frame and text.
    prefetch(context, {*win},
             {"AXRole", "AXSubrole", "AXIdentifier", "AXDOMIdentifier", "AXPosition"});
    if (passwordState(context, *win) == PasswordState::clear)
      prefetch(context, {*win}, {"AXTitle", "AXDescription"});
    const std::optional<std::string> role = stringAttribute(context, *win, "AXRole");
    const std::optional<std::string> subrole = stringAttribute(context, *win, "AXSubrole");
    out["window"] = windowSummary(context, *win, role, subrole);
    if (application && application->bundleIdentifier) {
      MacSelector found = selector(context, element, *win, *application->bundleIdentifier);
      out["selector"] = found.json();
      // Beyond the specified snapshot: the same path under a window segment
      // without the title, which survives the title changing.
      if (clear && found.window && found.window->title) {
        found.window = windowSegment(context, *win, false);
        out["selectorWithoutWindowTitle"] = found.json();
      }
    }
  }

  out["isSecure"] = false;
  return clear ? out : Redaction::redactSnapshot(std::move(out));
}

}  // namespace

json::object snapshot(HelperContext& context, const Element& element, bool includeValue,
                      const std::vector<Element>& path,
                      const std::optional<platform::RunningApplication>& application) {
  const Look look(context);
  // One request for it all: the parent of each node (the way up) and what
  // selector synthesis reads of each, the text of clear nodes only, as
  // readNode reads it; and what the snapshot reads of the element itself.
  using Group = platform::Accessibility::PrefetchGroup;
  // Whether a node is clear decides what is read of it: the kinds of the path
  // come first, at once (a lookup has read them already, a hit test has not).
  std::vector<Element> nodes = path;
  nodes.push_back(element);
  prefetch(context, nodes, {"AXRole", "AXSubrole"});
  Group clear{{}, {"AXParent", "AXIdentifier", "AXDOMIdentifier", "AXTitle", "AXDescription"}};
  Group other{{}, {"AXParent", "AXIdentifier", "AXDOMIdentifier"}};
  for (const Element& node : path) {
    if (node == element) continue;
    (passwordState(context, node) == PasswordState::clear ? clear : other).elements.push_back(node);
  }
  Group own{{element}, names(kElementReads)};
  if (passwordState(context, element) == PasswordState::clear) {
    own.attributes.insert(own.attributes.end(), kClearElementReads.begin(),
                          kClearElementReads.end());
    if (includeValue) own.attributes.emplace_back("AXValue");
  }
  prefetchEach(context, {std::move(clear), std::move(other), std::move(own)});
  return elementSnapshot(context, element, includeValue, application);
}

json::object snapshot(HelperContext& context, const Element& element, bool includeValue) {
  return elementSnapshot(context, element, includeValue, std::nullopt);
}

json::object windowSummary(HelperContext& context, const Element& window,
                           const std::optional<std::string>& role,
                           const std::optional<std::string>& subrole) {
  const bool secure = Redaction::isSecure(role, subrole, secureInputActive(context));
  const std::string title =
      Redaction::title(secure, [&] { return stringAttribute(context, window, "AXTitle"); });
  json::object out{{"title", title}};
  if (const std::optional<std::int64_t> number = windowNumber(context, window, title, secure)) {
    out["windowId"] = std::to_string(*number);
  }
  if (secure) out["isSecure"] = true;
  return out;
}

json::object windowSnapshot(HelperContext& context, const Element& window,
                            const std::optional<platform::RunningApplication>& application) {
  const std::optional<std::string> role = stringAttribute(context, window, "AXRole");
  const std::optional<std::string> subrole = stringAttribute(context, window, "AXSubrole");
  json::object out = windowSummary(context, window, role, subrole);
  out["role"] = role.value_or("AXWindow");
  putIfPresent(out, "subrole", subrole);
  if (const std::optional<platform::Rect> f = frame(context, window)) out["frame"] = frameJson(*f);
  out["main"] = flag(context, window, "AXMain", false);
  out["focused"] = flag(context, window, "AXFocused", false);
  out["minimized"] = flag(context, window, "AXMinimized", false);
  if (application) out["application"] = Apps::identity(*application);
  return out;
}

MacSelector selector(HelperContext& context, const Element& element, const Element& window,
                     std::string_view bundleId) {
  const std::vector<Element> chain = chainBelow(context, element, window);
  std::vector<SelectorSegment> path = pathSegments(context, chain, window);
  return MacSelector{std::string(bundleId), windowSegment(context, window), std::move(path)};
}

}  // namespace torvix::AX
