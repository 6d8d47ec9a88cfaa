#include "posix/completion_threads.hpp"

#include <pthread.h>

#include <utility>
#include "torvix/platform/named_thread.hpp"

namespace torvix::platform {

CompletionThreads::~CompletionThreads() {
  std::list<Worker> workers;
  {
    std::lock_guard lock(mutex_);
    workers.swap(workers_);
  }
  for (Worker& worker : workers) worker.thread.join();
}

void CompletionThreads::run(std::function<void()> completion) {
  std::lock_guard lock(mutex_);
  joinFinished();
  Worker& worker = workers_.emplace_back();
  worker.thread = std::thread([this, &worker, completion = std::move(completion)] {
    nameCurrentThread(name_);
    try {
      completion();
    } catch (...) {
      // Nothing above this thread would catch it: the process would end.
    }
    std::lock_guard done(mutex_);
    worker.done = true;
  });
}

void CompletionThreads::joinFinished() {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->done) {
      it->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace torvix::platform
