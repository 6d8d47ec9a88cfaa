#pragma once
// The objects that describe an element or a window in results, and the
// selector that finds an element again. An element that is not "clear"
// (secure or of unknown kind) leaves here redacted.
//
// Every accessibility error met on the way ends the snapshot and is passed on;
// the caller decides (a candidate list, for one, drops an unreadable entry).
// The one read whose failure is dropped is the frame inside a window summary.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "torvix/core/json.hpp"
#include "torvix/core/selector.hpp"
#include "torvix/platform/accessibility.hpp"
#include "torvix/platform/workspace.hpp"

namespace torvix {

struct HelperContext;

namespace AX {

// role, subrole, identifier, title, description, domId, value (with
// `includeValue`, clear elements only), placeholder, enabled, focused, frame,
// application, window, selector, isSecure (and redacted). Throws.
[[nodiscard]] json::object snapshot(HelperContext& context, const platform::Element& element,
                                    bool includeValue);
// The same, for an element a lookup or a hit test of this request has just
// found through `path` (the nodes from below the window down to it) in
// `application` (when known): the way up to the window is asked for all at
// once instead of one parent at a time, and the application is not looked up
// again. The answer is the same; a path that no longer leads there, or skips
// a level, is walked as without one where it does.
[[nodiscard]] json::object snapshot(HelperContext& context, const platform::Element& element,
                                    bool includeValue, const std::vector<platform::Element>& path,
                                    const std::optional<platform::RunningApplication>& application);

// title (or "<redacted>"), windowId when the window server lists the window,
// isSecure when the window is secure. Only the title read can fail.
[[nodiscard]] json::object windowSummary(HelperContext& context, const platform::Element& window,
                                         const std::optional<std::string>& role,
                                         const std::optional<std::string>& subrole);

// The summary plus role, subrole, frame, main, focused, minimized and, when
// given, the application's identity. Throws.
[[nodiscard]] json::object windowSnapshot(
    HelperContext& context, const platform::Element& window,
    const std::optional<platform::RunningApplication>& application);

// A selector that resolves to the element again: a window segment and a
// level-by-level path below it (at most 64 levels; below a web area anonymous
// groups are left out and no index is computed). Throws.
[[nodiscard]] MacSelector selector(HelperContext& context, const platform::Element& element,
                                   const platform::Element& window, std::string_view bundleId);

// {x, y, width, height}.
[[nodiscard]] json::object frameJson(const platform::Rect& frame);

}  // namespace AX
}  // namespace torvix
