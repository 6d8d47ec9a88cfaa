// permissions.request and capabilities.permissions over the helper's socket,
// on a simulated desktop whose permissions the test steers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "posix/posix_system.hpp"
#include "support/helper_process.hpp"
#include "torvix/core/json.hpp"

namespace torvix::testing {
namespace {

// Two permissions start denied and one granted, so the tests can tell both states apart. In the
// answers, trusted shows as accessibility, listenAccess as inputMonitoring and screenCaptureAccess
// as screenRecording.
constexpr const char* kScenario = R"({
  "system": {"osVersion": "14.5.0", "trusted": false, "listenAccess": false, "screenCaptureAccess": true}
})";

class PermissionsOnTheWire : public ::testing::Test {
 protected:
  // The scenario must be on disk before the helper starts, and the client can connect once the
  // socket is there. A failed ASSERT in SetUp keeps the test body from running, so no test uses an
  // empty client. TMPDIR points into the test's own folder to keep its files apart from those of
  // other runs.
  void SetUp() override {
    std::ofstream(dir.file("scenario.json")) << kScenario;
    helper.emplace(HelperProcess::standardArguments(dir.file("h.sock")),
                   HelperProcess::Environment{
                       {"TORVIX_AUTOMATION_PLATFORM", "sim:" + dir.file("scenario.json")},
                       {"TORVIX_AUTOMATION_SIM_CONTROL", dir.file("control.sock")},
                       {"TMPDIR", dir.path()}});
    ASSERT_TRUE(helper->waitForSocket(dir.file("h.sock"), 10s)) << helper->stderrText();
    client.emplace(dir.file("h.sock"));
  }

  // Opens a new connection to the simulated desktop for each command, apart from the helper's
  // client, and expects "ok" to be true.
  json::object control(const json::object& request) {
    LineClient controller(dir.file("control.sock"));
    EXPECT_TRUE(controller.sendLine(boost::json::serialize(request)));
    json::object answer = controller.readObject();
    EXPECT_EQ(answer.at("ok"), true) << json::value(answer);
    return answer;
  }
  // How often the desktop was asked for a permission (prompted or not).
  std::int64_t asked(std::string_view permission) {
    const json::object state = control({{"op", "state"}});
    // A permission that was not asked for has no counter, which counts as 0.
    const json::value* count = state.at("requests").as_object().if_contains(permission);
    return count ? count->to_number<std::int64_t>() : 0;
  }
  // Returns the whole answer, so that callers can look at either "result" or "error".
  json::object request(json::object params) {
    return client->call("permissions.request", std::move(params));
  }

  // Members are destroyed in reverse order: the client goes first, then the helper, and the folder
  // that holds their sockets last.
  TempDir dir;
  std::optional<HelperProcess> helper;
  std::optional<LineClient> client;
};

TEST_F(PermissionsOnTheWire, CapabilitiesReportTheThreeStates) {
  const json::object answer = client->call("capabilities");
  ASSERT_EQ(answer.at("ok"), true);
  EXPECT_EQ(answer.at("result").at("permissions"), (json::object{{"accessibility", "denied"},
                                                                 {"inputMonitoring", "denied"},
                                                                 {"screenRecording", "granted"}}));
  // Reporting the states must not ask the desktop for anything. Counts are not negative, so a sum
  // of 0 means that all three are 0.
  EXPECT_EQ(asked("accessibility") + asked("inputMonitoring") + asked("screenRecording"), 0);
}

TEST_F(PermissionsOnTheWire, ARequestPromptsEveryTimeAndReportsTheStateRightAfter) {
  // The second round is the point: the counter goes from 1 to 2, so an earlier prompt does not
  // hold back an explicit request.
  for (int round = 1; round <= 2; ++round) {
    const json::object answer = request({{"permission", "accessibility"}});
    EXPECT_EQ(
        answer.at("result"),
        (json::object{{"permission", "accessibility"}, {"state", "denied"}, {"prompted", true}}));
    EXPECT_EQ(asked("accessibility"), round);
  }
  EXPECT_EQ(request({{"permission", "screenRecording"}}).at("result").at("state"), "granted");
  // A permission already granted is still requested from the desktop.
  EXPECT_EQ(asked("screenRecording"), 1);
  // No prompt marker stands in the way of an explicit request.
  EXPECT_FALSE(fileExists(dir.file("net.torvix.desktop.automation.prompts")));
}

