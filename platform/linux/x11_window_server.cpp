// The window server on X11: the window list from the window manager's client
// lists, displays from RandR monitors, and the session of the open display.
#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include "linux/linux_services.hpp"
#include "linux/x11_apps.hpp"
#include "linux/x11_monitors.hpp"
#include "linux/x11_window_links.hpp"
#include "linux/x11_windows.hpp"

namespace torvix::platform {

namespace x11 {

namespace {

class X11WindowServer final : public WindowServer {
 public:
  explicit X11WindowServer(Connection& connection)
      : x_(connection), entries_(applicationDirectories()),
        monitorsKnown_(supportsMonitors(connection)) {}

  std::optional<std::vector<WindowInfo>> copyWindowList(unsigned option) override {
    std::optional<std::vector<ClientWindow>> windows =
        readClientWindows(x_, ListOrder::frontToBack);
    if (!windows) return std::nullopt;
    const bool onScreenOnly = (option & kWindowListOptionOnScreenOnly) != 0;
    const bool excludeDesktop = (option & kWindowListExcludeDesktopElements) != 0;

    const std::map<Pid, std::optional<std::string>> owners = ownerNames(*windows);

    std::vector<WindowInfo> list;
    for (const ClientWindow& w : *windows) {
      if (excludeDesktop && w.desktopElement()) continue;
      if (onScreenOnly && !w.onScreen()) continue;
      WindowInfo info;
      info.number = w.id;
      info.ownerPid = w.pid;
      info.layer = layerOf(w);
      info.bounds = w.bounds;
      info.name = w.name;
      if (w.pid) info.ownerName = owners.at(*w.pid);
      info.onScreen = w.onScreen();
      list.push_back(std::move(info));
    }
    return list;
  }

  std::optional<std::vector<WindowLinks>> copyWindowLinks() override { return readWindowLinks(x_); }

  std::vector<DisplayId> activeDisplays() override {
    std::vector<DisplayId> ids;
    for (const Monitor& m : monitors()) ids.push_back(m.id);
    return ids;
  }

  Rect displayBounds(DisplayId display) override {
    // An unknown display has an empty rectangle, as on the platform.
    return boundsOf(monitors(), display).value_or(Rect{});
  }

  DisplayId mainDisplay() override {
    const std::vector<Monitor> all = monitors();
    return all.empty() ? 0 : all.front().id;
  }

  // X has no login session of its own to ask: an open display is a user at it.
  // Screen lockers are separate clients that report nothing we could trust.
  std::optional<SessionInfo> currentSession() override {
    if (x_.hasError()) return std::nullopt;
    return SessionInfo{true, false};
  }

  // Global points are X pixels here, whatever Xft.dpi tells toolkits to scale
  // their drawing by: one point is one pixel.
  std::optional<double> mainScreenBackingScale() override {
    if (x_.hasError()) return std::nullopt;
    return 1.0;
  }

  // X11 has no system-wide secure keyboard input: any client may grab the keyboard.
  bool isSecureEventInputEnabled() override { return false; }

  // What an EWMH window manager keeps: iconic (or _NET_WM_STATE_HIDDEN) comes
  // first, since a minimised window keeps its other states for when it is
  // shown again; then full screen; then maximised both ways.
  std::optional<WindowState> windowState(WindowId window) override {
    if (!hasEwmhWindowManager(x_)) return std::nullopt;
    const std::optional<ClientWindow> client = managed(window);
    if (!client) return std::nullopt;
    if (client->hidden) return WindowState::minimized;
    const std::vector<std::uint32_t> states =
        x_.cardinals(client->id, x_.atom("_NET_WM_STATE"), XCB_ATOM_ATOM)
            .value_or(std::vector<std::uint32_t>{});
    auto has = [&](std::string_view name) {
      return std::find(states.begin(), states.end(), x_.atom(name)) != states.end();
    };
    if (has("_NET_WM_STATE_FULLSCREEN")) return WindowState::fullScreen;
    if (has("_NET_WM_STATE_MAXIMIZED_VERT") && has("_NET_WM_STATE_MAXIMIZED_HORZ"))
      return WindowState::maximized;
    return WindowState::normal;
  }

  // The requests of ICCCM and EWMH, sent as a pager sends them: iconify with
  // WM_CHANGE_STATE, show again by mapping and activating, full screen and
  // maximised through _NET_WM_STATE.
  bool requestWindowState(WindowId window, WindowState state) override {
    if (!hasEwmhWindowManager(x_)) return false;
    const std::optional<ClientWindow> client = managed(window);
    if (!client) return false;
    const xcb_window_t id = client->id;
    if (state == WindowState::minimized) {
      sendToRoot(id, x_.atom("WM_CHANGE_STATE"), {kIconicState, 0, 0, 0, 0});
      return xcb_flush(x_.get()) > 0;
    }
    if (client->hidden) {
      xcb_map_window(x_.get(), id);
      sendToRoot(id, x_.atom("_NET_ACTIVE_WINDOW"),
                 {kSourcePager, XCB_CURRENT_TIME, XCB_WINDOW_NONE, 0, 0});
    }
    const bool full = state == WindowState::fullScreen;
    const bool maximized = state == WindowState::maximized;
    changeState(id, full, x_.atom("_NET_WM_STATE_FULLSCREEN"), XCB_ATOM_NONE);
    changeState(id, maximized, x_.atom("_NET_WM_STATE_MAXIMIZED_VERT"),
                x_.atom("_NET_WM_STATE_MAXIMIZED_HORZ"));
    return xcb_flush(x_.get()) > 0;
  }

