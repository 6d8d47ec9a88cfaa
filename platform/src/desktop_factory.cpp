#include <optional>
#include <string>
#include <utility>

#include "linux/linux_desktop.hpp"
#include "none/none_desktop.hpp"
#include "sim/sim_desktop.hpp"
#include "torvix/platform/desktop.hpp"

namespace torvix::platform {

std::unique_ptr<DesktopBackend> openDesktop(const DesktopOptions& options) {
  const std::string& platform = options.platform;
  // Unset means the real desktop when an X display answers, else none, which
  // then tells why.
  if (platform.empty()) {
    if (std::optional<std::string> why = whyNoX11Display()) {
      return makeNoneDesktop(NoDesktop{NoDesktopReason::noDisplay, std::move(*why)});
    }
    return makeLinuxDesktop(options);
  }
  if (platform == "none") return makeNoneDesktop(requestedNoDesktop());
  if (platform == "x11") return makeLinuxDesktop(options);

  // The simulated desktop: "sim" (the built-in demo) or "sim:<scenario path>".
  if (platform == "sim" || platform.rfind("sim:", 0) == 0) return makeSimDesktop(options);

  throw DesktopError("TORVIX_AUTOMATION_PLATFORM: unknown platform " + platform);
}

}  // namespace torvix::platform
