#pragma once
// Starting, finding and ending other applications: app.launch, app.attach and
// app.close, and the wait for a launched application's first window.
//
// Every function runs on the connection thread, blocks it while it waits, and
// throws ProviderError.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "torvix/core/json.hpp"
#include "torvix/core/params.hpp"
#include "torvix/platform/workspace.hpp"

namespace torvix {

struct HelperContext;

namespace Apps {

// How long a launch waits for the workspace to say how the open went.
inline constexpr std::chrono::milliseconds launchCompletionWait{60000};

// Returns once the application shows at least one accessibility window,
// polling every 0.1 s for `timeoutMs`. Needs accessibility trust.
void waitForWindow(HelperContext& context, const platform::RunningApplication& application,
                   std::int64_t timeoutMs);

// Asks the workspace to open the application at `path` and waits up to `wait`
// for its completion. Nothing when the completion did not come in time; a
// completion that comes later finds its own state still alive and changes
// nothing.
[[nodiscard]] std::optional<platform::OpenOutcome> openAndWait(
    HelperContext& context, const std::string& path,
    const platform::OpenConfiguration& configuration, std::chrono::milliseconds wait);

// app.launch: `application` and `launched`. `completionWait` bounds the wait
// for the open to complete.
[[nodiscard]] json::object launch(HelperContext& context, const Params& params,
                                  std::chrono::milliseconds completionWait = launchCompletionWait);
// app.attach: `application`.
[[nodiscard]] json::object attach(HelperContext& context, const Params& params);
// app.close: `closed` and `verification`.
[[nodiscard]] json::object close(HelperContext& context, const Params& params);

}  // namespace Apps

}  // namespace torvix