  // What a pager's close button sends: _NET_CLOSE_WINDOW to an EWMH window
  // manager, which passes WM_DELETE_WINDOW on to the client (or ends a client
  // that takes none: its choice, as for the title bar's button). Without
  // such a manager the client is asked itself, and only when it says it takes
  // WM_DELETE_WINDOW: a close request is never a kill.
  bool requestWindowClose(WindowId window) override {
    const std::optional<ClientWindow> client = managed(window);
    if (!client) return false;
    if (hasEwmhWindowManager(x_)) {
      sendToRoot(client->id, x_.atom("_NET_CLOSE_WINDOW"),
                 {XCB_CURRENT_TIME, kSourcePager, 0, 0, 0});
      return xcb_flush(x_.get()) > 0;
    }
    if (!client->acceptsDelete) return false;
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = client->id;
    message.type = x_.atom("WM_PROTOCOLS");
    message.data.data32[0] = x_.atom("WM_DELETE_WINDOW");
    message.data.data32[1] = XCB_CURRENT_TIME;
    xcb_send_event(x_.get(), 0, client->id, XCB_EVENT_MASK_NO_EVENT,
                   reinterpret_cast<const char*>(&message));
    return xcb_flush(x_.get()) > 0;
  }

  // What a pager's window list sends: _NET_ACTIVE_WINDOW to an EWMH window
  // manager, after mapping an iconic window (ICCCM's way to show it again).
  // Without such a manager nobody else stacks or focuses windows, so the
  // window is raised and given the input focus directly.
  bool requestWindowActivation(WindowId window) override {
    const std::optional<ClientWindow> client = managed(window);
    if (!client) return false;
    xcb_connection_t* c = x_.get();
    if (client->hidden) xcb_map_window(c, client->id);
    if (hasEwmhWindowManager(x_)) {
      const std::optional<xcb_window_t> current = activeWindow(x_);
      sendToRoot(client->id, x_.atom("_NET_ACTIVE_WINDOW"),
                 {kSourcePager, XCB_CURRENT_TIME, current.value_or(XCB_WINDOW_NONE), 0, 0});
    } else {
      const std::uint32_t above = XCB_STACK_MODE_ABOVE;
      xcb_configure_window(c, client->id, XCB_CONFIG_WINDOW_STACK_MODE, &above);
      xcb_set_input_focus(c, XCB_INPUT_FOCUS_POINTER_ROOT, client->id, XCB_CURRENT_TIME);
    }
    return xcb_flush(c) > 0;
  }

 private:
  // ICCCM's iconic state, and EWMH's source indication of a pager (whose
  // requests window managers obey).
  static constexpr std::uint32_t kIconicState = 3;
  static constexpr std::uint32_t kSourcePager = 2;

  // Read from the same list as copyWindowList: a manager that has just taken
  // a window updates its stacking and client lists one after the other, and a
  // window the caller was just shown must be one it can act on.
  std::optional<ClientWindow> managed(WindowId window) {
    std::optional<std::vector<ClientWindow>> windows =
        readClientWindows(x_, ListOrder::frontToBack);
    if (!windows) return std::nullopt;
    for (ClientWindow& w : *windows) {
      if (w.id == window) return std::move(w);
    }
    return std::nullopt;
  }

  void changeState(xcb_window_t window, bool add, xcb_atom_t first, xcb_atom_t second) {
    sendToRoot(window, x_.atom("_NET_WM_STATE"), {add ? 1u : 0u, first, second, kSourcePager, 0});
  }

  void sendToRoot(xcb_window_t window, xcb_atom_t type, std::array<std::uint32_t, 5> data) {
    x11::sendToRoot(x_, window, type, data);
  }

  // Each owner's name, read once per list.
  std::map<Pid, std::optional<std::string>> ownerNames(const std::vector<ClientWindow>& windows) {
    std::map<Pid, std::vector<const ClientWindow*>> byPid;
    for (const ClientWindow& w : windows) {
      if (w.pid) byPid[*w.pid].push_back(&w);
    }
    std::map<Pid, std::optional<std::string>> names;
    for (const auto& [pid, own] : byPid) names[pid] = identify(pid, own, entries_).localizedName;
    return names;
  }

  std::vector<Monitor> monitors() { return MonitorQuery(x_, monitorsKnown_).take(); }

  Connection& x_;
  DesktopEntries entries_;
  const bool monitorsKnown_;
};

}  // namespace

std::unique_ptr<WindowServer> makeWindowServer(Connection& connection) {
  return std::make_unique<X11WindowServer>(connection);
}

}  // namespace x11

}  // namespace torvix::platform
