#include "linux/x11_windows.hpp"

#include <unistd.h>
#include <xcb/res.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <string_view>

#include "torvix/core/text.hpp"

namespace torvix::platform::x11 {

namespace {

// ICCCM WM_STATE values.
constexpr std::uint32_t kIconicState = 3;
// Long enough for any title or class a client sets, in 32-bit units.
constexpr std::uint32_t kMaxTextLongs = 16384;
constexpr std::uint32_t kMaxListLongs = 1024;

struct Property {
  xcb_atom_t type = XCB_ATOM_NONE;
  std::uint8_t format = 0;
  std::string bytes;

  std::vector<std::uint32_t> longs() const {
    std::vector<std::uint32_t> values(format == 32 ? bytes.size() / 4 : 0);
    if (!values.empty())
      std::copy_n(bytes.data(), values.size() * 4, reinterpret_cast<char*>(values.data()));
    return values;
  }
};

xcb_get_property_cookie_t askProperty(xcb_connection_t* c, xcb_window_t window, xcb_atom_t name,
                                      std::uint32_t longs) {
  return xcb_get_property(c, 0, window, name, XCB_GET_PROPERTY_TYPE_ANY, 0, longs);
}

std::optional<Property> takeProperty(xcb_connection_t* c, xcb_get_property_cookie_t cookie) {
  Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(c, cookie, nullptr));
  if (!reply || reply->type == XCB_ATOM_NONE) return std::nullopt;
  const auto* data = static_cast<const char*>(xcb_get_property_value(reply.get()));
  const int length = xcb_get_property_value_length(reply.get());
  return Property{reply->type, reply->format,
                  std::string(data, static_cast<std::size_t>(std::max(length, 0)))};
}

std::string latin1ToUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (const char ch : bytes) {
    const auto byte = static_cast<unsigned char>(ch);
    if (byte < 0x80) {
      out.push_back(ch);
    } else {
      out.push_back(static_cast<char>(0xC0 | (byte >> 6)));
      out.push_back(static_cast<char>(0x80 | (byte & 0x3F)));
    }
  }
  return out;
}

// An 8-bit text property as UTF-8: STRING is Latin-1; UTF8_STRING, and
// COMPOUND_TEXT read as its ASCII subset, are made valid UTF-8.
std::optional<std::string> textOf(Connection& x, const std::optional<Property>& property) {
  if (!property || property->format != 8) return std::nullopt;
  if (property->type == XCB_ATOM_STRING) return latin1ToUtf8(property->bytes);
  if (property->type == x.atom("UTF8_STRING") || property->type == x.atom("COMPOUND_TEXT")) {
    return text::toValidUtf8(property->bytes);
  }
  return std::nullopt;
}

std::optional<Pid> pidOf(const std::optional<Property>& property) {
  if (!property || property->type != XCB_ATOM_CARDINAL) return std::nullopt;
  const std::vector<std::uint32_t> values = property->longs();
  if (values.empty() || values.front() == 0 ||
      values.front() > static_cast<std::uint32_t>(INT32_MAX)) {
    return std::nullopt;
  }
  return static_cast<Pid>(values.front());
}

bool sameHost(std::string machine) {
  std::array<char, 256> host{};
  if (::gethostname(host.data(), host.size() - 1) != 0) return false;
  std::string local(host.data());
  auto lower = [](std::string s) {
    for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return s;
  };
  machine = lower(std::move(machine));
  return machine == lower(local) || machine == "localhost";
}

