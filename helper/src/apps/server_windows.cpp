/*
 * Finds and describes windows from the window server's own list, for applications that cannot be
 * reached through accessibility. `anyWindow` tries the accessible lookup first and turns to the
 * list when that finds no window and the application's element is invalid. The list is narrowed to
 * one application's windows, then a window is picked by selector, or by focus and list order. The
 * choice carries the narrowed list along, because being main or focused is judged against it.
 * Later reads find the chosen window again by its number.
 */
#include "apps/server_windows.hpp"

#include <algorithm>
#include <chrono>
#include <set>
#include <utility>

#include "ax/apps_lookup.hpp"
#include "ax/ax_access.hpp"
#include "ax/snapshots.hpp"
#include "context/helper_context.hpp"
#include "torvix/core/provider_error.hpp"
#include "torvix/core/redaction.hpp"
#include "torvix/core/selector_resolver.hpp"

namespace torvix::Apps {

using platform::WindowKind;

namespace {

// The window levels of the platform's list: pop-up menus and above are
// pop-ups, the levels between normal windows and them utility windows.
constexpr std::int64_t popUpLayer = 101;
constexpr std::int64_t maxNodes = 2000;
constexpr std::chrono::seconds choiceBudget{2};

// Layer 0 gives normal, 3 gives utility, and 101 or more gives popup.
WindowKind kindOfLayer(std::int64_t layer) {
  if (layer >= popUpLayer) return WindowKind::popup;
  if (layer > 0) return WindowKind::utility;
  return WindowKind::normal;
}

// `entry.number` must be set; `serverWindows` checks that before calling. Fields not assigned
// here, such as `hinted` and `managed`, keep the defaults of `ServerWindow`.
ServerWindow fromListEntry(const platform::WindowInfo& entry) {
  ServerWindow w;
  w.links.number = *entry.number;
  w.links.ownerPid = entry.ownerPid;
  w.links.name = entry.name;
  w.links.bounds = entry.bounds;
  w.links.onScreen = entry.onScreen.value_or(false);
  w.links.kind = kindOfLayer(entry.layer.value_or(0));
  return w;
}

// Gates both selection and `isMain`: a pop-up or unmanaged window can be neither picked nor main.
bool choosable(const ServerWindow& w) {
  return w.links.managed && w.links.kind != WindowKind::popup;
}

// A window without hints gets no subrole, although it has a kind derived from its layer. Utility
// windows and pop-ups share one subrole.
std::optional<std::string> subroleOf(const ServerWindow& w) {
  if (!w.hinted) return std::nullopt;
  switch (w.links.kind) {
    case WindowKind::normal:
      return "AXStandardWindow";
    case WindowKind::dialog:
      return "AXDialog";
    case WindowKind::utility:
    case WindowKind::popup:
      break;
  }
  return "AXFloatingWindow";
}

// Reads the secure input state on every call, so the answer for the same window can change between
// two calls.
bool secure(HelperContext& context, const ServerWindow& w) {
  return Redaction::isSecure(std::string("AXWindow"), subroleOf(w), AX::secureInputActive(context));
}

// The application's front-most window that can be chosen and is on screen.
bool isMain(const ServerWindow& w, const std::vector<ServerWindow>& windows) {
  // The first candidate decides, so this relies on the list running front to back. With a pop-up
  // 7, an off-screen 8, then ordinary on-screen windows 9 and 10, only 9 is main.
  for (const ServerWindow& candidate : windows) {
    if (!choosable(candidate) || !candidate.links.onScreen) continue;
    return candidate.links.number == w.links.number;
  }
  return false;
}

// The application's windows as a selector tree: below the root (-1) its
// choosable windows, below them nothing.
struct ServerWindowTree {
  using Node = std::ptrdiff_t;
  // Both pointers are borrowed. Nodes are indexes into `windows`, so the vector must stay alive
  // and unchanged while a resolver walks the tree.
  HelperContext* context;
  const std::vector<ServerWindow>* windows;

