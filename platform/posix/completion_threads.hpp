#pragma once
// Runs completions on threads of their own, for services whose contract says a
// completion runs "on a thread of the backend's choosing": the caller may hold
// a lock or wait on a semaphore when it asks, so calling back on its own
// thread could deadlock it. Every thread is joined before the owner goes away.
//
// Thread safety: run() may be called from any thread, but not from a
// completion that this object runs while it is being destroyed.
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>

namespace torvix::platform {

class CompletionThreads {
 public:
  // `name` is given to every thread (cut to the kernel's 15 bytes).
  explicit CompletionThreads(std::string name) : name_(std::move(name)) {}
  ~CompletionThreads();
  CompletionThreads(const CompletionThreads&) = delete;
  CompletionThreads& operator=(const CompletionThreads&) = delete;

  void run(std::function<void()> completion);

 private:
  struct Worker {
    std::thread thread;
    bool done = false;
  };

  void joinFinished();  // requires mutex_

  const std::string name_;
  std::mutex mutex_;
  std::list<Worker> workers_;
};

}  // namespace torvix::platform
