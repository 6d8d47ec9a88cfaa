#include "json_text.hpp"

#include <algorithm>
#include <system_error>

namespace torvix::ctl {
namespace {

// Deep enough for any request a person types, shallow enough that a runaway
// nesting is refused by the parser.
constexpr std::size_t maxDepth = 256;

// Where the parser stopped: line and column (counted in bytes from 1), and
// the offending line with a caret under that column, so a person sees what to
// fix in a long params object.
std::string errorPosition(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  const std::size_t lineStart = text.rfind('\n', offset == 0 ? 0 : offset - 1);
  const std::size_t begin = lineStart == std::string_view::npos || offset == 0 ? 0 : lineStart + 1;
  const std::size_t line =
      1 + static_cast<std::size_t>(std::count(text.begin(), text.begin() + begin, '\n'));
  const std::size_t column = offset - begin + 1;
  std::size_t end = text.find('\n', begin);
  if (end == std::string_view::npos) end = text.size();
  // A window around the position keeps the excerpt on one screen line.
  constexpr std::size_t context = 60;
  const std::size_t from = offset - begin > context ? offset - context : begin;
  const std::size_t to = std::min(end, offset + context);
  std::string excerpt(text.substr(from, to - from));
  for (char& c : excerpt) {
    if (c == '\t' || c == '\r') c = ' ';
  }
  std::string where = "at line " + std::to_string(line) + ", column " + std::to_string(column);
  return where + "\n  " + (from > begin ? "..." : "") + excerpt + (to < end ? "..." : "") + "\n  " +
         std::string((from > begin ? 3 : 0) + (offset - from), ' ') + "^";
}

std::optional<json::value> parseValue(std::string_view text, std::string* problem) {
  boost::json::parse_options options;
  options.max_depth = maxDepth;
  boost::json::stream_parser parser({}, options);
  std::error_code error;
  // write() takes the whole text and refuses what follows a complete value;
  // what it consumed is where the fault is.
  const std::size_t consumed = parser.write(text.data(), text.size(), error);
  if (!error) parser.finish(error);
  if (error) {
    if (problem) {
      std::string position = errorPosition(text, consumed);
      const std::size_t newline = position.find('\n');
      *problem = "is not valid JSON " + position.substr(0, newline) + ": " + error.message() +
                 position.substr(newline);
    }
    return std::nullopt;
  }
  boost::json::value value = parser.release();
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
