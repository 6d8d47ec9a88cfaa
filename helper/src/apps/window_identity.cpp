#include "apps/window_identity.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "ax/ax_access.hpp"
#include "capture/capture_exclusions.hpp"
#include "context/helper_context.hpp"
#include "torvix/core/provider_error.hpp"

namespace torvix::Apps {

std::optional<platform::WindowId> decimalWindowId(std::string_view text) {
  if (text.empty() || text.size() > 10) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (n > 0xFFFFFFFFull) return std::nullopt;
  return static_cast<platform::WindowId>(n);
}

std::optional<platform::WindowId> idOf(const json::object& snapshot) {
  const json::value* id = snapshot.if_contains("windowId");
  if (!id || !id->is_string()) return std::nullopt;
  return decimalWindowId(id->get_string());
}

json::value idText(std::optional<platform::WindowId> id) {
  if (!id) return nullptr;
  return json::value(std::to_string(*id));
}

bool running(HelperContext& context, platform::Pid pid) {
  const std::optional<platform::RunningApplication> app =
      context.desktop.workspace.runningApplication(pid);
  return app && !app->terminated;
}

bool stillThere(HelperContext& context, const WindowChoice& choice) {
  if (!running(context, choice.application.pid)) return false;
  const platform::Element app = AX::applicationElement(context, choice.application.pid);
  const std::vector<platform::Element> windows = AX::elements(context, app, "AXWindows");
  return std::find(windows.begin(), windows.end(), choice.window) != windows.end();
}

void refuseExcluded(HelperContext& context, const WindowChoice& choice,
                    std::optional<platform::WindowId> id) {
  if (Capture::isExcludedPid(context, choice.application.pid) ||
      (id && Capture::isExcludedWindow(context, *id))) {
    throw ProviderError::refused("element_not_actionable",
                                 "The window is an excluded Torvix window");
  }
}

}  // namespace torvix::Apps
