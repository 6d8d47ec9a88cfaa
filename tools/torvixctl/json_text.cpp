#include "json_text.hpp"

#include <system_error>

namespace torvix::ctl {
namespace {

// Deep enough for any request a person types, shallow enough that a runaway
// nesting is refused by the parser.
constexpr std::size_t maxDepth = 256;

std::optional<json::value> parseValue(std::string_view text, std::string* problem) {
  boost::json::parse_options options;
  options.max_depth = maxDepth;
  std::error_code error;
  json::value value = boost::json::parse(text, error, {}, options);
  if (error) {
    if (problem) *problem = "is not valid JSON: " + error.message();
    return std::nullopt;
  }
  // The parser reads a number beyond the double range (1e400) as infinity,
  // which JSON cannot carry on to the helper.
  if (!json::allNumbersFinite(value)) {
    if (problem) *problem = "is not valid JSON: a number is too large for a double";
    return std::nullopt;
  }
  return value;
}

}  // namespace

std::variant<json::object, std::string> parseJsonObject(std::string_view text) {
  std::string problem;
  auto value = parseValue(text, &problem);
  if (!value) return problem;
  if (!value->is_object()) return std::string("must be a JSON object");
  return std::move(value->as_object());
}

std::optional<json::object> parseLine(std::string_view line) {
  auto value = parseValue(line, nullptr);
  if (!value || !value->is_object()) return std::nullopt;
  return std::move(value->as_object());
}

std::string compact(const json::value& value, std::size_t limit) {
  std::string text = json::text(value);
  if (text.size() > limit) {
    // Never cut inside a UTF-8 sequence.
    while (limit > 0 && (static_cast<unsigned char>(text[limit]) & 0xC0) == 0x80) --limit;
    text.resize(limit);
    text += "...";
  }
  return text;
}

std::optional<std::string> stringAt(const json::object& object, std::string_view key) {
  const auto* value = object.if_contains(key);
  if (!value || !value->is_string()) return std::nullopt;
  return std::string(value->as_string());
}

}  // namespace torvix::ctl
