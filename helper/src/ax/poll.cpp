#include "ax/poll.hpp"

#include <algorithm>
#include <string>

#include "torvix/core/json.hpp"

namespace torvix::Poll {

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
  // An explained failure keeps its explanation when it ends as a time-out
  // (only a request that asked for explanations gets one).
  if (lastError) {
    if (const json::value* why = lastError->details().if_contains("explanation"))
      details["explanation"] = *why;
  }
  return ProviderError::refused(
      "operation_timeout", "The condition was not met within " + std::to_string(timeoutMs) + " ms",
      std::move(details));
}

}  // namespace torvix::Poll
