#pragma once
// The one waiting loop behind every wait of the helper (app.launch's window,
// window.wait, element.wait and the rest), and what counts as "not yet".
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "torvix/core/provider_error.hpp"
#include "torvix/platform/system.hpp"

namespace torvix::Poll {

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
auto until(platform::System& system, std::int64_t timeoutMs, double interval, Body&& body) ->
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

}  // namespace torvix::Poll
