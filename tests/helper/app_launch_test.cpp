// app.launch inside one process: the wait for the workspace's open completion
// (a completion that never comes, one that comes after the wait gave up, one
// that comes before the wait began), with a workspace that hands its
// completions to the test, which runs them when it chooses; and where a
// relative path starts.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "apps/app_lifecycle.hpp"
#include "helper/sim_context.hpp"
#include "torvix/core/provider_error.hpp"
#include "torvix/platform/workspace.hpp"

namespace torvix {
namespace {

using namespace std::chrono_literals;
using platform::OpenConfiguration;
using platform::OpenOutcome;
using platform::RunningApplication;

// Knows one installed application, runs nothing, and keeps every open
// completion for the test (or runs it at once, when `completeAtOnce` holds).
class HeldWorkspace final : public platform::Workspace {
 public:
  std::vector<RunningApplication> runningApplications() override { return {}; }
  std::vector<RunningApplication> runningApplications(std::string_view) override { return {}; }
  std::optional<RunningApplication> runningApplication(platform::Pid) override {
    return std::nullopt;
  }
  std::optional<RunningApplication> frontmostApplication() override { return std::nullopt; }
  bool activate(platform::Pid, unsigned) override { return false; }
  bool terminate(platform::Pid) override { return false; }
  bool forceTerminate(platform::Pid) override { return false; }
  std::optional<std::string> urlForApplication(std::string_view bundleId) override {
    if (bundleId == "com.example.calc") return std::string("/Applications/Calc.app");
    return std::nullopt;
  }
  bool fileExists(const std::string&) override { return false; }
  void openApplication(const std::string& path, const OpenConfiguration&,
                       std::function<void(OpenOutcome)> completion) override {
    opened.push_back(path);
    if (completeAtOnce) {
      completion(*completeAtOnce);
    } else {
      held.push_back(std::move(completion));
    }
  }
  void setActivationPolicy(platform::ActivationPolicy) override {}
  [[noreturn]] void runMainLoop() override { std::abort(); }

  std::optional<OpenOutcome> completeAtOnce;
  std::vector<std::string> opened;
  std::vector<std::function<void(OpenOutcome)>> held;
};

RunningApplication calc() {
  RunningApplication app;
  app.pid = 900;
  app.localizedName = "Calc";
  app.bundleIdentifier = "com.example.calc";
  app.bundlePath = "/Applications/Calc.app";
  return app;
}

const Params kLaunchCalc{json::object{{"bundleId", "com.example.calc"}, {"waitForWindowMs", 0}}};

json::object errorOf(const ProviderError& error) { return error.json(); }

const json::object kNotFinished{{"code", "app_launch_failed"},
                                {"message", "The application did not finish launching"},
                                {"details", json::object{{"dispatch", "unknown"}}}};

TEST(AppLaunchCompletion, ALateCompletionFindsItsStateAliveAfterTheWaitGaveUp) {
  HeldWorkspace workspace;
  testing::SimContext sim("{}", "4711-1760000000000", "", &workspace);

  try {
    (void)Apps::launch(sim.context, kLaunchCalc, 20ms);
    ADD_FAILURE() << "the launch should have given up";
  } catch (const ProviderError& error) {
    EXPECT_EQ(errorOf(error), kNotFinished);
  }
  ASSERT_EQ(workspace.held.size(), 1u);

  // The completion arrives on another thread once the handler has moved on;
  // the memory it writes to must still be its own.
  std::thread late([completion = std::move(workspace.held.front())] {
    completion(OpenOutcome{calc(), std::nullopt});
  });
  late.join();
  workspace.held.clear();
}

TEST(AppLaunchCompletion, ACompletionBeforeTheWaitBeginsIsNotLost) {
  HeldWorkspace workspace;
  workspace.completeAtOnce = OpenOutcome{calc(), std::nullopt};
  testing::SimContext sim("{}", "4711-1760000000000", "", &workspace);

  const json::object result = Apps::launch(sim.context, kLaunchCalc, 20ms);

  EXPECT_EQ(result,
            (json::object{{"application", json::object{{"pid", 900},
                                                       {"name", "Calc"},
                                                       {"bundleId", "com.example.calc"},
                                                       {"bundlePath", "/Applications/Calc.app"}}},
                          {"launched", true}}));
  EXPECT_EQ(workspace.opened, std::vector<std::string>{"/Applications/Calc.app"});
}

TEST(AppLaunchCompletion, ACompletionWithoutApplicationOrErrorSaysLaunchFailed) {
  HeldWorkspace workspace;
  workspace.completeAtOnce = OpenOutcome{};
  testing::SimContext sim("{}", "4711-1760000000000", "", &workspace);

  try {
    (void)Apps::launch(sim.context, kLaunchCalc, 1s);
    ADD_FAILURE() << "the launch should have failed";
  } catch (const ProviderError& error) {
    EXPECT_EQ(errorOf(error),
              (json::object{{"code", "app_launch_failed"},
                            {"message", "Launch failed"},
                            {"details", json::object{{"dispatch", "dispatched"}}}}));
  }
}

TEST(AppLaunchCompletion, AnOpenThatNeverCompletesTimesOutOnTheSimulatedDesktop) {
  testing::SimContext sim(
      R"({"installed": [{"bundleId": "com.example.hang", "path": "/Applications/Hang.app",
                                              "neverCompletes": true}]})");

  try {
    (void)Apps::launch(sim.context, Params(json::object{{"bundleId", "com.example.hang"}}), 100ms);
    ADD_FAILURE() << "the launch should have given up";
  } catch (const ProviderError& error) {
    EXPECT_EQ(errorOf(error), kNotFinished);
  }
  // The open was asked for, and nothing started.
  const json::object state = sim.state();
  ASSERT_EQ(state.at("launches").as_array().size(), 1u);
  EXPECT_EQ(state.at("launches").as_array()[0].as_object().at("pid"), nullptr);
}

TEST(AppLaunchPath, ARelativePathStartsAtTheWorkingDirectory) {
  const std::string bundle = std::filesystem::current_path().string() + "/Build/Calc.app";
  testing::SimContext sim(R"({"installed": [{"bundleId": "com.example.calc", "path": )" +
                          boost::json::serialize(json::value(bundle)) + R"(}]})");

  const json::object result = Apps::launch(
      sim.context, Params(json::object{{"path", "Build/Calc.app"}, {"waitForWindowMs", 0}}));

  EXPECT_EQ(result.at("launched"), true);
  const json::object state = sim.state();
  ASSERT_EQ(state.at("launches").as_array().size(), 1u);
  EXPECT_EQ(state.at("launches").as_array()[0].as_object().at("path"), json::value(bundle));
}

}  // namespace
}  // namespace torvix
