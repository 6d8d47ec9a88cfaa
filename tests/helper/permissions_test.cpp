// Permission states, hints, the one-prompt-per-launch markers and the
// recording check, on the simulated desktop with the real file system.
#include "permissions/permissions.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "ax/ax_access.hpp"
#include "helper/helper_test_support.hpp"
#include "helper/sim_context.hpp"
#include "torvix/core/params.hpp"
#include "torvix/core/provider_error.hpp"

namespace torvix {
namespace {

using testing::SimContext;
using testing::TempDir;

constexpr const char* kScope = "4711-1760000000000";

std::string systemScenario(std::string_view keys) {
  return std::string(R"({"system": {)") + std::string(keys) + "}}";
}

mode_t modeOf(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

bool hasLine(const std::vector<std::string>& lines, std::string_view line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

std::vector<std::string> entriesOf(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ignored)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

struct ActionCase {
  const char* osVersion;
  const char* permission;
  const char* hint;
};

class PermissionHints : public ::testing::TestWithParam<ActionCase> {};

TEST_P(PermissionHints, NameTheSettingsOfTheRunningSystem) {
  SimContext sim(systemScenario(std::string(R"("osVersion": ")") + GetParam().osVersion + "\""));
  EXPECT_EQ(Permissions::recommendedAction(sim.context, GetParam().permission), GetParam().hint);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PermissionHints,
    ::testing::Values(
        ActionCase{"14.5.0", "inputMonitoring",
                   "Allow Torvix in System Settings > Privacy & Security > Input Monitoring."},
        ActionCase{"13.0.0", "accessibility",
                   "Allow Torvix in System Settings > Privacy & Security > Accessibility."},
        ActionCase{"12.6.1", "screenRecording",
                   "Allow Torvix in System Preferences > Security & Privacy > Privacy > Screen "
                   "Recording."},
        ActionCase{"14.5.0", "camera",
                   "Allow Torvix in System Settings > Privacy & Security > camera."}));

// Without a desktop nothing can be granted and no dialog is ever shown: the
// hints say what would give the helper a desktop (not macOS's settings, whatever
// the kernel's version), and no answer claims a prompt.
TEST(PermissionsWithoutADesktop, HintsNameWhatGivesADesktopAndNothingClaimsAPrompt) {
  const struct {
    platform::NoDesktop why;
    const char* named;
  } cases[] = {
      {platform::requestedNoDesktop(), "TORVIX_AUTOMATION_PLATFORM=none"},
      {{platform::NoDesktopReason::noDisplay, "No X display answered (DISPLAY is not set)"},
       "No X display answered (DISPLAY is not set), so the helper runs without a desktop"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.named);
    testing::TestHelper helper(c.why);
    HelperContext& context = helper.context;
    for (std::string_view permission :
         {Permissions::accessibility, Permissions::inputMonitoring, Permissions::screenRecording}) {
      const std::string hint = Permissions::recommendedAction(context, permission);
      EXPECT_NE(hint.find(c.named), std::string::npos) << hint;
      EXPECT_EQ(hint.find("Allow Torvix"), std::string::npos) << hint;
    }
    const json::object asked =
        Permissions::request(context, Params(json::object{{"permission", "accessibility"}}));
    EXPECT_EQ(
        asked,
        (json::object{{"permission", "accessibility"}, {"state", "denied"}, {"prompted", false}}));
    try {
      Permissions::requireForRecording(context);
      ADD_FAILURE() << "recording allowed";
    } catch (const ProviderError& e) {
      EXPECT_EQ(e.details().at("prompted"), false);
      EXPECT_EQ(e.details().at("recommendedAction"),
                json::value(Permissions::recommendedAction(context, Permissions::accessibility)));
    }
    try {
      AX::requireTrusted(context);
      ADD_FAILURE() << "trusted";
    } catch (const ProviderError& e) {
      EXPECT_EQ(e.code(), "permission_denied");
      EXPECT_EQ(e.details().at("prompted"), false);
    }
    EXPECT_FALSE(Permissions::runsOnMacOS(context));
  }
}

TEST(PermissionStates, AreGrantedOrDeniedAndPromptNobody) {
  SimContext sim(
      systemScenario(R"("trusted": true, "listenAccess": false, "screenCaptureAccess": true)"));
  EXPECT_EQ(Permissions::states(sim.context), (json::object{{"accessibility", "granted"},
                                                            {"inputMonitoring", "denied"},
                                                            {"screenRecording", "granted"}}));
  EXPECT_EQ(sim.state()["prompts"], json::object{});
}

class LaunchMarkers : public ::testing::Test {
 protected:
  TempDir tmp;
  std::string folder() const { return tmp.path() + "/net.torvix.desktop.automation.prompts"; }
  std::string marker(std::string_view permission) const {
    return folder() + "/" + kScope + "-" + std::string(permission);
  }
};

TEST_F(LaunchMarkers, TheFirstClaimWritesAPrivateMarkerAndTheNextOneIsRefused) {
  SimContext sim("{}", kScope);
  EXPECT_TRUE(Permissions::claimLaunchPrompt(sim.context, "accessibility", tmp.path()));
  EXPECT_EQ(modeOf(folder()), 0700u);
  EXPECT_EQ(modeOf(marker("accessibility")), 0600u);

  EXPECT_FALSE(Permissions::claimLaunchPrompt(sim.context, "accessibility", tmp.path()));
  EXPECT_EQ(sim.logLines(),
            (std::vector<std::string>{
                "info: The accessibility prompt was already shown in this Torvix launch"}));
  // Each permission has its own marker.
  EXPECT_TRUE(Permissions::claimLaunchPrompt(sim.context, "screenRecording", tmp.path()));
  EXPECT_EQ(entriesOf(folder()),
            (std::vector<std::string>{std::string(kScope) + "-accessibility",
                                      std::string(kScope) + "-screenRecording"}));
}

TEST_F(LaunchMarkers, WithoutALaunchScopeEveryClaimPromptsAndNothingIsWritten) {
  SimContext sim("{}", "");
  EXPECT_TRUE(Permissions::claimLaunchPrompt(sim.context, "accessibility", tmp.path()));
  EXPECT_TRUE(Permissions::claimLaunchPrompt(sim.context, "accessibility", tmp.path()));
  EXPECT_TRUE(entriesOf(tmp.path()).empty());
}

TEST_F(LaunchMarkers, AScopeThatIsNotAPidAndATimeNeverBecomesAPath) {
  for (const char* scope :
       {"4711--5", "4711-", "-5", "../../etc-1", "4711-1/../../x", "4711-1-2", "a-1"}) {
    SimContext sim("{}", scope);
    EXPECT_TRUE(Permissions::claimLaunchPrompt(sim.context, "accessibility", tmp.path())) << scope;
    EXPECT_TRUE(hasLine(sim.logLines(),
                        "error: Could not create the prompt marker: the launch scope is not a pid "
                        "and a start time"))
        << scope;
  }
  EXPECT_TRUE(entriesOf(tmp.path()).empty());
}

TEST_F(LaunchMarkers, AFolderThatIsNotOursIsNotUsedAndThePromptIsShown) {
  struct Setup {
    const char* name;
    std::function<void(const std::string& folder, const std::string& elsewhere)> make;
  };
  const std::vector<Setup> setups{
      {"a file in its place",
       [](const std::string& f, const std::string&) {
         std::FILE* file = std::fopen(f.c_str(), "w");
         ASSERT_NE(file, nullptr);
         std::fclose(file);
       }},
      {"open to others",
       [](const std::string& f, const std::string&) {
         ASSERT_EQ(::mkdir(f.c_str(), 0700), 0);
         ASSERT_EQ(::chmod(f.c_str(), 0755), 0);
       }},
      {"a link elsewhere",
       [](const std::string& f, const std::string& e) {
         ASSERT_EQ(::symlink(e.c_str(), f.c_str()), 0);
       }},
  };
  for (const Setup& setup : setups) {
    TempDir dir, elsewhere;
    const std::string f = dir.path() + "/net.torvix.desktop.automation.prompts";
    setup.make(f, elsewhere.path());
    SimContext sim("{}", kScope);
    EXPECT_TRUE(Permissions::claimLaunchPrompt(sim.context, "accessibility", dir.path()))
        << setup.name;
    const std::vector<std::string> lines = sim.logLines();
    ASSERT_EQ(lines.size(), 1u) << setup.name;
    EXPECT_EQ(lines[0].rfind("error: Could not create the prompt marker folder: ", 0), 0u)
        << lines[0];
    EXPECT_TRUE(entriesOf(elsewhere.path()).empty()) << setup.name;
    if (setup.name == std::string("open to others")) {
      EXPECT_TRUE(entriesOf(f).empty());
    }
  }
}

TEST_F(LaunchMarkers, AMarkerThatCannotBeWrittenLeavesThePromptToBeShown) {
  SimContext sim("{}", kScope);
  sim.system().markerErrno = EIO;
  EXPECT_TRUE(Permissions::claimLaunchPrompt(sim.context, "accessibility", tmp.path()));
  EXPECT_EQ(sim.logLines(),
            (std::vector<std::string>{"error: Could not create the prompt marker (errno 5)"}));
}

TEST_F(LaunchMarkers, TwoHelpersOfOneLaunchPromptOnce) {
  const std::string scenario = systemScenario(R"("trusted": false)");
  SimContext first(scenario, kScope, tmp.path());
  SimContext second(scenario, kScope, tmp.path());
  Permissions::promptOnce(first.context, "accessibility");
  Permissions::promptOnce(second.context, "accessibility");
  EXPECT_EQ(first.prompts("accessibility"), 1);
  EXPECT_EQ(second.prompts("accessibility"), 0);
  EXPECT_EQ(first.logLines(),
            (std::vector<std::string>{"info: Requesting the accessibility permission"}));
  EXPECT_EQ(second.logLines(),
            (std::vector<std::string>{
                "info: The accessibility prompt was already shown in this Torvix launch"}));

  // A new launch of the desktop application prompts again.
  SimContext relaunched(scenario, "4711-1760000099999", tmp.path());
  Permissions::promptOnce(relaunched.context, "accessibility");
  EXPECT_EQ(relaunched.prompts("accessibility"), 1);
}

TEST_F(LaunchMarkers, OneProcessPromptsOncePerPermissionHoweverManyAsk) {
  SimContext sim(systemScenario(R"("trusted": false)"), kScope, tmp.path());
  std::vector<std::thread> askers;
  for (int i = 0; i < 8; ++i)
    askers.emplace_back([&] { Permissions::promptOnce(sim.context, "accessibility"); });
  for (std::thread& t : askers) t.join();
  Permissions::promptOnce(sim.context, "accessibility");
  EXPECT_EQ(sim.prompts("accessibility"), 1);
  // Later asks in the same process stop before the marker: nothing is logged for them.
  EXPECT_EQ(sim.logLines(),
            (std::vector<std::string>{"info: Requesting the accessibility permission"}));
}

TEST_F(LaunchMarkers, EachPermissionAsksItsOwnPlatformPrompt) {
  SimContext sim("{}", "", tmp.path());
  for (const char* permission : {"accessibility", "inputMonitoring", "screenRecording"}) {
    Permissions::promptOnce(sim.context, permission);
  }
  const json::object requests = sim.state().at("requests").as_object();
  for (const char* permission : {"accessibility", "inputMonitoring", "screenRecording"}) {
    EXPECT_EQ(requests.at(permission), 1) << permission;
  }
}

struct RecordingCase {
  const char* name;
  bool trusted, listen, capture;
  std::vector<std::string> missing;
};

class RecordingPermissions : public ::testing::TestWithParam<RecordingCase> {};

TEST_P(RecordingPermissions, NameWhatIsMissingInOrder) {
  const RecordingCase& c = GetParam();
  const std::string flag[2] = {"false", "true"};
  TempDir tmp;
  SimContext sim(systemScenario(R"("trusted": )" + flag[c.trusted] + R"(, "listenAccess": )" +
                                flag[c.listen] + R"(, "screenCaptureAccess": )" + flag[c.capture]),
                 kScope, tmp.path());
  if (c.missing.empty()) {
    EXPECT_NO_THROW(Permissions::requireForRecording(sim.context));
    EXPECT_TRUE(sim.logLines().empty());
    return;
  }
  std::string names;
  json::array missing;
  for (const std::string& m : c.missing) {
    names += (names.empty() ? "" : ", ") + m;
    missing.emplace_back(m);
  }
  try {
    Permissions::requireForRecording(sim.context);
    FAIL() << "recording allowed";
  } catch (const ProviderError& e) {
    EXPECT_EQ(e.code(), "permission_denied");
    EXPECT_EQ(e.message(), "Recording needs the " + names + " permission");
    EXPECT_EQ(e.details(), (json::object{{"permission", c.missing.front()},
                                         {"missing", missing},
                                         {"prompted", true},
                                         {"recommendedAction", Permissions::recommendedAction(
                                                                   sim.context, c.missing.front())},
                                         {"dispatch", "none"}}));
  }
  EXPECT_TRUE(hasLine(sim.logLines(), "error: Recording needs permissions: " + names));
  for (const std::string& m : c.missing) {
    EXPECT_TRUE(hasLine(sim.logLines(), "info: Requesting the " + m + " permission")) << m;
    EXPECT_TRUE(testing::fileExists(tmp.path() + "/net.torvix.desktop.automation.prompts/" +
                                    kScope + "-" + m))
        << m;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RecordingPermissions,
    ::testing::Values(
        RecordingCase{"nothing", false, false, false, {"accessibility", "screenRecording"}},
        RecordingCase{"onlyTrust", true, false, false, {"inputMonitoring", "screenRecording"}},
        RecordingCase{"noCapture", true, true, false, {"screenRecording"}},
        RecordingCase{"noListen", true, false, true, {"inputMonitoring"}},
        RecordingCase{"untrusted", false, true, true, {"accessibility"}},
        RecordingCase{"everything", true, true, true, {}}),
    [](const ::testing::TestParamInfo<RecordingCase>& param) {
      return std::string(param.param.name);
    });

}  // namespace
}  // namespace torvix
