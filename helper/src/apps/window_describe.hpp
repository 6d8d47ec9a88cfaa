#pragma once
// window.describe: a window told in words for a reader that cannot see it. The
// window's snapshot, the texts it shows, its main controls (buttons, fields,
// check boxes, lists, tabs) with their titles, values and states, the focused
// element, and the default and cancel buttons where the toolkit names them;
// plus a plain-text summary of the same. A breadth-first walk below the
// window, bounded in depth, in nodes and by a 12-second budget, as
// element.tree is; a protected control (a password field, anything while
// secure input is on) is listed redacted, as every snapshot is.
#include "torvix/core/json.hpp"
#include "torvix/core/params.hpp"

namespace torvix {

struct HelperContext;

namespace Apps {

// `window`, `texts`, `controls`, `focused`, `defaultButton`, `cancelButton`,
// `summary`, `visitedNodes`, `truncated`, `depthLimited`. Runs on the calling
// thread for at most the budget plus one accessibility time-out.
[[nodiscard]] json::object windowDescribe(HelperContext& context, const Params& params);

}  // namespace Apps
}  // namespace torvix
