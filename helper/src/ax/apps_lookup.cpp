#include "ax/apps_lookup.hpp"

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

bool isRetryable(const ProviderError& error) {
  return std::find(retryableCodes.begin(), retryableCodes.end(), error.code()) !=
         retryableCodes.end();
}

ProviderError timedOut(std::int64_t timeoutMs, const std::optional<ProviderError>& lastError) {
  // Not found means "not there yet", which the time-out says better; the
  // other retryable errors explain why the wait failed and are kept.
  const bool notThereYet = !lastError || lastError->code() == "element_not_found" ||
                           lastError->code() == "window_not_found";
  if (!notThereYet) return *lastError;
  json::object details;
  if (lastError) details["lastError"] = lastError->code();
  return ProviderError::refused(
      "operation_timeout", "The condition was not met within " + std::to_string(timeoutMs) + " ms",
      std::move(details));
}

}  // namespace torvix::Apps
