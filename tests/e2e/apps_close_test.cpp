// app.attach and app.close over the helper's socket on the apps.json desktop.
#include <gtest/gtest.h>

#include <string>

#include "e2e/apps_desktop.hpp"
#include "torvix/core/json.hpp"

namespace torvix::testing {
namespace {

const json::object kWriter{{"pid", 530},
                           {"name", "Writer"},
                           {"bundleId", "com.example.writer"},
                           {"bundlePath", "/Applications/Writer.app"}};
const json::object kVerification{{"scope", "window"}, {"terminated", true}};

json::object drawIdentity(std::int64_t pid) {
  return json::object{{"pid", pid},
                      {"name", "Draw"},
                      {"bundleId", "com.example.draw"},
                      {"bundlePath", "/Applications/Draw.app"}};
}

TEST(AppsAttach, FindsByPidFirstAndElseByBundleId) {
  AppsDesktop desktop;
  desktop.control({{"op", "quit"}, {"pid", 511}});
  desktop.updateApp(510, {{"active", true}});

  struct Case {
    const char* name;
    json::object params;
    json::value application;  // null: the error below
    json::object error;
  };
  const json::object noSuchProcess =
      errorOf("target_app_not_running", "No such process", {{"dispatch", "none"}});
  const Case cases[] = {
      {"by pid", {{"pid", 530}}, kWriter, {}},
      {"a pid wins over the bundle id",
       {{"pid", 530}, {"bundleId", "com.example.notes"}},
       kWriter,
       {}},
      {"a pid written with a fraction part", {{"pid", 530.0}}, kWriter, {}},
      {"a bare executable", {{"pid", 560}}, json::object{{"pid", 560}, {"name", "tool"}}, {}},
      {"an ended process", {{"pid", 511}}, nullptr, noSuchProcess},
      {"no process at all", {{"pid", 999999}}, nullptr, noSuchProcess},
      {"pid zero", {{"pid", 0}}, nullptr, noSuchProcess},
      {"a fraction names the process of its whole part", {{"pid", 530.7}}, kWriter, {}},
      {"a negative pid", {{"pid", -530}}, nullptr, noSuchProcess},
      // Beyond any process id; cut to 32 bits it would read as 530.
      {"a pid too large to be one", {{"pid", 4294967826LL}}, nullptr, noSuchProcess},
      {"a pid that is a string gives way to the bundle id",
       {{"pid", "530"}, {"bundleId", "com.example.draw"}},
       drawIdentity(510),
       {}},
      {"neither", {{"pid", "530"}}, nullptr, errorOf("invalid_params", "bundleId is required")},
      {"not running",
       {{"bundleId", "com.example.calc"}},
       nullptr,
       errorOf("target_app_not_running", "The application is not running",
               {{"bundleId", "com.example.calc"}, {"dispatch", "none"}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.application.is_null()) {
      EXPECT_EQ(desktop.failure("app.attach", c.params), c.error);
    } else {
      EXPECT_EQ(desktop.result("app.attach", c.params),
                (json::object{{"application", c.application}}));
    }
  }
}

TEST(AppsClose, ASavePromptRefusesToQuitUntilTheQuitIsForced) {
  AppsDesktop desktop;

  EXPECT_EQ(
      desktop.failure("app.close", {{"bundleId", "com.example.writer"}, {"timeoutMs", 300}}),
      errorOf("close_refused", "The application did not quit (it may be asking to save changes)",
              {{"dispatch", "dispatched"}}));
  EXPECT_FALSE(desktop.terminated(530));

  EXPECT_EQ(desktop.result("app.close", {{"pid", 530}, {"force", true}}),
            (json::object{{"closed", json::array{kWriter}}, {"verification", kVerification}}));
  EXPECT_TRUE(desktop.terminated(530));
}

TEST(AppsClose, AnApplicationThatNeverEndsIsRefusedEvenWhenForced) {
  AppsDesktop desktop([](json::object& scenario) {
    scenario["applications"].as_array()[3].as_object()["quits"] = "never";
  });

  EXPECT_EQ(
      desktop.failure("app.close", {{"pid", 530}, {"force", true}, {"timeoutMs", 200}}).at("code"),
      "close_refused");
  EXPECT_FALSE(desktop.terminated(530));
}

TEST(AppsClose, ClosesEveryInstanceOfABundleIdInTheSystemsOrder) {
  AppsDesktop desktop;

  EXPECT_EQ(desktop.result("app.close", {{"bundleId", "com.example.draw"}}),
            (json::object{{"closed", json::array{drawIdentity(511), drawIdentity(510)}},
                          {"verification", kVerification}}));
  EXPECT_TRUE(desktop.terminated(511));
  EXPECT_TRUE(desktop.terminated(510));
  EXPECT_FALSE(desktop.terminated(501));
}

TEST(AppsClose, RefusesBeforeAskingAnythingToQuit) {
  AppsDesktop desktop;
  desktop.control({{"op", "quit"}, {"pid", 511}});

  const json::object notRunning =
      errorOf("target_app_not_running", "The application is not running", {{"dispatch", "none"}});
  const json::object neither = errorOf("invalid_params", "Give bundleId or pid");
  struct Case {
    const char* name;
    json::object params;
    json::object error;
  };
  const Case cases[] = {
      {"a pid of another application",
       {{"pid", 501}, {"bundleId", "com.example.draw"}},
       notRunning},
      {"an ended process", {{"pid", 511}}, notRunning},
      {"no instance", {{"bundleId", "com.example.calc"}}, notRunning},
      {"neither", {}, neither},
      {"a pid that is a string counts as absent", {{"pid", "501"}}, neither},
      {"force not a boolean",
       {{"pid", 501}, {"force", 1}},
       errorOf("invalid_params", "force must be a boolean")},
      {"timeout out of range",
       {{"pid", 501}, {"timeoutMs", 0}},
       errorOf("invalid_params", "timeoutMs must be between 1 and 300000")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(desktop.failure("app.close", c.params), c.error);
  }
  EXPECT_FALSE(desktop.terminated(501));
  EXPECT_FALSE(desktop.terminated(510));
}

}  // namespace
}  // namespace torvix::testing
