#include "linux/x11_window_links.hpp"

#include <algorithm>
#include <cstdint>
#include <string_view>

#include "linux/x11_windows.hpp"

namespace torvix::platform::x11 {

namespace {

constexpr std::uint32_t kMaxListLongs = 1024;
// WM_HINTS: the flags word, and the window group in its ninth word.
constexpr std::uint32_t kWindowGroupHint = 1u << 6;
constexpr std::size_t kWindowGroupIndex = 8;

xcb_get_property_cookie_t ask(xcb_connection_t* c, xcb_window_t window, xcb_atom_t name) {
  return xcb_get_property(c, 0, window, name, XCB_GET_PROPERTY_TYPE_ANY, 0, kMaxListLongs);
}

// A 32-bit property's values; empty when it is missing or of another type.
std::vector<std::uint32_t> take(xcb_connection_t* c, xcb_get_property_cookie_t cookie,
                                xcb_atom_t type) {
  Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(c, cookie, nullptr));
  if (!reply || reply->format != 32 || (type != XCB_ATOM_ANY && reply->type != type)) return {};
  const auto* data = static_cast<const std::uint32_t*>(xcb_get_property_value(reply.get()));
  const int length = xcb_get_property_value_length(reply.get()) / 4;
  return std::vector<std::uint32_t>(data, data + std::max(length, 0));
}

struct Hints {
  xcb_get_property_cookie_t transientFor, leader, wmHints, type, state;
};

Hints askHints(Connection& x, xcb_window_t w) {
  xcb_connection_t* c = x.get();
  return Hints{ask(c, w, XCB_ATOM_WM_TRANSIENT_FOR), ask(c, w, x.atom("WM_CLIENT_LEADER")),
               ask(c, w, XCB_ATOM_WM_HINTS), ask(c, w, x.atom("_NET_WM_WINDOW_TYPE")),
               ask(c, w, x.atom("_NET_WM_STATE"))};
}

bool holds(const std::vector<std::uint32_t>& atoms, xcb_atom_t atom) {
  return atom != XCB_ATOM_NONE && std::find(atoms.begin(), atoms.end(), atom) != atoms.end();
}

// The first type the client names that we know decides, as EWMH asks; a
// managed window without one is a dialog when it is transient, as EWMH says,
// and a window the manager never sees is a pop-up.
WindowKind kindOf(Connection& x, const std::vector<std::uint32_t>& types, bool transient,
                  bool managed) {
  for (const std::uint32_t t : types) {
    auto is = [&](std::string_view name) { return t == x.atom(name); };
    if (is("_NET_WM_WINDOW_TYPE_NORMAL")) return WindowKind::normal;
    if (is("_NET_WM_WINDOW_TYPE_DIALOG")) return WindowKind::dialog;
    if (is("_NET_WM_WINDOW_TYPE_DROPDOWN_MENU") || is("_NET_WM_WINDOW_TYPE_POPUP_MENU") ||
        is("_NET_WM_WINDOW_TYPE_TOOLTIP") || is("_NET_WM_WINDOW_TYPE_COMBO") ||
        is("_NET_WM_WINDOW_TYPE_DND") || is("_NET_WM_WINDOW_TYPE_NOTIFICATION")) {
      return WindowKind::popup;
    }
    if (is("_NET_WM_WINDOW_TYPE_UTILITY") || is("_NET_WM_WINDOW_TYPE_TOOLBAR") ||
        is("_NET_WM_WINDOW_TYPE_MENU") || is("_NET_WM_WINDOW_TYPE_SPLASH")) {
      return WindowKind::utility;
    }
  }
  if (!managed) return WindowKind::popup;
  return transient ? WindowKind::dialog : WindowKind::normal;
}

void addHints(Connection& x, WindowLinks& links, const Hints& hints) {
  xcb_connection_t* c = x.get();
  const std::vector<std::uint32_t> transient = take(c, hints.transientFor, XCB_ATOM_WINDOW);
  const std::vector<std::uint32_t> leader = take(c, hints.leader, XCB_ATOM_WINDOW);
  const std::vector<std::uint32_t> wmHints = take(c, hints.wmHints, XCB_ATOM_WM_HINTS);
  const std::vector<std::uint32_t> types = take(c, hints.type, XCB_ATOM_ATOM);
  const std::vector<std::uint32_t> states = take(c, hints.state, XCB_ATOM_ATOM);

  if (!transient.empty()) {
    // None or the root: transient for the whole group (a convention ICCCM
    // leaves open and window managers follow).
    if (transient.front() == XCB_WINDOW_NONE || transient.front() == x.root()) {
      links.transientForGroup = true;
    } else if (transient.front() != links.number) {
      links.transientFor = transient.front();
    }
  }
  if (!leader.empty() && leader.front() != XCB_WINDOW_NONE) {
    links.leader = leader.front();
  } else if (wmHints.size() > kWindowGroupIndex && (wmHints[0] & kWindowGroupHint) != 0 &&
             wmHints[kWindowGroupIndex] != XCB_WINDOW_NONE) {
    links.leader = wmHints[kWindowGroupIndex];
  }
  const bool transientAtAll = links.transientFor.has_value() || links.transientForGroup;
  links.kind = kindOf(x, types, transientAtAll, links.managed);
  links.modal = holds(states, x.atom("_NET_WM_STATE_MODAL"));
}

// The mapped override-redirect children of the root, front to back.
std::vector<WindowLinks> unmanagedPopUps(Connection& x) {
  xcb_connection_t* c = x.get();
  Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree(c, x.root()), nullptr));
  if (!tree) return {};
  const xcb_window_t* kids = xcb_query_tree_children(tree.get());
  const std::vector<xcb_window_t> children(kids, kids + xcb_query_tree_children_length(tree.get()));
  std::vector<xcb_get_window_attributes_cookie_t> asked;
  asked.reserve(children.size());
  for (const xcb_window_t w : children) asked.push_back(xcb_get_window_attributes(c, w));
  std::vector<xcb_window_t> popUps;
  for (std::size_t i = 0; i < children.size(); ++i) {
    Reply<xcb_get_window_attributes_reply_t> a(
        xcb_get_window_attributes_reply(c, asked[i], nullptr));
    if (a && a->override_redirect != 0 && a->map_state == XCB_MAP_STATE_VIEWABLE &&
        a->_class == XCB_WINDOW_CLASS_INPUT_OUTPUT) {
      popUps.push_back(children[i]);
    }
  }
  std::reverse(popUps.begin(), popUps.end());

  std::vector<xcb_get_geometry_cookie_t> geometry;
  for (const xcb_window_t w : popUps) geometry.push_back(xcb_get_geometry(c, w));
  std::vector<WindowLinks> out;
  for (std::size_t i = 0; i < popUps.size(); ++i) {
    Reply<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(c, geometry[i], nullptr));
    if (!g) continue;
    WindowLinks links;
    links.number = popUps[i];
    links.managed = false;
    links.onScreen = true;
    // Children of the root: their place is already in root coordinates.
    links.bounds = Rect::make(g->x, g->y, g->width, g->height);
    if (const std::optional<Pid> pid = pidOfWindow(x, popUps[i])) links.ownerPid = *pid;
    out.push_back(std::move(links));
  }
  return out;
}

}  // namespace

std::optional<std::vector<WindowLinks>> readWindowLinks(Connection& x) {
  std::optional<std::vector<ClientWindow>> clients = readClientWindows(x, ListOrder::frontToBack);
  if (!clients) return std::nullopt;
  std::vector<WindowLinks> all = unmanagedPopUps(x);
  for (const ClientWindow& w : *clients) {
    WindowLinks links;
    links.number = w.id;
    if (w.pid) links.ownerPid = *w.pid;
    links.name = w.name;
    links.bounds = w.bounds;
    links.onScreen = w.onScreen();
    all.push_back(std::move(links));
  }
  std::vector<Hints> hints;
  hints.reserve(all.size());
  for (const WindowLinks& links : all)
    hints.push_back(askHints(x, static_cast<xcb_window_t>(links.number)));
  const std::optional<xcb_window_t> active = activeWindow(x);
  for (std::size_t i = 0; i < all.size(); ++i) {
    addHints(x, all[i], hints[i]);
    all[i].focused = active && *active == all[i].number;
  }
  if (x.hasError()) return std::nullopt;
  return all;
}

}  // namespace torvix::platform::x11
