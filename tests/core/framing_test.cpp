#include "torvix/core/framing.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "torvix/core/text.hpp"
#include "torvix/core/wire.hpp"

// Readable failure output: JSON text rather than the bytes of each member.
namespace boost::json {
static void PrintTo(const value& v, std::ostream* os) { *os << serialize(v); }
static void PrintTo(const object& o, std::ostream* os) { *os << serialize(o); }
static void PrintTo(const array& a, std::ostream* os) { *os << serialize(a); }
}  // namespace boost::json

namespace torvix {
namespace {

constexpr const char* kNotObject = "Request is not a JSON object";
constexpr const char* kBadId = "Request id must be a non-empty string of at most 128 characters";
constexpr const char* kNoMethod = "Request method is required";
constexpr const char* kBadParams = "params must be an object";

std::string repeat(const std::string& unit, std::size_t times) {
  std::string out;
  out.reserve(unit.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

std::string requestWithId(const std::string& id) {
  return R"({"id":")" + id + R"(","method":"health"})";
}

const ParseFailure* asFailure(const Framing::ParseResult& result) {
  return std::get_if<ParseFailure>(&result);
}

// The failure's code, or "" when the line was accepted.
std::string codeOf(const Framing::ParseResult& result) {
  const ParseFailure* failure = asFailure(result);
  return failure == nullptr ? "" : failure->error.code();
}

Request asRequest(const Framing::ParseResult& result) {
  const Request* request = std::get_if<Request>(&result);
  if (request == nullptr) {
    ADD_FAILURE() << "expected a request, got " << asFailure(result)->error.description();
    return {};
  }
  return *request;
}

// Reads a written line back without Framing's limits, for checking what went out.
json::value readBack(const std::string& line) {
  EXPECT_FALSE(line.empty());
  EXPECT_EQ(line.back(), '\n');
  boost::json::parse_options options;
  options.max_depth = 10 * Framing::maxDepth;
  const std::string_view text(line);
  return boost::json::parse(text.substr(0, text.size() - 1), {}, options);
}

struct RejectCase {
  const char* name;
  std::string line;
  const char* code;
  const char* message;
  std::optional<std::string> id;
};

TEST(FramingParse, RejectsWithCodeMessageAndId) {
  const std::string flag = "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7";
  const std::vector<RejectCase> cases = {
      // Not a JSON object.
      {"array", "[]", "invalid_json", kNotObject, std::nullopt},
      {"bare number", "42", "invalid_json", kNotObject, std::nullopt},
      {"bare string", R"("x")", "invalid_json", kNotObject, std::nullopt},
      {"boolean", "true", "invalid_json", kNotObject, std::nullopt},
      {"null", "null", "invalid_json", kNotObject, std::nullopt},
      {"empty line", "", "invalid_json", kNotObject, std::nullopt},
      {"blank line", "  \r", "invalid_json", kNotObject, std::nullopt},
      {"unterminated", R"({"id":"1")", "invalid_json", kNotObject, std::nullopt},
      {"trailing garbage", R"({"id":"1","method":"m"}x)", "invalid_json", kNotObject, std::nullopt},
      {"two objects", "{} {}", "invalid_json", kNotObject, std::nullopt},
      {"trailing comma", R"({"id":"1","method":"m",})", "invalid_json", kNotObject, std::nullopt},
      {"comment", R"(/*x*/{"id":"1","method":"m"})", "invalid_json", kNotObject, std::nullopt},
      {"single quotes", "{'id':'1'}", "invalid_json", kNotObject, std::nullopt},
      {"byte order mark", "\xEF\xBB\xBF{}", "invalid_json", kNotObject, std::nullopt},
      {"invalid utf-8 in string", "{\"id\":\"\xFF\",\"method\":\"m\"}", "invalid_json", kNotObject,
       std::nullopt},
      {"invalid utf-8 in key", "{\"\xC0\xAF\":1,\"id\":\"1\",\"method\":\"m\"}", "invalid_json",
       kNotObject, std::nullopt},
      {"escaped lone surrogate", R"({"id":"\ud800","method":"m"})", "invalid_json", kNotObject,
       std::nullopt},
      {"raw control character", "{\"id\":\"a\x01\",\"method\":\"m\"}", "invalid_json", kNotObject,
       std::nullopt},
      {"number beyond double", R"({"id":"1","method":"m","params":{"x":1e400}})", "invalid_json",
       kNotObject, std::nullopt},
      {"negative beyond double", R"({"id":"1","method":"m","params":{"x":[-1e400]}})",
       "invalid_json", kNotObject, std::nullopt},
      {"exponent overflow", R"({"id":"1","method":"m","params":{"x":1e99999999999999999999}})",
       "invalid_json", kNotObject, std::nullopt},
      {"NaN literal", R"({"id":"1","method":"m","params":{"x":NaN}})", "invalid_json", kNotObject,
       std::nullopt},
      // The id decides before anything else is looked at.
      {"no id", R"({"method":"m"})", "invalid_request", kBadId, std::nullopt},
      {"numeric id", R"({"id":1,"method":"m"})", "invalid_request", kBadId, std::nullopt},
      {"null id", R"({"id":null,"method":"m"})", "invalid_request", kBadId, std::nullopt},
      {"empty id", R"({"id":"","method":"m"})", "invalid_request", kBadId, std::nullopt},
      {"object id", R"({"id":{},"method":"m"})", "invalid_request", kBadId, std::nullopt},
      {"id of 129 ascii", requestWithId(std::string(129, 'a')), "invalid_request", kBadId,
       std::nullopt},
      {"id of 129 flags", requestWithId(repeat(flag, 129)), "invalid_request", kBadId,
       std::nullopt},
      {"bad id before bad method", R"({"id":7})", "invalid_request", kBadId, std::nullopt},
      // The method, then the params, answer with the id.
      {"no method", R"({"id":"r1"})", "invalid_request", kNoMethod, "r1"},
      {"empty method", R"({"id":"r1","method":""})", "invalid_request", kNoMethod, "r1"},
      {"numeric method", R"({"id":"r1","method":5})", "invalid_request", kNoMethod, "r1"},
      {"null method", R"({"id":"r1","method":null})", "invalid_request", kNoMethod, "r1"},
      {"bad method before bad params", R"({"id":"r1","params":3})", "invalid_request", kNoMethod,
       "r1"},
      {"array params", R"({"id":"r1","method":"m","params":[]})", "invalid_params", kBadParams,
       "r1"},
      {"string params", R"({"id":"r1","method":"m","params":"{}"})", "invalid_params", kBadParams,
       "r1"},
      {"number params", R"({"id":"r1","method":"m","params":0})", "invalid_params", kBadParams,
       "r1"},
      {"boolean params", R"({"id":"r1","method":"m","params":false})", "invalid_params", kBadParams,
       "r1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = Framing::parse(c.line);
    const ParseFailure* failure = asFailure(result);
    ASSERT_NE(failure, nullptr);
    EXPECT_EQ(failure->error.code(), c.code);
    EXPECT_EQ(failure->error.message(), c.message);
    EXPECT_TRUE(failure->error.details().empty());
    EXPECT_EQ(failure->id, c.id);
  }
}

TEST(FramingParse, AcceptsIdsOfUpTo128Characters) {
  const std::string flag = "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7";  // 8 bytes, one character
  const struct {
    const char* name;
    std::string id;
  } cases[] = {
      {"one character", "x"},
      {"128 ascii", std::string(128, 'a')},
      {"128 flags", repeat(flag, 128)},
      {"128 accented letters", repeat("e\xCC\x81", 128)},
      {"128 crlf pairs", repeat("\\r\\n", 128)},  // escaped in JSON: each pair is one character
      {"white space only", "   "},
      {"escaped slash", "a\\/b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Request request = asRequest(Framing::parse(requestWithId(c.id)));
    EXPECT_EQ(request.method, "health");
  }
  EXPECT_EQ(asRequest(Framing::parse(requestWithId(repeat(flag, 128)))).id, repeat(flag, 128));
  EXPECT_EQ(asRequest(Framing::parse(requestWithId("a\\/b"))).id, "a/b");
}

TEST(FramingParse, ParamsDefaultsAndIgnoredMembers) {
  const struct {
    const char* name;
    std::string line;
    json::object params;
  } cases[] = {
      {"missing params", R"({"id":"1","method":"m"})", {}},
      {"null params", R"({"id":"1","method":"m","params":null})", {}},
      {"empty params", R"({"id":"1","method":"m","params":{}})", {}},
      {"params kept",
       R"({"id":"1","method":"m","params":{"a":[1,"x",null],"b":{"c":true}}})",
       {{"a", json::array{1, "x", nullptr}}, {"b", json::object{{"c", true}}}}},
      {"extra members ignored", R"({"jsonrpc":"2.0","id":"1","extra":[1],"method":"m"})", {}},
      {"white space around", " \t{\"id\":\"1\",\"method\":\"m\"}\r\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Request request = asRequest(Framing::parse(c.line));
    EXPECT_EQ(request.id, "1");
    EXPECT_EQ(request.method, "m");
    EXPECT_EQ(request.params, c.params);
  }
}

TEST(FramingParse, MethodIsNotLookedUp) {
  const Request request = asRequest(Framing::parse(R"({"id":"1","method":"no.such.method"})"));
  EXPECT_EQ(request.method, "no.such.method");
}

TEST(FramingParse, NumbersOutsideSixtyFourBitsParseCleanly) {
  const Request request = asRequest(Framing::parse(
      R"({"id":"1","method":"m","params":{"big":99999999999999999999,)"
      R"("umax":18446744073709551615,"below":-9223372036854775809,"tiny":1e-400,"neg0":-0.0}})"));
  const json::object& p = request.params;
  ASSERT_TRUE(p.at("big").is_double());
  EXPECT_EQ(p.at("big").get_double(), 1e20);
  ASSERT_TRUE(p.at("umax").is_uint64());
  EXPECT_EQ(p.at("umax").get_uint64(), std::numeric_limits<std::uint64_t>::max());
  ASSERT_TRUE(p.at("below").is_double());
  EXPECT_EQ(p.at("tiny").get_double(), 0.0);
  EXPECT_TRUE(std::signbit(p.at("neg0").get_double()));
}

// Hostile nesting: the parser refuses it by its depth limit, without recursing.
TEST(FramingParse, DeepNestingIsBounded) {
  const auto megabyteOfBrackets = std::string(Wire::maxRequestBytes, '[');
  EXPECT_EQ(codeOf(Framing::parse(megabyteOfBrackets)), "invalid_json");
  const auto megabyteOfObjects = repeat(R"({"a":)", Wire::maxRequestBytes / 5);
  EXPECT_EQ(codeOf(Framing::parse(megabyteOfObjects)), "invalid_json");

  // The request object and params take two levels; the arrays take the rest.
  const auto nested = [](std::size_t arrays) {
    return R"({"id":"deep","method":"m","params":{"a":)" + std::string(arrays, '[') +
           std::string(arrays, ']') + "}}";
  };
  EXPECT_EQ(codeOf(Framing::parse(nested(Framing::maxDepth - 1))), "invalid_json");

  // The deepest accepted value can be copied, compared and written back.
  const Request request = asRequest(Framing::parse(nested(Framing::maxDepth - 2)));
  const json::object copy = request.params;
  EXPECT_EQ(copy, request.params);
  const std::string line = Framing::response(request.id, copy);
  EXPECT_EQ(readBack(line).at("result"), json::value(request.params));
}

TEST(FramingParse, MegabyteStringParam) {
  const std::string text(Wire::maxRequestBytes - 100, 'x');
  const Request request = asRequest(
      Framing::parse(R"({"id":"1","method":"element.input","params":{"text":")" + text + R"("}})"));
  EXPECT_EQ(request.params.at("text").get_string(), text);
}

TEST(FramingWrite, EnvelopesAreCompactWithIdAlwaysPresent) {
  const struct {
    const char* name;
    std::string line;
    std::string expected;
  } cases[] = {
      {"response", Framing::response("7", {{"path", "/tmp/a b"}, {"n", 3}}),
       R"({"id":"7","ok":true,"result":{"path":"/tmp/a b","n":3}})"
       "\n"},
      {"response without id", Framing::response(std::nullopt, {}),
       R"({"id":null,"ok":true,"result":{}})"
       "\n"},
      {"failure without details",
       Framing::failure("r", ProviderError("method_not_found", "Unknown method x.y")),
       R"({"id":"r","ok":false,"error":{"code":"method_not_found","message":"Unknown method x.y"}})"
       "\n"},
      {"failure without id",
       Framing::failure(std::nullopt,
                        ProviderError("request_too_large", "Request line exceeds 1 MiB")),
       R"({"id":null,"ok":false,"error":{"code":"request_too_large","message":"Request line exceeds 1 MiB"}})"
       "\n"},
      {"refusal",
       Framing::failure("r", ProviderError::refused("secure_input_active", "Secure input",
                                                    {{"dispatch", "sent"}, {"pid", 4}})),
       R"({"id":"r","ok":false,"error":{"code":"secure_input_active","message":"Secure input","details":{"dispatch":"none","pid":4}}})"
       "\n"},
      {"event", Framing::event("capture", {{"seq", 1}}),
       R"({"event":"capture","payload":{"seq":1}})"
       "\n"},
      {"encode", Framing::encode({{"a", json::array{true, nullptr}}}),
       R"({"a":[true,null]})"
       "\n"},
      {"utf-8 unescaped", Framing::encode({{"t", "Caf\xC3\xA9 \xF0\x9F\x98\x80"}}),
       "{\"t\":\"Caf\xC3\xA9 \xF0\x9F\x98\x80\"}\n"},
      {"controls escaped", Framing::encode({{"t", "a\nb\r\t\"\\\x01"}}),
       R"({"t":"a\nb\r\t\"\\\u0001"})"
       "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.line, c.expected);
  }
}

TEST(FramingWrite, NonFiniteNumberAnywhereMakesTheLineEmptyObject) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    const char* name;
    std::string line;
  } cases[] = {
      {"nan in result", Framing::response("1", {{"x", nan}})},
      {"inf deep in array", Framing::response("1", {{"a", json::array{1, json::array{inf}}}})},
      {"negative inf in details",
       Framing::failure("1", ProviderError("e", "m", {{"v", json::object{{"w", -inf}}}}))},
      {"nan in event payload", Framing::event("capture", {{"x", nan}})},
      {"inf in encoded object", Framing::encode({{"x", inf}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.line, "{}\n");
  }
  // Large but finite numbers are written as numbers.
  EXPECT_EQ(readBack(Framing::encode({{"x", 1e308}})).at("x").get_double(), 1e308);
}

TEST(FramingWrite, InvalidUtf8IsRepairedInValuesAndKeys) {
  const std::string bad = "ok\xFF";
  const std::string repaired = "ok\xEF\xBF\xBD";
  const std::string line = Framing::response(
      "1", {{"name", bad}, {bad, json::array{bad}}, {"error", json::object{{"m", bad}}}});
  EXPECT_TRUE(text::isValidUtf8(line));
  const json::value back = readBack(line);
  const json::object& result = back.at("result").get_object();
  EXPECT_EQ(result.at("name"), json::value(repaired));
  EXPECT_EQ(result.at(repaired), (json::array{repaired}));
  EXPECT_EQ(result.at("error").at("m"), json::value(repaired));

  const std::string failure =
      Framing::failure(bad, ProviderError("ax_error", bad, {{"title", bad}}));
  EXPECT_TRUE(text::isValidUtf8(failure));
  EXPECT_EQ(readBack(failure).at("id"), json::value(repaired));
}

TEST(FramingWrite, OneNewlineAtTheEndOnly) {
  const std::string line =
      Framing::event("capture", {{"text", "line1\nline2\r\n\xE2\x80\xA8"}, {"k\n", 1}});
  EXPECT_EQ(line.find('\n'), line.size() - 1);
}

TEST(FramingSanitize, RepairsStringsAndKeepsTheRest) {
  const double inf = std::numeric_limits<double>::infinity();
  const json::value input =
      json::object{{"s", "a\xC0"}, {"n", 1.5},
                   {"i", -2},      {"u", std::uint64_t{18446744073709551615u}},
                   {"b", false},   {"z", nullptr},
                   {"inf", inf},   {"nested", json::array{json::object{{"\xFF", "x"}}}}};
  const json::value expected =
      json::object{{"s", "a\xEF\xBF\xBD"},
                   {"n", 1.5},
                   {"i", -2},
                   {"u", std::uint64_t{18446744073709551615u}},
                   {"b", false},
                   {"z", nullptr},
                   {"inf", inf},
                   {"nested", json::array{json::object{{"\xEF\xBF\xBD", "x"}}}}};
  EXPECT_EQ(Framing::sanitize(input), expected);
  // Keys that become equal after repair: the later one wins.
  const json::value clash = json::object{{"\xFE", 1}, {"\xFF", 2}};
  EXPECT_EQ(Framing::sanitize(clash), (json::object{{"\xEF\xBF\xBD", 2}}));
}

TEST(ProviderErrorTest, ConstructorsDescriptionAndJson) {
  const ProviderError plain("element_not_found", "No element matched");
  EXPECT_EQ(plain.description(), "element_not_found: No element matched");
  EXPECT_STREQ(plain.what(), "element_not_found: No element matched");
  EXPECT_EQ(plain.json(),
            (json::object{{"code", "element_not_found"}, {"message", "No element matched"}}));

  const ProviderError params = ProviderError::invalidParams("x must be a number");
  EXPECT_EQ(params.code(), "invalid_params");
  EXPECT_EQ(params.message(), "x must be a number");
  EXPECT_TRUE(params.details().empty());

  const ProviderError refusal = ProviderError::refused("excluded_window", "Point is excluded",
                                                       {{"dispatch", "unknown"}, {"x", 1}});
  EXPECT_EQ(refusal.details(), (json::object{{"dispatch", "none"}, {"x", 1}}));
  EXPECT_EQ(ProviderError::refused("c", "m").json().at("details"),
            (json::object{{"dispatch", "none"}}));

  ProviderError mutableDetails("c", "m");
  mutableDetails.details()["attempts"] = 3;
  EXPECT_EQ(mutableDetails.json().at("details"), (json::object{{"attempts", 3}}));
}

}  // namespace
}  // namespace torvix
