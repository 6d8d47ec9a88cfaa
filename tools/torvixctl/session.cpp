#include "session.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "ctl_error.hpp"
#include "json_text.hpp"

namespace torvix::ctl {
namespace {

// Start-up of the helper is a few milliseconds; this only bounds a helper
// that hangs before listening.
constexpr std::chrono::seconds startupWait{10};
// The helper exits 0.2 s after answering shutdown, once the answers queued
// before it are written.
constexpr std::chrono::seconds shutdownWait{3};
constexpr std::chrono::seconds terminateGrace{2};

void writeError(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

LineKind classify(const std::optional<json::object>& line) {
  LineKind kind;
  if (!line) return kind;
  if (const auto* ok = line->if_contains("ok"); ok && ok->is_bool()) {
    kind.answer = true;
    kind.ok = ok->as_bool();
    const auto* id = line->if_contains("id");
    const auto* error = line->if_contains("error");
    if (!kind.ok && (!id || id->is_null()) && error && error->is_object()) {
      auto code = stringAt(error->as_object(), "code");
      kind.refusal = code == "unauthorized" || code == "connection_busy";
    }
    return kind;
  }
  if (const auto* event = line->if_contains("event"); event && event->is_string())
    kind.event = true;
  return kind;
}

Session::Session(DesktopChoice desktop, Interrupts& interrupts, bool privateControlSocket)
    : interrupts_(interrupts), desktop_(std::move(desktop)) {
  const std::string binary = findHelperBinary();
  directory_.emplace();
  if (privateControlSocket && !desktop_.simControl)
    desktop_.simControl = directory_->file("sim-control.sock");
  helper_.emplace(binary, desktop_, *directory_, interrupts_);
  connection_ = helper_->connect(startupWait, interrupts_);
  if (!connection_) throw Interrupted{};
}

Session::Session(const KeptSocket& kept, Interrupts& interrupts) : interrupts_(interrupts) {
  connection_ = LineConnection::connect(kept.path);
  if (!connection_) {
    throw CtlError("the kept helper at " + kept.path + " does not answer (" + std::strerror(errno) +
                   "); `torvixctl stop` clears what is left of it");
  }
}

std::string Session::nextId(std::string_view prefix) {
  return std::string(prefix) + "-" + std::to_string(nextId_++);
}

Exchange Session::exchange(std::string_view method, const json::object& params,
                           std::chrono::milliseconds wait,
                           const std::function<void(const json::object&)>& onEvent) {
  const std::string id = nextId("ctl");
  json::object request{{"id", id}, {"method", method}, {"params", params}};
  Exchange result;
  // A helper that turned this client away may have closed before the request
  // went out: its refusal still waits in the socket, so read on to it either way.
  if (!connection_->send(json::text(request))) connectionDead_ = true;
  const auto deadline = Clock::now() + wait;
  for (std::string raw;;) {
    switch (connection_->read(raw, deadline, {interrupts_.fd()})) {
      case ReadStatus::timeout:
        result.outcome = Exchange::Outcome::timedOut;
        return result;
      case ReadStatus::closed:
        connectionDead_ = true;
        result.outcome = Exchange::Outcome::closed;
        return result;
      case ReadStatus::woken:
        result.outcome = Exchange::Outcome::interrupted;
        return result;
      case ReadStatus::line:
        break;
    }
    auto parsed = parseLine(raw);
    auto kind = classify(parsed);
    if (kind.event) {
      if (onEvent) onEvent(*parsed);
      continue;
    }
    if (!kind.answer) continue;
    // A null id answers the line itself (it could not be read as a request)
    // or turns the client away; any other id is a late answer to a request
    // given up on earlier.
    const auto* answerId = parsed->if_contains("id");
    if (answerId && !answerId->is_null() && !(answerId->is_string() && answerId->as_string() == id))
      continue;
    if (kind.refusal) connectionDead_ = true;
    result.outcome = Exchange::Outcome::answered;
    result.raw = std::move(raw);
    result.line = std::move(*parsed);
    return result;
  }
}

std::string Session::connectionLost() {
  if (!helper_) return "the kept helper closed the connection (it was stopped, or it ended)";
  std::string message = "the helper closed the connection";
  if (helper_->waitForExit(Clock::now() + std::chrono::seconds(1))) {
    message += "; it " + helper_->exitDescription();
  }
  std::string output = helper_->capturedOutput();
  if (!output.empty()) {
    if (output.back() == '\n') output.pop_back();
    message += "; its standard error:\n" + output;
  }
  reported_ = true;
  return message;
}

bool Session::finish() {
  if (finished_) return *finished_;
  if (!helper_) {
    connection_.reset();
    finished_ = true;
    return true;
  }
  if (!connectionDead_ && !helper_->exited()) {
    json::object request{{"id", shutdownId}, {"method", "shutdown"}, {"params", json::object{}}};
    if (!connection_->send(json::text(request))) connectionDead_ = true;
  }
  if (connectionDead_ || !helper_->waitForExit(Clock::now() + shutdownWait))
    helper_->terminate(terminateGrace);

  const bool clean = helper_->exitedCleanly();
  finished_ = clean;
  if (reported_) return clean;
  std::string output = helper_->capturedOutput();
  if (!clean) {
    writeError("torvixctl: the helper " + helper_->exitDescription() +
               (output.empty() ? "\n" : "; its standard error:\n"));
  }
  writeError(output);
  return clean;
}

}  // namespace torvix::ctl
