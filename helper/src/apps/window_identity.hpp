#pragma once
// What the acting window methods (window.activate, window.waitGone,
// window.setState, window.dismiss, window.close) share about the window they
// act on: its window-server number as snapshots write it, whether it is still
// there, the wait for its focus, and the refusal of the desktop application's
// own windows.
//
// Every function runs on the connection thread; awaitFocus and refuseExcluded
// throw ProviderError.
#include <cstdint>
#include <optional>
#include <string_view>

#include "ax/resolution.hpp"
#include "torvix/core/json.hpp"
#include "torvix/platform/window_server.hpp"

namespace torvix {

struct HelperContext;

namespace Apps {

// Decimal digits only, within the window server's 32-bit range.
[[nodiscard]] std::optional<platform::WindowId> decimalWindowId(std::string_view text);
// The number in a window snapshot's `windowId`, when it has one.
[[nodiscard]] std::optional<platform::WindowId> idOf(const json::object& snapshot);
// The number as results write it: a decimal string, or null.
[[nodiscard]] json::value idText(std::optional<platform::WindowId> id);

// Whether the application with this process id runs.
[[nodiscard]] bool running(HelperContext& context, platform::Pid pid);
// False once the window's application has quit or no longer lists it among
// its windows (an element that outlives its window reads as absent, never as
// an error).
[[nodiscard]] bool stillThere(HelperContext& context, const WindowChoice& choice);

// Waits, 0.1 s between looks, until the window is the focused window of the
// frontmost application, for at least a second however short `timeoutMs`:
// activation is asynchronous and the window server needs a moment.
// "activation_failed" / "The window did not become frontmost and focused"
// (dispatched) when it does not.
void awaitFocus(HelperContext& context, const WindowChoice& choice, std::int64_t timeoutMs);

// The desktop application's windows are never acted on while they are
// excluded: neither a registered window nor any window of its process.
// "element_not_actionable" / "The window is an excluded Torvix window".
void refuseExcluded(HelperContext& context, const WindowChoice& choice,
                    std::optional<platform::WindowId> id);
void refuseExcluded(HelperContext& context, platform::Pid pid,
                    std::optional<platform::WindowId> id);

}  // namespace Apps
}  // namespace torvix
