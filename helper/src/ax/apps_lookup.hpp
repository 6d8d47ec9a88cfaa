#pragma once
// Finding running applications and the one waiting loop behind every wait of
// the helper. Nothing is cached: every lookup asks the system again.
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "torvix/core/json.hpp"
#include "torvix/core/provider_error.hpp"
#include "torvix/platform/system.hpp"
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

// Errors a poll body may fail with and still be tried again, in this order.
inline constexpr std::array<std::string_view, 5> retryableCodes{
    "element_not_found", "window_not_found", "target_app_not_running", "element_ambiguous",
    "ax_timeout"};

[[nodiscard]] bool isRetryable(const ProviderError& error);

// The "operation_timeout" refusal, or the last retryable error itself when that
// error says more than "not there yet".
[[nodiscard]] ProviderError timedOut(std::int64_t timeoutMs,
                                     const std::optional<ProviderError>& lastError);

// Calls `body` until it returns a value, every `interval` seconds, and returns
// that value. A retryable ProviderError counts as "not yet" (and is kept as the
// last error); any other error ends the poll at once, unchanged. The body is
// always called once; the deadline is tested only after a sleep, so there is
// no last attempt after it. Blocks the calling thread.
//
// `body` returns std::optional<T>; the poll returns T.
template <typename Body>
auto poll(platform::System& system, std::int64_t timeoutMs, double interval, Body&& body) ->
    typename std::invoke_result_t<Body&>::value_type {
  const double deadline = system.uptimeSeconds() + static_cast<double>(timeoutMs) / 1000.0;
  std::optional<ProviderError> lastError;
  for (;;) {
    try {
      auto value = body();
      if (value) return std::move(*value);
    } catch (const ProviderError& error) {
      if (!isRetryable(error)) throw;
      lastError = error;
    }
    system.sleepFor(std::chrono::duration<double>(interval));
    if (!(system.uptimeSeconds() < deadline)) throw timedOut(timeoutMs, lastError);
  }
}

}  // namespace Apps
}  // namespace torvix
