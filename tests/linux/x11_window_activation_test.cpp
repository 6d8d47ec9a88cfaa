// The window server's activation request on X11: a window of a client that
// knows nothing of accessibility is raised and focused through the EWMH window
// manager, and without one directly.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "linux/linux_services.hpp"
#include "support/test_desktop.hpp"

namespace torvix::testing {
namespace {

namespace x11 = platform::x11;

bool focused(platform::WindowServer& server, std::uint32_t window) {
  const auto links = server.copyWindowLinks();
  if (!links) return false;
  for (const platform::WindowLinks& w : *links)
    if (w.number == window) return w.focused;
  return false;
}

bool hasInputFocus(x11::Connection& x, std::uint32_t window) {
  x11::Reply<xcb_get_input_focus_reply_t> reply(
      xcb_get_input_focus_reply(x.get(), xcb_get_input_focus(x.get()), nullptr));
  return reply && reply->focus == window;
}

struct TwoProbes {
  TestDesktop desktop;
  ChildProgram& first =
      desktop.launch(probeAppBinary(), {"--title", "First", "--geometry", "300x200+100+100"});
  std::uint32_t a = probeWindow(first);
  ChildProgram& second =
      desktop.launch(probeAppBinary(), {"--title", "Second", "--geometry", "300x200+200+150"});
  std::uint32_t b = probeWindow(second);
  std::unique_ptr<x11::Connection> x = desktop.connect();
};

TEST(X11WindowActivation, TheWindowManagerFocusesTheWindowAsked) {
  TwoProbes p;
  ASSERT_TRUE(p.a && p.b && p.x);
  std::unique_ptr<platform::WindowServer> server = x11::makeWindowServer(*p.x);
  // The manager focuses a new window: the second one first.
  ASSERT_TRUE(eventually([&] { return focused(*server, p.b); }));

  EXPECT_FALSE(server->requestWindowActivation(p.a + 12345)) << "a window nobody manages";
  EXPECT_TRUE(server->requestWindowActivation(p.a));
  EXPECT_TRUE(eventually([&] { return focused(*server, p.a); }));
}

TEST(X11WindowActivation, WithoutAWindowManagerTheWindowGetsTheInputFocus) {
  TwoProbes p;
  ASSERT_TRUE(p.a && p.b && p.x);
  std::unique_ptr<platform::WindowServer> server = x11::makeWindowServer(*p.x);
  ASSERT_TRUE(eventually([&] { return focused(*server, p.b); }));
  // As a manager that has gone would leave the desktop: its check window's
  // property no longer answers for it.
  const std::optional<std::uint32_t> check =
      p.x->cardinal(p.x->root(), p.x->atom("_NET_SUPPORTING_WM_CHECK"), XCB_ATOM_WINDOW);
  ASSERT_TRUE(check);
  xcb_delete_property(p.x->get(), *check, p.x->atom("_NET_SUPPORTING_WM_CHECK"));
  xcb_flush(p.x->get());

  EXPECT_TRUE(server->requestWindowActivation(p.a));
  EXPECT_TRUE(eventually([&] { return hasInputFocus(*p.x, p.a); }));
}

}  // namespace
}  // namespace torvix::testing
