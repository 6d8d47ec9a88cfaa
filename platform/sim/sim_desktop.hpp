#pragma once
// The simulated desktop: a deterministic, in-memory desktop described by a
// JSON scenario (docs/simulated-desktop.md), playing every platform service
// the helper uses, and steered at run time through control requests.
//
//   auto desktop = sim::SimDesktop::fromText(R"({"applications": [...]})", options);
//   platform::Desktop d = desktop->desktop();         // hand to the helper
//   desktop->control(json::parse(R"({"op":"state"})"));  // inspect or steer it
//
// Thread safety: every service and control() may be called from any thread.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "torvix/core/json.hpp"
#include "torvix/platform/desktop.hpp"

namespace torvix::platform {

// The "sim" and "sim:<path>" choices of TORVIX_AUTOMATION_PLATFORM; starts the
// control socket when options.simControlSocket is set. Throws DesktopError
// with one line naming the scenario key and what is wrong.
std::unique_ptr<DesktopBackend> makeSimDesktop(const DesktopOptions& options);

namespace sim {

class World;
class ControlServer;
class SimAccessibility;
class SimWorkspace;
class SimWindowServer;
class SimScreenCapture;
class SimEvents;
class SimCodeSigning;
class SimSystem;

// The simulated desktop plays macOS: its prompts are the system's dialogs,
// the user grants permissions in System Settings, and captures are taken
// with ScreenCaptureKit.
class SimFacts final : public DesktopFacts {
 public:
  std::string name() const override { return "sim"; }
  std::optional<NoDesktop> noDesktop() const override { return std::nullopt; }
  bool showsPermissionPrompts() const override { return true; }
  std::optional<std::string> grantAdvice(std::string_view) const override { return std::nullopt; }
  std::string screenCaptureBackend() const override { return "ScreenCaptureKit"; }
};

class SimDesktop : public DesktopBackend {
 public:
  // From scenario JSON text; `options.parentPid` is what "parent" names.
  static std::unique_ptr<SimDesktop> fromText(std::string_view scenario,
                                              const DesktopOptions& options);
  static std::unique_ptr<SimDesktop> fromFile(const std::string& path,
                                              const DesktopOptions& options);
  // The built-in demo desktop.
  static std::unique_ptr<SimDesktop> demo(const DesktopOptions& options);

  ~SimDesktop() override;
  SimDesktop(const SimDesktop&) = delete;
  SimDesktop& operator=(const SimDesktop&) = delete;

  Desktop desktop() override;
  std::string name() const override { return facts_.name(); }

  // One control request, exactly as the control socket takes it; the answer
  // is {"ok": true, ...} or {"ok": false, "error": ...}. Never throws.
  json::object control(const json::value& request);
  // The handle of the element whose scenario id is `nodeId`; no element when
  // none has it. For tests that start from a known element.
  Element element(const std::string& nodeId);

  // Serves control requests on a Unix socket at `path` until destroyed.
  // Throws DesktopError when the socket cannot be made.
  void serveControl(const std::string& path);

 private:
  explicit SimDesktop(std::shared_ptr<World> world);

  std::shared_ptr<World> world_;
  std::unique_ptr<SimAccessibility> accessibility_;
  std::unique_ptr<SimWorkspace> workspace_;
  std::unique_ptr<SimWindowServer> windowServer_;
  std::unique_ptr<SimScreenCapture> screenCapture_;
  std::unique_ptr<SimEvents> events_;
  std::unique_ptr<SimCodeSigning> codeSigning_;
  std::unique_ptr<SimSystem> system_;
  SimFacts facts_;
  std::unique_ptr<ControlServer> control_;  // last: stops first
};

// The scenario JSON of the built-in demo desktop.
std::string_view demoScenario();

}  // namespace sim
}  // namespace torvix::platform
