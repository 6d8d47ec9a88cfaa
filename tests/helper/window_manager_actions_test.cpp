// The acting window methods on a window that only the window server knows,
// against a window manager that keeps states and takes requests as an EWMH
// manager does, and that can be told to ignore them or to answer a close with
// a dialog. The application is a simulated one without accessibility:
//
//   100  normal  570  "main"     the window acted on, focused
//   101  normal  570  "other"    shown only where a test adds it
//   900  dialog  570  "Save?"    appears, transient for 100, when a close asks
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "apps/window_close.hpp"
#include "apps/window_control.hpp"
#include "apps/window_methods.hpp"
#include "context/helper_context.hpp"
#include "helper/helper_test_support.hpp"
#include "runtime/log.hpp"
#include "sim/sim_desktop.hpp"
#include "torvix/core/params.hpp"
#include "torvix/core/provider_error.hpp"

namespace torvix::testing {
namespace {

using platform::WindowKind;
using platform::WindowLinks;
using platform::WindowState;

// Plays the window server and the window manager together. The requests change `windows` and
// `states`, and the queries answer from the same two, so a method under test sees the effect of
// its request on its next read. Calls not overridden here go to the simulated desktop.
class ManagingWindowServer final : public ForwardingWindowServer {
 public:
  using ForwardingWindowServer::ForwardingWindowServer;

  // Tests change this directly and by position; window 100 is pushed first by the fixture, so it
  // is at index 0 until a dialog is inserted before it.
  std::vector<WindowLinks> windows;
  // Holds windows whose state was changed by a request; one without an entry counts as normal.
  std::map<std::int64_t, WindowState> states;
  bool obeys = true;         // requests take effect
  bool asksOnClose = false;  // a close request opens a dialog instead

  // Built from `windows` on each call, so this list and copyWindowLinks cannot disagree about
  // which windows exist.
  std::optional<std::vector<platform::WindowInfo>> copyWindowList(unsigned) override {
    std::vector<platform::WindowInfo> list;
    for (const WindowLinks& w : windows) {
      list.push_back(platform::WindowInfo{w.number, w.ownerPid, 0, w.bounds, w.name, std::nullopt,
                                          w.onScreen});
    }
    return list;
  }
  std::optional<std::vector<WindowLinks>> copyWindowLinks() override { return windows; }
  bool isSecureEventInputEnabled() override { return false; }

  std::optional<WindowState> windowState(platform::WindowId id) override {
    // An unknown window has no state at all, which differs from a known one without a record.
    if (!find(id)) return std::nullopt;
    const auto it = states.find(id);
    return it == states.end() ? WindowState::normal : it->second;
  }
  bool requestWindowState(platform::WindowId id, WindowState state) override {
    if (!find(id)) return false;
    if (obeys) states[id] = state;
    // True means that the request was accepted, not that it took effect. With `obeys` off it is
    // still true while the state stays as it was, so a caller has to read the state back.
    return true;
  }
  bool requestWindowClose(platform::WindowId id) override {
    if (!find(id)) return false;
    // Tested before `obeys`, so a dialog opens even when the manager otherwise ignores requests.
    // The window asked to close stays in the list.
    if (asksOnClose) {
      WindowLinks dialog = window(900, WindowKind::dialog, "Save?");
      dialog.transientFor = id;
      windows.insert(windows.begin(), dialog);
    } else if (obeys) {
      windows.erase(std::remove_if(windows.begin(), windows.end(),
                                   [&](const WindowLinks& w) { return w.number == id; }),
                    windows.end());
    }
    return true;
  }
  bool requestWindowActivation(platform::WindowId id) override {
    if (!find(id)) return false;
    if (obeys) {
      // Moves the focus instead of adding to it: the other windows lose theirs in the same pass.
      for (WindowLinks& w : windows) w.focused = w.number == id;
    }
    return true;
  }