TEST_F(PermissionsOnTheWire, AGrantMadeByTheRequestShowsAtOnce) {
  // Changes the running desktop, where inputMonitoring was denied until now.
  control({{"op", "update"}, {"system", {{"grantOnRequest", true}}}});
  EXPECT_EQ(request({{"permission", "inputMonitoring"}}).at("result").at("state"), "granted");
  // A separate call must agree, so the grant is more than a value in the reply to the request.
  EXPECT_EQ(client->call("capabilities").at("result").at("permissions").at("inputMonitoring"),
            "granted");
}

TEST_F(PermissionsOnTheWire, BadPermissionNamesAreParameterErrors) {
  // Names are case-sensitive, so "Accessibility" is as unknown as "camera". An empty name counts
  // as missing, whereas 3 is reported as a wrong type.
  const struct {
    json::object params;
    const char* message;
  } cases[] = {
      {{{"permission", "Accessibility"}},
       "permission must be accessibility, inputMonitoring or screenRecording"},
      {{{"permission", "camera"}},
       "permission must be accessibility, inputMonitoring or screenRecording"},
      {{}, "permission is required"},
      {{{"permission", ""}}, "permission is required"},
      {{{"permission", 3}}, "permission must be a string"},
  };
  for (const auto& c : cases) {
    const json::object answer = request(c.params);
    // Compares the whole error object, so an extra member such as details would fail the test too.
    EXPECT_EQ(answer.at("error"),
              (json::object{{"code", "invalid_params"}, {"message", c.message}}))
        << json::value(c.params);
  }
  EXPECT_EQ(asked("accessibility"), 0);
}

// The launch scope comes from the command line (the parent's pid and start
// time), so two helpers started for one launch of the desktop application
// show each prompt once between them, and another launch shows it again.
TEST(PermissionPromptsAcrossHelpers, OnePromptPerPermissionPerLaunch) {
  TempDir dir;
  std::ofstream(dir.file("scenario.json"))
      << R"({"system": {"trusted": false, "listenAccess": false, "screenCaptureAccess": false}})";
  // This test process is the parent of the helpers, so its own start time is the one to pass.
  const std::optional<std::int64_t> started =
      platform::PosixSystem().processStartMilliseconds(::getpid());
  ASSERT_TRUE(started);
  const std::vector<std::string> thisLaunch{"--parent-started-at", std::to_string(*started)};
  // Without a start time the scope is the pid and 0: another launch.
  const struct {
    std::vector<std::string> extra;
    // The runs share one TMPDIR, but each has a new simulated desktop whose counters start from
    // nothing. The expected counts are therefore 1, 0 and 1, not a running total.
    std::int64_t prompts;  // for each of accessibility and screenRecording
  } runs[] = {{thisLaunch, 1}, {thisLaunch, 0}, {{}, 1}};
  int n = 0;
  for (const auto& run : runs) {
    // Also advances n, so the first run uses h1.sock and c1.sock and no two runs share a socket.
    SCOPED_TRACE(++n);
    const std::string socket = dir.file("h" + std::to_string(n) + ".sock");
    const std::string control = dir.file("c" + std::to_string(n) + ".sock");
    std::vector<std::string> arguments = HelperProcess::standardArguments(socket);
    arguments.insert(arguments.end(), run.extra.begin(), run.extra.end());
    HelperProcess helper(arguments,
                         HelperProcess::Environment{
                             {"TORVIX_AUTOMATION_PLATFORM", "sim:" + dir.file("scenario.json")},
                             {"TORVIX_AUTOMATION_SIM_CONTROL", control},
                             {"TMPDIR", dir.path()}});
    ASSERT_TRUE(helper.waitForSocket(socket, 10s)) << helper.stderrText();
    LineClient client(socket);
    // Starting a recording is what triggers the prompts here. The scenario denies inputMonitoring
    // as well, yet the error lists just the two permissions checked below.
    const json::object refused = client.call("recording.start");
    EXPECT_EQ(refused.at("error").at("code"), "permission_denied");
    EXPECT_EQ(refused.at("error").at("details").at("missing"),
              (json::array{"accessibility", "screenRecording"}));

    LineClient controller(control);
    ASSERT_TRUE(controller.sendLine(R"({"op":"state"})"));
    const json::object prompts = controller.readObject().at("prompts").as_object();
    for (const char* permission : {"accessibility", "screenRecording"}) {
      const json::value* count = prompts.if_contains(permission);
      EXPECT_EQ(count ? count->to_number<std::int64_t>() : 0, run.prompts) << permission;
    }
    // A count of 0 alone could also mean that the prompt was not reached; the message on stderr
    // shows that it was held back because of the earlier run.
    if (run.prompts == 0) {
      EXPECT_TRUE(helper.waitForStderr(
          "info: The screenRecording prompt was already shown in this Torvix launch\n"));
    }
  }
}

}  // namespace
}  // namespace torvix::testing
