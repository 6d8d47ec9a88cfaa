#pragma once
// The platform services of the simulated desktop, each a thin face over the
// shared World. Every call takes the world's mutex for its own duration and
// never calls out (callbacks, completions) while holding it.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "posix/posix_code_signing.hpp"
#include "posix/posix_system.hpp"
#include "sim/sim_world.hpp"
#include "torvix/platform/accessibility.hpp"
#include "torvix/platform/clipboard.hpp"
#include "torvix/platform/code_signing.hpp"
#include "torvix/platform/events.hpp"
#include "torvix/platform/screen_capture.hpp"
#include "torvix/platform/system.hpp"
#include "torvix/platform/window_server.hpp"
#include "torvix/platform/workspace.hpp"

namespace torvix::platform::sim {

// What a simulated element handle holds: which desktop, what kind of element,
// its process, and the node it names. Handles never keep the desktop alive.
class SimElementRef : public ElementRef {
 public:
  enum class Kind { systemWide, application, node };
  SimElementRef(const World* w, Kind k, Pid p, std::uint64_t u)
      : world(w), kind(k), pid(p), uid(u) {}
  bool equals(const ElementRef& other) const override;
  std::size_t hash() const override;
  std::string debugDescription() const override;

  const World* const world;
  const Kind kind;
  const Pid pid;
  const std::uint64_t uid;
};

class SimAccessibility : public Accessibility {
 public:
  explicit SimAccessibility(std::shared_ptr<World> world) : world_(std::move(world)) {}
  bool isProcessTrusted() override;
  bool isProcessTrustedWithPrompt(bool prompt) override;
  Element createApplication(Pid pid) override;
  Element createSystemWide() override;
  AXError setMessagingTimeout(const Element& element, double seconds) override;
  AttributeResult copyAttributeValue(const Element& element, std::string_view attribute) override;
  AXError setAttributeValue(const Element& element, std::string_view attribute,
                            const AXValue& value) override;
  SettableResult isAttributeSettable(const Element& element, std::string_view attribute) override;
  AXError performAction(const Element& element, std::string_view action) override;
  ActionNamesResult copyActionNames(const Element& element) override;
  ElementResult copyElementAtPosition(const Element& root, float x, float y) override;
  PidResult getPid(const Element& element) override;

 private:
  std::shared_ptr<World> world_;
};

class SimWorkspace : public Workspace {
 public:
  explicit SimWorkspace(std::shared_ptr<World> world) : world_(std::move(world)) {}
  std::vector<RunningApplication> runningApplications() override;
  std::vector<RunningApplication> runningApplications(std::string_view bundleId) override;
  std::optional<RunningApplication> runningApplication(Pid pid) override;
  std::optional<RunningApplication> frontmostApplication() override;
  bool activate(Pid pid, unsigned options) override;
  bool terminate(Pid pid) override;
  bool forceTerminate(Pid pid) override;
  std::optional<std::string> urlForApplication(std::string_view bundleId) override;
  bool fileExists(const std::string& path) override;
  void openApplication(const std::string& path, const OpenConfiguration& configuration,
                       std::function<void(OpenOutcome)> completion) override;
  void setActivationPolicy(ActivationPolicy policy) override;
  [[noreturn]] void runMainLoop() override;

 private:
  std::shared_ptr<World> world_;
};

class SimWindowServer : public WindowServer {
 public:
  explicit SimWindowServer(std::shared_ptr<World> world) : world_(std::move(world)) {}
  std::optional<std::vector<WindowInfo>> copyWindowList(unsigned option) override;
  std::vector<DisplayId> activeDisplays() override;
  Rect displayBounds(DisplayId display) override;
  DisplayId mainDisplay() override;
  std::optional<SessionInfo> currentSession() override;
  std::optional<double> mainScreenBackingScale() override;
  bool isSecureEventInputEnabled() override;
  // The simulated desktop answers as macOS does: a window's state is in its
  // accessibility attributes, and changed through them.
  std::optional<WindowState> windowState(WindowId) override { return std::nullopt; }
  bool requestWindowState(WindowId, WindowState) override { return false; }
  // Nor is there a window manager to ask for a close: the close button is.
  bool requestWindowClose(WindowId) override { return false; }