// The process of the client that made the window, as the X server knows it
// (X-Resource 1.2's local client pid): what a client that sets no _NET_WM_PID
// (Xt and Motif applications such as xmessage) is known by. Only a client on
// this machine has one. One round trip, asked only for such windows.
std::optional<Pid> serverPidOf(Connection& x, xcb_window_t window) {
  xcb_connection_t* c = x.get();
  const xcb_query_extension_reply_t* extension = xcb_get_extension_data(c, &xcb_res_id);
  if (extension == nullptr || extension->present == 0) return std::nullopt;
  const xcb_res_client_id_spec_t spec{window, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
  xcb_generic_error_t* error = nullptr;
  Reply<xcb_res_query_client_ids_reply_t> reply(
      xcb_res_query_client_ids_reply(c, xcb_res_query_client_ids(c, 1, &spec), &error));
  std::free(error);  // a server without version 1.2 refuses the request
  if (!reply) return std::nullopt;
  for (auto it = xcb_res_query_client_ids_ids_iterator(reply.get()); it.rem > 0;
       xcb_res_client_id_value_next(&it)) {
    if ((it.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) == 0 ||
        xcb_res_client_id_value_value_length(it.data) < 1)
      continue;
    const std::uint32_t pid = *xcb_res_client_id_value_value(it.data);
    if (pid > 0 && pid <= static_cast<std::uint32_t>(INT_MAX)) return static_cast<Pid>(pid);
  }
  return std::nullopt;
}

// _NET_WM_PID names a process of this machine only when WM_CLIENT_MACHINE
// (if set) names it too. A client of this machine that sets none is known by
// its connection to the X server; one that says it runs elsewhere is not (its
// connection is a forwarding proxy's, ssh's for one).
std::optional<Pid> localPid(Connection& x, const std::optional<Property>& pid,
                            const std::optional<Property>& machine, xcb_window_t window) {
  const std::optional<std::string> host = textOf(x, machine);
  if (host && !sameHost(*host)) return std::nullopt;
  if (std::optional<Pid> own = pidOf(pid)) return own;
  return serverPidOf(x, window);
}

bool contains(const std::vector<std::uint32_t>& atoms, xcb_atom_t atom) {
  return atom != XCB_ATOM_NONE && std::find(atoms.begin(), atoms.end(), atom) != atoms.end();
}

WindowType typeOf(Connection& x, const std::vector<std::uint32_t>& types) {
  // The first type the client names that we know decides, as EWMH asks.
  for (const std::uint32_t t : types) {
    if (t == x.atom("_NET_WM_WINDOW_TYPE_DESKTOP")) return WindowType::desktop;
    if (t == x.atom("_NET_WM_WINDOW_TYPE_DOCK")) return WindowType::dock;
    if (t == x.atom("_NET_WM_WINDOW_TYPE_NOTIFICATION")) return WindowType::notification;
    if (t == x.atom("_NET_WM_WINDOW_TYPE_DROPDOWN_MENU") ||
        t == x.atom("_NET_WM_WINDOW_TYPE_POPUP_MENU") ||
        t == x.atom("_NET_WM_WINDOW_TYPE_TOOLTIP") || t == x.atom("_NET_WM_WINDOW_TYPE_COMBO") ||
        t == x.atom("_NET_WM_WINDOW_TYPE_DND")) {
      return WindowType::menu;
    }
    if (t == x.atom("_NET_WM_WINDOW_TYPE_NORMAL") || t == x.atom("_NET_WM_WINDOW_TYPE_DIALOG")) {
      return WindowType::normal;
    }
    if (t == x.atom("_NET_WM_WINDOW_TYPE_UTILITY") || t == x.atom("_NET_WM_WINDOW_TYPE_TOOLBAR") ||
        t == x.atom("_NET_WM_WINDOW_TYPE_MENU") || t == x.atom("_NET_WM_WINDOW_TYPE_SPLASH")) {
      return WindowType::other;
    }
  }
  return WindowType::normal;
}

// Every request for one window, sent before any reply is awaited.
struct Pending {
  xcb_window_t window;
  xcb_get_property_cookie_t pid, netName, wmName, type, state, wmState, wmClass, appId, protocols,
      machine;
  xcb_get_window_attributes_cookie_t attributes;
  xcb_get_geometry_cookie_t geometry;
  xcb_translate_coordinates_cookie_t origin;
};

Pending ask(Connection& x, xcb_window_t w) {
  xcb_connection_t* c = x.get();
  return Pending{w,
                 askProperty(c, w, x.atom("_NET_WM_PID"), 1),
                 askProperty(c, w, x.atom("_NET_WM_NAME"), kMaxTextLongs),
                 askProperty(c, w, XCB_ATOM_WM_NAME, kMaxTextLongs),
                 askProperty(c, w, x.atom("_NET_WM_WINDOW_TYPE"), kMaxListLongs),
                 askProperty(c, w, x.atom("_NET_WM_STATE"), kMaxListLongs),
                 askProperty(c, w, x.atom("WM_STATE"), 2),
                 askProperty(c, w, XCB_ATOM_WM_CLASS, kMaxTextLongs),
                 askProperty(c, w, x.atom("_GTK_APPLICATION_ID"), kMaxTextLongs),
                 askProperty(c, w, x.atom("WM_PROTOCOLS"), kMaxListLongs),
                 askProperty(c, w, XCB_ATOM_WM_CLIENT_MACHINE, kMaxTextLongs),
                 xcb_get_window_attributes(c, w),
                 xcb_get_geometry(c, w),
                 xcb_translate_coordinates(c, w, x.root(), 0, 0)};
}

// Reads every reply of `p` (all of them, so none is left queued). nullopt when
// the window has gone meanwhile.
std::optional<ClientWindow> collect(Connection& x, const Pending& p) {
  xcb_connection_t* c = x.get();
  const std::optional<Property> pid = takeProperty(c, p.pid), netName = takeProperty(c, p.netName),
                                wmName = takeProperty(c, p.wmName), type = takeProperty(c, p.type),
                                state = takeProperty(c, p.state),
                                wmState = takeProperty(c, p.wmState),
                                wmClass = takeProperty(c, p.wmClass),
                                appId = takeProperty(c, p.appId),
                                protocols = takeProperty(c, p.protocols),
                                machine = takeProperty(c, p.machine);
  Reply<xcb_get_window_attributes_reply_t> attributes(
      xcb_get_window_attributes_reply(c, p.attributes, nullptr));
  Reply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(c, p.geometry, nullptr));
  Reply<xcb_translate_coordinates_reply_t> origin(
      xcb_translate_coordinates_reply(c, p.origin, nullptr));
  if (!attributes) return std::nullopt;

  ClientWindow w;
  w.id = p.window;
  w.pid = localPid(x, pid, machine, p.window);
  w.name = textOf(x, netName);
  if (!w.name) w.name = textOf(x, wmName);
  if (geometry && origin) {
    w.bounds = Rect::make(origin->dst_x, origin->dst_y, geometry->width, geometry->height);
  }
  w.viewable = attributes->map_state == XCB_MAP_STATE_VIEWABLE;
  const std::vector<std::uint32_t> states = state ? state->longs() : std::vector<std::uint32_t>{};
  const std::vector<std::uint32_t> icccm =
      wmState ? wmState->longs() : std::vector<std::uint32_t>{};
  w.hidden = contains(states, x.atom("_NET_WM_STATE_HIDDEN")) ||
             (!icccm.empty() && icccm.front() == kIconicState);
  w.above = contains(states, x.atom("_NET_WM_STATE_ABOVE"));
  w.below = contains(states, x.atom("_NET_WM_STATE_BELOW"));
  w.type =
      typeOf(x, type && type->type == XCB_ATOM_ATOM ? type->longs() : std::vector<std::uint32_t>{});
  if (const std::optional<std::string> classes = textOf(x, wmClass)) {
    // "instance\0class\0"; a client may leave out either part.
    const std::size_t split = classes->find('\0');
    w.wmInstance = classes->substr(0, split);
    if (split != std::string::npos) {
      std::string rest = classes->substr(split + 1);
      if (const std::size_t end = rest.find('\0'); end != std::string::npos) rest.resize(end);
      w.wmClass = std::move(rest);
    }
    if (w.wmInstance->empty()) w.wmInstance.reset();
    if (w.wmClass && w.wmClass->empty()) w.wmClass.reset();
  }
  w.applicationId = textOf(x, appId);
  if (w.applicationId && w.applicationId->empty()) w.applicationId.reset();
  w.acceptsDelete = protocols && protocols->type == XCB_ATOM_ATOM &&
                    contains(protocols->longs(), x.atom("WM_DELETE_WINDOW"));
  return w;
}

