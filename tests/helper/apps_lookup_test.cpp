// Choosing one running application and describing it.
#include "ax/apps_lookup.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "helper/sim_context.hpp"
#include "torvix/core/provider_error.hpp"

namespace torvix {
namespace {

using platform::Pid;
using platform::RunningApplication;
using testing::SimContext;

// Instances exactly as a test lists them, in the system's order; a platform
// whose frontmost flag several instances may report at once.
class ListedWorkspace final : public platform::Workspace {
 public:
  std::vector<RunningApplication> listed;

  std::vector<RunningApplication> runningApplications() override { return listed; }
  std::vector<RunningApplication> runningApplications(std::string_view) override { return listed; }
  std::optional<RunningApplication> runningApplication(Pid) override { return std::nullopt; }
  std::optional<RunningApplication> frontmostApplication() override { return std::nullopt; }
  bool activate(Pid, unsigned) override { return false; }
  bool terminate(Pid) override { return false; }
  bool forceTerminate(Pid) override { return false; }
  std::optional<std::string> urlForApplication(std::string_view) override { return std::nullopt; }
  bool fileExists(const std::string&) override { return false; }
  void openApplication(const std::string&, const platform::OpenConfiguration&,
                       std::function<void(platform::OpenOutcome)>) override {}
  void setActivationPolicy(platform::ActivationPolicy) override {}
  [[noreturn]] void runMainLoop() override { std::abort(); }
};

RunningApplication instance(Pid pid, bool active, bool terminated = false) {
  RunningApplication app;
  app.pid = pid;
  app.active = active;
  app.terminated = terminated;
  app.bundleIdentifier = "com.example.multi";
  return app;
}

struct RequireCase {
  const char* name;
  std::vector<RunningApplication> listed;
  bool strict;
  Pid chosen;  // 0: refused
  const char* error = "";
};

class AppsRequire : public ::testing::TestWithParam<RequireCase> {};

TEST_P(AppsRequire, ChoosesOneInstanceOrRefuses) {
  const RequireCase& c = GetParam();
  ListedWorkspace workspace;
  workspace.listed = c.listed;
  SimContext sim("{}", "", "", &workspace);
  if (c.chosen != 0) {
    EXPECT_EQ(Apps::require(sim.context, "com.example.multi", c.strict).pid, c.chosen);
    return;
  }
  try {
    (void)Apps::require(sim.context, "com.example.multi", c.strict);
    FAIL() << "an instance was chosen";
  } catch (const ProviderError& e) {
    EXPECT_EQ(e.code(), c.error);
    if (e.code() == "target_app_not_running") {
      EXPECT_EQ(e.message(), "The application is not running");
      EXPECT_EQ(e.details(),
                (json::object{{"bundleId", "com.example.multi"}, {"dispatch", "none"}}));
    } else {
      EXPECT_EQ(e.message(), "Several application instances match the selector");
      EXPECT_EQ(e.details(), (json::object{{"dispatch", "none"}}));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AppsRequire,
    ::testing::Values(
        RequireCase{"none", {}, false, 0, "target_app_not_running"},
        RequireCase{
            "onlyTerminated", {instance(100, true, true)}, false, 0, "target_app_not_running"},
        RequireCase{"oneInactive", {instance(100, false)}, true, 100},
        RequireCase{"strictTwoOneFrontmost",
                    {instance(100, true), instance(200, false)},
                    true,
                    0,
                    "element_ambiguous"},
        RequireCase{"strictIgnoresTerminated",
                    {instance(100, false, true), instance(200, false)},
                    true,
                    200},
        RequireCase{
            "neitherActiveFirstListed", {instance(300, false), instance(100, false)}, false, 300},
        RequireCase{"frontmostWins", {instance(100, false), instance(200, true)}, false, 200},
        RequireCase{"highestActivePid",
                    {instance(300, true), instance(100, true), instance(200, false)},
                    false,
                    300},
        RequireCase{"terminatedActiveIgnored",
                    {instance(400, true, true), instance(100, false), instance(200, false)},
                    false,
                    100}),
    [](const ::testing::TestParamInfo<RequireCase>& param) {
      return std::string(param.param.name);
    });

TEST(AppsOnTheSimulatedDesktop, RunningDropsTerminatedInstancesAndIdentityDescribesOne) {
  SimContext sim(R"({"applications": [
    {"pid": 701, "bundleId": "com.example.notes", "name": "Notes", "bundlePath": "/Applications/Notes.app"},
    {"pid": 702, "bundleId": "com.example.notes", "name": "Notes", "terminated": true},
    {"pid": 703, "name": "tool", "executable": "/usr/local/bin/tool"},
    {"pid": 704, "bundleId": "com.example.anonymous"}
  ]})");
  const std::vector<RunningApplication> notes = Apps::running(sim.context, "com.example.notes");
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].pid, 701);
  EXPECT_EQ(Apps::identity(notes[0]), (json::object{{"pid", 701},
                                                    {"name", "Notes"},
                                                    {"bundleId", "com.example.notes"},
                                                    {"bundlePath", "/Applications/Notes.app"}}));
  EXPECT_TRUE(Apps::running(sim.context, "com.example.absent").empty());

  const std::optional<RunningApplication> bare =
      sim.context.desktop.workspace.runningApplication(703);
  ASSERT_TRUE(bare);
  EXPECT_EQ(Apps::identity(*bare), (json::object{{"pid", 703}, {"name", "tool"}}));
  // Without a name the system gives, the name is empty rather than missing.
  EXPECT_EQ(Apps::identity(Apps::require(sim.context, "com.example.anonymous", true)).at("name"),
            "");
}

}  // namespace
}  // namespace torvix
