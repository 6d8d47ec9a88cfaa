/*
 * Turns the argument list into an Options value or a UsageError, without starting anything. A
 * first pass takes the options out wherever they stand and leaves the positional tokens; the first
 * of these names the command, which decides how the rest are checked. Options tied to one command
 * are checked last, since they may come before its name. answerWait() is used later, once a
 * request's params are known, to choose how long to wait for its answer.
 */
#include "options.hpp"

#include <algorithm>
#include <charconv>
#include <string_view>
#include <system_error>

#include "find_command.hpp"
#include "json_text.hpp"

namespace torvix::ctl {
namespace {

// Stands alone for the built-in desktop, or before a colon and a scenario file, as in
// "sim:desk.json".
constexpr std::string_view simulatedPlatform = "sim";

// `--sim` takes the next token as its scenario only when it plainly is a file
// name, so `--sim call health` keeps meaning the built-in desktop.
bool looksLikeScenarioPath(std::string_view token) {
  // "desk.json" and "./desk" pass. A bare "desk" does not: it stays a positional token and would
  // be read as the command. The test for a leading dash keeps a following option from being
  // swallowed as a file.
  return !token.empty() && token.front() != '-' &&
         (token.find('/') != std::string_view::npos || token.ends_with(".json"));
}

std::optional<std::chrono::milliseconds> parseTimeout(std::string_view text) {
  long long value = 0;
  const auto* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // The whole text must be the number: "500ms" stops before the end and is refused, as are an
  // empty text, "0" and a value that overflows long long.
  if (ec != std::errc() || ptr != end || value < 1 || value > maxTimeoutMs) return std::nullopt;
  return std::chrono::milliseconds(value);
}

std::optional<int> parsePort(std::string_view text) {
  int value = 0;
  const auto* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // Port 0 is valid and asks for any free port. "-1" parses as an int, so the range check is what
  // refuses it.
  if (ec != std::errc() || ptr != end || value < 0 || value > 65535) return std::nullopt;
  return value;
}

// Names match exactly, case included; parseOptions() reports anything else as an unknown command.
std::optional<Command> commandNamed(std::string_view name) {
  if (name == "call") return Command::call;
  if (name == "repl") return Command::repl;
  if (name == "demo") return Command::demo;
  if (name == "find") return Command::find;
  if (name == "start") return Command::start;
  if (name == "stop") return Command::stop;
  if (name == "inspect") return Command::inspect;
  if (name == "help") return Command::help;
  return std::nullopt;
}

// Reads the options (which may stand anywhere) into `options` and returns the
// positional tokens in order.
std::variant<std::vector<std::string>, UsageError> readOptions(const std::vector<std::string>& args,
                                                               Options& options) {
  std::vector<std::string> positional;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& token = args[i];
    // Guards each look at args[i + 1]. An option that takes a value moves i past it, so the value
    // is not read again as an option or a positional token.
    const bool hasNext = i + 1 < args.size();
    if (token == "--help" || token == "-h") {
      options.command = Command::help;
      // Stops reading at once, so later tokens are not checked, though a fault in an earlier one
      // has already been reported. The single "help" replaces any positional tokens gathered so
      // far and goes through the normal command lookup.
      return std::vector<std::string>{"help"};
    }
    if (token == "--sim") {
      options.desktop.platform = std::string(simulatedPlatform);
      if (hasNext && looksLikeScenarioPath(args[i + 1])) {
        options.desktop.platform = std::string(simulatedPlatform) + ":" + args[++i];
      }
    } else if (token.starts_with("--sim=")) {
      // Drops the six characters of "--sim=". No file name test applies here, so "--sim=desk"
      // gives "sim:desk".
      std::string path = token.substr(6);
      if (path.empty()) return UsageError{"--sim= needs a scenario file"};
      options.desktop.platform = std::string(simulatedPlatform) + ":" + path;
    } else if (token == "--sim-control") {
      if (!hasNext || args[i + 1].empty()) return UsageError{"--sim-control needs a socket path"};
      options.desktop.simControl = args[++i];
    } else if (token == "--pretty") {
      options.pretty = true;
    } else if (token == "--timeout") {
      // A missing value and a malformed one both end up as nullopt and share one message.
      auto timeout = hasNext ? parseTimeout(args[i + 1]) : std::nullopt;
      if (!timeout) {
        return UsageError{"--timeout needs a whole number of milliseconds from 1 to " +
                          std::to_string(maxTimeoutMs)};
      }
      options.timeout = timeout;
      ++i;
    } else if (token == "--window") {
      if (!hasNext || args[i + 1].empty()) return UsageError{"--window needs a window title"};
      options.windowTitle = args[++i];
    } else if (token == "--port") {
      auto port = hasNext ? parsePort(args[i + 1]) : std::nullopt;
      if (!port) return UsageError{"--port needs a port number from 0 (any free port) to 65535"};
      options.port = *port;
      // A lone "-" counts as positional. Longer tokens with a leading dash are refused here, "--"
      // included, so there is no way to pass such a token as a positional argument.
      ++i;
    } else if (token.size() > 1 && token.front() == '-') {
      return UsageError{"unknown option " + token};
    } else {
      positional.push_back(token);
    }
  }
  return positional;
}

std::optional<UsageError> readCallArguments(const std::vector<std::string>& positional,
                                            Options& options) {
  // positional[0] is the command name itself, so a call with params has exactly three tokens.
  if (positional.size() < 2 || positional[1].empty()) return UsageError{"call needs a METHOD"};
  if (positional.size() > 3) return UsageError{"call takes a METHOD and at most one JSON object"};
  options.method = positional[1];
  if (positional.size() == 3) {
    auto params = parseJsonObject(positional[2]);
    if (auto* problem = std::get_if<std::string>(&params))
      return UsageError{"the params " + *problem, false};
    options.params = std::get<json::object>(std::move(params));
  }
  return std::nullopt;
}

}  // namespace

