#pragma once
// window.owned: the windows an application owns beside the one a selector
// designates (its sheets, its dialogs and pop-ups, its other windows), each
// with its relation to that window, read from the accessibility tree and the
// window server's list together.
//
// Runs on the connection thread and throws ProviderError; it does not wait.
#include "torvix/core/json.hpp"
#include "torvix/core/params.hpp"

namespace torvix {

struct HelperContext;

namespace Apps {

// `window` (the snapshot of the window given, with its application) and
// `owned` (one entry per other window: relation, kind, modal, sources,
// windowId and ownerWindowId where the window server tells them, window,
// selector where accessibility shows it).
[[nodiscard]] json::object windowOwned(HelperContext& context, const Params& params);

}  // namespace Apps
}  // namespace torvix
