// The X11 window server on a real X server and window manager: the window
// list, its order and filters, displays and the session facts.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>

#include "linux/linux_services.hpp"
#include "support/test_desktop.hpp"

namespace torvix::testing {
namespace {

using platform::WindowInfo;
namespace x11 = platform::x11;

// The pointer points into the list passed in, so it is good only while that list lives and is not
// reassigned. A window that is not listed gives null.
const WindowInfo* entry(const std::vector<WindowInfo>& list, std::uint32_t window) {
  auto found = std::find_if(list.begin(), list.end(),
                            [&](const WindowInfo& w) { return w.number == window; });
  return found == list.end() ? nullptr : &*found;
}

// The index counts from the front of the list, so a smaller number is nearer the viewer. A missing
// window gives -1, which would compare as in front of everything; callers therefore check for >= 0
// before they compare two positions.
std::ptrdiff_t position(const std::vector<WindowInfo>& list, std::uint32_t window) {
  auto found = std::find_if(list.begin(), list.end(),
                            [&](const WindowInfo& w) { return w.number == window; });
  return found == list.end() ? -1 : found - list.begin();
}

// What a pager or a user would do to a window, asked of the window manager.
void ask(x11::Connection& x, std::uint32_t window, std::string_view type,
         std::array<std::uint32_t, 5> data) {
  xcb_client_message_event_t message{};
  message.response_type = XCB_CLIENT_MESSAGE;
  // Format 32 makes the data five 32-bit words, which is why the array parameter has exactly five
  // elements.
  message.format = 32;
  message.window = window;
  message.type = x.atom(type);
  std::copy(data.begin(), data.end(), message.data.data32);
  // The event goes to the root with the substructure masks, which is where a window manager
  // listens for requests. The window concerned is named only inside the message and does not
  // receive it.
  xcb_send_event(x.get(), 0, x.root(),
                 XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                 reinterpret_cast<const char*>(&message));
  // xcb only queues the request, and nothing here waits for a reply that would push it out. The
  // manager acts in its own time, so callers poll for the effect with eventually.
  xcb_flush(x.get());
}
void raise(x11::Connection& x, std::uint32_t window) {
  // The leading 2 is the EWMH source indication for a pager or other direct user action, as
  // opposed to 1 for an ordinary application.
  ask(x, window, "_NET_ACTIVE_WINDOW", {2, 0, 0, 0, 0});
}
void iconify(x11::Connection& x, std::uint32_t window) {
  // 3 is IconicState in the ICCCM, the only state this message can ask for.
  ask(x, window, "WM_CHANGE_STATE", {3, 0, 0, 0, 0});
}
void addState(x11::Connection& x, std::uint32_t window, std::string_view state) {
  // In order: 1 adds the state, then comes the state's atom, 0 for no second state, and 2 for a
  // request made on the user's behalf.
  ask(x, window, "_NET_WM_STATE", {1, x.atom(state), 0, 2, 0});
}

// The client window's origin in the root, measured on the test's own connection.
std::pair<int, int> rootOrigin(x11::Connection& x, std::uint32_t window) {
  // Translating the window's own point 0,0 gives its place in the root however deeply the manager
  // has nested it. Plain geometry would be relative to the parent frame instead.
  x11::Reply<xcb_translate_coordinates_reply_t> reply(xcb_translate_coordinates_reply(
      x.get(), xcb_translate_coordinates(x.get(), window, x.root(), 0, 0), nullptr));
  return reply ? std::pair<int, int>{reply->dst_x, reply->dst_y} : std::pair<int, int>{-1, -1};
}

// The child of the root that holds `window`: the manager's frame.
std::uint32_t topLevelOf(x11::Connection& x, std::uint32_t window) {
  // Climbs one parent per round, at most eight. A window that sits directly under the root comes
  // back unchanged, which is how the caller can tell that it has no frame.
  for (int depth = 0; depth < 8; ++depth) {
    x11::Reply<xcb_query_tree_reply_t> tree(
        xcb_query_tree_reply(x.get(), xcb_query_tree(x.get(), window), nullptr));
    if (!tree || tree->parent == x.root()) return window;
    window = tree->parent;
  }
  return window;
}

std::string describe(const std::optional<platform::Rect>& r) {
  if (!r) return "none";
  return std::to_string(r->origin.x) + "," + std::to_string(r->origin.y) + " " +
         std::to_string(r->size.width) + "x" + std::to_string(r->size.height);
}

// The origin is relative to the window's parent, so it is a root position only for a direct child
// of the root, such as the frame topLevelOf returns. A failed query gives a default rectangle.
platform::Rect geometryOf(x11::Connection& x, std::uint32_t window) {
  x11::Reply<xcb_get_geometry_reply_t> g(
      xcb_get_geometry_reply(x.get(), xcb_get_geometry(x.get(), window), nullptr));
  return g ? platform::Rect::make(g->x, g->y, g->width, g->height) : platform::Rect{};
}

TEST(X11WindowServer, ListsClientWindowsWithTheirProcessNameOwnerAndClientBounds) {
  TestDesktop desktop;
  // The title holds bytes outside ASCII, and the same bytes are expected back in the name. Of the
  // two class parts, the second is the one expected as the owner name.
  ChildProgram& probe =
      desktop.launch(probeAppBinary(), {"--title", "Probe \xc3\xa9t\xc3\xa9", "--class",
                                        "probe,TorvixProbeOne", "--geometry", "320x200+150+120"});
  const std::uint32_t window = probeWindow(probe);
  ASSERT_NE(window, 0U) << probe.stderrText();
  std::unique_ptr<x11::Connection> x = desktop.connect();
  ASSERT_NE(x, nullptr);
  // The server is built on this connection and declared after it, so it is destroyed first; the
  // connection in turn goes before the desktop it is connected to.
  std::unique_ptr<platform::WindowServer> server = x11::makeWindowServer(*x);

  std::optional<std::vector<WindowInfo>> list;
  // Each round stores its result in the outer list, so the checks below read the very snapshot
  // that met the condition.
  ASSERT_TRUE(eventually([&] {
    list = server->copyWindowList(platform::kWindowListOptionAll);
    return list && entry(*list, window) && entry(*list, window)->onScreen == true;
  }));
  // A reference into list, which must not be refilled from here on. The later polls use a list of
  // their own.
  const WindowInfo& w = *entry(*list, window);
  EXPECT_EQ(w.ownerPid, probe.pid());
  EXPECT_EQ(w.name, "Probe \xc3\xa9t\xc3\xa9");
  EXPECT_EQ(w.ownerName, "TorvixProbeOne");  // no desktop entry: the window class
  EXPECT_EQ(w.layer, 0);
  // The client's own rectangle in the root, not the frame around it (the
  // manager may still be placing the window when the list is first read).
  const std::uint32_t frame = topLevelOf(*x, window);
  // Were the two equal, the frame checks at the end would compare the window with itself.
  ASSERT_NE(frame, window) << "the manager has framed the window";
  std::optional<platform::Rect> bounds;
  // The origin is measured again in every round because the manager may move the window between
  // rounds. The size is fixed at the 320x200 asked for at launch.
  EXPECT_TRUE(eventually([&] {
    const auto now = server->copyWindowList(platform::kWindowListOptionAll);
    const auto [originX, originY] = rootOrigin(*x, window);
    bounds = now && entry(*now, window) ? entry(*now, window)->bounds : std::nullopt;
    return bounds == platform::Rect::make(originX, originY, 320, 200);
  })) << describe(bounds)
      << " in the frame " << describe(geometryOf(*x, frame));
  const platform::Rect frameRect = geometryOf(*x, frame);
  // The client is 200 high, so anything more belongs to the frame.
  EXPECT_GT(frameRect.size.height, 200) << "the frame holds a title bar";
  EXPECT_NE(frameRect.origin, entry(*server->copyWindowList(0), window)->bounds->origin);
}

TEST(X11WindowServer, ListsFrontToBackAndFollowsRestacking) {
  TestDesktop desktop;
  ChildProgram& first =
      desktop.launch(probeAppBinary(), {"--title", "First", "--geometry", "300x200+100+100"});
  const std::uint32_t a = probeWindow(first);
  ChildProgram& second =
      desktop.launch(probeAppBinary(), {"--title", "Second", "--geometry", "300x200+200+150"});
  const std::uint32_t b = probeWindow(second);
  ASSERT_NE(a, 0U);
  ASSERT_NE(b, 0U);
  std::unique_ptr<x11::Connection> x = desktop.connect();
  ASSERT_NE(x, nullptr);
  std::unique_ptr<platform::WindowServer> server = x11::makeWindowServer(*x);

  // One check for >= 0 covers both windows: with front at 0 and back at 1 the result is true,
  // while a missing back is -1 and can never exceed a front that was found.
  auto aboveOf = [&](std::uint32_t front, std::uint32_t back) {
    const std::optional<std::vector<WindowInfo>> list =
        server->copyWindowList(platform::kWindowListOptionAll);
    return list && position(*list, front) >= 0 && position(*list, back) > position(*list, front);
  };
  // This starting order matters: with b in front, the next wait can succeed only if the raise
  // really restacks the windows.
  EXPECT_TRUE(eventually([&] { return aboveOf(b, a); }))
      << "the window mapped last starts in front";
  raise(*x, a);
  EXPECT_TRUE(eventually([&] { return aboveOf(a, b); }));
  raise(*x, b);
  EXPECT_TRUE(eventually([&] { return aboveOf(b, a); }));
}

TEST(X11WindowServer, OptionsFilterOffScreenWindowsAndDesktopElementsAndLayersFollowTypeAndState) {
  TestDesktop desktop;
  ChildProgram& normal =
      desktop.launch(probeAppBinary(), {"--title", "Normal", "--geometry", "300x200+100+100"});
  ChildProgram& dock = desktop.launch(
      probeAppBinary(), {"--title", "Dock", "--type", "dock", "--geometry", "1920x30+0+0"});
  ChildProgram& minimized =
      desktop.launch(probeAppBinary(), {"--title", "Minimized", "--geometry", "300x200+500+100"});
  ChildProgram& below =
      desktop.launch(probeAppBinary(), {"--title", "Below", "--geometry", "300x200+900+100"});
  ChildProgram& above =
      desktop.launch(probeAppBinary(), {"--title", "Above", "--geometry", "300x200+900+500"});
  const std::uint32_t n = probeWindow(normal), d = probeWindow(dock), m = probeWindow(minimized),
                      lo = probeWindow(below), hi = probeWindow(above);
  ASSERT_TRUE(n && d && m && lo && hi);
  std::unique_ptr<x11::Connection> x = desktop.connect();
  ASSERT_NE(x, nullptr);
  std::unique_ptr<platform::WindowServer> server = x11::makeWindowServer(*x);
  iconify(*x, m);
  addState(*x, lo, "_NET_WM_STATE_BELOW");
  addState(*x, hi, "_NET_WM_STATE_ABOVE");
  // The three requests are carried out at the manager's own pace, so the wait ends only when a
  // single snapshot shows all of them. The lists read below can then be checked without polling.
  ASSERT_TRUE(eventually([&] {
    const auto list = server->copyWindowList(platform::kWindowListOptionAll);
    return list && entry(*list, m) && entry(*list, m)->onScreen == false && entry(*list, lo) &&
           entry(*list, lo)->layer == -1 && entry(*list, hi) && entry(*list, hi)->layer == 3;
  }));

  const auto all = server->copyWindowList(platform::kWindowListOptionAll);
  ASSERT_TRUE(all);
  EXPECT_EQ(entry(*all, n)->layer, 0);
  // A missing layer counts as 0 and so fails the check.
  EXPECT_GT(entry(*all, d)->layer.value_or(0), 0) << "docks lie above applications";
  EXPECT_EQ(entry(*all, d)->onScreen, true);

  // An option with whether the dock and the minimized window should be listed under it.
  struct Case {
    unsigned option;
    bool dock, minimized;
  };
  // The two filters work independently: on-screen-only drops the minimized window, excluding
  // desktop elements drops the dock, and the last option drops both.
  for (const Case c : {Case{platform::kWindowListOptionAll, true, true},
                       Case{platform::kWindowListOptionOnScreenOnly, true, false},
                       Case{platform::kWindowListExcludeDesktopElements, false, true},
                       Case{platform::kWindowListOnScreenExcludingDesktop, false, false}}) {
    SCOPED_TRACE("option " + std::to_string(c.option));
    const auto list = server->copyWindowList(c.option);
    ASSERT_TRUE(list);
    EXPECT_NE(entry(*list, n), nullptr);
    // The window kept below sits at layer -1, yet it must not be taken for a desktop element.
    EXPECT_NE(entry(*list, lo), nullptr);
    EXPECT_EQ(entry(*list, d) != nullptr, c.dock);
    EXPECT_EQ(entry(*list, m) != nullptr, c.minimized);
  }
}

TEST(X11WindowServer, WithoutTheManagersListsFindsTheClientsInsideTheirFrames) {
  TestDesktop desktop;
  ChildProgram& first =
      desktop.launch(probeAppBinary(), {"--title", "First", "--geometry", "300x200+100+100"});
  const std::uint32_t a = probeWindow(first);
  ChildProgram& second =
      desktop.launch(probeAppBinary(), {"--title", "Second", "--geometry", "300x200+200+150"});
  const std::uint32_t b = probeWindow(second);
  ASSERT_TRUE(a && b);
  std::unique_ptr<x11::Connection> x = desktop.connect();
  ASSERT_NE(x, nullptr);
  std::unique_ptr<platform::WindowServer> server = x11::makeWindowServer(*x);
  // The order is settled while the manager's lists are still in use, so the same order found
  // afterwards comes from the other path and not from a late restack.
  ASSERT_TRUE(eventually([&] {
    const auto list = server->copyWindowList(platform::kWindowListOptionAll);
    return list && position(*list, b) >= 0 && position(*list, a) > position(*list, b);
  }));
  // As a manager that has gone would leave the desktop: its check window's
  // property no longer answers for it.
  const std::optional<std::uint32_t> check =
      x->cardinal(x->root(), x->atom("_NET_SUPPORTING_WM_CHECK"), XCB_ATOM_WINDOW);
  ASSERT_TRUE(check);
  // Only the check window's own property goes; the root still names that window. The manager keeps
  // running, so the clients remain inside their frames.
  xcb_delete_property(x->get(), *check, x->atom("_NET_SUPPORTING_WM_CHECK"));
  xcb_flush(x->get());

  // One read is enough: the deletion went out on the connection the server was built on, and X
  // handles the requests of one connection in order.
  const auto list = server->copyWindowList(platform::kWindowListOptionAll);
  ASSERT_TRUE(list);
  ASSERT_GE(position(*list, b), 0);
  ASSERT_GT(position(*list, a), position(*list, b));
  // The entry is found by the client's window number and carries the client's pid and title, so it
  // stands for the client and not for its frame.
  EXPECT_EQ(entry(*list, a)->ownerPid, first.pid());
  EXPECT_EQ(entry(*list, a)->name, "First");
}

TEST(X11WindowServer, DisplaysAreTheMonitorsWithTheMainOneFirstAndTheSessionIsTheOpenDisplay) {
  // Two sizes, each on a fresh desktop, so that bounds fixed in the code could not pass both
  // rounds.
  for (const auto& [width, height] : {std::pair{1920, 1080}, std::pair{1280, 720}}) {
    SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
    TestDesktop desktop(width, height);
    std::unique_ptr<x11::Connection> x = desktop.connect();
    ASSERT_NE(x, nullptr);
    std::unique_ptr<platform::WindowServer> server = x11::makeWindowServer(*x);
    const std::vector<platform::DisplayId> displays = server->activeDisplays();
    ASSERT_EQ(displays.size(), 1U);
    EXPECT_EQ(server->mainDisplay(), displays.front());
    EXPECT_EQ(server->displayBounds(displays.front()), platform::Rect::make(0, 0, width, height));
    EXPECT_EQ(server->activeDisplays(), displays) << "ids stay the same";
    // With a single display, the next id belongs to none, and an unknown id must give an empty
    // rectangle.
    EXPECT_TRUE(server->displayBounds(displays.front() + 1).isEmpty());

    const std::optional<platform::SessionInfo> session = server->currentSession();
    ASSERT_TRUE(session);
    EXPECT_EQ(session->onConsole, true);
    EXPECT_EQ(session->screenLocked, false);
    EXPECT_EQ(server->mainScreenBackingScale(), 1.0);
    EXPECT_FALSE(server->isSecureEventInputEnabled());
  }
}

}  // namespace
}  // namespace torvix::testing
