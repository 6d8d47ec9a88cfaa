// Workspace, window server, permissions, signing and system facts of the
// simulated desktop.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/sim_fixture.hpp"

namespace torvix::platform::sim {
namespace {

using testing::control;
using testing::loadFixture;

// Keeps the list's order, so the comparisons below check z-order as well as membership. Every
// entry must carry a number, since it is dereferenced unchecked. A temporary list may be passed
// in, because it lives until the full expression ends.
std::vector<std::int64_t> numbers(const std::vector<WindowInfo>& list) {
  std::vector<std::int64_t> out;
  for (const WindowInfo& w : list) out.push_back(*w.number);
  return out;
}

TEST(SimWindowList, OptionsAndLayeredZOrder) {
  auto desktop = loadFixture("two-windows.json");
  WindowServer& ws = desktop->desktop().windowServer;
  // Layer 24 first, layer 0 in z-order, the desktop picture last.
  EXPECT_EQ(numbers(*ws.copyWindowList(kWindowListOptionAll)),
            (std::vector<std::int64_t>{2, 301, 201, 202, 302, 1}));
  // Only window 1 goes. 302 stays, because this option leaves out the desktop picture but not
  // windows that are off screen.
  EXPECT_EQ(numbers(*ws.copyWindowList(kWindowListExcludeDesktopElements)),
            (std::vector<std::int64_t>{2, 301, 201, 202, 302}));
  // The on-screen option drops 302 as well, so 302 is how the test tells the two filters apart.
  EXPECT_EQ(numbers(*ws.copyWindowList(kWindowListOnScreenExcludingDesktop)),
            (std::vector<std::int64_t>{2, 301, 201, 202}));
  // Index 2 of {2, 301, 201, ...} is window 201. The entry is copied out because the returned list
  // is a temporary.
  const WindowInfo first = ws.copyWindowList(kWindowListOptionAll)->at(2);
  EXPECT_EQ(first.ownerPid, 501);
  EXPECT_EQ(first.ownerName, "Docs");
  EXPECT_EQ(first.name, "First");
  EXPECT_EQ(first.bounds, Rect::make(0, 0, 400, 300));

  // Minimized or hidden windows leave the screen.
  ASSERT_EQ(
      control(*desktop, R"({"op":"update","node":"first","set":{"minimized":true}})").at("ok"),
      true);
  // Starting from {2, 301, 201, 202}, minimizing removes 201 and hiding application 502 removes
  // 301, which leaves {2, 202}.
  ASSERT_EQ(control(*desktop, R"({"op":"update","app":502,"set":{"hidden":true}})").at("ok"), true);
  EXPECT_EQ(numbers(*ws.copyWindowList(kWindowListOnScreenExcludingDesktop)),
            (std::vector<std::int64_t>{2, 202}));
}

TEST(SimWorkspace, ActivationRaisesAndStealsFocusHolds) {
  auto desktop = loadFixture("two-windows.json");
  Workspace& workspace = desktop->desktop().workspace;
  WindowServer& ws = desktop->desktop().windowServer;
  // 501 is frontmost although 502's window 301 leads layer 0, so the active application is not
  // derived from the z-order.
  EXPECT_EQ(workspace.frontmostApplication()->pid, 501);
  EXPECT_TRUE(workspace.activate(502, kActivateIgnoringOtherApps));
  EXPECT_EQ(workspace.frontmostApplication()->pid, 502);
  EXPECT_TRUE(workspace.runningApplication(502)->active);
  EXPECT_FALSE(workspace.runningApplication(501)->active);
  // Activation raises both windows of 502 as a block in their existing order: {301, 201, 202, 302}
  // becomes {301, 302, 201, 202}. Window 2 stays first because its layer is higher. The list must
  // include off-screen windows, or the move of 302 would not show.
  EXPECT_EQ(numbers(*ws.copyWindowList(kWindowListExcludeDesktopElements)),
            (std::vector<std::int64_t>{2, 301, 302, 201, 202}));

  ASSERT_EQ(control(*desktop, R"({"op":"update","app":502,"set":{"stealsFocus":true}})").at("ok"),
            true);
  // The call reports true although 502 keeps the front, so the result says that the request was
  // taken, not that focus moved. Callers have to read frontmostApplication() to know.
  EXPECT_TRUE(workspace.activate(501, kActivateIgnoringOtherApps));
  EXPECT_EQ(workspace.frontmostApplication()->pid, 502);
  // A pid that names no application is the case that returns false.
  EXPECT_FALSE(workspace.activate(9999, 0));
}

TEST(SimWorkspace, QuitsHonourTheApplication) {
  auto desktop = loadFixture("two-windows.json");
  Workspace& workspace = desktop->desktop().workspace;
  ASSERT_EQ(control(*desktop, R"({"op":"update","app":502,"set":{"quits":"refuses"}})").at("ok"),
            true);
  // With "refuses", a polite quit is accepted but has no effect, and only the forced quit below
  // ends the application.
  EXPECT_TRUE(workspace.terminate(502));
  EXPECT_FALSE(workspace.runningApplication(502)->terminated);
  EXPECT_TRUE(workspace.forceTerminate(502));
  // The lookup by pid still yields the record after the quit, with its terminated flag set; the
  // dereference relies on that.
  EXPECT_TRUE(workspace.runningApplication(502)->terminated);
  // A terminated instance is still listed by bundle id, but not as running.
  EXPECT_EQ(workspace.runningApplications("com.example.other").size(), 1u);
  EXPECT_EQ(workspace.runningApplications().size(), 1u);
  // The process probe has to agree with the workspace: once terminated, the simulated pid counts
  // as gone for the system too.
  EXPECT_EQ(desktop->desktop().system.probeProcess(502), ProcessProbe::noSuchProcess);

  // "never" is stronger than "refuses": even a forced quit returns false and leaves the
  // application running.
  ASSERT_EQ(control(*desktop, R"({"op":"update","app":501,"set":{"quits":"never"}})").at("ok"),
            true);
  EXPECT_FALSE(workspace.forceTerminate(501));
  EXPECT_FALSE(workspace.runningApplication(501)->terminated);
  // The window list forgets a quit application's windows.
  // Held in a local: iterating *copyWindowList(...) directly would walk a destroyed temporary.
  const auto windows = desktop->desktop().windowServer.copyWindowList(kWindowListOptionAll);
  // Stops the test here when no list came back, since the loop dereferences it.
  ASSERT_TRUE(windows);
  for (const WindowInfo& w : *windows) EXPECT_NE(w.ownerPid, 502);
}

TEST(SimWorkspace, ExitWatchOfASimulatedProcessFiresOnQuit) {
  auto desktop = loadFixture("two-windows.json");
  // These three are declared before the watch, so they are destroyed after it; the callback holds
  // references to them.
  std::mutex m;
  std::condition_variable cv;
  bool fired = false;
  auto watch = desktop->desktop().system.watchProcessExit(502, [&] {
    std::lock_guard<std::mutex> lock(m);
    fired = true;
    cv.notify_all();
  });
  ASSERT_TRUE(watch);
  ASSERT_EQ(control(*desktop, R"({"op":"quit","pid":502})").at("ok"), true);
  // The lock is taken only after the quit command has returned. Holding it earlier would deadlock
  // if the callback ran on this thread. The predicate also covers a callback that fired before the
  // wait began, whose notification would otherwise be missed.
  std::unique_lock<std::mutex> lock(m);
  EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return fired; }));
}

