#pragma once
// One background thread ("torvix-sim-timer") that runs the simulated desktop's
// delayed work in order of due time: launch completions, windows that appear
// later, completions the platform delivers asynchronously, exit notices.
// Tasks run without any lock of the desktop held; they take it themselves.
//
// Thread safety: post() may be called from any thread, also from a task.
// The destructor drops tasks not yet due and joins the thread.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace torvix::platform::sim {

class Scheduler {
 public:
  Scheduler();
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  void post(std::chrono::milliseconds delay, std::function<void()> task);
  void post(std::function<void()> task) { post(std::chrono::milliseconds(0), std::move(task)); }

 private:
  using Key = std::pair<std::chrono::steady_clock::time_point, std::uint64_t>;
  void loop();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::map<Key, std::function<void()>> tasks_;
  std::uint64_t sequence_ = 0;  // keeps tasks due at the same moment in posting order
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace torvix::platform::sim
