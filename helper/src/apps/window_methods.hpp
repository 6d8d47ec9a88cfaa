#pragma once
// The window methods: window.get describes the window a selector designates,
// window.activate brings it to the front and waits until it has the focus,
// window.wait waits until it exists, is focused or is gone. The window is
// always chosen leniently (no window segment: the focused window, else the
// first). Beyond the specified set, window.get and window.wait choose the
// window of an application without any accessibility from the window
// server's list (apps/server_windows.hpp); every other request is answered
// as specified.
//
// Every function runs on the connection thread and throws ProviderError; the
// waits block it, sleeping 0.1 s between attempts.
#include "torvix/core/json.hpp"
#include "torvix/core/params.hpp"

namespace torvix {

struct HelperContext;

namespace Apps {

// `window`.
[[nodiscard]] json::object windowGet(HelperContext& context, const Params& params);
// `window` and `verification` {scope "focus", focused true}.
[[nodiscard]] json::object windowActivate(HelperContext& context, const Params& params);
// `window` (null once gone) and `state`.
[[nodiscard]] json::object windowWait(HelperContext& context, const Params& params);

}  // namespace Apps
}  // namespace torvix