// Receives the result of one openApplication call and lets the test block until it arrives. The
// completion captures this object's address, so it must stay alive until the callback has run.
struct Launch {
  std::mutex m;
  std::condition_variable cv;
  std::optional<OpenOutcome> outcome;

  std::function<void(OpenOutcome)> completion() {
    return [this](OpenOutcome o) {
      std::lock_guard<std::mutex> lock(m);
      // Stored under the lock and before the notification, so a woken waiter finds the outcome
      // set.
      outcome = std::move(o);
      cv.notify_all();
    };
  }
  // Returns at once if the outcome is already there, and false if the limit passes first. The
  // tests read outcome without the lock, but only after this has returned true.
  bool wait(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(m);
    return cv.wait_for(lock, limit, [&] { return outcome.has_value(); });
  }
};

TEST(SimWorkspace, LaunchesFollowInstalledWithFreshNumbersAfterTheirDelays) {
  auto desktop = SimDesktop::demo(testing::simOptions());
  Workspace& workspace = desktop->desktop().workspace;
  Accessibility& ax = desktop->desktop().accessibility;
  ASSERT_EQ(workspace.urlForApplication("com.example.editor"), "/Applications/Editor.app");
  ASSERT_TRUE(workspace.fileExists("/Applications/Editor.app"));
  EXPECT_FALSE(workspace.fileExists("/Applications/Nothing.app"));

  Launch launch;
  // Taken before the launch is requested, so the 50 ms lower bound below covers the whole
  // simulated delay.
  const auto started = std::chrono::steady_clock::now();
  // The fields are, in order, activates, createsNewInstance and arguments, as the launch record
  // checked further down confirms.
  workspace.openApplication("/Applications/Editor.app", OpenConfiguration{true, false, {"--new"}},
                            launch.completion());
  ASSERT_TRUE(launch.wait(std::chrono::seconds(5)));
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(50));
  ASSERT_TRUE(launch.outcome->application);
  const Pid pid = launch.outcome->application->pid;
  // The new process gets a pid above 502 instead of reusing a lower one. The test reads it from
  // the outcome and does not assume a fixed value.
  EXPECT_GT(pid, 502);
  EXPECT_EQ(workspace.frontmostApplication()->pid, pid);

  // The window comes later; until then the application has none.
  const Element app = ax.createApplication(pid);
  std::size_t count = 0;
  // Polls up to 100 times with 10 ms pauses, so about one second at most. AXWindows must be an
  // array even while it is empty, because the result of array() is dereferenced on each pass.
  for (int i = 0; i < 100 && count == 0; ++i) {
    count = ax.copyAttributeValue(app, "AXWindows").value.array()->size();
    if (count == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(count, 1u);
  EXPECT_TRUE(desktop->element("editor-text"));
  const json::object report = testing::state(*desktop);
  const json::value record = report.at("launches").at(0);
  EXPECT_EQ(record.at("bundleId"), "com.example.editor");
  EXPECT_EQ(record.at("arguments").at(0), "--new");
  EXPECT_EQ(record.at("activates"), true);
  EXPECT_EQ(record.at("createsNewInstance"), false);
  EXPECT_EQ(record.at("pid"), pid);
  // Its window number is above every number of the scenario.
  EXPECT_GT(report.at("state").at("applications").at(3).at("windows").at(0).at("number").as_int64(),
            4300);
}

TEST(SimWorkspace, FailingAndReusedLaunches) {
  auto desktop = testing::load(R"({
    "applications": [{"pid": 600, "bundleId": "com.example.app", "bundlePath": "/A.app"}],
    "installed": [{"bundleId": "com.example.app", "path": "/A.app"},
                  {"bundleId": "com.example.bad", "path": "/B.app", "fails": "The file is damaged"}]})");
  Workspace& workspace = desktop->desktop().workspace;
  // One object per launch, so the two completions cannot overwrite each other's outcome, whichever
  // finishes first.
  Launch reused, failed;
  workspace.openApplication("/A.app", OpenConfiguration{}, reused.completion());
  workspace.openApplication("/B.app", OpenConfiguration{}, failed.completion());
  ASSERT_TRUE(reused.wait(std::chrono::seconds(5)));
  ASSERT_TRUE(failed.wait(std::chrono::seconds(5)));
  // The running instance at the same bundle path is handed back with its pid 600; no new process
  // is started.
  EXPECT_EQ(reused.outcome->application->pid, 600);
  // A failed launch still calls its completion, with no application and with the scenario's
  // "fails" text as the description.
  EXPECT_FALSE(failed.outcome->application);
  EXPECT_EQ(failed.outcome->errorDescription, "The file is damaged");
}

