#include "none/none_desktop.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <utility>

#include "posix/completion_threads.hpp"
#include "posix/posix_code_signing.hpp"
#include "posix/posix_system.hpp"

namespace torvix::platform {
namespace {

// The element handles of an untrusted process: they exist, but every call on
// them is refused the way the platform refuses an untrusted caller.
class NoneElement final : public ElementRef {
 public:
  explicit NoneElement(Pid pid) : pid_(pid) {}
  bool equals(const ElementRef& other) const override {
    const auto* o = dynamic_cast<const NoneElement*>(&other);
    return o != nullptr && o->pid_ == pid_;
  }
  std::size_t hash() const override { return std::hash<Pid>()(pid_); }
  std::string debugDescription() const override {
    return pid_ < 0 ? "<system-wide element>"
                    : "<application element pid " + std::to_string(pid_) + ">";
  }

 private:
  Pid pid_;  // -1 for the system-wide element
};

class NoneAccessibility final : public Accessibility {
 public:
  bool isProcessTrusted() override { return false; }
  bool isProcessTrustedWithPrompt(bool) override { return false; }
  Element createApplication(Pid pid) override {
    return Element(std::make_shared<NoneElement>(pid));
  }
  Element createSystemWide() override { return Element(std::make_shared<NoneElement>(-1)); }
  AXError setMessagingTimeout(const Element&, double) override { return AXError::apiDisabled; }
  AttributeResult copyAttributeValue(const Element&, std::string_view) override {
    return AttributeResult{AXError::apiDisabled, {}};
  }
  AXError setAttributeValue(const Element&, std::string_view, const AXValue&) override {
    return AXError::apiDisabled;
  }
  SettableResult isAttributeSettable(const Element&, std::string_view) override {
    return SettableResult{AXError::apiDisabled, false};
  }
  AXError performAction(const Element&, std::string_view) override { return AXError::apiDisabled; }
  ActionNamesResult copyActionNames(const Element&) override {
    return ActionNamesResult{AXError::apiDisabled, {}};
  }
  ElementResult copyElementAtPosition(const Element&, float, float) override {
    return ElementResult{AXError::apiDisabled, {}};
  }
  PidResult getPid(const Element&) override { return PidResult{AXError::apiDisabled, 0}; }
};

class NoneWorkspace final : public Workspace, public NoneWorkspaceView {
 public:
  std::vector<RunningApplication> runningApplications() override { return {}; }
  std::vector<RunningApplication> runningApplications(std::string_view) override { return {}; }
  std::optional<RunningApplication> runningApplication(Pid) override { return std::nullopt; }
  std::optional<RunningApplication> frontmostApplication() override { return std::nullopt; }
  bool activate(Pid, unsigned) override { return false; }
  bool terminate(Pid) override { return false; }
  bool forceTerminate(Pid) override { return false; }
  std::optional<std::string> urlForApplication(std::string_view) override { return std::nullopt; }
  // The file system is the real one, even though nothing can be opened.
  bool fileExists(const std::string& path) override {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
  }
  void openApplication(const std::string&, const OpenConfiguration&,
                       std::function<void(OpenOutcome)> completion) override {
    completions_.run([completion = std::move(completion)] {
      completion(OpenOutcome{std::nullopt, "No applications can be opened on this desktop"});
    });
  }

  void setActivationPolicy(ActivationPolicy policy) override {
    std::lock_guard lock(mutex_);
    policy_ = policy;
  }
  std::optional<ActivationPolicy> activationPolicy() const override {
    std::lock_guard lock(mutex_);
    return policy_;
  }

  // Nothing to run: the main thread sleeps while the helper's own threads
  // work, until one of them ends the process.
  [[noreturn]] void runMainLoop() override {
    for (;;) ::pause();
  }

 private:
  mutable std::mutex mutex_;
  std::optional<ActivationPolicy> policy_;
  CompletionThreads completions_{"torvix-none-open"};
};

class NoneWindowServer final : public WindowServer {
 public:
  std::optional<std::vector<WindowInfo>> copyWindowList(unsigned) override {
    return std::vector<WindowInfo>{};
  }
  std::vector<DisplayId> activeDisplays() override { return {}; }
  Rect displayBounds(DisplayId) override { return Rect{}; }
  DisplayId mainDisplay() override { return 0; }
  std::optional<SessionInfo> currentSession() override { return std::nullopt; }
  std::optional<double> mainScreenBackingScale() override { return std::nullopt; }
  bool isSecureEventInputEnabled() override { return false; }
  std::optional<WindowState> windowState(WindowId) override { return std::nullopt; }
  bool requestWindowState(WindowId, WindowState) override { return false; }
  bool requestWindowClose(WindowId) override { return false; }
};

class NoneScreenCapture final : public ScreenCapture {
 public:
  static constexpr const char* unavailable = "Screen capture is not available on this desktop";