// The first problem found is the one returned, and option faults come before command faults:
// "--port x nosuch" complains about the port.
std::variant<Options, UsageError> parseOptions(const std::vector<std::string>& args) {
  Options options;
  auto read = readOptions(args, options);
  if (auto* error = std::get_if<UsageError>(&read)) return *error;
  const auto& positional = std::get<std::vector<std::string>>(read);
  if (positional.empty()) return UsageError{"no command given"};

  auto command = commandNamed(positional.front());
  if (!command) return UsageError{"unknown command " + positional.front()};
  // Overwrites whatever readOptions() stored; for --help both agree, because it returned "help" as
  // the only token.
  options.command = *command;
  switch (options.command) {
    case Command::call:
      if (auto error = readCallArguments(positional, options)) return *error;
      break;
    case Command::find:
      if (auto error = readFindArguments(positional, options)) return *error;
      break;
    case Command::repl:
    case Command::demo:
    case Command::start:
    case Command::stop:
    case Command::inspect:
    case Command::help:
      if (positional.size() > 1) return UsageError{positional.front() + " takes no arguments"};
      break;
  }
  // Waits until the command is known, since "--port 8080 inspect" is as valid as "inspect --port
  // 8080".
  if (options.port && options.command != Command::inspect)
    return UsageError{"--port is only for inspect"};
  if (options.windowTitle && options.command != Command::find)
    return UsageError{"--window is only for find"};
  return options;
}

std::chrono::milliseconds answerWait(const std::optional<std::chrono::milliseconds>& timeout,
                                     const json::object& params) {
  // A --timeout given by the user wins, even when it is shorter than the request's own time.
  if (timeout) return *timeout;
  constexpr long long margin = 5000;
  long long own = 0;
  for (const char* key : {"timeoutMs", "postDelayMs"}) {
    if (const auto* value = params.if_contains(key); value && value->is_int64()) {
      // Adds both members, because the helper may spend one after the other. Clamping stops a
      // negative value from shortening the other. A member that is not stored as a signed integer,
      // such as "40000" in quotes or 40000.5, is ignored.
      own += std::clamp<long long>(value->as_int64(), 0, maxTimeoutMs);
    }
  }
  // The margin leaves time for the answer to arrive after the request's own time is up. With
  // timeoutMs 40000 and postDelayMs 2000 the wait is 47000 ms; with timeoutMs 10000 alone the sum
  // is 15000, so the longer default of 30000 applies.
  return std::max(defaultAnswerWait, std::chrono::milliseconds(own > 0 ? own + margin : 0));
}