TEST(SimPermissions, PromptsAndRequestsAreCountedAndGrantOnRequestGrants) {
  auto desktop = loadFixture("untrusted.json");
  Desktop d = desktop->desktop();
  EXPECT_FALSE(d.accessibility.isProcessTrustedWithPrompt(true));
  EXPECT_FALSE(d.events.requestListenAccess());
  // Asking alone changes nothing until grantOnRequest is switched on.
  EXPECT_FALSE(d.accessibility.isProcessTrusted());
  ASSERT_EQ(control(*desktop, R"({"op":"update","system":{"grantOnRequest":true}})").at("ok"),
            true);
  EXPECT_FALSE(d.screenCapture.requestAccess());  // the answer is the one before the user's choice
  EXPECT_TRUE(d.screenCapture.preflightAccess());
  // The second accessibility request still answers false but grants the permission, so the next
  // call is the first to answer true.
  EXPECT_FALSE(d.accessibility.isProcessTrustedWithPrompt(true));
  EXPECT_TRUE(d.accessibility.isProcessTrustedWithPrompt(true));
  EXPECT_TRUE(d.accessibility.isProcessTrustedWithPrompt(false));  // no prompt, not counted

  const json::object report = testing::state(*desktop);
  // The three calls that passed true are counted. The first two met a missing permission and so
  // prompted, which gives 3 requests but 2 prompts.
  EXPECT_EQ(report.at("requests").at("accessibility"), 3);
  EXPECT_EQ(report.at("prompts").at("accessibility"), 2);  // a granted permission shows no prompt
  EXPECT_EQ(report.at("requests").at("inputMonitoring"), 1);
  EXPECT_EQ(report.at("requests").at("screenRecording"), 1);
}