  NodeProperties properties(const Node& node) const {
    if (node < 0) return NodeProperties{.role = "AXApplication"};
    const ServerWindow& w = (*windows)[static_cast<std::size_t>(node)];
    NodeProperties p{.role = "AXWindow", .subrole = subroleOf(w)};
    // A secure window's title stays unset, so the resolver never sees it; a window that merely has
    // no name gets an empty title.
    if (!secure(*context, w)) p.title = w.links.name.value_or("");
    return p;
  }
  std::vector<Node> children(const Node& node) const {
    std::vector<Node> out;
    if (node >= 0) return out;
    for (std::size_t i = 0; i < windows->size(); ++i) {
      // The index counts skipped windows too: a pop-up followed by a normal window yields the
      // single child 1, which still indexes the full list.
      if (choosable((*windows)[i])) out.push_back(static_cast<Node>(i));
    }
    return out;
  }
};
static_assert(SelectorTree<ServerWindowTree>);

// Focus wins over list order, but a focused window that is not choosable is passed over. Empty
// when nothing is choosable.
std::optional<ServerWindow> focusedOrFirst(const std::vector<ServerWindow>& windows) {
  for (const ServerWindow& w : windows) {
    if (choosable(w) && w.links.focused) return w;
  }
  for (const ServerWindow& w : windows) {
    if (choosable(w)) return w;
  }
  return std::nullopt;
}

// Returns nothing only when the selector names no window and none is choosable. A window selector
// that fails to single one out throws instead.
std::optional<ServerChoice> chooseServerWindow(HelperContext& context, const MacSelector& selector,
                                               const RunningApplication& app) {
  std::vector<ServerWindow> windows = applicationWindows(serverWindows(context), app.pid);
  if (!selector.window) {
    std::optional<ServerWindow> chosen = focusedOrFirst(windows);
    if (!chosen) return std::nullopt;
    return ServerChoice{std::move(*chosen), app, std::move(windows)};
  }
  SelectorResolver<ServerWindowTree> resolver(
      ServerWindowTree{&context, &windows},
      ResolveLimits(maxNodes, ResolveClock::now() + choiceBudget, 1));
  if (selector.window->usesAdditions())
    resolver.setSecureInputActive(AX::secureInputActive(context));
  SegmentOutcome<std::ptrdiff_t> outcome = resolver.resolve(*selector.window, -1, false, false);
  if (outcome.isFound()) {
    // Copied out before `windows` is moved into the choice, which needs the complete list for its
    // snapshots.
    ServerWindow chosen = windows[static_cast<std::size_t>(outcome.match().node)];
    return ServerChoice{std::move(chosen), app, std::move(windows)};
  }
  if (outcome.isNotFound()) {
    throw ProviderError::refused("window_not_found", "No window matches the selector",
                                 json::object{{"bundleId", selector.bundleId}});
  }
  json::array candidates;
  for (const std::ptrdiff_t node : outcome.nodes()) {
    candidates.emplace_back(serverWindowSnapshot(context, windows[static_cast<std::size_t>(node)],
                                                 windows, std::nullopt));
  }
  throw ProviderError::refused("element_ambiguous", "Several windows match the selector",
                               json::object{{"candidates", std::move(candidates)}});
}

}  // namespace

// Prefers the links, which carry hints. An empty set of links is still an answer and stops the
// fallback to the plain list. If neither can be had the result is empty, which callers cannot tell
// from having no windows.
std::vector<ServerWindow> serverWindows(HelperContext& context) {
  platform::WindowServer& server = context.desktop.windowServer;
  std::vector<ServerWindow> out;
  if (std::optional<std::vector<platform::WindowLinks>> links = server.copyWindowLinks()) {
    for (platform::WindowLinks& l : *links) {
      out.push_back(ServerWindow{std::move(l), true});
    }
    return out;
  }
  const std::optional<std::vector<platform::WindowInfo>> list =
      server.copyWindowList(platform::kWindowListExcludeDesktopElements);
  if (!list) return out;
  for (const platform::WindowInfo& entry : *list) {
    // `fromListEntry` dereferences the number, so entries without one must be dropped here; those
    // with no layer or a negative one go too.
    if (entry.number && entry.layer && *entry.layer >= 0) out.push_back(fromListEntry(entry));
  }
  return out;
}

// Two passes, because a window may come before the one that ties it to the process. Say window 5
// names the process and has leader 3. Windows without a process join if their leader is 3 or they
// are transient for 5. One transient only for such a joined window does not, as `numbers` holds
// just the process's own. List order is kept for `isMain`.
std::vector<ServerWindow> applicationWindows(const std::vector<ServerWindow>& all,
                                             platform::Pid pid) {
  std::set<std::int64_t> leaders;
  std::set<std::int64_t> numbers;
  for (const ServerWindow& w : all) {
    if (w.links.ownerPid != static_cast<std::int64_t>(pid)) continue;
    numbers.insert(w.links.number);
    if (w.links.leader) leaders.insert(*w.links.leader);
  }
  std::vector<ServerWindow> out;
  for (const ServerWindow& w : all) {
    const bool own = numbers.count(w.links.number) != 0;
    // Only a window that names no process joins by its leader or its owner
    // window: one that names another process belongs to that one.
    const bool joined =
        !w.links.ownerPid && ((w.links.leader && leaders.count(*w.links.leader) != 0) ||
                              (w.links.transientFor && numbers.count(*w.links.transientFor) != 0));
    if (own || joined) out.push_back(w);
  }
  return out;
}

// Only an invalid element counts; any other error leaves the application treated as accessible.
bool exposesNoAccessibility(HelperContext& context, platform::Pid pid) {
  const platform::Element app = AX::applicationElement(context, pid);
  return context.desktop.accessibility.copyAttributeValue(app, "AXRole").error ==
         platform::AXError::invalidUIElement;
}

bool serverWindowFocused(HelperContext& context, const ServerWindow& window,
                         const std::vector<ServerWindow>& applicationWindows) {
  // With hints the window's own flag is the answer. Without them, focus is inferred: the main
  // window of the frontmost application.
  if (window.hinted) return window.links.focused;
  const std::optional<RunningApplication> front = context.desktop.workspace.frontmostApplication();
  return front && window.links.ownerPid == static_cast<std::int64_t>(front->pid) &&
         isMain(window, applicationWindows);
}

json::object serverWindowSnapshot(HelperContext& context, const ServerWindow& window,
                                  const std::vector<ServerWindow>& applicationWindows,
                                  const std::optional<RunningApplication>& application) {
  const bool isSecure = secure(context, window);
  json::object out{{"title", Redaction::title(isSecure, [&] { return window.links.name; })},
                   {"windowId", std::to_string(window.links.number)}};
  if (isSecure) out["isSecure"] = true;
  out["role"] = "AXWindow";
  if (const std::optional<std::string> subrole = subroleOf(window)) out["subrole"] = *subrole;
  if (window.links.bounds) out["frame"] = AX::frameJson(*window.links.bounds);
  out["main"] = isMain(window, applicationWindows);
  out["focused"] = serverWindowFocused(context, window, applicationWindows);
  const std::optional<platform::WindowState> state = context.desktop.windowServer.windowState(
      static_cast<platform::WindowId>(window.links.number));
  // An unknown state compares unequal and so reads as not minimized.
  out["minimized"] = state == platform::WindowState::minimized;
  if (application) out["application"] = identity(*application);
  out["source"] = "windowServer";
  return out;
}

platform::Pid AnyWindowChoice::pid() const { return application().pid; }

const RunningApplication& AnyWindowChoice::application() const {
  // One of the two members must be set; `server` is dereferenced unchecked when `accessible` is
  // empty.
  return accessible ? accessible->application : server->application;
}

AnyWindowChoice anyWindow(HelperContext& context, const MacSelector& selector,
                          const LookupOptions& options) {
  try {
    return AnyWindowChoice{window(context, selector, false, options), std::nullopt};
  } catch (const ProviderError& error) {
    if (error.code() != "window_not_found") throw;
    // Only an application without any accessibility is looked for in the
    // window server's list: one that is accessible keeps its answer.
    const RunningApplication app = require(context, selector.bundleId, false);
    // A bare `throw` here and below passes on the original window_not_found. Errors from `require`
    // or `chooseServerWindow` replace it.
    if (!exposesNoAccessibility(context, app.pid)) throw;
    std::optional<ServerChoice> chosen = chooseServerWindow(context, selector, app);
    if (!chosen) throw;
    return AnyWindowChoice{std::nullopt, std::move(chosen)};
  }
}

json::object anyWindowSnapshot(HelperContext& context, const AnyWindowChoice& choice) {
  if (choice.accessible) {
    return AX::windowSnapshot(context, choice.accessible->window, choice.accessible->application);
  }
  return serverWindowSnapshot(context, choice.server->window, choice.server->applicationWindows,
                              choice.server->application);
}

// Matches by window number alone and keeps the application facts from the earlier choice. Nothing
// comes back when the number is gone or the list could not be read.
std::optional<ServerChoice> reread(HelperContext& context, const ServerChoice& choice) {
  std::vector<ServerWindow> windows =
      applicationWindows(serverWindows(context), choice.application.pid);
  for (const ServerWindow& w : windows) {
    if (w.links.number != choice.window.links.number) continue;
    ServerWindow now = w;
    return ServerChoice{std::move(now), choice.application, std::move(windows)};
  }
  return std::nullopt;
}

json::object currentSnapshot(HelperContext& context, const ServerChoice& choice) {
  const std::optional<ServerChoice> now = reread(context, choice);
  // Falls back to the facts of the earlier choice when the window is gone. `shown` may refer into
  // `now`, which must outlive it.
  const ServerChoice& shown = now ? *now : choice;
  return serverWindowSnapshot(context, shown.window, shown.applicationWindows, shown.application);
}

bool stillListed(HelperContext& context, const ServerChoice& choice) {
  const std::optional<RunningApplication> app =
      context.desktop.workspace.runningApplication(choice.application.pid);
  // An ended application settles the matter before the list is asked for.
  if (!app || app->terminated) return false;
  const std::optional<std::vector<platform::WindowInfo>> list =
      context.desktop.windowServer.copyWindowList(platform::kWindowListOptionAll);
  // A list that cannot be had says nothing about the window: ask again.
  if (!list) return true;
  return std::any_of(list->begin(), list->end(), [&](const platform::WindowInfo& entry) {
    return entry.number == choice.window.links.number;
  });
}

// Builds the refusal without throwing it; that is left to the caller.
ProviderError withoutAccessibility(std::string_view code, std::string_view message,
                                   const ServerChoice& choice) {
  return ProviderError::refused(
      std::string(code), std::string(message),
      json::object{{"windowId", std::to_string(choice.window.links.number)},
                   {"source", "windowServer"}});
}

}  // namespace torvix::Apps