  bool preflightAccess() override { return false; }
  bool requestAccess() override { return false; }
  void shareableContent(std::function<void(ShareableContentResult)> completion) override {
    completions_.run([completion = std::move(completion)] {
      completion(ShareableContentResult{std::nullopt, std::string(unavailable)});
    });
  }
  std::unique_ptr<CaptureStream> createStream(const ContentFilter&, const StreamConfiguration&,
                                              StreamOutput&, std::string& error) override {
    error = unavailable;
    return nullptr;
  }

 private:
  CompletionThreads completions_{"torvix-none-cap"};
};

class NoneEventSource final : public EventSource {};

// Events can be made and posted, but nothing on this desktop receives them;
// listening is never allowed.
class NoneEvents final : public Events {
 public:
  std::shared_ptr<EventSource> createSource(int) override {
    return std::make_shared<NoneEventSource>();
  }
  std::optional<InputEvent> createMouseEvent(EventSource*, EventType type, Point location,
                                             std::int64_t button) override {
    InputEvent event;
    event.type = type;
    event.location = location;
    event.mouseButton = button;
    return event;
  }
  std::optional<InputEvent> createKeyboardEvent(EventSource*, std::uint16_t keyCode,
                                                bool keyDown) override {
    InputEvent event;
    event.type = keyDown ? EventType::keyDown : EventType::keyUp;
    event.keyCode = keyCode;
    return event;
  }
  void post(const InputEvent&) override {}
  bool preflightListenAccess() override { return false; }
  bool requestListenAccess() override { return false; }
  std::unique_ptr<EventTap> createListenOnlyTap(std::uint64_t, TapCallback) override {
    return nullptr;
  }
};

// No clipboard to reach.
class NoneClipboard final : public Clipboard {
 public:
  ClipboardRead readText() override {
    return ClipboardRead{ClipboardStatus::unavailable, std::nullopt};
  }
  ClipboardStatus writeText(std::string_view) override { return ClipboardStatus::unavailable; }
  std::size_t maximumTextBytes() const override { return 0; }
};

// Nothing is granted here and no dialog is ever shown: every hint says what
// would give the helper a desktop.
class NoneFacts final : public DesktopFacts {
 public:
  explicit NoneFacts(NoDesktop why) : why_(std::move(why)) {}

  std::string name() const override { return "none"; }
  std::optional<NoDesktop> noDesktop() const override { return why_; }
  bool showsPermissionPrompts() const override { return false; }
  std::optional<std::string> grantAdvice(std::string_view) const override {
    if (why_.reason == NoDesktopReason::noDisplay) {
      return why_.explanation +
             ", so the helper runs without a desktop and nothing can be granted. Start it with "
             "DISPLAY naming a running X server (for example DISPLAY=:0).";
    }
    return std::string(
        "The helper was started with TORVIX_AUTOMATION_PLATFORM=none, without a desktop, where "
        "nothing can be granted. Start it without that setting (or with x11) on an X display.");
  }
  std::string screenCaptureBackend() const override { return "none"; }

 private:
  NoDesktop why_;
};

class NoneDesktop final : public DesktopBackend {
 public:
  explicit NoneDesktop(NoDesktop why) : facts_(std::move(why)) {}

  Desktop desktop() override {
    return Desktop{accessibility_, workspace_, windowServer_, screenCapture_, events_,
                   codeSigning_,   system_,    facts_,        clipboard_};
  }
  std::string name() const override { return facts_.name(); }

 private:
  NoneFacts facts_;
  PosixSystem system_;
  PosixCodeSigning codeSigning_;
  NoneAccessibility accessibility_;
  NoneWorkspace workspace_;
  NoneWindowServer windowServer_;
  NoneScreenCapture screenCapture_;
  NoneEvents events_;
  NoneClipboard clipboard_;
};

}  // namespace

std::unique_ptr<DesktopBackend> makeNoneDesktop(NoDesktop why) {
  return std::make_unique<NoneDesktop>(std::move(why));
}

NoDesktop requestedNoDesktop() {
  return NoDesktop{NoDesktopReason::requested,
                   "TORVIX_AUTOMATION_PLATFORM=none asked for no desktop"};
}

}  // namespace torvix::platform
