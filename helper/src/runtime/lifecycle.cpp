#include "runtime/lifecycle.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>
#include <utility>

#include "runtime/log.hpp"
#include "runtime/server.hpp"
#include "torvix/platform/unique_fd.hpp"

namespace torvix {
namespace {

sigset_t terminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  return set;
}

// |a - b| without overflow, whatever the two values.
std::uint64_t distance(std::int64_t a, std::int64_t b) {
  const auto ua = static_cast<std::uint64_t>(a);
  const auto ub = static_cast<std::uint64_t>(b);
  return a > b ? ua - ub : ub - ua;
}

}  // namespace

// Reads SIGTERM from a signalfd on its own thread; the destructor wakes and
// joins it.
class Lifecycle::TerminationWatch {
 public:
  explicit TerminationWatch(std::function<void()> onSignal)
      : signals_(openSignalFd()), stop_(::eventfd(0, EFD_CLOEXEC)) {
    thread_ = startNamedThread("torvix-signals", [this, onSignal = std::move(onSignal)] {
      pollfd watched[2] = {{signals_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
      for (;;) {
        if (::poll(watched, 2, -1) < 0) {
          if (errno == EINTR) continue;
          return;
        }
        if (watched[1].revents != 0) return;
        signalfd_siginfo info{};
        if (::read(signals_.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info))
          onSignal();
      }
    });
  }
  ~TerminationWatch() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(stop_.get(), &one, sizeof one);
    thread_.join();
  }
  TerminationWatch(const TerminationWatch&) = delete;
  TerminationWatch& operator=(const TerminationWatch&) = delete;

 private:
  static int openSignalFd() {
    const sigset_t signals = terminationSignals();
    return ::signalfd(-1, &signals, SFD_CLOEXEC);
  }

  platform::UniqueFd signals_;
  platform::UniqueFd stop_;
  std::thread thread_;
};

Lifecycle::ExitProcess Lifecycle::processExit() {
  return [](int status) {
    std::fflush(nullptr);
    ::_exit(status);
  };
}

void Lifecycle::prepareSignals() {
  const sigset_t blocked = terminationSignals();
  ::pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
}

Lifecycle::Lifecycle(platform::System& system, const Log& log, ExitProcess exitProcess)
    : system_(system), log_(log), exitProcess_(std::move(exitProcess)) {}

Lifecycle::~Lifecycle() {
  termination_.reset();
  parentWatch_.reset();
}

void Lifecycle::setServer(const Server& server) { server_.store(&server); }

void Lifecycle::addExitStep(std::function<void()> step) { exitSteps_.push_back(std::move(step)); }

void Lifecycle::watchParent(platform::Pid pid, std::optional<std::int64_t> startedAtMs) {
  if (startedAtMs) {
    const std::optional<std::int64_t> actual = system_.processStartMilliseconds(pid);
    // An unreadable start time skips this check; the probe and watch remain.
    if (actual &&
        distance(*actual, *startedAtMs) > static_cast<std::uint64_t>(startTimeToleranceMs)) {
      log_.error("Parent pid was reused; exiting");
      exit(0);
      return;
    }
  }
  if (system_.probeProcess(pid) == platform::ProcessProbe::noSuchProcess) {
    exit(0);
    return;
  }
  parentWatch_ = system_.watchProcessExit(pid, [this] { exit(0); });
  // Without the watch the helper would outlive its parent unnoticed.
  if (!parentWatch_) log_.error("Could not watch the parent process");
}

void Lifecycle::exitIfNoClient(double seconds) {
  queue_.after(SerialQueue::Seconds(seconds), [this, seconds] {
    const Server* server = server_.load();
    if (server != nullptr && server->everConnected()) return;
    log_.error("No client connected within " + std::to_string(static_cast<long long>(seconds)) +
               " seconds; exiting");
    exit(0);
  });
}

void Lifecycle::watchTermination() {
  termination_ = std::make_unique<TerminationWatch>([this] { exit(0); });
}

void Lifecycle::exit(double afterSeconds) {
  queue_.after(SerialQueue::Seconds(afterSeconds), [this] { runExit(); });
}

void Lifecycle::runExit() {
  if (exited_) return;
  exited_ = true;
  exitGuard_.after(SerialQueue::Seconds(exitStepsGraceSeconds), [this] { endProcess(); });
  for (const std::function<void()>& step : exitSteps_) step();
  endProcess();
}

void Lifecycle::endProcess() {
  if (ended_.exchange(true)) return;
  if (const Server* server = server_.load()) ::unlink(server->socketPath().c_str());
  exitProcess_(0);
}

}  // namespace torvix
