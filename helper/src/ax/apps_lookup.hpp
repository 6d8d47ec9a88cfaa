#pragma once
// Finding running applications. Nothing is cached: every lookup asks the
// system again.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "torvix/core/json.hpp"
#include "torvix/platform/workspace.hpp"

namespace torvix {

struct HelperContext;

namespace Apps {

using platform::RunningApplication;

// The instances with that bundle identifier that have not terminated, in the
// system's order.
[[nodiscard]] std::vector<RunningApplication> running(HelperContext& context,
                                                      std::string_view bundleId);

// Exactly one instance: "target_app_not_running" when there is none;
// "element_ambiguous" when `strict` and there are several; otherwise the
// frontmost one (the highest pid among several that say so), else the first
// in the system's order.
[[nodiscard]] RunningApplication require(HelperContext& context, std::string_view bundleId,
                                         bool strict);

// `pid`, `name` (empty when the system has none), and `bundleId` and
// `bundlePath` when the instance has them.
[[nodiscard]] json::object identity(const RunningApplication& application);

}  // namespace Apps
}  // namespace torvix
