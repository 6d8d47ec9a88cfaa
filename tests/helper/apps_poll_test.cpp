// The waiting loop, on a clock that only moves when the loop sleeps, so every
// attempt and every sleep can be counted.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "ax/apps_lookup.hpp"
#include "ax/poll.hpp"
#include "torvix/core/provider_error.hpp"
#include "torvix/platform/system.hpp"

namespace torvix {
namespace {

using platform::System;

class SteppingClock final : public System {
 public:
  std::optional<std::int64_t> processStartMilliseconds(platform::Pid) override {
    return std::nullopt;
  }
  platform::ProcessProbe probeProcess(platform::Pid) override {
    return platform::ProcessProbe::alive;
  }
  std::unique_ptr<platform::ProcessExitWatch> watchProcessExit(platform::Pid,
                                                               std::function<void()>) override {
    return nullptr;
  }
  platform::OsVersion osVersion() override { return {14, 5, 0, "macOS"}; }
  platform::Pid ownPid() override { return 1234; }
  uid_t effectiveUid() override { return 501; }
  std::string temporaryDirectory() override { return "/tmp"; }
  std::string currentDirectory() override { return "/"; }
  std::string resolvingSymlinks(const std::string& path) override { return path; }
  std::chrono::system_clock::time_point now() override { return {}; }
  double uptimeSeconds() override { return uptime; }
  void sleepFor(std::chrono::duration<double> seconds) override {
    sleeps.push_back(seconds.count());
    uptime += seconds.count();
  }
  void log(platform::LogLevel, std::string_view) override {}

  double uptime = 100.0;
  std::vector<double> sleeps;
};

ProviderError failure(const std::string& code) {
  return ProviderError(code, "body failed: " + code);
}

TEST(AppsPoll, ReturnsTheFirstValueWithoutSleeping) {
  SteppingClock clock;
  int calls = 0;
  const int value = Poll::until(clock, 5000, 0.1, [&]() -> std::optional<int> { return ++calls; });
  EXPECT_EQ(value, 1);
  EXPECT_TRUE(clock.sleeps.empty());
}

TEST(AppsPoll, KeepsTryingThroughRetryableErrorsUntilAValue) {
  SteppingClock clock;
  int calls = 0;
  const std::string value = Poll::until(clock, 5000, 0.1, [&]() -> std::optional<std::string> {
    ++calls;
    if (calls == 1) throw failure("window_not_found");
    if (calls == 2) return std::nullopt;
    if (calls == 3) throw failure("ax_timeout");
    return "ready";
  });
  EXPECT_EQ(value, "ready");
  EXPECT_EQ(calls, 4);
  EXPECT_EQ(clock.sleeps, (std::vector<double>{0.1, 0.1, 0.1}));
}

TEST(AppsPoll, WithOneMillisecondCallsOnceAndSleepsOneInterval) {
  SteppingClock clock;
  int calls = 0;
  try {
    (void)Poll::until(clock, 1, 0.1, [&]() -> std::optional<int> {
      ++calls;
      return std::nullopt;
    });
    FAIL() << "the poll returned";
  } catch (const ProviderError& e) {
    EXPECT_EQ(e.code(), "operation_timeout");
    EXPECT_EQ(e.message(), "The condition was not met within 1 ms");
    // Nothing but the refusal marker: the body never failed.
    EXPECT_EQ(e.details(), (json::object{{"dispatch", "none"}}));
  }
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(clock.sleeps.size(), 1u);
}

TEST(AppsPoll, TestsTheDeadlineOnlyAfterASleep) {
  SteppingClock clock;
  int calls = 0;
  EXPECT_THROW((void)Poll::until(clock, 750, 0.25,
                                 [&]() -> std::optional<int> {
                                   ++calls;
                                   return std::nullopt;
                                 }),
               ProviderError);
  // Attempts at 0, 0.25 and 0.5 s; after the third sleep the clock reads
  // 0.75 s, no longer before the deadline, so there is no fourth attempt.
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(clock.sleeps.size(), 3u);
}

struct TimeoutCase {
  const char* name;
  std::vector<std::string>
      failures;      // what the body throws, attempt by attempt; "" returns nothing
  std::string code;  // of the error the poll ends with
  std::optional<std::string> lastError;
};

class AppsPollTimeout : public ::testing::TestWithParam<TimeoutCase> {};

TEST_P(AppsPollTimeout, ReportsWhatTheLastRetryableErrorSays) {
  const TimeoutCase& c = GetParam();
  SteppingClock clock;
  std::size_t attempt = 0;
  try {
    (void)Poll::until(clock, 1000, 0.1, [&]() -> std::optional<int> {
      const std::string code = attempt < c.failures.size() ? c.failures[attempt] : "";
      ++attempt;
      if (!code.empty()) throw failure(code);
      return std::nullopt;
    });
    FAIL() << "the poll returned";
  } catch (const ProviderError& e) {
    EXPECT_EQ(e.code(), c.code);
    if (c.code == "operation_timeout") {
      EXPECT_EQ(e.message(), "The condition was not met within 1000 ms");
      EXPECT_EQ(e.details().contains("lastError"), c.lastError.has_value());
      if (c.lastError) {
        EXPECT_EQ(e.details().at("lastError"), json::value(*c.lastError));
      }
      EXPECT_EQ(e.details().at("dispatch"), "none");
    } else {
      // The body's own error, unchanged.
      EXPECT_EQ(e.message(), "body failed: " + c.code);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AppsPollTimeout,
    ::testing::Values(
        TimeoutCase{"nothing", {}, "operation_timeout", std::nullopt},
        TimeoutCase{
            "windowOnceThenNothing", {"window_not_found"}, "operation_timeout", "window_not_found"},
        TimeoutCase{"elementNotFound",
                    {"element_not_found", "element_not_found"},
                    "operation_timeout",
                    "element_not_found"},
        TimeoutCase{"axTimeoutThenNothing", {"ax_timeout", "", ""}, "ax_timeout", std::nullopt},
        TimeoutCase{"appGone", {"target_app_not_running"}, "target_app_not_running", std::nullopt},
        TimeoutCase{"ambiguousReplacedByNotFound",
                    {"element_ambiguous", "element_not_found"},
                    "operation_timeout",
                    "element_not_found"},
        TimeoutCase{"notFoundReplacedByAmbiguous",
                    {"element_not_found", "element_ambiguous"},
                    "element_ambiguous",
                    std::nullopt}),
    [](const ::testing::TestParamInfo<TimeoutCase>& param) {
      return std::string(param.param.name);
    });

TEST(AppsPoll, EndsAtOnceOnAnyOtherError) {
  for (const char* code : {"invalid_params", "permission_denied", "ax_error"}) {
    SteppingClock clock;
    int calls = 0;
    try {
      (void)Poll::until(clock, 5000, 0.1, [&]() -> std::optional<int> {
        ++calls;
        throw failure(code);
      });
      FAIL() << code;
    } catch (const ProviderError& e) {
      EXPECT_EQ(e.code(), code);
    }
    EXPECT_EQ(calls, 1) << code;
    EXPECT_TRUE(clock.sleeps.empty()) << code;
  }
  SteppingClock clock;
  EXPECT_THROW((void)Poll::until(clock, 5000, 0.1,
                                 []() -> std::optional<int> { throw std::logic_error("bug"); }),
               std::logic_error);
  EXPECT_TRUE(clock.sleeps.empty());
}

}  // namespace
}  // namespace torvix
