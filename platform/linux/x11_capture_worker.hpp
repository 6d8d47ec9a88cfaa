#pragma once
// A thread of the capture service's own that runs posted tasks one after the
// other, so completions never run on the caller's thread. Started by the first
// post; the destructor runs what is still queued, then joins.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include "torvix/platform/named_thread.hpp"

namespace torvix::platform::x11 {

class CaptureWorker {
 public:
  // `name`: the thread's name (at most 15 bytes, the kernel's limit).
  explicit CaptureWorker(std::string name) : name_(std::move(name)) {}
  ~CaptureWorker() {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  CaptureWorker(const CaptureWorker&) = delete;
  CaptureWorker& operator=(const CaptureWorker&) = delete;

  void post(std::function<void()> task) {
    {
      std::lock_guard lock(mutex_);
      tasks_.push_back(std::move(task));
      if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    }
    wake_.notify_all();
  }

 private:
  void run() {
    nameCurrentThread(name_);
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return closing_ || !tasks_.empty(); });
      if (tasks_.empty()) return;  // closing, and nothing left to do
      std::function<void()> task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      // Nothing above this thread would catch it: the process would end.
      try {
        task();
      } catch (...) {
      }
      lock.lock();
    }
  }

  const std::string name_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  bool closing_ = false;
  std::thread thread_;
};

}  // namespace torvix::platform::x11
