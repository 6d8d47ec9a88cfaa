// window.get, window.wait and window.activate over the helper's socket on the
// apps.json desktop, with the desktop changed while a wait runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "e2e/apps_desktop.hpp"
#include "torvix/core/json.hpp"

namespace torvix::testing {
namespace {

using std::chrono::milliseconds;

const json::object kFocusVerification{{"scope", "focus"}, {"focused", true}};

json::object notRunning(std::string_view bundleId) {
  return errorOf("target_app_not_running", "The application is not running",
                 {{"bundleId", bundleId}, {"dispatch", "none"}});
}

TEST(WindowGet, DescribesTheChosenWindowAtOnce) {
  AppsDesktop desktop;

  const json::object window =
      desktop.result("window.get", {{"selector", windowOf("com.example.notes")}})
          .at("window")
          .as_object();

  EXPECT_EQ(window.at("title"), "Untitled");
  EXPECT_EQ(window.at("role"), "AXWindow");
  EXPECT_EQ(window.at("focused"), true);
  EXPECT_EQ(window.at("main"), true);
  EXPECT_EQ(window.at("application").as_object().at("pid"), 501);

  EXPECT_EQ(desktop.failure("window.get", {{"selector", windowOf("com.example.calc")}}),
            notRunning("com.example.calc"));
  EXPECT_EQ(
      desktop.failure("window.get", {{"selector", windowOf("com.example.viewer")}}).at("code"),
      "window_not_found");
  EXPECT_EQ(desktop.failure("window.get", {}), errorOf("invalid_params", "selector is required"));
}

TEST(WindowWait, ReturnsAWindowThatAppearsLater) {
  AppsDesktop desktop;
  Later appear(milliseconds(300), [&] {
    desktop.control(
        {{"op", "update"}, {"window", 5400}, {"set", {{"ax", json::object{{"id", "photo"}}}}}});
  });

  const json::object result =
      desktop.result("window.wait", {{"selector", windowOf("com.example.viewer")}});

  EXPECT_EQ(result.at("state"), "exists");
  EXPECT_EQ(result.at("window").as_object().at("title"), "Photo");
}

TEST(WindowWait, GoneSucceedsOnceTheApplicationQuits) {
  AppsDesktop desktop;
  Later quit(milliseconds(300), [&] { desktop.control({{"op", "quit"}, {"pid", 530}}); });

  EXPECT_EQ(desktop.result("window.wait",
                           {{"selector", windowOf("com.example.writer")}, {"state", "gone"}}),
            (json::object{{"window", nullptr}, {"state", "gone"}}));
}

TEST(WindowWait, GoneSucceedsOnceTheWindowCloses) {
  AppsDesktop desktop;
  Later close(milliseconds(300), [&] {
    desktop.control({{"op", "update"}, {"window", 4242}, {"set", {{"ax", nullptr}}}});
  });

  EXPECT_EQ(desktop.result("window.wait",
                           {{"selector", windowOf("com.example.notes")}, {"state", "gone"}}),
            (json::object{{"window", nullptr}, {"state", "gone"}}));
}

TEST(WindowWait, FocusedWaitsUntilTheMainWindowsApplicationIsFrontmost) {
  AppsDesktop desktop;
  const json::object params{{"selector", windowOf("com.example.writer")}, {"state", "focused"}};

  // Writer's window is its main window, but Writer is in the background.
  json::object waiting = params;
  waiting["timeoutMs"] = 300;
  EXPECT_EQ(desktop.failure("window.wait", waiting),
            errorOf("operation_timeout", "The condition was not met within 300 ms",
                    {{"dispatch", "none"}}));

  Later front(milliseconds(300), [&] { desktop.updateApp(530, {{"active", true}}); });
  const json::object result = desktop.result("window.wait", params);
  EXPECT_EQ(result.at("state"), "focused");
  EXPECT_EQ(result.at("window").as_object().at("title"), "Report");
}

TEST(WindowWait, TimeOutsSayWhatWasLastSeen) {
  AppsDesktop desktop;
  struct Case {
    const char* name;
    json::object params;
    json::object error;
  };
  const Case cases[] = {
      {"an application that never starts is reported as such",
       {{"selector", windowOf("com.example.calc")}, {"timeoutMs", 300}},
       notRunning("com.example.calc")},
      {"a window that never shows",
       {{"selector", windowOf("com.example.viewer")}, {"timeoutMs", 300}},
       errorOf("operation_timeout", "The condition was not met within 300 ms",
               {{"lastError", "window_not_found"}, {"dispatch", "none"}})},
      {"a window that stays",
       {{"selector", windowOf("com.example.notes")}, {"state", "gone"}, {"timeoutMs", 300}},
       errorOf("operation_timeout", "The condition was not met within 300 ms",
               {{"dispatch", "none"}})},
      {"an unknown state comes before the time-out",
       {{"selector", windowOf("com.example.notes")}, {"state", "visible"}, {"timeoutMs", 0}},
       errorOf("invalid_params", "state must be exists, focused or gone")},
      {"a state that is not a string",
       {{"selector", windowOf("com.example.notes")}, {"state", 1}},
       errorOf("invalid_params", "state must be a string")},
      {"no selector", {{"state", "gone"}}, errorOf("invalid_params", "selector is required")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(desktop.failure("window.wait", c.params), c.error);
  }
}

TEST(WindowActivate, BringsTheWindowForwardAndWaitsForTheFocus) {
  AppsDesktop desktop;

  const json::object result =
      desktop.result("window.activate", {{"selector", windowOf("com.example.writer")}});

  EXPECT_EQ(result.at("verification"), kFocusVerification);
  EXPECT_EQ(result.at("window").as_object().at("title"), "Report");
  EXPECT_EQ(result.at("window").as_object().at("focused"), true);
  EXPECT_TRUE(desktop.frontmost(530));
  json::object state = desktop.state();
  EXPECT_EQ(state["state"].as_object()["zOrder"].as_array().front(), 5300);
  EXPECT_EQ(state["activations"], (json::array{json::object{{"pid", 530}, {"options", 2}}}));
  const json::array& performed = state["performed"].as_array();
  EXPECT_NE(std::find(performed.begin(), performed.end(),
                      json::value(json::object{{"node", "report"}, {"action", "AXRaise"}})),
            performed.end())
      << json::value(performed);
}

TEST(WindowActivate, AnApplicationThatKeepsTheFocusFailsTheActivation) {
  AppsDesktop desktop;
  desktop.updateApp(550, {{"stealsFocus", true}});

  EXPECT_EQ(desktop.failure("window.activate",
                            {{"selector", windowOf("com.example.writer")}, {"timeoutMs", 200}}),
            errorOf("activation_failed", "The window did not become frontmost and focused",
                    {{"dispatch", "dispatched"}}));
}

TEST(WindowActivate, AShortTimeoutStillLeavesTheFocusASecond) {
  AppsDesktop desktop;
  desktop.updateApp(550, {{"stealsFocus", true}});
  // The focus arrives 400 ms in: after the caller's 200 ms, within the second
  // the focus wait always gets.
  Later release(milliseconds(400), [&] {
    desktop.updateApp(550, {{"stealsFocus", false}});
    desktop.updateApp(530, {{"active", true}});
  });

  const json::object result = desktop.result(
      "window.activate", {{"selector", windowOf("com.example.writer")}, {"timeoutMs", 200}});

  EXPECT_EQ(result.at("verification"), kFocusVerification);
}

TEST(WindowActivate, AWindowThatNeverShowsEndsTheRequestBeforeAnyActivation) {
  AppsDesktop desktop;

  EXPECT_EQ(desktop.failure("window.activate",
                            {{"selector", windowOf("com.example.viewer")}, {"timeoutMs", 200}}),
            errorOf("operation_timeout", "The condition was not met within 200 ms",
                    {{"lastError", "window_not_found"}, {"dispatch", "none"}}));
  EXPECT_TRUE(desktop.frontmost(501));
}

TEST(WindowActivate, AnswersNoSoonerThanThePostDelay) {
  AppsDesktop desktop;

  const auto started = std::chrono::steady_clock::now();
  const json::object result = desktop.result(
      "window.activate", {{"selector", windowOf("com.example.writer")}, {"postDelayMs", 300}});

  EXPECT_GE(std::chrono::steady_clock::now() - started, milliseconds(300));
  EXPECT_EQ(result.at("verification"), kFocusVerification);
}

}  // namespace
}  // namespace torvix::testing
