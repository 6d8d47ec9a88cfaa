#pragma once
// JSON for a person to read: `--pretty` output of call and repl.
#include <string>

#include "torvix/core/json.hpp"

namespace torvix::ctl {

// The value indented by two spaces a level, one member or element a line,
// keys in the order they came; empty objects and arrays stay on one line.
// Scalars are written exactly as the compact form writes them.
[[nodiscard]] std::string prettyJson(const json::value& value);

// A received line pretty-printed when it is JSON, else as it came.
[[nodiscard]] std::string prettyLine(const std::string& raw);

}  // namespace torvix::ctl
