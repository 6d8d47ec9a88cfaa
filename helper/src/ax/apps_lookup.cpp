#include "ax/apps_lookup.hpp"

#include "torvix/core/provider_error.hpp"

#include <algorithm>

#include "context/helper_context.hpp"

namespace torvix::Apps {

std::vector<RunningApplication> running(HelperContext& context, std::string_view bundleId) {
  std::vector<RunningApplication> all = context.desktop.workspace.runningApplications(bundleId);
  std::erase_if(all, [](const RunningApplication& app) { return app.terminated; });
  return all;
}

RunningApplication require(HelperContext& context, std::string_view bundleId, bool strict) {
  const std::vector<RunningApplication> candidates = running(context, bundleId);
  if (candidates.empty()) {
    throw ProviderError::refused("target_app_not_running", "The application is not running",
                                 json::object{{"bundleId", bundleId}});
  }
  if (strict && candidates.size() > 1) {
    throw ProviderError::refused("element_ambiguous",
                                 "Several application instances match the selector");
  }
  std::vector<RunningApplication> byPid = candidates;
  std::stable_sort(
      byPid.begin(), byPid.end(),
      [](const RunningApplication& a, const RunningApplication& b) { return a.pid < b.pid; });
  for (auto it = byPid.rbegin(); it != byPid.rend(); ++it) {
    if (it->active) return *it;
  }
  return candidates.front();
}

json::object identity(const RunningApplication& application) {
  json::object out{
      {"pid", application.pid},
      {"name", application.localizedName.value_or("")},
  };
  if (application.bundleIdentifier) out["bundleId"] = *application.bundleIdentifier;
  if (application.bundlePath) out["bundlePath"] = *application.bundlePath;
  return out;
}

}  // namespace torvix::Apps
