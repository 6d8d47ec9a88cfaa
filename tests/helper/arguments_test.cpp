#include "runtime/arguments.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace torvix {
namespace {

Arguments parse(std::vector<std::string_view> tokens) {
  tokens.insert(tokens.begin(), "TorvixAutomation");
  return Arguments::parse(std::span<const std::string_view>(tokens));
}

struct CommandLineCase {
  const char* name;
  std::vector<std::string_view> tokens;
  std::optional<std::string> socketPath;
  std::optional<platform::Pid> parentPid;
  std::optional<std::int64_t> parentStartedAtMs;
  bool valid;
};

class CommandLineTest : public ::testing::TestWithParam<CommandLineCase> {};

TEST_P(CommandLineTest, ParsesAndValidates) {
  const CommandLineCase& c = GetParam();
  const Arguments arguments = parse(c.tokens);
  EXPECT_EQ(arguments.socketPath, c.socketPath);
  EXPECT_EQ(arguments.parentPid, c.parentPid);
  EXPECT_EQ(arguments.parentStartedAtMs, c.parentStartedAtMs);
  EXPECT_EQ(arguments.valid(), c.valid);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CommandLineTest,
    ::testing::Values(
        CommandLineCase{
            "complete",
            {"--socket", "/tmp/s", "--parent-pid", "500", "--parent-started-at", "1700000000123"},
            "/tmp/s",
            500,
            1700000000123,
            true},
        CommandLineCase{"withoutStartTime",
                        {"--socket", "/tmp/s", "--parent-pid", "500"},
                        "/tmp/s",
                        500,
                        std::nullopt,
                        true},
        CommandLineCase{"anyOrder",
                        {"--parent-pid", "2", "--socket", "/tmp/s"},
                        "/tmp/s",
                        2,
                        std::nullopt,
                        true},
        CommandLineCase{"pidOne",
                        {"--socket", "/tmp/s", "--parent-pid", "1"},
                        "/tmp/s",
                        1,
                        std::nullopt,
                        false},
        CommandLineCase{"pidZero",
                        {"--socket", "/tmp/s", "--parent-pid", "0"},
                        "/tmp/s",
                        0,
                        std::nullopt,
                        false},
        CommandLineCase{"pidNegative",
                        {"--socket", "/tmp/s", "--parent-pid", "-5"},
                        "/tmp/s",
                        -5,
                        std::nullopt,
                        false},
        CommandLineCase{"pidPlusSign",
                        {"--socket", "/tmp/s", "--parent-pid", "+500"},
                        "/tmp/s",
                        500,
                        std::nullopt,
                        true},
        CommandLineCase{"pidNotNumeric",
                        {"--socket", "/tmp/s", "--parent-pid", "abc"},
                        "/tmp/s",
                        std::nullopt,
                        std::nullopt,
                        false},
        CommandLineCase{"pidTrailingGarbage",
                        {"--socket", "/tmp/s", "--parent-pid", "500x"},
                        "/tmp/s",
                        std::nullopt,
                        std::nullopt,
                        false},
        CommandLineCase{"pidWithBlank",
                        {"--socket", "/tmp/s", "--parent-pid", " 500"},
                        "/tmp/s",
                        std::nullopt,
                        std::nullopt,
                        false},
        CommandLineCase{"pidSignOnly",
                        {"--socket", "/tmp/s", "--parent-pid", "-"},
                        "/tmp/s",
                        std::nullopt,
                        std::nullopt,
                        false},
        CommandLineCase{"pidTwoSigns",
                        {"--socket", "/tmp/s", "--parent-pid", "+-5"},
                        "/tmp/s",
                        std::nullopt,
                        std::nullopt,
                        false},
        CommandLineCase{"pidEmpty",
                        {"--socket", "/tmp/s", "--parent-pid", ""},
                        "/tmp/s",
                        std::nullopt,
                        std::nullopt,
                        false},
        CommandLineCase{"pidInt32Max",
                        {"--socket", "/tmp/s", "--parent-pid", "2147483647"},
                        "/tmp/s",
                        2147483647,
                        std::nullopt,
                        true},
        CommandLineCase{"pidBeyondInt32",
                        {"--socket", "/tmp/s", "--parent-pid", "2147483648"},
                        "/tmp/s",
                        std::nullopt,
                        std::nullopt,
                        false},
        CommandLineCase{"pidElevenDigits",
                        {"--socket", "/tmp/s", "--parent-pid", "12345678901"},
                        "/tmp/s",
                        std::nullopt,
                        std::nullopt,
                        false},
        CommandLineCase{"pidLastToken",
                        {"--socket", "/tmp/s", "--parent-pid"},
                        "/tmp/s",
                        std::nullopt,
                        std::nullopt,
                        false},
        CommandLineCase{
            "socketMissing", {"--parent-pid", "500"}, std::nullopt, 500, std::nullopt, false},
        CommandLineCase{"socketLastToken",
                        {"--parent-pid", "500", "--socket"},
                        std::nullopt,
                        500,
                        std::nullopt,
                        false},
        CommandLineCase{"socketEmptyPassesHere",
                        {"--socket", "", "--parent-pid", "500"},
                        "",
                        500,
                        std::nullopt,
                        true},
        CommandLineCase{"strayTokensSkippedOneByOne",
                        {"stray", "--socket", "/tmp/s", "--parent-pid", "500"},
                        "/tmp/s",
                        500,
                        std::nullopt,
                        true},
        CommandLineCase{"knownKeyTakesKeyLikeValue",
                        {"--socket", "--parent-pid", "500"},
                        "--parent-pid",
                        std::nullopt,
                        std::nullopt,
                        false},
        CommandLineCase{"noEqualsForm",
                        {"--socket=/tmp/s", "--parent-pid=500"},
                        std::nullopt,
                        std::nullopt,
                        std::nullopt,
                        false},
        CommandLineCase{"keysAreCaseSensitive",
                        {"--Socket", "/tmp/s", "--parent-pid", "500"},
                        std::nullopt,
                        500,
                        std::nullopt,
                        false},
        CommandLineCase{"laterPidOverrides",
                        {"--socket", "/tmp/s", "--parent-pid", "500", "--parent-pid", "600"},
                        "/tmp/s",
                        600,
                        std::nullopt,
                        true},
        CommandLineCase{"laterBadPidClears",
                        {"--socket", "/tmp/s", "--parent-pid", "500", "--parent-pid", "x"},
                        "/tmp/s",
                        std::nullopt,
                        std::nullopt,
                        false},
        CommandLineCase{"laterSocketOverrides",
                        {"--socket", "/a", "--parent-pid", "500", "--socket", "/b"},
                        "/b",
                        500,
                        std::nullopt,
                        true},
        CommandLineCase{
            "badStartTimeIsAbsent",
            {"--socket", "/tmp/s", "--parent-pid", "500", "--parent-started-at", "soon"},
            "/tmp/s",
            500,
            std::nullopt,
            true},
        CommandLineCase{"startTimeInt64Min",
                        {"--socket", "/tmp/s", "--parent-pid", "500", "--parent-started-at",
                         "-9223372036854775808"},
                        "/tmp/s",
                        500,
                        INT64_MIN,
                        true},
        CommandLineCase{"startTimeBeyondInt64",
                        {"--socket", "/tmp/s", "--parent-pid", "500", "--parent-started-at",
                         "9223372036854775808"},
                        "/tmp/s",
                        500,
                        std::nullopt,
                        true},
        CommandLineCase{"laterBadStartTimeClears",
                        {"--socket", "/tmp/s", "--parent-pid", "500", "--parent-started-at", "5",
                         "--parent-started-at", ""},
                        "/tmp/s",
                        500,
                        std::nullopt,
                        true}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(LaunchScopeTest, IsPidHyphenStartTimeWithZeroWhenAbsent) {
  EXPECT_EQ(parse({"--socket", "/s", "--parent-pid", "4711"}).launchScope(), "4711-0");
  EXPECT_EQ(
      parse({"--socket", "/s", "--parent-pid", "4711", "--parent-started-at", "1700000000123"})
          .launchScope(),
      "4711-1700000000123");
}

}  // namespace
}  // namespace torvix
