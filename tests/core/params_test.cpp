#include "torvix/core/params.hpp"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "torvix/core/provider_error.hpp"

// Readable failure output: JSON text rather than the bytes of each member.
namespace boost::json {
static void PrintTo(const object& o, std::ostream* os) { *os << serialize(o); }
}  // namespace boost::json

namespace torvix {
namespace {

// Params from the JSON text of a params object, read the way requests are.
Params params(std::string_view text) { return Params(boost::json::parse(text).as_object()); }

// The message of the invalid_params error `read` throws, or "" when it succeeds.
std::string failureOf(const std::function<void()>& read) {
  try {
    read();
  } catch (const ProviderError& e) {
    EXPECT_EQ(e.code(), "invalid_params");
    EXPECT_TRUE(e.details().empty());
    return e.message();
  }
  return "";
}

TEST(ParamsString, OptionalAndRequired) {
  const Params p = params(R"({"s":"text","empty":"","n":1,"b":true,"a":[],"o":{},"z":null})");
  EXPECT_EQ(p.string("s"), "text");
  EXPECT_EQ(p.string("empty"), "");
  EXPECT_EQ(p.string("missing"), std::nullopt);
  EXPECT_EQ(p.string("z"), std::nullopt);
  EXPECT_EQ(p.requiredString("s"), "text");

  const struct {
    const char* key;
    std::string optional;  // message from string()
    std::string required;  // message from requiredString()
  } cases[] = {
      {"empty", "", "empty is required"},
      {"missing", "", "missing is required"},
      {"z", "", "z is required"},
      {"n", "n must be a string", "n must be a string"},
      {"b", "b must be a string", "b must be a string"},
      {"a", "a must be a string", "a must be a string"},
      {"o", "o must be a string", "o must be a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(failureOf([&] { (void)p.string(c.key); }), c.optional);
    EXPECT_EQ(failureOf([&] { (void)p.requiredString(c.key); }), c.required);
  }
}

TEST(ParamsBoolean, OnlyTrueOrFalse) {
  const Params p = params(R"({"t":true,"f":false,"one":1,"zero":0,"s":"true","z":null})");
  EXPECT_TRUE(p.boolean("t", false));
  EXPECT_FALSE(p.boolean("f", true));
  EXPECT_TRUE(p.boolean("missing", true));
  EXPECT_FALSE(p.boolean("z", false));
  EXPECT_TRUE(p.boolean("z", true));
  for (const char* key : {"one", "zero", "s"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(failureOf([&] { (void)p.boolean(key, false); }),
              std::string(key) + " must be a boolean");
  }
}

struct IntegerCase {
  const char* json;  // the value of "k"
  std::int64_t lower;
  std::int64_t upper;
  std::int64_t expected;  // when message is empty
  std::string message;
};

TEST(ParamsInteger, IntegralWithinRange) {
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  const std::vector<IntegerCase> cases = {
      {"5", 0, 10, 5, ""},
      {"0", 0, 10, 0, ""},
      {"10", 0, 10, 10, ""},
      {"1.0", 0, 10, 1, ""},
      {"-0.0", -1, 1, 0, ""},
      {"2e1", 0, 100, 20, ""},
      {"-3", -5, 5, -3, ""},
      {"9007199254740993", 0, kMax, 9007199254740993, ""},  // kept exact, not via double
      {"-9223372036854775808", kMin, 0, kMin, ""},
      {"11", 0, 10, 0, "k must be between 0 and 10"},
      {"-1", 0, 10, 0, "k must be between 0 and 10"},
      {"-6", -5, 5, 0, "k must be between -5 and 5"},
      // Integral but beyond 64 bits: out of any range, never wrapped into it.
      {"18446744073709551615", 0, kMax, 0, "k must be between 0 and 9223372036854775807"},
      {"9223372036854775808", kMin, kMax, 0,
       "k must be between -9223372036854775808 and 9223372036854775807"},
      {"1e20", 0, 10, 0, "k must be between 0 and 10"},
      {"-1e300", kMin, kMax, 0, "k must be between -9223372036854775808 and 9223372036854775807"},
      {"1.5", 0, 10, 0, "k must be an integer"},
      {"0.5", 0, 10, 0, "k must be an integer"},
      {"-2.5", -5, 5, 0, "k must be an integer"},
      {"1e-300", 0, 10, 0, "k must be an integer"},
      {"true", 0, 10, 0, "k must be an integer"},
      {"false", 0, 10, 0, "k must be an integer"},
      {R"("5")", 0, 10, 0, "k must be an integer"},
      {"[5]", 0, 10, 0, "k must be an integer"},
      {R"({"v":5})", 0, 10, 0, "k must be an integer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const Params p = params(std::string(R"({"k":)") + c.json + "}");
    std::int64_t got = 0;
    EXPECT_EQ(failureOf([&] { got = p.integer("k", 99, c.lower, c.upper); }), c.message);
    if (c.message.empty()) {
      EXPECT_EQ(got, c.expected);
    }
  }
}

TEST(ParamsInteger, MissingGivesTheDefaultUnchecked) {
  const Params p = params(R"({"z":null})");
  EXPECT_EQ(p.integer("missing", 42, 0, 10), 42);
  EXPECT_EQ(p.integer("z", -7, 0, 10), -7);
}

TEST(ParamsInteger, TimeoutAndPostDelay) {
  const struct {
    const char* json;  // the params object
    std::int64_t timeout;
    std::string timeoutMessage;
    std::int64_t postDelay;
    std::string postDelayMessage;
  } cases[] = {
      {"{}", 5000, "", 0, ""},
      {R"({"timeoutMs":null,"postDelayMs":null})", 5000, "", 0, ""},
      {R"({"timeoutMs":1,"postDelayMs":0})", 1, "", 0, ""},
      {R"({"timeoutMs":300000,"postDelayMs":60000})", 300000, "", 60000, ""},
      {R"({"timeoutMs":1.0,"postDelayMs":2.0})", 1, "", 2, ""},
      {R"({"timeoutMs":0,"postDelayMs":-1})", 0, "timeoutMs must be between 1 and 300000", 0,
       "postDelayMs must be between 0 and 60000"},
      {R"({"timeoutMs":300001,"postDelayMs":60001})", 0, "timeoutMs must be between 1 and 300000",
       0, "postDelayMs must be between 0 and 60000"},
      {R"({"timeoutMs":1.5,"postDelayMs":0.5})", 0, "timeoutMs must be an integer", 0,
       "postDelayMs must be an integer"},
      {R"({"timeoutMs":true,"postDelayMs":false})", 0, "timeoutMs must be an integer", 0,
       "postDelayMs must be an integer"},
      {R"({"timeoutMs":"100","postDelayMs":"0"})", 0, "timeoutMs must be an integer", 0,
       "postDelayMs must be an integer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const Params p = params(c.json);
    std::int64_t timeout = -1;
    std::int64_t postDelay = -1;
    EXPECT_EQ(failureOf([&] { timeout = p.timeoutMs(5000); }), c.timeoutMessage);
    EXPECT_EQ(failureOf([&] { postDelay = p.postDelayMs(); }), c.postDelayMessage);
    if (c.timeoutMessage.empty()) {
      EXPECT_EQ(timeout, c.timeout);
    }
    if (c.postDelayMessage.empty()) {
      EXPECT_EQ(postDelay, c.postDelay);
    }
  }
}

TEST(ParamsNumber, AnyNumberButNotBoolean) {
  const Params p = params(
      R"({"i":3,"d":-2.5,"u":18446744073709551615,"big":1e308,"f":false,"t":true,"s":"1","z":null})");
  EXPECT_EQ(p.number("i"), 3.0);
  EXPECT_EQ(p.number("d"), -2.5);
  EXPECT_EQ(p.number("u"), 18446744073709551615.0);
  EXPECT_EQ(p.number("big"), 1e308);
  EXPECT_EQ(p.number("missing"), std::nullopt);
  EXPECT_EQ(p.number("z"), std::nullopt);
  for (const char* key : {"f", "t", "s"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(failureOf([&] { (void)p.number(key); }), std::string(key) + " must be a number");
  }
}

TEST(ParamsObject, ObjectsOnly) {
  const Params p = params(R"({"o":{"a":1},"e":{},"a":[],"s":"{}","z":null})");
  EXPECT_EQ(p.object("o"), (json::object{{"a", 1}}));
  EXPECT_EQ(p.object("e"), json::object{});
  EXPECT_EQ(p.object("missing"), std::nullopt);
  EXPECT_EQ(p.object("z"), std::nullopt);
  for (const char* key : {"a", "s"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(failureOf([&] { (void)p.object(key); }), std::string(key) + " must be an object");
  }
}

TEST(ParamsExactly, NamesUnknownKeysSorted) {
  const struct {
    const char* json;
    std::string message;
  } cases[] = {
      {"{}", ""},
      {R"({"selector":{},"strict":true})", ""},
      {R"({"selector":{}})", ""},
      {R"({"b":1,"selector":{},"a":2})", "Unknown parameters: a, b"},
      {R"({"z":null})", "Unknown parameters: z"},             // a null member still counts
      {R"({"maxdepth":1})", "Unknown parameters: maxdepth"},  // keys are case-sensitive
      {R"({"b":1,"B":2,"_":3,"a1":4,"a":5})", "Unknown parameters: B, _, a, a1, b"},
      {R"({"\u00e9":1,"z":2})", "Unknown parameters: z, \xC3\xA9"},  // byte order
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const Params p = params(c.json);
    EXPECT_EQ(failureOf([&] { p.exactly({"selector", "strict"}); }), c.message);
    constexpr std::array<std::string_view, 2> allowed = {"selector", "strict"};
    EXPECT_EQ(failureOf([&] { p.exactly(allowed); }), c.message);
  }
}

TEST(ParamsRefuseHealing, AnyHealingKeyWhateverItsValue) {
  const std::string message = "Healing controls are not supported by the macOS helper yet";
  const struct {
    const char* json;
    std::string message;
  } cases[] = {
      {"{}", ""},
      {R"({"selector":{},"healer":true,"Heal":1})", ""},
      {R"({"healing":true})", message},
      {R"({"healingMode":"auto"})", message},
      {R"({"heal":false})", message},
      {R"({"heal":null})", message},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const Params p = params(c.json);
    EXPECT_EQ(failureOf([&] { p.refuseHealing(); }), c.message);
  }
}

TEST(ParamsRaw, AccessorsLeaveRawUntouched) {
  const json::object original = boost::json::parse(R"({"a":"x","n":null,"t":1.5})").as_object();
  const Params p(original);
  (void)p.string("a");
  (void)p.string("n");
  (void)failureOf([&] { (void)p.integer("t", 0, 0, 10); });
  (void)failureOf([&] { p.exactly({}); });
  EXPECT_EQ(p.raw(), original);
  EXPECT_TRUE(Params().raw().empty());
}

}  // namespace
}  // namespace torvix
