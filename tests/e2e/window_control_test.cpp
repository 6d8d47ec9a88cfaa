// window.waitGone and window.setState over the helper's socket on the
// apps.json desktop, with windows closing while a wait runs.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "e2e/apps_desktop.hpp"
#include "torvix/core/json.hpp"

namespace torvix::testing {
namespace {

using std::chrono::milliseconds;

// Notes gets a second window behind its focused one, so that a selector
// without a window segment still matches once the first has closed.
void secondNotesWindow(json::object& scenario) {
  for (json::value& app : scenario["applications"].as_array()) {
    json::object& o = app.as_object();
    if (o.at("pid") != 501) continue;
    o["windows"].as_array().push_back(json::object{
        {"number", 4243},
        {"name", "Second"},
        {"bounds", json::object{{"x", 150}, {"y", 150}, {"width", 400}, {"height", 300}}},
        {"ax", json::object{{"id", "doc-second"}}}});
  }
}

TEST(WindowWaitGone, WaitsForTheWindowChosenAtTheStartNotForTheSelector) {
  AppsDesktop desktop(secondNotesWindow);
  Later close(milliseconds(300), [&] {
    desktop.control({{"op", "closeWindow"}, {"window", 4242}});
  });

  const json::object result =
      desktop.result("window.waitGone", {{"selector", windowOf("com.example.notes")}});

  EXPECT_EQ(result.at("state"), "gone");
  EXPECT_EQ(result.at("windowId"), "4242");
  EXPECT_EQ(result.at("window").as_object().at("title"), "Untitled");
  // The selector still designates a window: the other one.
  EXPECT_EQ(desktop.result("window.get", {{"selector", windowOf("com.example.notes")}})
                .at("window")
                .as_object()
                .at("title"),
            "Second");
}

TEST(WindowWaitGone, AWindowGivenByIdIsGoneOnceTheWindowServerNoLongerListsIt) {
  AppsDesktop desktop;
  // Viewer's window is one accessibility does not see: only the list tells.
  Later close(milliseconds(300), [&] {
    desktop.control({{"op", "closeWindow"}, {"window", 5400}});
  });

  EXPECT_EQ(desktop.result("window.waitGone", {{"windowId", "5400"}}),
            (json::object{{"window", nullptr}, {"windowId", "5400"}, {"state", "gone"}}));
  // A number nobody lists is gone at once.
  EXPECT_EQ(desktop.result("window.waitGone", {{"windowId", "5400"}, {"timeoutMs", 1}}).at("state"),
            "gone");
}

TEST(WindowWaitGone, AnApplicationThatQuitsTakesItsWindowWithIt) {
  AppsDesktop desktop;
  Later quit(milliseconds(300), [&] { desktop.control({{"op", "quit"}, {"pid", 530}}); });

  const json::object result =
      desktop.result("window.waitGone", {{"selector", windowOf("com.example.writer")}});
  EXPECT_EQ(result.at("windowId"), "5300");
  EXPECT_EQ(result.at("window").as_object().at("title"), "Report");
}

TEST(WindowWaitGone, RefusalsAndTimeOuts) {
  AppsDesktop desktop;
  struct Case {
    const char* name;
    json::object params;
    json::object error;
  };
  const Case cases[] = {
      {"a window that stays",
       {{"selector", windowOf("com.example.notes")}, {"timeoutMs", 300}},
       errorOf("operation_timeout", "The condition was not met within 300 ms",
               {{"dispatch", "none"}})},
      {"a listed window that stays",
       {{"windowId", "4242"}, {"timeoutMs", 300}},
       errorOf("operation_timeout", "The condition was not met within 300 ms",
               {{"dispatch", "none"}})},
      // The window is chosen once, at once, as window.get chooses it.
      {"no application",
       {{"selector", windowOf("com.example.calc")}, {"timeoutMs", 5000}},
       errorOf("target_app_not_running", "The application is not running",
               {{"bundleId", "com.example.calc"}, {"dispatch", "none"}})},
      {"no window to wait for",
       {{"selector", windowOf("com.example.viewer")}},
       errorOf("window_not_found", "The application has no window",
               {{"bundleId", "com.example.viewer"}, {"dispatch", "none"}})},
      {"no selector", {}, errorOf("invalid_params", "selector is required")},
      {"an id that is not a number",
       {{"windowId", "0x10"}},
       errorOf("invalid_params", "windowId must be a decimal window number string")},
      {"an id that is a number",
       {{"windowId", 4242}},
       errorOf("invalid_params", "windowId must be a string")},
      {"both",
       {{"windowId", "4242"}, {"selector", windowOf("com.example.notes")}},
       errorOf("invalid_params", "windowId and selector exclude each other")},
      {"a time-out out of range",
       {{"windowId", "4242"}, {"timeoutMs", 0}},
       errorOf("invalid_params", "timeoutMs must be between 1 and 300000")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(desktop.failure("window.waitGone", c.params), c.error);
  }
}

json::object& applicationOf(json::object& scenario, std::int64_t pid) {
  for (json::value& app : scenario["applications"].as_array()) {
    if (app.as_object().at("pid") == pid) return app.as_object();
  }
  throw std::runtime_error("no application " + std::to_string(pid));
}

// Notes' window gets a zoom button, and Torvix (777, the desktop
// application) a window of its own, 9000, that the tests register as
// excluded.
void zoomableNotesAndTorvix(json::object& scenario) {
  json::object& doc =
      applicationOf(scenario, 501)["windows"].as_array()[0].as_object()["ax"].as_object();
  doc["children"] = json::array{json::object{{"id", "zoom"},
                                             {"role", "AXButton"},
                                             {"subrole", "AXZoomButton"},
                                             {"actions", json::array{"AXPress"}}}};
  doc["attributes"] = json::object{{"AXZoomButton", json::object{{"element", "zoom"}}}};
  scenario["applications"].as_array().push_back(json::object{
      {"pid", 777},
      {"bundleId", "net.torvix.desktop"},
      {"name", "Torvix"},
      {"startedAtMs", 1760000000000},
      {"windows",
       json::array{json::object{
           {"number", 9000},
           {"name", "Torvix"},
           {"bounds", json::object{{"x", 600}, {"y", 500}, {"width", 200}, {"height", 100}}},
           {"ax", json::object{{"id", "torvix-window"}}}}}}});
}

json::object setState(std::string_view bundleId, std::string_view state) {
  return json::object{{"selector", windowOf(bundleId)}, {"state", state}};
}

TEST(WindowSetState, GoesThroughEveryStateAndReadsEachBack) {
  AppsDesktop desktop(zoomableNotesAndTorvix);
  const json::object frame{{"x", 100.0}, {"y", 100.0}, {"width", 600.0}, {"height", 400.0}};

  struct Step {
    const char* state;
    bool minimized;
  };
  // Each from the one before. Shown again, the minimised window is zoomed as
  // it was, so full screen and the zoom after it need no press.
  for (const Step& step :
       {Step{"maximized", false}, Step{"minimized", true}, Step{"fullScreen", false},
        Step{"maximized", false}, Step{"normal", false}}) {
    SCOPED_TRACE(step.state);
    const json::object result =
        desktop.result("window.setState", setState("com.example.notes", step.state));
    EXPECT_EQ(result.at("state"), step.state);
    EXPECT_EQ(result.at("changed"), true);
    EXPECT_EQ(result.at("window").as_object().at("minimized"), step.minimized);
  }
  // Zoomed and back: the frame the window had.
  const json::object after =
      desktop.result("window.get", {{"selector", windowOf("com.example.notes")}})
          .at("window")
          .as_object()
          .at("frame")
          .as_object();
  for (const char* key : {"x", "y", "width", "height"}) {
    EXPECT_EQ(after.at(key).to_number<double>(), frame.at(key).to_number<double>()) << key;
  }
  EXPECT_EQ(desktop.pressed("zoom"), 2);

  const json::object again =
      desktop.result("window.setState", setState("com.example.notes", "normal"));
  EXPECT_EQ(again.at("changed"), false);
  EXPECT_EQ(desktop.pressed("zoom"), 2);
}

TEST(WindowSetState, RefusesBeforeAnythingIsSent) {
  AppsDesktop desktop(zoomableNotesAndTorvix);
  desktop.result(
      "capture.exclusions.replace",
      {{"ownerGeneration", "8c1f2c1e-6a0b-4d55-9d8e-2f7f1a5e0b11"},
       {"supervisor", {{"processId", 777}, {"processStartedAt", "2025-10-09T08:53:20Z"}}},
       {"windows", json::array{json::object{{"windowId", "9000"}}}}});
  struct Case {
    const char* name;
    json::object params;
    json::object error;
  };
  const Case cases[] = {
      {"an excluded Torvix window", setState("net.torvix.desktop", "minimized"),
       errorOf("element_not_actionable", "The window is an excluded Torvix window",
               {{"dispatch", "none"}})},
      // Writer's window has no zoom button to press.
      {"no way to maximise", setState("com.example.writer", "maximized"),
       errorOf("element_not_actionable", "The window cannot be put in that state",
               {{"axError", -25205}, {"dispatch", "none"}})},
      {"no application", setState("com.example.calc", "minimized"),
       errorOf("target_app_not_running", "The application is not running",
               {{"bundleId", "com.example.calc"}, {"dispatch", "none"}})},
      {"no state",
       {{"selector", windowOf("com.example.notes")}},
       errorOf("invalid_params", "state is required")},
      {"an unknown state", setState("com.example.notes", "hidden"),
       errorOf("invalid_params", "state must be normal, minimized, maximized or fullScreen")},
      {"no selector", {{"state", "minimized"}}, errorOf("invalid_params", "selector is required")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(desktop.failure("window.setState", c.params), c.error);
  }
  EXPECT_EQ(desktop.result("window.get", {{"selector", windowOf("net.torvix.desktop")}})
                .at("window")
                .as_object()
                .at("minimized"),
            false);
}

}  // namespace
}  // namespace torvix::testing
