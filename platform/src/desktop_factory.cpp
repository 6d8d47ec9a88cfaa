#include <string>

#include "none/none_desktop.hpp"
#include "sim/sim_desktop.hpp"
#include "torvix/platform/desktop.hpp"

namespace torvix::platform {

std::unique_ptr<DesktopBackend> openDesktop(const DesktopOptions& options) {
  const std::string& platform = options.platform;
  // No real desktop backend exists for Linux yet, so unset means none.
  if (platform.empty() || platform == "none") return makeNoneDesktop();

  // The simulated desktop: "sim" (the built-in demo) or "sim:<scenario path>".
  if (platform == "sim" || platform.rfind("sim:", 0) == 0) return makeSimDesktop(options);

  throw DesktopError("TORVIX_AUTOMATION_PLATFORM: unknown platform " + platform);
}

}  // namespace torvix::platform