 private:
  std::shared_ptr<World> world_;
};

class SimScreenCapture : public ScreenCapture {
 public:
  explicit SimScreenCapture(std::shared_ptr<World> world) : world_(std::move(world)) {}
  bool preflightAccess() override;
  bool requestAccess() override;
  void shareableContent(std::function<void(ShareableContentResult)> completion) override;
  std::unique_ptr<CaptureStream> createStream(const ContentFilter& filter,
                                              const StreamConfiguration& configuration,
                                              StreamOutput& output, std::string& error) override;

 private:
  std::shared_ptr<World> world_;
};

class SimEvents : public Events {
 public:
  explicit SimEvents(std::shared_ptr<World> world) : world_(std::move(world)) {}
  std::shared_ptr<EventSource> createSource(int stateId) override;
  std::optional<InputEvent> createMouseEvent(EventSource* source, EventType type, Point location,
                                             std::int64_t button) override;
  std::optional<InputEvent> createKeyboardEvent(EventSource* source, std::uint16_t keyCode,
                                                bool keyDown) override;
  void post(const InputEvent& event) override;
  bool preflightListenAccess() override;
  bool requestListenAccess() override;
  std::unique_ptr<EventTap> createListenOnlyTap(std::uint64_t mask, TapCallback callback) override;

 private:
  std::shared_ptr<World> world_;
};

// Signing as the scenario plays it; the socket peer's credentials stay real.
class SimCodeSigning : public PosixCodeSigning {
 public:
  explicit SimCodeSigning(std::shared_ptr<World> world) : world_(std::move(world)) {}
  std::optional<std::string> ownTeamIdentifier() override;
  std::optional<std::string> mainBundlePath() override;
  std::shared_ptr<CodeObject> guestCode(const PeerCredentials& peer) override;
  std::shared_ptr<CodeRequirement> createRequirement(std::string_view text) override;
  int checkValidity(const CodeObject& code, const CodeRequirement& requirement,
                    unsigned flags) override;
  std::optional<std::string> staticCodePath(const CodeObject& code) override;

 private:
  std::shared_ptr<World> world_;
};

// Real processes stay real; the simulated applications' pids answer from the
// scenario.
class SimSystem : public PosixSystem {
 public:
  explicit SimSystem(std::shared_ptr<World> world) : world_(std::move(world)) {}
  std::optional<std::int64_t> processStartMilliseconds(Pid pid) override;
  ProcessProbe probeProcess(Pid pid) override;
  std::unique_ptr<ProcessExitWatch> watchProcessExit(Pid pid,
                                                     std::function<void()> onExit) override;
  OsVersion osVersion() override;
  // Sleeps for real, and the desktop's own time passes by as much.
  void sleepFor(std::chrono::duration<double> seconds) override;

 private:
  std::shared_ptr<World> world_;
};

// The scenario's clipboard ("system.clipboard"); "system.clipboardAvailable"
// false makes it unreachable.
class SimClipboard : public Clipboard {
 public:
  explicit SimClipboard(std::shared_ptr<World> world) : world_(std::move(world)) {}
  ClipboardRead readText() override;
  ClipboardStatus writeText(std::string_view text) override;
  // As much as the X11 desktop hands over without incremental transfers.
  std::size_t maximumTextBytes() const override { return kMaximumClipboardBytes; }
  static constexpr std::size_t kMaximumClipboardBytes = 256 * 1024;

 private:
  std::shared_ptr<World> world_;
};

// Renders what a stream with this filter sees now, at the configured pixel
// size. Requires the world's mutex.
Image renderFrame(World& world, const ContentFilter& filter,
                  const StreamConfiguration& configuration);

}  // namespace torvix::platform::sim
