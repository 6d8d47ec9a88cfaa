#pragma once
// How the helper process ends on its own, and its one orderly exit path. It
// ends when its parent goes away, when no client connects in time, on
// SIGTERM, and shortly after answering `shutdown`; every one of these goes
// through exit(after): finish the recording (and any other registered exit
// step), remove the socket file, exit with status 0.
//
// Exit tasks, timers and the signal and parent handlers all funnel into one
// serial queue ("torvix-global"), so the first exit task to run is the one
// that ends the process.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "runtime/task_queue.hpp"
#include "torvix/platform/system.hpp"

namespace torvix {

class Log;
class Server;

class Lifecycle {
 public:
  // Ends the process with a status. The helper's own ends it for real; tests
  // pass one that records the status instead.
  using ExitProcess = std::function<void(int status)>;

  // A start time this far from the parent's real one still names the same
  // process; one millisecond more means its pid now belongs to another.
  static constexpr std::int64_t startTimeToleranceMs = 1000;

  // Flushes stdio and leaves at once (_exit): the helper's threads are still
  // running, so static destructors must not run under them.
  [[nodiscard]] static ExitProcess processExit();

  // Process-wide signal set-up, before any thread is started: SIGTERM is
  // blocked in every thread so that only watchTermination() observes it (an
  // ignored signal would be discarded before anyone could see it), and
  // SIGPIPE is ignored so that a vanished reader of any stream cannot end the
  // process.
  static void prepareSignals();

  Lifecycle(platform::System& system, const Log& log, ExitProcess exitProcess);
  // Disarms the watches, then stops the queue; exits not yet run are dropped.
  ~Lifecycle();
  Lifecycle(const Lifecycle&) = delete;
  Lifecycle& operator=(const Lifecycle&) = delete;

  // Set once listening succeeded: the exit path then removes the socket file,
  // and the no-client timer asks whether a client ever connected.
  void setServer(const Server& server);
  // Runs first in the orderly exit, in registration order (the recording's
  // finish). Register at start-up, before anything can exit.
  void addExitStep(std::function<void()> step);

  // Exits when the parent is not the process it was (start time more than
  // startTimeToleranceMs away, logged), is already gone, or goes away later.
  void watchParent(platform::Pid pid, std::optional<std::int64_t> startedAtMs);
  // Exits `seconds` from now unless a client has connected by then.
  void exitIfNoClient(double seconds);
  // Exits when SIGTERM arrives. Requires prepareSignals().
  void watchTermination();

  // Schedules the orderly exit `seconds` from now and returns at once.
  void exit(double afterSeconds);

 private:
  class TerminationWatch;

  void runExit();
  void endProcess();

  // How long the exit steps may take. A step can wait on the client (the
  // recording drains a queue that may be blocked writing to a client that no
  // longer reads); the process ends all the same.
  static constexpr double exitStepsGraceSeconds = 5.0;

  platform::System& system_;
  const Log& log_;
  const ExitProcess exitProcess_;
  std::vector<std::function<void()>> exitSteps_;
  std::atomic<const Server*> server_{nullptr};
  bool exited_ = false;  // touched on the queue only
  std::atomic<bool> ended_{false};

  SerialQueue queue_{"torvix-global"};
  SerialQueue exitGuard_{"torvix-exit"};
  // Declared after the queue: they post to it, so they go first.
  std::unique_ptr<platform::ProcessExitWatch> parentWatch_;
  std::unique_ptr<TerminationWatch> termination_;
};

}  // namespace torvix
