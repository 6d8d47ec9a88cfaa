#pragma once
// The capture exclusions as the other areas see them: the three methods that
// keep the record (context/exclusion_record.hpp) and the queries on it.
#include <string>
#include <string_view>

#include "context/exclusion_record.hpp"
#include "torvix/core/json.hpp"
#include "torvix/platform/geometry.hpp"
#include "torvix/platform/types.hpp"

namespace torvix {

struct HelperContext;
class Params;

namespace platform {
class WindowServer;
}  // namespace platform

namespace Capture {

// The queries other areas use, on the context's record.
[[nodiscard]] bool isExcluded(HelperContext& context, platform::Point point);
[[nodiscard]] bool isExcludedPid(HelperContext& context, platform::Pid pid);
[[nodiscard]] bool isExcludedWindow(HelperContext& context, platform::WindowId window);
[[nodiscard]] bool verifiedGeneration(HelperContext& context, std::string_view generation);
void resetExclusions(HelperContext& context);

}  // namespace Capture

}  // namespace torvix
