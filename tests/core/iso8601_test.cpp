#include "torvix/core/iso8601.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

namespace torvix {
namespace {

using namespace std::chrono;
using Iso8601::Instant;

// 2024-05-06T07:08:09Z
constexpr std::int64_t kMay6Seconds = 1714979289;

Instant at(std::int64_t seconds, std::int64_t micros = 0) {
  return Instant(std::chrono::seconds(seconds) + microseconds(micros));
}

struct ParseCase {
  const char* text;
  std::optional<Instant> expected;
};

class WithFraction : public ::testing::TestWithParam<ParseCase> {};

TEST_P(WithFraction, ReadsExactlyTheFractionalForm) {
  EXPECT_EQ(Iso8601::parseWithFractionalSeconds(GetParam().text), GetParam().expected)
      << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WithFraction,
    ::testing::Values(ParseCase{"2024-05-06T07:08:09.123Z", at(kMay6Seconds, 123000)},
                      ParseCase{"2024-05-06T07:08:09.5Z", at(kMay6Seconds, 500000)},
                      ParseCase{"2024-05-06T07:08:09.123456789Z", at(kMay6Seconds, 123456)},
                      ParseCase{"2024-05-06T09:08:09.000+02:00", at(kMay6Seconds)},
                      ParseCase{"2024-05-06T06:38:09.000-00:30", at(kMay6Seconds)},
                      ParseCase{"1970-01-01T00:00:00.000Z", at(0)},
                      // Without a fraction this form does not apply: the caller falls back.
                      ParseCase{"2024-05-06T07:08:09Z", std::nullopt},
                      ParseCase{"2024-05-06T07:08:09.Z", std::nullopt},
                      ParseCase{"2024-05-06T07:08:09.123", std::nullopt},
                      ParseCase{"2024-05-06 07:08:09.123Z", std::nullopt},
                      ParseCase{"2024-05-06T07:08:09.123Z ", std::nullopt},
                      ParseCase{" 2024-05-06T07:08:09.123Z", std::nullopt},
                      ParseCase{"2024-05-06T07:08:09.123+0200", std::nullopt},
                      ParseCase{"2024-05-06T07:08:09.123+24:00", std::nullopt}));

class WithoutFraction : public ::testing::TestWithParam<ParseCase> {};

TEST_P(WithoutFraction, ReadsExactlyTheWholeSecondForm) {
  EXPECT_EQ(Iso8601::parseWithoutFractionalSeconds(GetParam().text), GetParam().expected)
      << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(Cases, WithoutFraction,
                         ::testing::Values(ParseCase{"2024-05-06T07:08:09Z", at(kMay6Seconds)},
                                           ParseCase{"2024-05-06T08:08:09+01:00", at(kMay6Seconds)},
                                           ParseCase{"2024-02-29T00:00:00Z", at(1709164800)},
                                           ParseCase{"2024-05-06T07:08:09.123Z", std::nullopt},
                                           ParseCase{"2023-02-29T00:00:00Z", std::nullopt},
                                           ParseCase{"2024-13-01T00:00:00Z", std::nullopt},
                                           ParseCase{"2024-00-10T00:00:00Z", std::nullopt},
                                           ParseCase{"2024-05-06T24:00:00Z", std::nullopt},
                                           ParseCase{"2024-05-06T07:60:00Z", std::nullopt},
                                           ParseCase{"2024-05-06T07:08:60Z", std::nullopt},
                                           ParseCase{"2024-5-06T07:08:09Z", std::nullopt},
                                           ParseCase{"+2024-05-06T07:08:09Z", std::nullopt},
                                           ParseCase{"2024-05-06t07:08:09z", std::nullopt},
                                           ParseCase{"2024-05-06", std::nullopt},
                                           ParseCase{"", std::nullopt}));

TEST(Iso8601Seconds, CountsMicrosecondsAsAFraction) {
  EXPECT_DOUBLE_EQ(Iso8601::secondsSinceEpoch(at(kMay6Seconds, 900000)), 1714979289.9);
  EXPECT_DOUBLE_EQ(Iso8601::secondsSinceEpoch(at(-1)), -1.0);
}

TEST(Iso8601Writers, TruncateToTheirUnitAndEndInZ) {
  const system_clock::time_point t =
      system_clock::time_point(seconds(kMay6Seconds) + microseconds(987654));
  EXPECT_EQ(Iso8601::writeWholeSeconds(t), "2024-05-06T07:08:09Z");
  EXPECT_EQ(Iso8601::writeMilliseconds(t), "2024-05-06T07:08:09.987Z");
  EXPECT_EQ(Iso8601::writeMilliseconds(system_clock::time_point{}), "1970-01-01T00:00:00.000Z");
  // Before 1970 the day and the time still count forwards from midnight.
  EXPECT_EQ(Iso8601::writeMilliseconds(system_clock::time_point(milliseconds(-1))),
            "1969-12-31T23:59:59.999Z");
}

TEST(Iso8601Writers, RoundTripThroughTheReaders) {
  const system_clock::time_point t = system_clock::time_point(milliseconds(1760000000123));
  EXPECT_EQ(Iso8601::parseWithFractionalSeconds(Iso8601::writeMilliseconds(t)),
            Instant(milliseconds(1760000000123)));
  EXPECT_EQ(Iso8601::parseWithoutFractionalSeconds(Iso8601::writeWholeSeconds(t)),
            Instant(seconds(1760000000)));
}

}  // namespace
}  // namespace torvix
