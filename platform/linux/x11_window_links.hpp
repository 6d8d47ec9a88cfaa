#pragma once
// How the windows of the X display belong to one another: the ICCCM and EWMH
// hints a client sets on its windows (WM_TRANSIENT_FOR, WM_CLIENT_LEADER, the
// WM_HINTS window group, _NET_WM_WINDOW_TYPE, _NET_WM_STATE_MODAL), for the
// managed client windows and for the override-redirect pop-ups (menus, tool
// tips) that the window manager never sees. Each step is one round of
// pipelined requests.
//
// Thread safety: as readClientWindows, safe on one Connection from any thread.
#include <optional>
#include <vector>

#include "linux/x11_connection.hpp"
#include "torvix/platform/window_server.hpp"

namespace torvix::platform::x11 {

// Front to back: the mapped override-redirect windows first (they stack above
// every managed window), then the managed clients. nullopt when the display
// does not answer.
std::optional<std::vector<WindowLinks>> readWindowLinks(Connection& connection);

}  // namespace torvix::platform::x11