TEST(SimCodeSigningTest, PeersAreCheckedAgainstTeamIdentifierAndValidity) {
  auto desktop = loadFixture("signing.json");
  CodeSigning& signing = desktop->desktop().codeSigning;
  EXPECT_EQ(signing.ownTeamIdentifier(), "ABCDE12345");
  EXPECT_EQ(signing.mainBundlePath(), "/Applications/Torvix.app/Contents/MacOS/TorvixAutomation");
  auto requirement = signing.createRequirement(
      "anchor apple generic and certificate leaf[subject.OU] = \"ABCDE12345\" and identifier "
      "\"net.torvix.desktop.java\"");
  ASSERT_TRUE(requirement);
  // An identifier without the anchor and team clauses is rejected when the requirement is created,
  // before any peer is checked.
  EXPECT_FALSE(signing.createRequirement("identifier \"net.torvix.desktop.java\""));

  struct Case {
    Pid pid;
    int status;
  };
  // The accepted peer is the test's own parent process, whose pid is known only at run time. Both
  // 4000 and 4001 are found as code but fail the requirement, so lookup and validity are separate
  // steps.
  for (const Case& c :
       {Case{static_cast<Pid>(::getppid()), 0}, Case{4000, -67050}, Case{4001, -67050}}) {
    PeerCredentials peer;
    peer.pid = c.pid;
    auto code = signing.guestCode(peer);
    ASSERT_TRUE(code) << c.pid;
    EXPECT_EQ(signing.checkValidity(*code, *requirement, kCodeCheckStrictValidate), c.status)
        << c.pid;
  }
  PeerCredentials parent;
  parent.pid = static_cast<Pid>(::getppid());
  EXPECT_EQ(signing.staticCodePath(*signing.guestCode(parent)),
            "/Applications/Torvix.app/Contents/Resources/bundle/jre/bin/java");
  PeerCredentials stranger;
  stranger.pid = 4002;
  // A pid the scenario does not know yields no code object at all, unlike 4000 and 4001.
  EXPECT_FALSE(signing.guestCode(stranger));

  // The trailing underscore is needed because unsigned is a keyword.
  auto unsigned_ = loadFixture("minimal.json");
  EXPECT_FALSE(unsigned_->desktop().codeSigning.ownTeamIdentifier());
}

TEST(SimSystemFacts, SessionScaleVersionAndSimulatedStartTimes) {
  auto desktop =
      testing::load(R"({"system": {"osVersion": "13.6.1", "session": null, "backingScale": null,
                                               "secureInput": true},
                                   "applications": [{"pid": 501, "startedAtMs": 1234}]})");
  Desktop d = desktop->desktop();
  // An explicit null in the scenario comes back as an empty result, not as a default value.
  EXPECT_FALSE(d.windowServer.currentSession());
  EXPECT_FALSE(d.windowServer.mainScreenBackingScale());
  EXPECT_TRUE(d.windowServer.isSecureEventInputEnabled());
  const OsVersion v = d.system.osVersion();
  EXPECT_EQ(v.major, 13);
  EXPECT_EQ(v.minor, 6);
  EXPECT_EQ(v.patch, 1);
  EXPECT_EQ(d.system.processStartMilliseconds(501), 1234);
  // The scenario names no display, so the display number and the 1440 by 900 bounds are the
  // simulation's defaults.
  EXPECT_EQ(d.windowServer.mainDisplay(), 1u);
  EXPECT_EQ(d.windowServer.displayBounds(1), Rect::make(0, 0, 1440, 900));
}

// Whatever version a scenario names, the simulated desktop plays macOS: its
// grants are System Settings' (the helper words those hints), its prompts are
// the system's dialogs, its captures ScreenCaptureKit's.
TEST(SimSystemFacts, TheDesktopPlaysMacOS) {
  auto desktop = testing::load(R"({"system": {"osVersion": "12.7.4"}})");
  Desktop d = desktop->desktop();
  EXPECT_EQ(d.system.osVersion().name, "macOS");
  EXPECT_EQ(d.facts.name(), "sim");
  EXPECT_EQ(desktop->name(), "sim");
  EXPECT_FALSE(d.facts.noDesktop());
  EXPECT_TRUE(d.facts.showsPermissionPrompts());
  for (const char* permission : {"accessibility", "inputMonitoring", "screenRecording"}) {
    // An empty answer is expected for each permission name; the name is printed to show which one
    // failed.
    EXPECT_FALSE(d.facts.grantAdvice(permission)) << permission;
  }
  EXPECT_EQ(d.facts.screenCaptureBackend(), "ScreenCaptureKit");
}

}  // namespace
}  // namespace torvix::platform::sim
