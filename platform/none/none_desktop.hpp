#pragma once
// A desktop with nothing on it and nothing granted: the helper is not trusted
// for accessibility, may neither listen to input nor capture the screen, and
// sees no applications, windows, displays or session. Process, clock, log and
// peer facts are the real ones (PosixSystem, PosixCodeSigning). The helper
// runs on it wherever no real desktop backend exists.
#include <memory>
#include <optional>

#include "torvix/platform/desktop.hpp"
#include "torvix/platform/workspace.hpp"

namespace torvix::platform {

// The none desktop's workspace also tells what activation policy the helper
// asked for, so tests can see that start-up set it.
class NoneWorkspaceView {
 public:
  virtual ~NoneWorkspaceView() = default;
  // nullopt until setActivationPolicy is called.
  virtual std::optional<ActivationPolicy> activationPolicy() const = 0;
};

// The reason of TORVIX_AUTOMATION_PLATFORM=none.
NoDesktop requestedNoDesktop();

// `why` is what health and capabilities report, and what every permission
// hint tells the user to change.
std::unique_ptr<DesktopBackend> makeNoneDesktop(NoDesktop why = requestedNoDesktop());

}  // namespace torvix::platform
