/*
 * Runs posted tasks one at a time on a single thread, from a map keyed by due time and posting
 * number, so begin() is the next one. post() and the destructor change the shared state under
 * mutex_ and wake loop(), which then looks at it afresh.
 */
#include "sim/sim_scheduler.hpp"

#include <pthread.h>
#include "torvix/platform/named_thread.hpp"

namespace torvix::platform::sim {

Scheduler::Scheduler() : thread_([this] { loop(); }) {}

Scheduler::~Scheduler() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void Scheduler::post(std::chrono::milliseconds delay, std::function<void()> task) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return;
    tasks_.emplace(Key{std::chrono::steady_clock::now() + delay, sequence_++}, std::move(task));
  }
  wake_.notify_all();
}

void Scheduler::loop() {
  nameCurrentThread("torvix-sim-timer");
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    if (tasks_.empty()) {
      wake_.wait(lock);
      continue;
    }
    const auto due = tasks_.begin()->first.first;
    if (std::chrono::steady_clock::now() < due) {
      // Waking early may mean a nearer task: during a wait for 50 ms, one due at 15 ms becomes
      // begin().
      wake_.wait_until(lock, due);
      continue;
    }
    // Taken out and unlocked before it runs, so the task can call post() itself.
    std::function<void()> task = std::move(tasks_.begin()->second);
    tasks_.erase(tasks_.begin());
    lock.unlock();
    // A failing completion must not end the process from this thread.
    try {
      task();
    } catch (...) {
    }
    lock.lock();
  }
}

}  // namespace torvix::platform::sim