// The text repeats facts held in code elsewhere, among them the default wait, the 5 s margin, the
// session folder order and the exit statuses, so a change to one of those needs a change here. The
// result is a string literal: callers print it and do not free it.
const char* usageText() {
  return "Usage: torvixctl [options] call METHOD [JSON]\n"
         "       torvixctl [options] repl\n"
         "       torvixctl [options] demo\n"
         "       torvixctl [options] find [--window TITLE] BUNDLE_ID ROLE [TEXT]\n"
         "       torvixctl [options] start | stop\n"
         "       torvixctl [options] inspect [--port N]\n"
         "\n"
         "Starts the TorvixAutomation helper as a child process, talks to it over its\n"
         "socket, and shuts it down again when done; or, after `start`, talks to the\n"
         "one helper kept running until `stop`.\n"
         "\n"
         "Commands:\n"
         "  call METHOD [JSON]  send one request (JSON: its params object) and print the\n"
         "                      answer line; exit status 1 when the helper answers with\n"
         "                      a failure\n"
         "  repl                read requests from standard input, one per line: a JSON\n"
         "                      request, or METHOD [JSON params]; print every answer and\n"
         "                      event line as it arrives\n"
         "  demo                a guided walk through the helper on the simulated desktop\n"
         "  find [--window TITLE] BUNDLE_ID ROLE [TEXT]\n"
         "                      every element of that role (\"button\", \"checkbox\", ... or\n"
         "                      AXButton) anywhere below the application's focused window\n"
         "                      (or the window whose title holds TITLE) whose title or\n"
         "                      description holds TEXT, ignoring case; prints each with\n"
         "                      its canonical selector, ready to paste; exit status 1\n"
         "                      when nothing matches. Uses the kept helper as call does\n"
         "  start               keep one helper running in the background: call and repl\n"
         "                      without --sim then use it, so an observation or a\n"
         "                      recording lasts from one command to the next\n"
         "  stop                shut the kept helper down\n"
         "  inspect             serve the inspector, a web page that drives the helper, on\n"
         "                      127.0.0.1 and print its URL (with its secret token); runs\n"
         "                      until Ctrl-C\n"
         "\n"
         "Options:\n"
         "  --sim [SCENARIO]    run the helper on the simulated desktop: the built-in one,\n"
         "                      or the scenario file SCENARIO (taken when it contains a\n"
         "                      '/' or ends in .json; --sim=SCENARIO takes any name).\n"
         "                      Without --sim, TORVIX_AUTOMATION_PLATFORM decides.\n"
         "  --sim-control PATH  the simulated desktop's control socket\n"
         "                      (TORVIX_AUTOMATION_SIM_CONTROL for the helper)\n"
         "  --timeout MS        how long to wait for each answer (default 30000, or the\n"
         "                      request's own timeoutMs plus 5 s when that is longer)\n"
         "  --pretty            print answers and event lines indented\n"
         "  --port N            inspect: the port to listen on (default 0: any free one)\n"
         "  --window TITLE      find: search the window whose title holds TITLE, ignoring\n"
         "                      case, instead of the focused one\n"
         "  --help              this text\n"
         "\n"
         "The helper binary: $TORVIX_AUTOMATION_BINARY, else ../../helper/TorvixAutomation\n"
         "(the build tree) or TorvixAutomation (installed) beside this program, else the\n"
         "one this program was built with. The kept helper's folder: $TORVIXCTL_SESSION,\n"
         "else $XDG_RUNTIME_DIR/torvixctl, else /tmp/torvixctl-<uid>.\n"
         "Exit status: 0 done, 1 the helper answered with a failure (or a demo step\n"
         "failed), 2 usage, start-up or connection error, 128+N after signal N.\n";
}

}  // namespace torvix::ctl