  static WindowLinks window(std::int64_t number, WindowKind kind, std::string name) {
    WindowLinks l;
    l.number = number;
    l.ownerPid = 570;
    l.kind = kind;
    l.name = std::move(name);
    l.onScreen = true;
    l.leader = 100;
    // The number doubles as the x position, so windows 100, 101 and 900 have different frames and
    // cannot be confused by their bounds.
    l.bounds = platform::Rect::make(static_cast<double>(number), 10, 200, 100);
    return l;
  }

 private:
  // The pointer leads into `windows` and is valid until the next insertion or removal. The callers
  // here just test it for null.
  WindowLinks* find(platform::WindowId id) {
    for (WindowLinks& w : windows)
      if (w.number == static_cast<std::int64_t>(id)) return &w;
    return nullptr;
  }
};

class WindowManagerActions : public ::testing::Test {
 protected:
  WindowManagerActions()
      : sim_(platform::sim::SimDesktop::fromText(
            R"({"applications": [{"pid": 570, "bundleId": "com.example.term", "name": "Term",
                "accessible": false}]})",
            platform::DesktopOptions{})),
        server_(sim_->desktop().windowServer), log_(sim_->desktop().system, false),
        context_(withWindowServer(sim_->desktop(), server_), log_) {
    server_.windows.push_back(ManagingWindowServer::window(100, WindowKind::normal, "main"));
  }

  static json::object params(json::object extra = {}) {
    // Set after the caller's keys, so each request aims at the window titled "main", whatever
    // `extra` contains.
    extra["selector"] = json::object{{"bundleId", "com.example.term"},
                                     {"window", {{"role", "AXWindow"}, {"title", "main"}}}};
    // A short limit by default, so that tests expecting a failure do not wait long for a state
    // that never comes.
    if (!extra.contains("timeoutMs")) extra["timeoutMs"] = 300;
    return extra;
  }

  // Runs a method that is expected to fail and returns its ProviderError as JSON, so a test can
  // compare code, message and details. Other exceptions pass through. If nothing is thrown, the
  // test is marked as failed and an empty object is returned, on which a following at() throws.
  template <typename Method>
  json::object failure(Method method, json::object extra = {}) {
    try {
      (void)method(context_, Params(params(std::move(extra))));
    } catch (const ProviderError& e) {
      return e.json();
    }
    ADD_FAILURE() << "the method did not fail";
    return {};
  }

  bool running() {
    const std::optional<platform::RunningApplication> app =
        context_.desktop.workspace.runningApplication(570);
    // An application may be missing from the workspace or still be listed as terminated; both
    // count as not running.
    return app && !app->terminated;
  }

  // The order of these members matters. server_ wraps the window server of sim_, and context_ is
  // built from sim_, server_ and log_, so each has to exist before the next and outlive it.
  std::unique_ptr<platform::sim::SimDesktop> sim_;
  ManagingWindowServer server_;
  Log log_;
  HelperContext context_;
};

TEST_F(WindowManagerActions, SetStateIsReadBackFromTheWindowManager) {
  const json::object minimized =
      Apps::windowSetState(context_, Params(params({{"state", "minimized"}})));
  EXPECT_EQ(minimized.at("state"), "minimized");
  EXPECT_EQ(minimized.at("changed"), true);
  EXPECT_EQ(minimized.at("window").at("minimized"), true) << json::value(minimized);
  // The window is minimized already, so the same request succeeds and reports that nothing
  // changed.
  EXPECT_EQ(Apps::windowSetState(context_, Params(params({{"state", "minimized"}}))).at("changed"),
            false);

  // A manager that takes the request and leaves the window as it was.
  server_.obeys = false;
  // The details give the state that was read back, still "minimized" from the first step, not the
  // "maximized" asked for. The dispatch counts as done because the manager accepted the request.
  EXPECT_EQ(failure(Apps::windowSetState, {{"state", "maximized"}}),
            (json::object{{"code", "verification_failed"},
                          {"message", "The window did not reach the state"},
                          {"details", {{"dispatch", "dispatched"}, {"state", "minimized"}}}}));
}

