#include "torvix/core/json_writer.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "torvix/core/framing.hpp"

namespace torvix {
namespace {

// An exactly rounding reader (Boost.JSON 1.81's may be one unit in the last
// place off), so that a failure is the writer's.
double readNumber(const std::string& text) {
  double value = std::numeric_limits<double>::quiet_NaN();
  const auto read = std::from_chars(text.data(), text.data() + text.size(), value);
  EXPECT_EQ(read.ptr, text.data() + text.size()) << text;
  return value;
}

double fromBits(std::uint64_t bits) {
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

TEST(JsonNumberText, ShortestFormInThePlainestLayout) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {132.0, "132"},
      {0.0, "0"},
      {-0.0, "0"},
      {0.5, "0.5"},
      {-812.25, "-812.25"},
      {1e300, "1e+300"},
      {-1e-300, "-1e-300"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1.0 / 3.0, "0.3333333333333333"},
      {100.0, "100"},
      {1234.5678, "1234.5678"},
      // Integral values stay plain up to 21 digits; beyond, the exponent is shorter.
      {9007199254740992.0, "9007199254740992"},
      {1e20, "100000000000000000000"},
      {123456789012345680000.0, "123456789012345680000"},
      {1e21, "1e+21"},
      {1.5e22, "1.5e+22"},
      // Fractions stay plain down to a millionth.
      {0.000001, "0.000001"},
      {0.0000015, "0.0000015"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::min(), "2.2250738585072014e-308"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(json::numberText(c.value), c.text);
    EXPECT_EQ(readNumber(c.text), c.value);
  }
}

TEST(JsonNumberText, EveryFiniteDoubleReadsBackExactly) {
  std::mt19937_64 bits(20261219);
  int checked = 0;
  while (checked < 20000) {
    const double value = fromBits(bits());
    if (!std::isfinite(value)) continue;
    ++checked;
    const std::string text = json::numberText(value);
    ASSERT_EQ(readNumber(text), value) << text;
    ASSERT_EQ(text.find('E'), std::string::npos) << text;
  }
}

TEST(JsonNumberText, NonFiniteBecomesNull) {
  EXPECT_EQ(json::numberText(std::numeric_limits<double>::quiet_NaN()), "null");
  EXPECT_EQ(json::numberText(-std::numeric_limits<double>::infinity()), "null");
}

// Boost.JSON's serializer is the reference for everything but doubles.
TEST(JsonText, MatchesBoostJsonForEveryOtherKind) {
  std::string everyAscii;
  for (int c = 0; c < 0x80; ++c) everyAscii += static_cast<char>(c);
  const json::value values[] = {
      nullptr,
      true,
      false,
      json::value(std::int64_t{-9223372036854775807 - 1}),
      json::value(std::uint64_t{18446744073709551615u}),
      json::value(everyAscii),
      json::value("Caf\xC3\xA9 \xF0\x9F\x98\x80 a/b"),
      json::value("ok\xFF"),  // bytes are copied as they are; Framing repairs them first
      json::array{},
      json::object{},
      json::object{{"k\n\"", json::array{1, "x", json::object{{"z", nullptr}}}}, {"b", false}},
  };
  for (const json::value& v : values) {
    EXPECT_EQ(json::text(v), boost::json::serialize(v));
  }
}

// Long texts are passed over a word at a time: an escape anywhere in a word,
// any number of them, high bytes beside them, and a tail shorter than a word
// are all written as Boost.JSON writes them.
TEST(JsonText, EscapesAnywhereInLongTextsMatchBoostJson) {
  std::mt19937 random(7);
  const char specials[] = {'"', '\\', '\n', '\x01', '\x1f', ' ', '\x7f', '\x80', '\xc3', 'A'};
  for (int round = 0; round < 500; ++round) {
    std::string text(static_cast<std::size_t>(random() % 70), 'x');
    for (char& c : text) {
      if (random() % 4 == 0) c = specials[random() % sizeof specials];
    }
    EXPECT_EQ(json::text(json::value(text)), boost::json::serialize(json::value(text))) << round;
  }
}

TEST(JsonText, DoublesInsideValuesAndOnTheWire) {
  const json::object frame{{"x", 132.0}, {"y", 0.0}, {"width", 0.5}, {"height", 1e300}};
  EXPECT_EQ(json::text(json::array{frame, -1.25}),
            R"([{"x":132,"y":0,"width":0.5,"height":1e+300},-1.25])");
  EXPECT_EQ(Framing::response("1", {{"frame", frame}}),
            R"({"id":"1","ok":true,"result":{"frame":{"x":132,"y":0,"width":0.5,"height":1e+300}}})"
            "\n");
}

}  // namespace
}  // namespace torvix
