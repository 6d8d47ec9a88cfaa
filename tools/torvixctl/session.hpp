#pragma once
// One run of the helper as torvixctl's child: launched, connected, asked, and
// shut down in order at the end, whatever way torvixctl ends.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "helper_process.hpp"
#include "interrupts.hpp"
#include "line_connection.hpp"
#include "options.hpp"
#include "torvix/core/json.hpp"

namespace torvix::ctl {

// Thrown when Ctrl-C (or SIGTERM, SIGHUP) ends a wait; main shuts down and
// exits with 128 + the signal.
struct Interrupted {};

// What came back for one request.
struct Exchange {
  enum class Outcome { answered, timedOut, closed, interrupted } outcome = Outcome::closed;
  std::string raw;    // the answer line as the helper wrote it
  json::object line;  // the same, parsed
};

// How one received line reads.
struct LineKind {
  bool answer = false;  // has "ok": a response or a failure
  bool ok = false;
  bool event = false;  // has "event"
  // A failure with a null id whose code says this client was turned away
  // ("unauthorized", "connection_busy") rather than a request answered.
  bool refusal = false;
};
[[nodiscard]] LineKind classify(const std::optional<json::object>& line);

// The id of torvixctl's own shutdown request; its answer is never shown.
inline constexpr std::string_view shutdownId = "torvixctl-shutdown";

// The socket of a helper kept running by `torvixctl start`.
struct KeptSocket {
  std::string path;
};

class Session {
 public:
  // Starts the helper and connects to it. With `privateControlSocket` and no
  // control socket chosen, the simulated desktop's control socket is put in
  // the private directory. Throws CtlError when it cannot start or connect,
  // Interrupted when a signal arrives first.
  Session(DesktopChoice desktop, Interrupts& interrupts, bool privateControlSocket = false);
  // Talks to the kept helper through its keeper instead of starting one;
  // finish() then leaves it running. Throws CtlError when it does not answer.
  Session(const KeptSocket& kept, Interrupts& interrupts);
  // Ends the helper if finish() was not called (kills it as a last resort).
  ~Session() = default;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  [[nodiscard]] LineConnection& connection() { return *connection_; }
  [[nodiscard]] Interrupts& interrupts() { return interrupts_; }
  [[nodiscard]] const DesktopChoice& desktop() const { return desktop_; }
  [[nodiscard]] std::string nextId(std::string_view prefix);

  // Sends one request and waits for its answer; event lines that arrive in the
  // meantime go to `onEvent`.
  [[nodiscard]] Exchange exchange(std::string_view method, const json::object& params,
                                  std::chrono::milliseconds wait,
                                  const std::function<void(const json::object&)>& onEvent = {});

  // The helper turned this client away or closed the connection: finish()
  // then stops it without asking.
  void markConnectionDead() { connectionDead_ = true; }

  // The whole story for a person when the connection ended unexpectedly: the
  // helper's exit status (after a short wait for it) and its standard error.
  [[nodiscard]] std::string connectionLost();

  // Whether this session talks to a kept helper.
  [[nodiscard]] bool kept() const { return !helper_; }

  // Asks the helper to shut down, waits for it and reaps it (SIGTERM, then
  // SIGKILL, when it does not go). Copies what it wrote to standard error to
  // ours. Returns false when the helper did not end cleanly. A kept helper is
  // left running. Requires: no other thread reads the connection any more, or
  // one that stops at its end.
  bool finish();

 private:
  Interrupts& interrupts_;
  // Declared first so it is removed last, after the helper is gone. None for
  // a kept helper: its keeper has its own.
  std::optional<PrivateDirectory> directory_;
  DesktopChoice desktop_;
  std::optional<HelperProcess> helper_;
  std::optional<LineConnection> connection_;
  long long nextId_ = 1;
  bool connectionDead_ = false;
  bool reported_ = false;  // connectionLost() has shown the exit and output
  std::optional<bool> finished_;
};

}  // namespace torvix::ctl