std::optional<std::vector<xcb_window_t>> windowList(Connection& x, std::string_view property) {
  std::optional<std::vector<std::uint32_t>> ids =
      x.cardinals(x.root(), x.atom(property), XCB_ATOM_WINDOW);
  if (!ids) return std::nullopt;
  return std::vector<xcb_window_t>(ids->begin(), ids->end());
}

std::vector<xcb_window_t> children(xcb_connection_t* c, xcb_window_t window) {
  Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree(c, window), nullptr));
  if (!tree) return {};
  const xcb_window_t* kids = xcb_query_tree_children(tree.get());
  return std::vector<xcb_window_t>(kids, kids + xcb_query_tree_children_length(tree.get()));
}

bool hasProperty(Connection& x, xcb_window_t window, xcb_atom_t name) {
  xcb_connection_t* c = x.get();
  return takeProperty(c, askProperty(c, window, name, 0)).has_value();
}

// The client inside a top-level window: the window itself when it carries
// WM_STATE (set by a window manager on the windows it manages), else the
// nearest descendant that does (inside a frame), else the window itself when
// it names its class and is not an override-redirect pop-up (no manager).
std::optional<xcb_window_t> clientOf(Connection& x, xcb_window_t topLevel) {
  xcb_connection_t* c = x.get();
  const xcb_atom_t wmState = x.atom("WM_STATE");
  if (hasProperty(x, topLevel, wmState)) return topLevel;
  std::vector<xcb_window_t> level = children(c, topLevel);
  for (int depth = 0; depth < 3 && !level.empty(); ++depth) {
    std::vector<xcb_window_t> next;
    for (const xcb_window_t w : level) {
      if (hasProperty(x, w, wmState)) return w;
      const std::vector<xcb_window_t> below = children(c, w);
      next.insert(next.end(), below.begin(), below.end());
    }
    level = std::move(next);
  }
  Reply<xcb_get_window_attributes_reply_t> attributes(
      xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, topLevel), nullptr));
  if (!attributes || attributes->override_redirect != 0) return std::nullopt;
  if (!hasProperty(x, topLevel, XCB_ATOM_WM_CLASS)) return std::nullopt;
  return topLevel;
}

