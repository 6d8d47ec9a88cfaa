// app.launch over the helper's socket on the apps.json desktop: reuse of a
// running instance, new instances, the open configuration the workspace
// receives, the window wait, and every refusal.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "e2e/apps_desktop.hpp"
#include "torvix/core/json.hpp"

namespace torvix::testing {
namespace {

json::object identityOf(std::int64_t pid, std::string_view name, std::string_view bundleId,
                        std::string_view bundlePath) {
  return json::object{
      {"pid", pid}, {"name", name}, {"bundleId", bundleId}, {"bundlePath", bundlePath}};
}

TEST(AppsLaunch, ReusesTheSystemsFirstInstanceAndBringsItForward) {
  AppsDesktop desktop;
  // The second Draw in the system's order is the frontmost one; the first
  // is reused all the same.
  desktop.updateApp(510, {{"active", true}});

  const json::object result = desktop.result("app.launch", {{"bundleId", "com.example.draw"}});

  EXPECT_EQ(result, (json::object{{"application", identityOf(511, "Draw", "com.example.draw",
                                                             "/Applications/Draw.app")},
                                  {"launched", false}}));
  EXPECT_TRUE(desktop.frontmost(511));
  EXPECT_TRUE(desktop.launches().empty());
  // Ignoring other applications: without it the activation need not take
  // while another application is in front.
  EXPECT_EQ(desktop.state()["activations"],
            (json::array{json::object{{"pid", 511}, {"options", 2}}}));
}

TEST(AppsLaunch, ReuseWithoutActivateLeavesTheFrontmostApplicationInFront) {
  AppsDesktop desktop;

  const json::object result =
      desktop.result("app.launch", {{"bundleId", "com.example.writer"}, {"activate", false}});

  EXPECT_EQ(result.at("launched"), false);
  EXPECT_EQ(result.at("application").as_object().at("pid"), 530);
  EXPECT_TRUE(desktop.frontmost(501));
  EXPECT_EQ(desktop.state()["activations"], json::array{});
}

TEST(AppsLaunch, ReuseFalseAsksTheSystemForANewInstance) {
  AppsDesktop desktop;

  const json::object result =
      desktop.result("app.launch", {{"bundleId", "com.example.notes"}, {"reuse", false}});

  EXPECT_EQ(result.at("launched"), true);
  const std::int64_t pid = result.at("application").as_object().at("pid").as_int64();
  EXPECT_NE(pid, 501);
  const json::array launches = desktop.launches();
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(launches[0].as_object().at("createsNewInstance"), true);
  EXPECT_EQ(launches[0].as_object().at("activates"), true);
  EXPECT_EQ(launches[0].as_object().at("pid"), pid);
  const std::vector<std::int64_t> pids = desktop.pidsOf("com.example.notes");
  EXPECT_EQ(pids.size(), 2u);
  EXPECT_TRUE(desktop.frontmost(pid));
}

TEST(AppsLaunch, OpensAnApplicationWithItsArgumentsAndReturnsOnceItHasAWindow) {
  AppsDesktop desktop;

  const json::object result =
      desktop.result("app.launch", {{"bundleId", "com.example.calc"},
                                    {"activate", false},
                                    {"arguments", json::array{"--safe-mode", "ü x"}}});

  ASSERT_EQ(result.at("launched"), true);
  const json::object& application = result.at("application").as_object();
  const std::int64_t pid = application.at("pid").as_int64();
  EXPECT_EQ(application, identityOf(pid, "Calc", "com.example.calc", "/Applications/Calc.app"));
  EXPECT_EQ(desktop.launches(),
            (json::array{json::object{{"bundleId", "com.example.calc"},
                                      {"path", "/Applications/Calc.app"},
                                      {"arguments", json::array{"--safe-mode", "ü x"}},
                                      {"activates", false},
                                      {"createsNewInstance", false},
                                      {"pid", pid}}}));
  // The window shows 100 ms after the launch completes; the call waited for it.
  EXPECT_EQ(desktop.result("window.get", {{"selector", windowOf("com.example.calc")}})
                .at("window")
                .as_object()
                .at("title"),
            "Calculator");
  EXPECT_TRUE(desktop.frontmost(501));
}

TEST(AppsLaunch, OpensByPathWithNullArgumentsAndNoWindowWait) {
  AppsDesktop desktop;

  const json::object result = desktop.result(
      "app.launch",
      {{"path", "/Applications/Calc.app"}, {"arguments", nullptr}, {"waitForWindowMs", 0}});

  EXPECT_EQ(result.at("launched"), true);
  const json::array launches = desktop.launches();
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(launches[0].as_object().at("path"), "/Applications/Calc.app");
  EXPECT_EQ(launches[0].as_object().at("arguments"), json::array{});
}

TEST(AppsLaunch, APathLaunchAsksTheSystemEvenWhenTheApplicationRuns) {
  AppsDesktop desktop;

  const json::object result = desktop.result("app.launch", {{"path", "/Applications/Notes.app"}});

  // The system hands back the running instance; the helper still opened it.
  EXPECT_EQ(result, (json::object{{"application", identityOf(501, "Notes", "com.example.notes",
                                                             "/Applications/Notes.app")},
                                  {"launched", true}}));
  const json::array launches = desktop.launches();
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(launches[0].as_object().at("createsNewInstance"), false);
  EXPECT_EQ(launches[0].as_object().at("pid"), 501);
}

TEST(AppsLaunch, ALaunchThatOpensNoWindowReportsTheWaitButLeavesTheApplicationRunning) {
  AppsDesktop desktop;

  EXPECT_EQ(
      desktop.failure("app.launch", {{"bundleId", "com.example.daemon"}, {"waitForWindowMs", 300}}),
      errorOf("operation_timeout", "The condition was not met within 300 ms",
              {{"dispatch", "none"}}));
  EXPECT_EQ(desktop.pidsOf("com.example.daemon").size(), 1u);
}

TEST(AppsLaunch, WaitingForAWindowNeedsAccessibilityAndNotWaitingDoesNot) {
  AppsDesktop desktop([](json::object& scenario) {
    scenario["system"] = json::object{{"trusted", false}};
  });

  EXPECT_EQ(
      desktop.result("app.launch", {{"bundleId", "com.example.notes"}, {"waitForWindowMs", 0}})
          .at("launched"),
      false);
  EXPECT_EQ(desktop.failure("app.launch", {{"bundleId", "com.example.notes"}}).at("code"),
            "permission_denied");
}

struct Refusal {
  const char* name;
  json::object params;
  json::object error;
};

TEST(AppsLaunch, RefusesWithTheFirstFailingCheck) {
  const json::object exactlyOne = errorOf("invalid_params", "Give exactly one of bundleId or path");
  const json::object notStrings = errorOf("invalid_params", "arguments must be strings");
  const json::object noPath =
      errorOf("app_launch_failed", "The application path does not exist", {{"dispatch", "none"}});
  const Refusal refusals[] = {
      {"both", {{"bundleId", "com.example.calc"}, {"path", "/Applications/Calc.app"}}, exactlyOne},
      {"neither", {}, exactlyOne},
      {"nulls are absent", {{"bundleId", nullptr}, {"path", nullptr}}, exactlyOne},
      {"an empty bundleId is given",
       {{"bundleId", ""}, {"path", "/Applications/Calc.app"}},
       exactlyOne},
      {"bundleId not a string",
       {{"bundleId", 7}},
       errorOf("invalid_params", "bundleId must be a string")},
      {"reuse not a boolean",
       {{"bundleId", "com.example.calc"}, {"reuse", "yes"}},
       errorOf("invalid_params", "reuse must be a boolean")},
      {"window wait too long",
       {{"bundleId", "com.example.calc"}, {"waitForWindowMs", 120001}},
       errorOf("invalid_params", "waitForWindowMs must be between 0 and 120000")},
      {"a number among the arguments",
       {{"bundleId", "com.example.calc"}, {"arguments", json::array{"a", 1}}},
       notStrings},
      {"arguments not a list", {{"bundleId", "com.example.calc"}, {"arguments", "a"}}, notStrings},
      {"not installed",
       {{"bundleId", "com.example.none"}},
       errorOf("app_launch_failed", "No application with this bundle id is installed",
               {{"bundleId", "com.example.none"}, {"dispatch", "none"}})},
      {"no file at the path", {{"path", "/Applications/Missing.app"}}, noPath},
      {"an empty path", {{"path", ""}}, noPath},
      {"a path holding a NUL",
       {{"path", std::string("/Applications/Calc.app\0/x", 25)}},
       errorOf("invalid_params", "path must not contain a NUL character")},
      {"the open fails",
       {{"bundleId", "com.example.broken"}},
       errorOf("app_launch_failed", "The application “Broken” is damaged and can’t be opened.",
               {{"dispatch", "dispatched"}})},
  };
  AppsDesktop desktop;
  for (const Refusal& refusal : refusals) {
    SCOPED_TRACE(refusal.name);
    EXPECT_EQ(desktop.failure("app.launch", refusal.params), refusal.error);
  }
  // Only the failing open reached the workspace.
  const json::array launches = desktop.launches();
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(launches[0].as_object().at("path"), "/Applications/Broken.app");
}

}  // namespace
}  // namespace torvix::testing
