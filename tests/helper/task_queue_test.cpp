/*
 * Checks thread naming, the order in which a serial queue runs its tasks, and the lifetime of its
 * timers. Tasks run on the queue's thread and record into a locked Trace or an atomic counter,
 * which the test thread reads once sync, drain or polling shows that the work is done. Timer tests
 * cancel first, then drain, then read the count, so that a callback already under way is included.
 * The timing checks use real sleeps and lower bounds, so a slow machine mostly delays them.
 */
#include "runtime/task_queue.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "support/helper_process.hpp"

namespace torvix {
namespace {

using namespace std::chrono_literals;

std::string currentThreadName() {
  // Zeroed, so the result is an empty string if the name cannot be read.
  char name[32] = {};
  ::pthread_getname_np(::pthread_self(), name, sizeof name);
  return name;
}

// Collects what tasks record, from any thread.
class Trace {
 public:
  void add(std::string entry) {
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
  }
  // Returns a copy made under the lock, so a test can compare it while tasks are still adding
  // entries.
  std::vector<std::string> entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }
  std::size_t size() const { return entries().size(); }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> entries_;
};

TEST(NamedThreadTest, NamesItselfCutToTheKernelLimit) {
  std::string seen;
  std::thread thread =
      startNamedThread("torvix-helper-connection", [&seen] { seen = currentThreadName(); });
  // The join also makes the thread's write to `seen` visible here; reading it earlier would be a
  // data race.
  thread.join();
  // Linux allows 16 bytes including the terminator, which leaves the first 15 characters.
  EXPECT_EQ(seen, "torvix-helper-c");
}

TEST(SerialQueueTest, RunsTasksInOrderOnItsOwnNamedThread) {
  SerialQueue queue("net.torvix.automation.recording");
  Trace trace;
  for (int i = 0; i < 50; ++i) queue.async([&trace, i] { trace.add(std::to_string(i)); });
  std::string name;
  // On a serial queue this runs after the 50 tasks queued before it, so the trace is complete when
  // sync returns.
  queue.sync([&name, &queue] {
    name = currentThreadName();
    EXPECT_TRUE(queue.isCurrent());
  });
  EXPECT_FALSE(queue.isCurrent());
  EXPECT_EQ(name, "net.torvix.auto");
  const std::vector<std::string> entries = trace.entries();
  ASSERT_EQ(entries.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(entries[static_cast<std::size_t>(i)], std::to_string(i));
}

TEST(SerialQueueTest, DelayedTasksRunWhenDueInDueOrder) {
  SerialQueue queue("test-queue");
  Trace trace;
  const auto start = std::chrono::steady_clock::now();
  queue.after(150ms, [&] { trace.add("late"); });
  queue.after(50ms, [&] { trace.add("early"); });
  queue.async([&] { trace.add("now"); });
  // Waits for the task that is ready now, not for the two that are still to become due.
  queue.drain();
  EXPECT_EQ(trace.entries(), (std::vector<std::string>{"now"}));
  ASSERT_TRUE(testing::eventually([&] { return trace.size() == 3; }));
  EXPECT_EQ(trace.entries(), (std::vector<std::string>{"now", "early", "late"}));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
}

TEST(SerialQueueTest, CancelledTimersNeverFire) {
  SerialQueue queue("test-queue");
  std::atomic<int> fired{0};
  Timer timer = queue.schedule(50ms, [&] { ++fired; });
  EXPECT_TRUE(timer.scheduled());
  timer.cancel();
  EXPECT_FALSE(timer.scheduled());
  {
    // Goes out of scope at once: destroying a Timer cancels it, so a timer that should fire has to
    // be kept.
    Timer dropped = queue.schedule(50ms, [&] { ++fired; });
  }
  // Adds 10 where the others add 1, so a total of 10 means that this timer fired once and neither
  // of the others did.
  Timer kept = queue.schedule(50ms, [&] { fired += 10; });
  std::this_thread::sleep_for(150ms);
  queue.drain();
  EXPECT_EQ(fired.load(), 10);
}

TEST(SerialQueueTest, RepeatingTimerFiresUntilCancelled) {
  SerialQueue queue("test-queue");
  std::atomic<int> ticks{0};
  Timer timer = queue.repeating(20ms, 20ms, [&] { ++ticks; });
  ASSERT_TRUE(testing::eventually([&] { return ticks.load() >= 3; }));
  timer.cancel();
  queue.drain();
  const int stopped = ticks.load();
  std::this_thread::sleep_for(80ms);
  EXPECT_EQ(ticks.load(), stopped);
}

TEST(SerialQueueTest, MovedTimerKeepsControl) {
  SerialQueue queue("test-queue");
  std::atomic<int> ticks{0};
  Timer first = queue.repeating(10ms, 10ms, [&] { ++ticks; });
  Timer second = std::move(first);
  EXPECT_FALSE(first.scheduled());
  ASSERT_TRUE(testing::eventually([&] { return ticks.load() >= 2; }));
  // Assigning an empty Timer gives up the one held, which stops the ticks just as cancel() would.
  second = Timer();
  queue.drain();
  const int stopped = ticks.load();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(ticks.load(), stopped);
}

TEST(SerialQueueTest, SyncFromTheQueueItselfRunsAtOnce) {
  SerialQueue queue("test-queue");
  Trace trace;
  queue.sync([&] {
    // Has to run in place: queued behind the task that is waiting for it, it would never start.
    queue.sync([&] { trace.add("inner"); });
    trace.add("outer");
  });
  EXPECT_EQ(trace.entries(), (std::vector<std::string>{"inner", "outer"}));
}

TEST(SerialQueueTest, DestructionDropsWhatHasNotRun) {
  std::atomic<int> ran{0};
  {
    SerialQueue queue("test-queue");
    // The delay far exceeds the test, so the destructor must neither wait for the task nor run it
    // early.
    queue.after(10s, [&] { ++ran; });
  }
  EXPECT_EQ(ran.load(), 0);
}

}  // namespace
}  // namespace torvix
