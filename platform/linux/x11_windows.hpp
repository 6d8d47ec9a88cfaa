#pragma once
// The managed client windows of the X display and the facts the window server
// and the workspace read from them, each read in one round of pipelined
// requests (a few hundred microseconds for a desktop of windows, not one round
// trip per property).
//
// Thread safety: the functions are safe on one Connection from any thread
// (XCB is); ClientWindow values are plain copies.
#include <xcb/xcb.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "linux/x11_connection.hpp"
#include "torvix/platform/geometry.hpp"
#include "torvix/platform/types.hpp"

namespace torvix::platform::x11 {

enum class WindowType { normal, desktop, dock, notification, menu, other };

struct ClientWindow {
  xcb_window_t id = XCB_WINDOW_NONE;
  // _NET_WM_PID, only when the window's client runs on this machine
  // (WM_CLIENT_MACHINE missing or naming this host): a remote client's pid
  // names a process elsewhere.
  std::optional<Pid> pid;
  std::optional<std::string> name;  // _NET_WM_NAME, else WM_NAME; valid UTF-8
  std::optional<Rect> bounds;       // the client window in root coordinates, frame excluded
  bool viewable = false;            // mapped, with every ancestor mapped
  bool hidden = false;              // _NET_WM_STATE_HIDDEN or ICCCM iconic
  bool above = false;               // _NET_WM_STATE_ABOVE
  bool below = false;               // _NET_WM_STATE_BELOW
  WindowType type = WindowType::normal;
  std::optional<std::string> wmInstance;     // WM_CLASS, first part
  std::optional<std::string> wmClass;        // WM_CLASS, second part
  std::optional<std::string> applicationId;  // _GTK_APPLICATION_ID
  bool acceptsDelete = false;                // WM_PROTOCOLS holds WM_DELETE_WINDOW

  bool onScreen() const { return viewable && !hidden; }
  // Docks and the desktop window are part of the desktop, not of an application's work.
  bool desktopElement() const { return type == WindowType::desktop || type == WindowType::dock; }
};

// The window layer, after the platform's levels: normal windows 0, windows
// kept below negative, windows kept above, docks, notifications and menus
// positive (see docs/linux-windows.md for the table).
std::int64_t layerOf(const ClientWindow& window);

enum class ListOrder {
  frontToBack,  // _NET_CLIENT_LIST_STACKING reversed
  mapping,      // _NET_CLIENT_LIST: the order the windows were first managed
};

// The managed client windows; with `owner`, only those of that process.
// Without a window manager that keeps the EWMH lists (or with a stale list
// left by one that has gone), the top-level clients found below the root
// instead, in stacking order. nullopt when the display does not answer.
std::optional<std::vector<ClientWindow>> readClientWindows(Connection& connection, ListOrder order,
                                                           std::optional<Pid> owner = std::nullopt);

// The process of a window, by the rules of ClientWindow::pid.
std::optional<Pid> pidOfWindow(Connection& connection, xcb_window_t window);

// The window owning the input focus as the window manager reports it
// (_NET_ACTIVE_WINDOW); nullopt when none or no manager reports it.
std::optional<xcb_window_t> activeWindow(Connection& connection);

// Whether a window manager that follows EWMH runs (a valid
// _NET_SUPPORTING_WM_CHECK window).
bool hasEwmhWindowManager(Connection& connection);

}  // namespace torvix::platform::x11
