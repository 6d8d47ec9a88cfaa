#pragma once
// What the desktop application can offer its user to capture: every active
// display, all displays together, and every regular application with a visible
// window, each with a small JPEG preview where Screen Recording is granted;
// and the one target under a screen point. The desktop application's excluded
// windows and the helper's own never appear.
#include <array>
#include <string_view>
#include <vector>

#include "torvix/core/json.hpp"
#include "torvix/core/params.hpp"
#include "torvix/platform/geometry.hpp"
#include "torvix/platform/types.hpp"
#include "torvix/platform/workspace.hpp"

namespace torvix {

struct HelperContext;

namespace Capture {

// One on-screen window of an application.
struct WindowInfo {
  platform::WindowId id = 0;
  platform::Rect frame;
  std::string title;  // empty when the window list has no name
};

// A regular application and its visible windows, front to back (never empty).
struct ApplicationWindows {
  platform::RunningApplication application;
  std::vector<WindowInfo> windows;

  // The window with the largest area; the earliest among equals.
  [[nodiscard]] const WindowInfo& largest() const;
};

// Browsers for which the desktop application offers its extension.
inline constexpr std::array<std::string_view, 6> extensionBrowsers{
    "com.google.Chrome", "com.microsoft.edgemac",   "org.chromium.Chromium",
    "com.brave.Browser", "com.operasoftware.Opera", "com.vivaldi.Vivaldi"};

// A preview is at most this many application windows per listing, each this
// many pixels wide.
inline constexpr int kMaxApplicationPreviews = 12;
inline constexpr double kPreviewWidth = 360;

// The active displays in the system's order.
[[nodiscard]] std::vector<platform::DisplayId> activeDisplays(HelperContext& context);

// {"x", "y", "width", "height"} as integers, each rounded half away from zero.
[[nodiscard]] json::object intRect(const platform::Rect& rect);

// The regular applications that own visible windows, in the order of their
// frontmost window. Windows of a layer other than 0, excluded windows, the
// helper's own and those of 1 by 1 point or less are left out.
[[nodiscard]] std::vector<ApplicationWindows> applicationWindows(HelperContext& context);

// The application target, with an empty preview and no `zOrder`.
[[nodiscard]] json::object applicationTarget(const ApplicationWindows& entry);

// The `capture.targets` and `capture.targetAtPoint` handlers.
[[nodiscard]] json::object targets(HelperContext& context, const Params& params);
[[nodiscard]] json::object targetAtPoint(HelperContext& context, const Params& params);

}  // namespace Capture
}  // namespace torvix
