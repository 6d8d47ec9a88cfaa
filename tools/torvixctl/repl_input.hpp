#pragma once
// What a line typed into the repl sends.
#include <optional>
#include <string>
#include <string_view>

#include "session.hpp"

namespace torvix::ctl {

// One typed line as the request line to send: a JSON request goes as it is
// (the helper judges it), `METHOD [JSON]` gets an id of ours.
struct TypedRequest {
  std::string line;
  bool shutdown = false;
};

// Nothing, after a message on standard error naming the line and the position
// of the fault, when the params are not a JSON object. Requires: `input` is
// trimmed and not empty.
[[nodiscard]] std::optional<TypedRequest> requestFromInput(const std::string& input,
                                                           Session& session, long long lineNumber);

[[nodiscard]] std::string trimmed(std::string_view text);

}  // namespace torvix::ctl
