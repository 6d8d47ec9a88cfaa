#pragma once
// The X side of accessible windows: the client windows a process owns, and
// asking the window manager to activate one. AT-SPI tells nothing of X
// windows, so an accessible window is matched to its X window by process and
// geometry.
#include <xcb/xcb.h>

#include <optional>
#include <vector>

#include "linux/x11_connection.hpp"
#include "torvix/platform/geometry.hpp"
#include "torvix/platform/types.hpp"

namespace torvix::platform::atspi {

struct OwnedWindow {
  xcb_window_t id = XCB_WINDOW_NONE;
  Rect bounds;  // the client window in root coordinates
};

// The managed client windows of the process (_NET_CLIENT_LIST, _NET_WM_PID),
// in the manager's order; empty bounds where the geometry cannot be read.
std::vector<OwnedWindow> clientWindowsOf(x11::Connection& display, Pid pid);

// Of the process's client windows, the one holding the accessible window's
// centre, else its only one; nullopt when that cannot be told.
std::optional<xcb_window_t> clientWindowAt(x11::Connection& display, Pid pid, const Rect& frame);

// Of the process's client windows, the one of the accessible window's size;
// among several of that size the active one, else none.
std::optional<OwnedWindow> clientWindowSized(x11::Connection& display, Pid pid, Size size);

// _NET_ACTIVE_WINDOW, sent as a pager does: a request the manager honours.
void requestActivation(x11::Connection& display, xcb_window_t window);

}  // namespace torvix::platform::atspi