// Bottom to top, as the server stacks the root's children.
std::vector<xcb_window_t> topLevelClients(Connection& x) {
  std::vector<xcb_window_t> clients;
  for (const xcb_window_t w : children(x.get(), x.root())) {
    if (const std::optional<xcb_window_t> client = clientOf(x, w)) clients.push_back(*client);
  }
  return clients;
}

}  // namespace

std::int64_t layerOf(const ClientWindow& window) {
  switch (window.type) {
    case WindowType::desktop:
      return -1000;
    case WindowType::dock:
      return 20;
    case WindowType::notification:
      return 25;
    case WindowType::menu:
      return 101;
    case WindowType::normal:
    case WindowType::other:
      break;
  }
  if (window.above) return 3;
  if (window.below) return -1;
  return 0;
}

bool hasEwmhWindowManager(Connection& x) {
  const xcb_atom_t check = x.atom("_NET_SUPPORTING_WM_CHECK");
  const std::optional<std::uint32_t> child = x.cardinal(x.root(), check, XCB_ATOM_WINDOW);
  if (!child || *child == XCB_WINDOW_NONE) return false;
  // A manager that has gone leaves the root's property behind but not its window.
  return x.cardinal(*child, check, XCB_ATOM_WINDOW) == child;
}

namespace {

// The pid of each of `ids` (nullopt where it has none), all asked at once.
std::vector<std::optional<Pid>> pidsOf(Connection& x, const std::vector<xcb_window_t>& ids) {
  xcb_connection_t* c = x.get();
  std::vector<std::pair<xcb_get_property_cookie_t, xcb_get_property_cookie_t>> cookies;
  cookies.reserve(ids.size());
  for (const xcb_window_t w : ids) {
    cookies.emplace_back(askProperty(c, w, x.atom("_NET_WM_PID"), 1),
                         askProperty(c, w, XCB_ATOM_WM_CLIENT_MACHINE, kMaxTextLongs));
  }
  std::vector<std::optional<Pid>> pids;
  pids.reserve(ids.size());
  for (std::size_t i = 0; i < cookies.size(); ++i) {
    const std::optional<Property> pidProperty = takeProperty(c, cookies[i].first);
    const std::optional<Property> machine = takeProperty(c, cookies[i].second);
    pids.push_back(localPid(x, pidProperty, machine, ids[i]));
  }
  return pids;
}

}  // namespace

std::optional<Pid> pidOfWindow(Connection& x, xcb_window_t window) {
  return pidsOf(x, {window}).front();
}

std::optional<std::vector<ClientWindow>> readClientWindows(Connection& x, ListOrder order,
                                                           std::optional<Pid> owner) {
  if (x.hasError()) return std::nullopt;
  std::optional<std::vector<xcb_window_t>> ids;
  if (hasEwmhWindowManager(x)) {
    ids = windowList(
        x, order == ListOrder::frontToBack ? "_NET_CLIENT_LIST_STACKING" : "_NET_CLIENT_LIST");
  }
  // Without the manager's lists the server's stacking order stands in for
  // both orders (it is stable while nothing is raised).
  if (!ids) ids = topLevelClients(x);
  // The stacking list and the server's stacking both run bottom to top.
  if (order == ListOrder::frontToBack) std::reverse(ids->begin(), ids->end());
  if (owner) {
    // Only the owner's windows are read in full: a process's facts cost two
    // requests per other window instead of thirteen.
    const std::vector<std::optional<Pid>> pids = pidsOf(x, *ids);
    std::vector<xcb_window_t> owned;
    for (std::size_t i = 0; i < ids->size(); ++i) {
      if (pids[i] == owner) owned.push_back((*ids)[i]);
    }
    ids = std::move(owned);
  }

  std::vector<Pending> pending;
  pending.reserve(ids->size());
  for (const xcb_window_t w : *ids) pending.push_back(ask(x, w));
  std::vector<ClientWindow> windows;
  windows.reserve(pending.size());
  for (const Pending& p : pending) {
    if (std::optional<ClientWindow> w = collect(x, p)) windows.push_back(std::move(*w));
  }
  if (x.hasError()) return std::nullopt;
  return windows;
}

std::optional<xcb_window_t> activeWindow(Connection& x) {
  const std::optional<std::uint32_t> active =
      x.cardinal(x.root(), x.atom("_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW);
  if (!active || *active == XCB_WINDOW_NONE) return std::nullopt;
  return *active;
}

}  // namespace torvix::platform::x11
