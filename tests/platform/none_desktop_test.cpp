/*
 * Checks the desktop backend called none: permissions are refused, nothing is on screen, and
 * opening or capturing fails with a description. The fixture tests take the backend straight from
 * makeNoneDesktop, while the factory tests go through openDesktop, where the platform string and
 * the DISPLAY variable decide the outcome. A failure reaches the caller as an error code, an empty
 * optional, a null pointer, a callback or a DesktopError, depending on the call, and the tests pin
 * down which.
 */
#include "../platform/none/none_desktop.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include <atomic>
#include <future>
#include <thread>

#include "support/helper_process.hpp"

namespace torvix::platform {
namespace {

class NoneDesktopTest : public ::testing::Test {
 protected:
  // Must stay above desktop: members are initialised in declaration order, and the next
  // initializer calls through this pointer.
  std::unique_ptr<DesktopBackend> backend = makeNoneDesktop();
  Desktop desktop = backend->desktop();
};

TEST_F(NoneDesktopTest, NothingIsGranted) {
  EXPECT_EQ(backend->name(), "none");
  EXPECT_FALSE(desktop.accessibility.isProcessTrusted());
  EXPECT_FALSE(desktop.accessibility.isProcessTrustedWithPrompt(true));
  EXPECT_FALSE(desktop.events.preflightListenAccess());
  EXPECT_FALSE(desktop.events.requestListenAccess());
  EXPECT_FALSE(desktop.screenCapture.preflightAccess());
  EXPECT_FALSE(desktop.screenCapture.requestAccess());
  // Every bit of the first argument is set, so the null result cannot be blamed on a request that
  // selects nothing.
  EXPECT_EQ(desktop.events.createListenOnlyTap(~0ULL, [](EventType, const InputEvent&) {}),
            nullptr);
  EXPECT_FALSE(desktop.windowServer.isSecureEventInputEnabled());
}

TEST_F(NoneDesktopTest, AccessibilityRefusesAnUntrustedCaller) {
  Accessibility& ax = desktop.accessibility;
  // Making a handle succeeds without permission; it is the use of the handle that gets refused
  // below. Two handles for pid 123 compare equal, and neither equals the system-wide element.
  const Element app = ax.createApplication(123);
  ASSERT_TRUE(app);
  EXPECT_EQ(app, ax.createApplication(123));
  EXPECT_FALSE(app == ax.createSystemWide());
  EXPECT_EQ(ax.copyAttributeValue(app, "AXRole").error, AXError::apiDisabled);
  EXPECT_EQ(ax.setAttributeValue(app, "AXValue", AXValue("x")), AXError::apiDisabled);
  EXPECT_EQ(ax.isAttributeSettable(app, "AXValue").error, AXError::apiDisabled);
  EXPECT_EQ(ax.performAction(app, "AXPress"), AXError::apiDisabled);
  EXPECT_EQ(ax.copyActionNames(app).error, AXError::apiDisabled);
  EXPECT_EQ(ax.copyElementAtPosition(ax.createSystemWide(), 1, 1).error, AXError::apiDisabled);
  EXPECT_EQ(ax.getPid(app).error, AXError::apiDisabled);
}

TEST_F(NoneDesktopTest, NothingIsOnScreen) {
  EXPECT_TRUE(desktop.workspace.runningApplications().empty());
  EXPECT_FALSE(desktop.workspace.frontmostApplication());
  EXPECT_FALSE(desktop.workspace.urlForApplication("com.example.notes"));
  // An engaged but empty optional means the list was read and holds no windows. An empty optional
  // would be a different answer, so the test tells the two apart before it dereferences.
  const std::optional<std::vector<WindowInfo>> windows = desktop.windowServer.copyWindowList(0);
  ASSERT_TRUE(windows);
  EXPECT_TRUE(windows->empty());
  EXPECT_TRUE(desktop.windowServer.activeDisplays().empty());
  EXPECT_FALSE(desktop.windowServer.currentSession());
  EXPECT_FALSE(desktop.windowServer.mainScreenBackingScale());
}

TEST_F(NoneDesktopTest, OpeningAndCapturingFailOnAnotherThread) {
  std::promise<OpenOutcome> opened;
  const std::thread::id caller = std::this_thread::get_id();
  // Written in the callback before set_value, so once get() returns the flag is settled. A
  // callback run directly on the calling thread would leave it false and fail the test.
  std::atomic<bool> otherThread{false};
  desktop.workspace.openApplication("/Applications/Notes.app", OpenConfiguration{},
                                    [&](OpenOutcome outcome) {
                                      otherThread = std::this_thread::get_id() != caller;
                                      opened.set_value(std::move(outcome));
                                    });
  // Blocks until the callback has delivered, which also keeps the locals it captured by reference
  // alive while it uses them.
  const OpenOutcome outcome = opened.get_future().get();
  EXPECT_TRUE(otherThread.load());
  EXPECT_FALSE(outcome.application);
  EXPECT_TRUE(outcome.errorDescription);

  std::promise<ShareableContentResult> content;
  desktop.screenCapture.shareableContent(
      [&](ShareableContentResult r) { content.set_value(std::move(r)); });
  const ShareableContentResult result = content.get_future().get();
  EXPECT_FALSE(result.content);
  EXPECT_TRUE(result.errorDescription);

  // Empty handlers are enough, because createStream is expected to hand back no stream.
  struct Output : StreamOutput {
    void didOutputFrame(const Frame&) override {}
    void didStopWithError(const std::string&) override {}
  } output;
  // Starts empty, so text found here afterwards must come from createStream, which reports failure
  // both by a null pointer and by this string.
  std::string error;
  EXPECT_EQ(desktop.screenCapture.createStream(ContentFilter::ofDisplay(1, {}),
                                               StreamConfiguration{}, output, error),
            nullptr);
  EXPECT_FALSE(error.empty());
}

TEST_F(NoneDesktopTest, RecordsTheActivationPolicy) {
  // The recorded policy is read through a second type of the same object; the cast gives null if
  // the workspace is not a NoneWorkspaceView.
  const auto* view = dynamic_cast<const NoneWorkspaceView*>(&desktop.workspace);
  ASSERT_NE(view, nullptr);
  // Before the first call the policy is absent rather than some default, so a caller can tell that
  // nothing was set.
  EXPECT_EQ(view->activationPolicy(), std::nullopt);
  desktop.workspace.setActivationPolicy(ActivationPolicy::accessory);
  EXPECT_EQ(view->activationPolicy(), ActivationPolicy::accessory);
}

TEST(DesktopFactoryTest, PicksNoneOrRefusesUnknownPlatforms) {
  // No display answers here (each test runs in a process of its own), so
  // unset means none, and x11 named outright cannot start.
  ::setenv("DISPLAY", ":65000", 1);
  // Two routes to one result: the empty string falls back after the display fails to answer, while
  // "none" asks for it by name.
  for (const char* platform : {"", "none"}) {
    EXPECT_EQ(openDesktop(DesktopOptions{platform, std::nullopt, 0})->name(), "none") << platform;
  }
  // Naming x11 rules out the fallback, so the same dead display now ends in an exception.
  // ADD_FAILURE catches the case where openDesktop returns normally.
  try {
    openDesktop(DesktopOptions{"x11", std::nullopt, 0});
    ADD_FAILURE() << "x11 opened without a display";
  } catch (const DesktopError& error) {
    EXPECT_EQ(std::string(error.what()),
              "TORVIX_AUTOMATION_PLATFORM: cannot open the X display :65000");
  }
  // Names match exactly, with no case folding or trimming. The message repeats the input as given,
  // so " none" yields two spaces after the word platform.
  for (const char* platform : {"None", "bogus", "simulator", " none"}) {
    try {
      openDesktop(DesktopOptions{platform, std::nullopt, 0});
      ADD_FAILURE() << platform << " opened";
    } catch (const DesktopError& error) {
      EXPECT_EQ(std::string(error.what()),
                std::string("TORVIX_AUTOMATION_PLATFORM: unknown platform ") + platform);
    }
  }
}

// The none desktop says why it runs, and its hints say what would give the
// helper a desktop; it never claims a dialog.
TEST(DesktopFactoryTest, TheNoneDesktopTellsWhyItRuns) {
  // An unset DISPLAY and an empty one give the same explanation. The last two rows share a display
  // and differ in platform: an explicit "none" is reported as requested, even though :65000 would
  // not have answered either.
  const struct {
    const char* display;  // nullptr: unset
    const char* platform;
    NoDesktopReason reason;
    std::string explanation;
  } cases[] = {
      {nullptr, "", NoDesktopReason::noDisplay, "No X display answered (DISPLAY is not set)"},
      {"", "", NoDesktopReason::noDisplay, "No X display answered (DISPLAY is not set)"},
      {":65000", "", NoDesktopReason::noDisplay, "No X display answered at DISPLAY=:65000"},
      {":65000", "none", NoDesktopReason::requested,
       "TORVIX_AUTOMATION_PLATFORM=none asked for no desktop"},
  };
  for (const auto& c : cases) {
    // The null check matters because building a std::string from a null pointer is undefined
    // behaviour.
    SCOPED_TRACE(std::string(c.display ? c.display : "(unset)") + " / " + c.platform);
    if (c.display) {
      ::setenv("DISPLAY", c.display, 1);
    } else {
      ::unsetenv("DISPLAY");
    }
    // Kept in a variable for the whole iteration, because facts is a reference reached through it.
    std::unique_ptr<DesktopBackend> backend =
        openDesktop(DesktopOptions{c.platform, std::nullopt, 0});
    const DesktopFacts& facts = backend->desktop().facts;
    EXPECT_EQ(facts.name(), "none");
    const std::optional<NoDesktop> why = facts.noDesktop();
    ASSERT_TRUE(why);
    EXPECT_EQ(why->reason, c.reason);
    EXPECT_EQ(why->explanation, c.explanation);
    EXPECT_FALSE(facts.showsPermissionPrompts());
    EXPECT_EQ(facts.screenCaptureBackend(), "none");
    for (const char* permission : {"accessibility", "inputMonitoring", "screenRecording"}) {
      const std::optional<std::string> advice = facts.grantAdvice(permission);
      // Stops the test on a missing advice, since the next checks dereference it.
      ASSERT_TRUE(advice) << permission;
      EXPECT_EQ(advice->find("System Settings"), std::string::npos) << *advice;
      // The advice has to name the setting behind the outcome. For the row with :65000 and "none"
      // that is the platform variable, although DISPLAY is set as well.
      const std::string named =
          c.reason == NoDesktopReason::noDisplay ? "DISPLAY" : "TORVIX_AUTOMATION_PLATFORM=none";
      EXPECT_NE(advice->find(named), std::string::npos) << *advice;
    }
  }
}

}  // namespace
}  // namespace torvix::platform
