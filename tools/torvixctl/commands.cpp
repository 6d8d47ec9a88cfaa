#include "commands.hpp"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "ctl_error.hpp"
#include "demo_run.hpp"
#include "demo_steps.hpp"
#include "json_text.hpp"
#include "kept_session.hpp"
#include "pretty_json.hpp"
#include "repl_input.hpp"
#include "repl_terminal.hpp"
#include "session.hpp"

namespace torvix::ctl {
namespace {

void printLine(std::FILE* stream, std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stream);
  std::fputc('\n', stream);
  std::fflush(stream);
}

void printError(const std::string& message) { printLine(stderr, "torvixctl: " + message); }

std::string refusalText(const json::object& line) {
  const auto& error = line.at("error").as_object();
  return stringAt(error, "code").value_or("?") + ": " + stringAt(error, "message").value_or("");
}

// ----- call -----------------------------------------------------------------

int reportCall(const Options& options, Session& session, const Exchange& exchange,
               std::chrono::milliseconds wait) {
  switch (exchange.outcome) {
    case Exchange::Outcome::answered: {
      auto kind = classify(exchange.line);
      if (kind.refusal) {
        printError("the helper turned this client away: " + refusalText(exchange.line));
        return exitUsageOrConnection;
      }
      printLine(stdout, options.pretty ? prettyLine(exchange.raw) : exchange.raw);
      return kind.ok ? exitOk : exitFailureAnswer;
    }
    case Exchange::Outcome::timedOut:
      printError("no answer to " + options.method + " within " + std::to_string(wait.count()) +
                 " ms");
      return exitUsageOrConnection;
    case Exchange::Outcome::closed:
      printError(session.connectionLost());
      return exitUsageOrConnection;
    case Exchange::Outcome::interrupted:
      break;
  }
  throw Interrupted{};
}

// ----- repl -----------------------------------------------------------------

// What the reader thread and the input loop share.
struct ReplShared {
  std::mutex mutex;
  std::condition_variable changed;
  long long answered = 0;  // answers to lines the user sent
  bool ended = false;      // the connection is gone
  std::string refusal;     // why the helper turned this client away, if it did
};

// Prints every line from the helper as it comes, except the answer to our own
// shutdown request, and counts answers.
void readAnswers(LineConnection& connection, ReplShared& shared, int stopFd, WakePipe& ended,
                 bool pretty) {
  std::string raw;
  for (;;) {
    auto status = connection.read(raw, Clock::time_point::max(), {stopFd});
    if (status != ReadStatus::line) break;
    auto parsed = parseLine(raw);
    auto kind = classify(parsed);
    if (kind.answer) {
      const auto* id = parsed->if_contains("id");
      if (id && id->is_string() && id->as_string() == shutdownId) continue;
      std::lock_guard lock(shared.mutex);
      ++shared.answered;
      if (kind.refusal) shared.refusal = refusalText(*parsed);
    }
    printLine(stdout, pretty ? prettyLine(raw) : raw);
    shared.changed.notify_all();
  }
  {
    std::lock_guard lock(shared.mutex);
    shared.ended = true;
  }
  shared.changed.notify_all();
  ended.wake();
}

enum class InputEnd { endOfInput, connectionEnded, interrupted };

// Reads standard input line by line and sends each request; counts what it sent.
InputEnd sendTypedRequests(Session& session, WakePipe& readerEnded, long long& sent,
                           bool& userShutdown) {
  std::string pending;
  long long lineNumber = 0;
  char buffer[65536];
  for (;;) {
    pollfd watched[] = {{STDIN_FILENO, POLLIN, 0},
                        {session.interrupts().fd(), POLLIN, 0},
                        {readerEnded.fd(), POLLIN, 0}};
    if (poll(watched, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return InputEnd::endOfInput;
    }
    if (watched[1].revents != 0) return InputEnd::interrupted;
    if (watched[2].revents != 0) return InputEnd::connectionEnded;
    ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    const bool atEnd = n <= 0;
    if (!atEnd) pending.append(buffer, static_cast<std::size_t>(n));
    for (;;) {
      auto newline = pending.find('\n');
      if (newline == std::string::npos && !(atEnd && !pending.empty())) break;
      std::string input = trimmed(std::string_view(pending).substr(0, newline));
      pending.erase(0, newline == std::string::npos ? pending.size() : newline + 1);
      ++lineNumber;
      if (input.empty()) continue;
      auto request = requestFromInput(input, session, lineNumber);
      if (!request) continue;
      if (!session.connection().send(request->line)) return InputEnd::connectionEnded;
      ++sent;
      userShutdown = userShutdown || request->shutdown;
    }
    if (atEnd) return InputEnd::endOfInput;
  }
}

// After the end of input: waits until every request sent has its answer.
bool awaitAnswers(Session& session, ReplShared& shared, long long sent,
                  std::chrono::milliseconds wait) {
  const auto deadline = Clock::now() + wait;
  std::unique_lock lock(shared.mutex);
  while (shared.answered < sent && !shared.ended && Clock::now() < deadline) {
    if (session.interrupts().arrived()) return false;
    shared.changed.wait_for(lock, std::chrono::milliseconds(50));
  }
  return shared.answered >= sent;
}

// After a send failed: the reader may still hold the helper's last line (a
// refusal, say) in the socket; let it read everything before deciding.
void awaitReaderEnd(ReplShared& shared, std::chrono::milliseconds wait) {
  std::unique_lock lock(shared.mutex);
  shared.changed.wait_for(lock, wait, [&shared] { return shared.ended; });
}

}  // namespace

std::string trimmed(std::string_view text) {
  const char* blanks = " \t\r\n\f\v";
  auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(blanks);
  return std::string(text.substr(first, last - first + 1));
}

std::optional<TypedRequest> requestFromInput(const std::string& input, Session& session,
                                             long long lineNumber) {
  if (input.front() == '{') {
    auto parsed = parseLine(input);
    bool shutdown = parsed && stringAt(*parsed, "method") == "shutdown";
    return TypedRequest{input, shutdown};
  }
  auto blank = input.find_first_of(" \t");
  std::string method = input.substr(0, blank);
  json::object params;
  if (blank != std::string::npos) {
    auto read = parseJsonObject(trimmed(std::string_view(input).substr(blank)));
    if (auto* problem = std::get_if<std::string>(&read)) {
      // The first line says what is wrong; the excerpt with its caret follows.
      const auto newline = problem->find('\n');
      printError("line " + std::to_string(lineNumber) + ": the params " +
                 problem->substr(0, newline) + "; nothing sent" +
                 (newline == std::string::npos ? "" : problem->substr(newline)));
      return std::nullopt;
    }
    params = std::get<json::object>(std::move(read));
  }
  json::object request{
      {"id", session.nextId("repl")}, {"method", method}, {"params", std::move(params)}};
  return TypedRequest{json::text(request), method == "shutdown"};
}

int interruptedStatus(Interrupts& interrupts) {
  int signal = interrupts.take();
  return 128 + (signal > 0 ? signal : SIGINT);
}

namespace {}  // namespace

void openSession(std::optional<Session>& session, const Options& options, Interrupts& interrupts) {
  if (auto kept = keptSessionFor(options)) {
    session.emplace(KeptSocket{*kept}, interrupts);
  } else {
    session.emplace(options.desktop, interrupts);
  }
}

int runCall(const Options& options, Interrupts& interrupts) {
  std::optional<Session> opened;
  openSession(opened, options, interrupts);
  Session& session = *opened;
  try {
    const auto wait = answerWait(options.timeout, options.params);
    int status =
        reportCall(options, session, session.exchange(options.method, options.params, wait), wait);
    session.finish();
    return status;
  } catch (const Interrupted&) {
    session.finish();
    throw;
  }
}

int runRepl(const Options& options, Interrupts& interrupts) {
  std::optional<Session> opened;
  openSession(opened, options, interrupts);
  Session& session = *opened;
  if (isatty(STDIN_FILENO) && isatty(STDOUT_FILENO)) {
    try {
      const int status = runTerminalRepl(session, options);
      return session.finish() || session.kept() ? status : exitUsageOrConnection;
    } catch (const Interrupted&) {
      session.finish();
      throw;
    }
  }
  ReplShared shared;
  WakePipe stopReader;
  WakePipe readerEnded;
  std::thread reader(readAnswers, std::ref(session.connection()), std::ref(shared), stopReader.fd(),
                     std::ref(readerEnded), options.pretty);

  long long sent = 0;
  bool userShutdown = false;
  InputEnd end = sendTypedRequests(session, readerEnded, sent, userShutdown);
  int status = exitOk;
  if (end == InputEnd::connectionEnded) awaitReaderEnd(shared, answerWait(options.timeout, {}));
  if (end == InputEnd::endOfInput &&
      !awaitAnswers(session, shared, sent, answerWait(options.timeout, {}))) {
    end = session.interrupts().arrived() ? InputEnd::interrupted : end;
    if (end == InputEnd::endOfInput && !shared.ended) {
      printError("requests were still unanswered when the wait for them ended");
      status = exitUsageOrConnection;
    }
  }
  bool ended;
  std::string refusal;
  {
    std::lock_guard lock(shared.mutex);
    ended = shared.ended;
    refusal = shared.refusal;
  }
  if (!refusal.empty()) {
    printError("the helper turned this client away: " + refusal);
    status = exitUsageOrConnection;
  } else if (ended && !userShutdown && end != InputEnd::interrupted) {
    printError(session.connectionLost());
    status = exitUsageOrConnection;
  }
  if (ended) session.markConnectionDead();
  session.finish();
  stopReader.wake();
  reader.join();
  if (end == InputEnd::interrupted) throw Interrupted{};
  return status;
}

int runDemo(const Options& options, Interrupts& interrupts) {
  DesktopChoice desktop = options.desktop;
  if (!desktop.platform) desktop.platform = "sim";
  Session session(desktop, interrupts, /*privateControlSocket=*/true);
  DemoRun demo(session, options.timeout);
  printLine(stdout, "TorvixAutomation on the simulated desktop (" + *desktop.platform +
                        "): each step shows the request sent and what the helper answered.");
  const auto& steps = demoSteps();
  try {
    for (std::size_t i = 0; i < steps.size(); ++i) {
      demo.heading(i + 1, steps[i].title);
      steps[i].run(demo);
    }
  } catch (...) {
    session.finish();
    throw;
  }
  printLine(stdout, "\nDone: " + std::to_string(steps.size()) + " steps; " +
                        std::to_string(demo.notLanded()) +
                        " requests reached areas that have not landed yet; " +
                        std::to_string(demo.failures()) + " failed.");
  const bool clean = session.finish();
  return demo.failures() > 0 || !clean ? exitFailureAnswer : exitOk;
}

}  // namespace torvix::ctl
