#include "linux/atspi_x11_windows.hpp"

#include <cmath>
#include <cstdint>

namespace torvix::platform::atspi {

namespace {

// A toolkit's size of a window and the X window's may differ by rounding.
constexpr double kSizeTolerance = 2.0;

}  // namespace

std::vector<OwnedWindow> clientWindowsOf(x11::Connection& display, Pid pid) {
  std::vector<OwnedWindow> out;
  const std::optional<std::vector<std::uint32_t>> clients =
      display.cardinals(display.root(), display.atom("_NET_CLIENT_LIST"), XCB_ATOM_WINDOW);
  if (!clients) return out;
  xcb_connection_t* c = display.get();
  for (const std::uint32_t window : *clients) {
    const std::optional<std::uint32_t> owner =
        display.cardinal(window, display.atom("_NET_WM_PID"));
    if (!owner || *owner != static_cast<std::uint32_t>(pid)) continue;
    x11::Reply<xcb_get_geometry_reply_t> geometry(
        xcb_get_geometry_reply(c, xcb_get_geometry(c, window), nullptr));
    x11::Reply<xcb_translate_coordinates_reply_t> origin(xcb_translate_coordinates_reply(
        c, xcb_translate_coordinates(c, window, display.root(), 0, 0), nullptr));
    if (!geometry || !origin) {
      out.push_back(OwnedWindow{window, Rect{}});
      continue;
    }
    out.push_back(OwnedWindow{
        window, Rect::make(origin->dst_x, origin->dst_y, geometry->width, geometry->height)});
  }
  return out;
}

std::optional<xcb_window_t> clientWindowAt(x11::Connection& display, Pid pid, const Rect& frame) {
  const std::vector<OwnedWindow> owned = clientWindowsOf(display, pid);
  for (const OwnedWindow& w : owned)
    if (w.bounds.contains(Point{frame.midX(), frame.midY()})) return w.id;
  // A minimized or off-screen window holds no point: among several, which
  // one it is cannot be told.
  if (owned.size() == 1) return owned.front().id;
  return std::nullopt;
}

std::optional<OwnedWindow> clientWindowSized(x11::Connection& display, Pid pid, Size size) {
  std::vector<OwnedWindow> sized;
  for (const OwnedWindow& w : clientWindowsOf(display, pid)) {
    if (std::fabs(w.bounds.size.width - size.width) <= kSizeTolerance &&
        std::fabs(w.bounds.size.height - size.height) <= kSizeTolerance)
      sized.push_back(w);
  }
  if (sized.size() == 1) return sized.front();
  const std::optional<std::uint32_t> active =
      display.cardinal(display.root(), display.atom("_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW);
  for (const OwnedWindow& w : sized)
    if (active && w.id == *active) return w;
  return std::nullopt;
}

void requestActivation(x11::Connection& display, xcb_window_t window) {
  xcb_client_message_event_t event{};
  event.response_type = XCB_CLIENT_MESSAGE;
  event.format = 32;
  event.window = window;
  event.type = display.atom("_NET_ACTIVE_WINDOW");
  event.data.data32[0] = 2;  // from a pager: a request the manager honours
  event.data.data32[1] = XCB_CURRENT_TIME;
  xcb_send_event(display.get(), 0, display.root(),
                 XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                 reinterpret_cast<const char*>(&event));
  xcb_flush(display.get());
}

}  // namespace torvix::platform::atspi
