#pragma once
// The torvixctl command line: global options, then one command.
#include <chrono>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "torvix/core/json.hpp"

namespace torvix::ctl {

enum class Command { call, repl, demo, find, inspect, start, stop, help };

// Which desktop the helper is started on.
struct DesktopChoice {
  // Nothing: leave TORVIX_AUTOMATION_PLATFORM as the user set it. "sim" or
  // "sim:<path>" otherwise.
  std::optional<std::string> platform;
  // TORVIX_AUTOMATION_SIM_CONTROL for the helper; nothing: leave it as set.
  std::optional<std::string> simControl;
};

struct Options {
  Command command = Command::help;
  DesktopChoice desktop;
  // How long to wait for each answer; nothing: the default, stretched to cover
  // a request's own timeoutMs (see answerWait).
  std::optional<std::chrono::milliseconds> timeout;
  // Answers and event lines indented for reading instead of as they came.
  bool pretty = false;
  // `inspect` only: the port to listen on; nothing or 0 lets the system choose.
  std::optional<int> port;
  // `call` only.
  std::string method;
  json::object params;
  // `find` only: its own arguments (find_command.hpp), and the text the
  // title of the window to search holds (nothing: the focused window).
  std::vector<std::string> arguments;
  std::optional<std::string> windowTitle;
};

// A command line that cannot be run; `message` says why in one line.
struct UsageError {
  std::string message;
  // False when the command line is right but a value in it is not (a JSON
  // object with a fault): the usage text would only bury where the fault is.
  bool showUsage = true;
};

inline constexpr std::chrono::milliseconds defaultAnswerWait{30000};
inline constexpr long long maxTimeoutMs = 3600000;

[[nodiscard]] std::variant<Options, UsageError> parseOptions(const std::vector<std::string>& args);

// How long to wait for the answer to a request with these params: the
// explicit --timeout when given; otherwise the default, or the request's own
// timeoutMs plus postDelayMs and a margin when that is longer, so a long
// element.wait is not cut short by the client.
[[nodiscard]] std::chrono::milliseconds answerWait(
    const std::optional<std::chrono::milliseconds>& timeout, const json::object& params);

[[nodiscard]] const char* usageText();

}  // namespace torvix::ctl
