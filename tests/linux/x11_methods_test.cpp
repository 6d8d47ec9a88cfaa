// The helper's methods on a real X11 desktop, as a client drives them: the
// application, window, capture and recording methods that need no
// accessibility. Applications are probe windows of known colour and place.
#include <gtest/gtest.h>
#include <xcb/xtest.h>

#include <string>

#include "e2e/capture_image_decoding.hpp"
#include "linux/helper_on_desktop.hpp"
#include "linux/user_input.hpp"

namespace torvix::testing {
namespace {

// A probe window on the desktop, waited for until it is mapped.
ChildProgram& showProbe(TestDesktop& desktop, const std::vector<std::string>& arguments) {
  ChildProgram& app = desktop.launch(probeAppBinary(), arguments);
  EXPECT_TRUE(app.waitForStderr("ready ", 10s)) << app.stderrText();
  return app;
}

TEST(HelperOnX11, ReportsTheRealDesktopAndItsPermissions) {
  HelperOnDesktop h;
  const json::object health = h.result("health");
  EXPECT_EQ(health.at("pid").as_int64(), h.helper.pid());
  const json::object capabilities = h.result("capabilities");
  const json::object& permissions = capabilities.at("permissions").as_object();
  EXPECT_EQ(permissions.at("inputMonitoring"), "granted") << json::value(capabilities);
  EXPECT_EQ(permissions.at("screenRecording"), "granted") << json::value(capabilities);

  // What is true here, not on macOS: the desktop by name, a Linux kernel's
  // version that flags no old macOS settings, the capture machinery, and no
  // dialog claimed for a request that shows none.
  EXPECT_EQ(health.at("desktop"), (json::object{{"name", "x11"}})) << json::value(health);
  EXPECT_EQ(capabilities.at("desktop"), (json::object{{"name", "x11"}}));
  EXPECT_EQ(health.at("osName"), "Linux");
  EXPECT_EQ(capabilities.at("screenshot").at("backend"), "X11");
  EXPECT_FALSE(
      h.result("capture.targets", {{"includePreview", false}}).contains("legacyPrivacySettings"));
  EXPECT_EQ(
      h.result("permissions.request", {{"permission", "screenRecording"}}),
      (json::object{{"permission", "screenRecording"}, {"state", "granted"}, {"prompted", false}}));
}

TEST(HelperOnX11, LaunchesAttachesAndClosesAnApplicationByPath) {
  HelperOnDesktop h;
  const json::object launched =
      h.result("app.launch", {{"path", probeAppBinary()},
                              {"arguments", json::array{"--title", "Launched probe"}},
                              {"waitForWindowMs", 0}});
  ASSERT_TRUE(launched.contains("application")) << json::value(launched);
  EXPECT_EQ(launched.at("launched"), true);
  const std::int64_t pid = launched.at("application").as_object().at("pid").as_int64();
  EXPECT_GT(pid, 0);

  const json::object attached = h.result("app.attach", {{"pid", pid}});
  EXPECT_EQ(attached.at("application").as_object().at("pid").as_int64(), pid)
      << json::value(attached);

  // The probe closes when its window manager asks it to.
  ASSERT_TRUE(eventually(
      [&] {
        const json::object list = h.result("capture.targets", {{"includePreview", false}});
        for (const json::value& app : list.at("applications").as_array()) {
          if (app.at("application").at("processId").as_int64() == pid) return true;
        }
        return false;
      },
      30s));
  const json::object closed = h.result("app.close", {{"pid", pid}, {"timeoutMs", 10000}});
  ASSERT_EQ(closed.at("closed").as_array().size(), 1U) << json::value(closed);
  EXPECT_EQ(h.error("app.attach", {{"pid", pid}}).at("code"), "target_app_not_running");
}

TEST(HelperOnX11, LaunchOfAMissingPathFails) {
  HelperOnDesktop h;
  const json::object e =
      h.error("app.launch", {{"path", "/nonexistent/probe"}, {"waitForWindowMs", 0}});
  EXPECT_EQ(e.at("code"), "app_launch_failed");
  EXPECT_EQ(e.at("message"), "The application path does not exist");
}

TEST(HelperOnX11, CapturesWhatIsOnTheDisplay) {
  HelperOnDesktop h;
  showProbe(h.desktop, {"--color", "ff0000", "--geometry", "200x100+300+200", "--title", "Red"});
  showProbe(h.desktop, {"--color", "00ff00", "--geometry", "200x100+350+250", "--title", "Green"});
  const json::object shot = h.result(
      "screen.capture", {{"region", {{"x", 250}, {"y", 150}, {"width", 400}, {"height", 300}}}});
  ASSERT_TRUE(shot.contains("data")) << json::value(shot);
  EXPECT_EQ(shot.at("backend"), "X11");
  const std::optional<std::vector<std::uint8_t>> bytes = fromBase64(shot.at("data").as_string());
  ASSERT_TRUE(bytes);
  const std::optional<DecodedImage> image = decodeImage(*bytes, "png");
  ASSERT_TRUE(image);
  ASSERT_EQ(image->width, 400);
  ASSERT_EQ(image->height, 300);
  // The window manager's frames put each client a title bar below where it
  // asked to be: these points lie well inside the clients.
  EXPECT_TRUE(image->near(70, 90, 0xff0000, 0)) << "red probe, uncovered part";
  EXPECT_TRUE(image->near(200, 180, 0x00ff00, 0)) << "green probe, on top";
}

TEST(HelperOnX11, ListsApplicationsWithWindowsAsCaptureTargets) {
  HelperOnDesktop h;
  ChildProgram& probe =
      showProbe(h.desktop, {"--geometry", "320x240+10+20", "--app-id", "net.torvix.Probe"});
  json::object found;
  ASSERT_TRUE(eventually(
      [&] {
        const json::object targets = h.result("capture.targets", {{"includePreview", false}});
        for (const json::value& app : targets.at("applications").as_array()) {
          if (app.at("application").at("processId").as_int64() == probe.pid())
            found = app.as_object();
        }
        return !found.empty();
      },
      30s));
  EXPECT_EQ(found.at("id"), "application-net.torvix.Probe") << json::value(found);
  // The client's own bounds: the window manager's frame around it is not counted.
  const json::object& bounds = found.at("bounds").as_object();
  EXPECT_EQ(bounds.at("width"), 320) << json::value(bounds);
  EXPECT_EQ(bounds.at("height"), 240) << json::value(bounds);
  EXPECT_GE(bounds.at("x").as_int64(), 10) << json::value(bounds);
  EXPECT_GT(bounds.at("y").as_int64(), 20) << json::value(bounds);
  EXPECT_EQ(found.at("windowCount"), 1);
}

TEST(HelperOnX11, RecordsTheUsersOwnClicks) {
  HelperOnDesktop h;
  showProbe(h.desktop, {"--geometry", "300x200+100+100"});
  const json::object started = h.result("recording.start", {{"enrichElements", false}});
  ASSERT_TRUE(started.contains("recordingId")) << json::value(started);
  UserInput(h.desktop).click(150, 160);
  std::vector<json::object> clicks;
  const auto deadline = Clock::now() + 30s;
  while (clicks.size() < 2 && Clock::now() < deadline) {
    std::optional<std::string> line = h.client->readLine(1s);
    if (!line) continue;
    const json::object event = boost::json::parse(*line).as_object();
    if (!event.contains("event") || event.at("event") != "capture") continue;
    const json::object& payload = event.at("payload").as_object();
    if (payload.at("source") == "mouse" && payload.at("action") != "moved")
      clicks.push_back(payload);
  }
  ASSERT_EQ(clicks.size(), 2U);
  EXPECT_EQ(clicks[0].at("action"), "down") << json::value(clicks[0]);
  EXPECT_EQ(clicks[1].at("action"), "up") << json::value(clicks[1]);
  EXPECT_EQ(clicks[0].at("x").to_number<double>(), 150);
  EXPECT_EQ(clicks[0].at("y").to_number<double>(), 160);
}

}  // namespace
}  // namespace torvix::testing
