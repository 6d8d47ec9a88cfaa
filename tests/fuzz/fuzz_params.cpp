// Typed parameter access over whatever a client may send as params. Every
// accessor either gives a value of the asked type within its range, or fails
// with invalid_params and a message that starts with the key; nothing else
// may come out of it.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <variant>
#include <vector>

#include "fuzz_support.hpp"
#include "torvix/core/framing.hpp"
#include "torvix/core/params.hpp"
#include "torvix/core/provider_error.hpp"

namespace {

using namespace torvix;

// Runs one accessor; a failure must be invalid_params naming `key` first.
template <typename Access>
bool refusedOrRead(std::string_view key, Access&& access) {
  try {
    access();
    return true;
  } catch (const ProviderError& error) {
    TORVIX_FUZZ_CHECK(error.code() == "invalid_params");
    TORVIX_FUZZ_CHECK(error.message().starts_with(key));
    TORVIX_FUZZ_CHECK(error.details().empty());
    return false;
  }
}

struct Range {
  std::int64_t lower;
  std::int64_t upper;
};

constexpr Range kRanges[] = {
    {0, 60000},
    {1, 300000},
    {-5, 5},
    {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()}};

void checkKey(const Params& params, const std::string& key) {
  const json::value* raw = params.raw().if_contains(key);
  const bool absent = raw == nullptr || raw->is_null();

  refusedOrRead(key, [&] {
    const std::optional<std::string> s = params.string(key);
    TORVIX_FUZZ_CHECK(s.has_value() == !absent);
    if (s) TORVIX_FUZZ_CHECK(raw->is_string() && *s == std::string_view(raw->get_string()));
  });
  refusedOrRead(key, [&] {
    const std::string s = params.requiredString(key);
    TORVIX_FUZZ_CHECK(!s.empty());
  });
  refusedOrRead(key, [&] {
    const bool b = params.boolean(key, true);
    if (absent)
      TORVIX_FUZZ_CHECK(b);
    else
      TORVIX_FUZZ_CHECK(raw->is_bool() && b == raw->get_bool());
  });
  for (const Range& range : kRanges) {
    refusedOrRead(key, [&] {
      constexpr std::int64_t fallback = 424242;
      const std::int64_t n = params.integer(key, fallback, range.lower, range.upper);
      if (absent)
        TORVIX_FUZZ_CHECK(n == fallback);
      else
        TORVIX_FUZZ_CHECK(n >= range.lower && n <= range.upper && raw->is_number());
    });
  }
  refusedOrRead(key, [&] {
    const std::optional<double> d = params.number(key);
    TORVIX_FUZZ_CHECK(d.has_value() == !absent);
    if (d) TORVIX_FUZZ_CHECK(raw->is_number() && std::isfinite(*d));
  });
  refusedOrRead(key, [&] {
    const std::optional<json::object> o = params.object(key);
    TORVIX_FUZZ_CHECK(o.has_value() == !absent);
    if (o) TORVIX_FUZZ_CHECK(*o == raw->get_object());
  });
}

void checkUnknownKeys(const Params& params) {
  // Every other key is allowed; the rest must be named, sorted.
  std::vector<std::string_view> allowed;
  std::vector<std::string> unknown;
  std::size_t i = 0;
  for (const auto& member : params.raw()) {
    if (i++ % 2 == 0) allowed.push_back(member.key());
  }
  for (const auto& member : params.raw()) {
    if (std::find(allowed.begin(), allowed.end(), member.key()) == allowed.end())
      unknown.emplace_back(member.key());
  }
  try {
    params.exactly(allowed);
    TORVIX_FUZZ_CHECK(unknown.empty());
  } catch (const ProviderError& error) {
    TORVIX_FUZZ_CHECK(!unknown.empty());
    std::sort(unknown.begin(), unknown.end());
    TORVIX_FUZZ_CHECK(error.message().starts_with("Unknown parameters: " + unknown.front()));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The input is the params value of an otherwise well-formed request, so
  // every value reaches the accessors exactly as the wire reader leaves it.
  std::string line = R"({"id":"fuzz","method":"fuzz","params":)";
  line.append(fuzz::asText(data, size));
  line.push_back('}');
  const Framing::ParseResult parsed = Framing::parse(line);
  const Request* request = std::get_if<Request>(&parsed);
  if (request == nullptr) return 0;

  const Params params(request->params);
  std::vector<std::string> keys{"timeoutMs", "postDelayMs", "missing"};
  for (const auto& member : params.raw()) keys.emplace_back(member.key());
  for (const std::string& key : keys) checkKey(params, key);

  refusedOrRead("timeoutMs", [&] {
    const std::int64_t t = params.timeoutMs(5000);
    TORVIX_FUZZ_CHECK(t >= 1 && t <= 300000);
  });
  refusedOrRead("postDelayMs", [&] {
    const std::int64_t d = params.postDelayMs();
    TORVIX_FUZZ_CHECK(d >= 0 && d <= 60000);
  });
  checkUnknownKeys(params);
  try {
    params.refuseHealing();
    TORVIX_FUZZ_CHECK(!params.raw().contains("healing") && !params.raw().contains("healingMode") &&
                      !params.raw().contains("heal"));
  } catch (const ProviderError& error) {
    TORVIX_FUZZ_CHECK(error.code() == "invalid_params");
  }
  return 0;
}
