/*
 * Answers process, sleep and OS version queries from the simulated world, and passes on to
 * PosixSystem the pids that belong to no simulated application. The world's lock is held just
 * while its data is read or changed, and is released before PosixSystem is called. An exit watch
 * on a simulated process shares a token with the world: World::notifyExit fires it when the
 * application quits, and destroying the watch disarms it.
 */
#include <cmath>
#include <cstdlib>

#include "sim/sim_script.hpp"
#include "sim/sim_services.hpp"

namespace torvix::platform::sim {

namespace {

// When a scenario gives a simulated process no start time.
constexpr std::int64_t kDefaultStartedAtMs = 1760000000000;

class SimExitWatch : public ProcessExitWatch {
 public:
  explicit SimExitWatch(std::shared_ptr<ExitWatchToken> token) : token_(std::move(token)) {}
  // World::notifyExit takes this same lock before it moves the callback out, so a callback not yet
  // taken will not run once the destructor returns.
  ~SimExitWatch() override {
    std::lock_guard<std::mutex> lock(token_->mu);
    token_->armed = false;
    token_->onExit = nullptr;
  }

 private:
  std::shared_ptr<ExitWatchToken> token_;
};

// The simulated application with this pid, unless the pid is a real process.
const Application* simulated(World& world, Pid pid) {
  const Application* app = world.application(pid);
  return app && !app->pidSpec.isReal() ? app : nullptr;
}

}  // namespace

std::optional<std::int64_t> SimSystem::processStartMilliseconds(Pid pid) {
  {
    std::lock_guard<std::mutex> lock(world_->mu);
    if (const Application* app = simulated(*world_, pid)) {
      // An ended application stays in the world, so its pid is answered here and does not reach
      // the real system, where the number could belong to another process.
      if (app->terminated) return std::nullopt;
      return app->startedAtMs.value_or(kDefaultStartedAtMs);
    }
  }
  return PosixSystem::processStartMilliseconds(pid);
}

ProcessProbe SimSystem::probeProcess(Pid pid) {
  {
    std::lock_guard<std::mutex> lock(world_->mu);
    if (const Application* app = simulated(*world_, pid))
      return app->terminated ? ProcessProbe::noSuchProcess : ProcessProbe::alive;
  }
  return PosixSystem::probeProcess(pid);
}

std::unique_ptr<ProcessExitWatch> SimSystem::watchProcessExit(Pid pid,
                                                              std::function<void()> onExit) {
  {
    std::lock_guard<std::mutex> lock(world_->mu);
    if (const Application* app = simulated(*world_, pid)) {
      // Nothing is left to wait for: the caller gets null and onExit is not called.
      if (app->terminated) return nullptr;
      auto token = std::make_shared<ExitWatchToken>();
      token->onExit = std::move(onExit);
      world_->exitWatches.emplace(pid, token);
      return std::make_unique<SimExitWatch>(std::move(token));
    }
  }
  return PosixSystem::watchProcessExit(pid, std::move(onExit));
}

void SimSystem::sleepFor(std::chrono::duration<double> seconds) {
  // The real sleep runs without the world's lock, so other threads can use the world meanwhile.
  PosixSystem::sleepFor(seconds);
  if (!std::isfinite(seconds.count()) || seconds.count() <= 0) return;
  // The cap of 86400 seconds keeps a huge finite value from overflowing the cast to whole
  // microseconds.
  const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::duration<double>(std::min(seconds.count(), 86400.0)));
  std::lock_guard<std::mutex> lock(world_->mu);
  passTime(*world_, elapsed);
}

OsVersion SimSystem::osVersion() {
  std::string version;
  {
    std::lock_guard<std::mutex> lock(world_->mu);
    version = world_->model.system.osVersion;
  }
  // The simulated desktop plays macOS, whatever version its scenario names.
  OsVersion v;
  v.name = "macOS";
  int* parts[3] = {&v.major, &v.minor, &v.patch};
  std::size_t start = 0;
  // Reads up to three numbers split at dots: "14.5" sets major 14 and minor 5 and leaves patch at
  // its default.
  for (int i = 0; i < 3 && start <= version.size(); ++i) {
    *parts[i] = std::atoi(version.c_str() + start);
    const std::size_t dot = version.find('.', start);
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return v;
}

}  // namespace torvix::platform::sim
