#include "capture/capture_exclusions.hpp"

#include "context/helper_context.hpp"
#include "torvix/core/provider_error.hpp"
#include "torvix/core/uuid.hpp"
#include "torvix/platform/window_server.hpp"

namespace torvix {

using platform::Pid;
using platform::WindowId;

namespace Capture {

bool isExcluded(HelperContext& context, platform::Point point) {
  return context.exclusions.isExcludedPoint(point, context.desktop.windowServer);
}

bool isExcludedPid(HelperContext& context, Pid pid) {
  return context.exclusions.isExcludedPid(pid);
}

bool isExcludedWindow(HelperContext& context, WindowId window) {
  return context.exclusions.isExcludedWindow(window);
}

bool verifiedGeneration(HelperContext& context, std::string_view generation) {
  return context.exclusions.verifiedGeneration(generation);
}

void resetExclusions(HelperContext& context) { context.exclusions.reset(); }

}  // namespace Capture

}  // namespace torvix
