#include "apps/window_identity.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "ax/ax_access.hpp"
#include "ax/poll.hpp"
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

namespace {

constexpr double focusPollInterval = 0.1;
constexpr std::int64_t minimumFocusWaitMs = 1000;

// Whether the window is the focused window of the frontmost application.
bool hasFocus(HelperContext& context, const WindowChoice& choice) {
  const std::optional<platform::RunningApplication> front =
      context.desktop.workspace.frontmostApplication();
  if (!front || front->pid != choice.application.pid) return false;
  const platform::Element app = AX::applicationElement(context, choice.application.pid);
  const platform::AXValue focused = AX::attribute(context, app, "AXFocusedWindow");
  return focused.element() && AX::withTimeout(context, *focused.element()) == choice.window;
}

}  // namespace

void awaitFocus(HelperContext& context, const WindowChoice& choice, std::int64_t timeoutMs) {
  try {
    (void)Poll::until(context.desktop.system, std::max(timeoutMs, minimumFocusWaitMs),
                      focusPollInterval, [&]() -> std::optional<bool> {
                        if (hasFocus(context, choice)) return true;
                        return std::nullopt;
                      });
  } catch (const ProviderError&) {
    // Whatever stopped the wait, the activation was sent and did not take.
    throw ProviderError("activation_failed", "The window did not become frontmost and focused",
                        json::object{{"dispatch", "dispatched"}});
  }
}

void refuseExcluded(HelperContext& context, const WindowChoice& choice,
                    std::optional<platform::WindowId> id) {
  refuseExcluded(context, choice.application.pid, id);
}

void refuseExcluded(HelperContext& context, platform::Pid pid,
                    std::optional<platform::WindowId> id) {
  if (Capture::isExcludedPid(context, pid) || (id && Capture::isExcludedWindow(context, *id))) {
    throw ProviderError::refused("element_not_actionable",
                                 "The window is an excluded Torvix window");
  }
}

}  // namespace torvix::Apps
