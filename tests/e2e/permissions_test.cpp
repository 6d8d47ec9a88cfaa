// permissions.request and capabilities.permissions over the helper's socket,
// on a simulated desktop whose permissions the test steers.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>

#include "support/helper_process.hpp"
#include "torvix/core/json.hpp"

namespace torvix::testing {
namespace {

constexpr const char* kScenario = R"({
  "system": {"osVersion": "14.5.0", "trusted": false, "listenAccess": false, "screenCaptureAccess": true}
})";

class PermissionsOnTheWire : public ::testing::Test {
 protected:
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
    const json::value* count = state.at("requests").as_object().if_contains(permission);
    return count ? count->to_number<std::int64_t>() : 0;
  }
  json::object request(json::object params) {
    return client->call("permissions.request", std::move(params));
  }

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
  EXPECT_EQ(asked("accessibility") + asked("inputMonitoring") + asked("screenRecording"), 0);
}

TEST_F(PermissionsOnTheWire, ARequestPromptsEveryTimeAndReportsTheStateRightAfter) {
  for (int round = 1; round <= 2; ++round) {
    const json::object answer = request({{"permission", "accessibility"}});
    EXPECT_EQ(
        answer.at("result"),
        (json::object{{"permission", "accessibility"}, {"state", "denied"}, {"prompted", true}}));
    EXPECT_EQ(asked("accessibility"), round);
  }
  EXPECT_EQ(request({{"permission", "screenRecording"}}).at("result").at("state"), "granted");
  EXPECT_EQ(asked("screenRecording"), 1);
  // No prompt marker stands in the way of an explicit request.
  EXPECT_FALSE(fileExists(dir.file("net.torvix.desktop.automation.prompts")));
}

TEST_F(PermissionsOnTheWire, AGrantMadeByTheRequestShowsAtOnce) {
  control({{"op", "update"}, {"system", {{"grantOnRequest", true}}}});
  EXPECT_EQ(request({{"permission", "inputMonitoring"}}).at("result").at("state"), "granted");
  EXPECT_EQ(client->call("capabilities").at("result").at("permissions").at("inputMonitoring"),
            "granted");
}

TEST_F(PermissionsOnTheWire, BadPermissionNamesAreParameterErrors) {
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
    EXPECT_EQ(answer.at("error"),
              (json::object{{"code", "invalid_params"}, {"message", c.message}}))
        << json::value(c.params);
  }
  EXPECT_EQ(asked("accessibility"), 0);
}

}  // namespace
}  // namespace torvix::testing