TEST_F(WindowManagerActions, ActivateWaitsUntilTheWindowManagerFocusesTheWindow) {
  server_.windows.push_back(ManagingWindowServer::window(101, WindowKind::normal, "other"));
  // The focus starts on the other window, so success has to come from the activation request and
  // not from the initial state.
  server_.windows[0].focused = false;
  server_.windows[1].focused = true;
  const json::object activated = Apps::windowActivate(context_, Params(params()));
  EXPECT_EQ(activated.at("window").at("windowId"), "100");
  EXPECT_EQ(activated.at("window").at("focused"), true) << json::value(activated);

  // The first activation moved the focus to window 100, so it is put back on 101 before the
  // manager stops obeying.
  server_.windows[0].focused = false;
  server_.windows[1].focused = true;
  server_.obeys = false;
  EXPECT_EQ(failure(Apps::windowActivate),
            (json::object{{"code", "activation_failed"},
                          {"message", "The window did not become frontmost and focused"},
                          {"details", {{"dispatch", "dispatched"}}}}));
}

TEST_F(WindowManagerActions, CloseEndsWhenTheWindowGoesAndStopsAtADialogThatAsks) {
  const json::object closed = Apps::windowClose(context_, Params(params()));
  EXPECT_EQ(closed.at("closedWith"), "windowManager");
  EXPECT_EQ(closed.at("windowId"), "100");
  EXPECT_EQ(closed.at("verification"), (json::object{{"scope", "window"}, {"gone", true}}));
  EXPECT_EQ(closed.at("dialog"), nullptr);

  // The close above removed the window, so it has to be added again before the next attempt.
  server_.windows.push_back(ManagingWindowServer::window(100, WindowKind::normal, "main"));
  server_.obeys = false;
  // The request is accepted, but the window stays and no dialog explains why, so the outcome is a
  // failed verification and not a refusal.
  EXPECT_EQ(failure(Apps::windowClose).at("code"), "verification_failed");

  // `obeys` is still off, but the dialog does not depend on it.
  server_.asksOnClose = true;
  const json::object asks = failure(Apps::windowClose);
  EXPECT_EQ(asks.at("code"), "close_refused") << json::value(asks);
  EXPECT_EQ(asks.at("details").at("dialog").at("title"), "Save?") << json::value(asks);
  // The window server's dialog kind is reported as the accessibility subrole, although this
  // application offers no accessibility.
  EXPECT_EQ(asks.at("details").at("dialog").at("subrole"), "AXDialog");
}

TEST_F(WindowManagerActions, ForceEndsTheApplicationOnlyWhenNoOtherWindowWouldGoWithIt) {
  server_.asksOnClose = true;
  server_.windows.push_back(ManagingWindowServer::window(101, WindowKind::normal, "other"));
  const json::object refused = failure(Apps::windowClose, {{"force", true}});
  EXPECT_EQ(refused.at("code"), "close_refused") << json::value(refused);
  // The count is 1 although the list now also holds the "Save?" dialog: window 101 counts, while
  // the dialog belonging to the closing window does not.
  EXPECT_EQ(refused.at("details").at("otherWindows"), 1) << json::value(refused);
  EXPECT_TRUE(running());

  // Removes window 101 and also the dialog left by the refused attempt, so the next close starts
  // with window 100 alone.
  server_.windows.erase(std::remove_if(server_.windows.begin(), server_.windows.end(),
                                       [](const WindowLinks& w) { return w.number != 100; }),
                        server_.windows.end());
  // The close opens a new dialog, but now no other window would be lost, so force ends the
  // application. The dialog that stood in the way is still reported.
  const json::object forced = Apps::windowClose(context_, Params(params({{"force", true}})));
  EXPECT_EQ(forced.at("closedWith"), "forceQuit") << json::value(forced);
  EXPECT_EQ(forced.at("dialog").at("title"), "Save?") << json::value(forced);
  EXPECT_FALSE(running());
}

}  // namespace
}  // namespace torvix::testing
