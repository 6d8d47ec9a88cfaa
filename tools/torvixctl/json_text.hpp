#pragma once
// Reading and writing JSON text on the client side.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "torvix/core/json.hpp"
#include "torvix/core/json_writer.hpp"

namespace torvix::ctl {

// The text as a JSON object, or a short description of why it is not one
// ("is not valid JSON: ...", "must be a JSON object").
[[nodiscard]] std::variant<json::object, std::string> parseJsonObject(std::string_view text);

// A received line as an object; nothing when it is not one.
[[nodiscard]] std::optional<json::object> parseLine(std::string_view line);

// Compact JSON text; cut to about `limit` bytes with "..." when longer, for
// showing requests and values to a person.
[[nodiscard]] std::string compact(const json::value& value, std::size_t limit = std::string::npos);

// The member as text when it is a string; nothing otherwise.
[[nodiscard]] std::optional<std::string> stringAt(const json::object& object, std::string_view key);

}  // namespace torvix::ctl
