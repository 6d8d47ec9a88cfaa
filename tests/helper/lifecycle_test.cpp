#include "runtime/lifecycle.hpp"

#include <gtest/gtest.h>
#include <unistd.h>
#include <condition_variable>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "dispatch/dispatcher.hpp"
#include "helper_test_support.hpp"
#include "runtime/peer_authenticator.hpp"
#include "runtime/server.hpp"
#include "support/helper_process.hpp"

namespace torvix {
namespace {

using namespace std::chrono_literals;

// The parent as the test describes it: its start time, whether it exists,
// and an exit watch the test can fire.
class ParentSystem : public testing::RecordingSystem {
 public:
  struct Watch : platform::ProcessExitWatch {};

  std::optional<std::int64_t> startMs;
  bool exists = true;
  bool watchable = true;
  std::function<void()> onExit;  // set once a watch is armed

  std::optional<std::int64_t> processStartMilliseconds(platform::Pid) override { return startMs; }
  platform::ProcessProbe probeProcess(platform::Pid) override {
    return exists ? platform::ProcessProbe::alive : platform::ProcessProbe::noSuchProcess;
  }
  std::unique_ptr<platform::ProcessExitWatch> watchProcessExit(platform::Pid,
                                                               std::function<void()> f) override {
    if (!watchable) return nullptr;
    onExit = std::move(f);
    return std::make_unique<Watch>();
  }
};

class LifecycleTest : public ::testing::Test {
 protected:
  // The statuses the exit action was called with, and when.
  std::vector<int> exits() {
    std::lock_guard lock(mutex_);
    return statuses_;
  }
  bool waitForExit(std::chrono::milliseconds timeout = 2s) {
    return testing::eventually([&] { return !exits().empty(); }, timeout);
  }
  std::vector<std::string> errorLines() {
    std::vector<std::string> errors;
    for (const std::string& line : system.lines()) {
      if (line.rfind("error: ", 0) == 0) errors.push_back(line);
    }
    return errors;
  }

  ParentSystem system;
  Log log{system, false};
  std::mutex mutex_;
  std::vector<int> statuses_;
  Lifecycle lifecycle{system, log, [this](int status) {
                        std::lock_guard lock(mutex_);
                        statuses_.push_back(status);
                      }};
};

TEST_F(LifecycleTest, StartTimeMoreThanASecondOffMeansThePidWasReused) {
  struct Case {
    std::optional<std::int64_t> actual;
    std::int64_t given;
    bool reused;
  };
  const std::int64_t start = 1'700'000'000'000;
  const Case cases[] = {
      {start, start, false},       {start, start + 1000, false}, {start, start - 1000, false},
      {start, start + 1001, true}, {start, start - 1001, true},  {start, INT64_MIN, true},
      {std::nullopt, 5, false},  // unreadable: the check is skipped
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    ParentSystem parent;
    parent.startMs = c.actual;
    std::atomic<int> exited{0};
    Log quiet(parent, false);
    {
      Lifecycle subject(parent, quiet, [&exited](int) { ++exited; });
      subject.watchParent(4711, c.given);
      if (c.reused) {
        EXPECT_TRUE(testing::eventually([&] { return exited.load() == 1; }));
        EXPECT_EQ(parent.lines(),
                  (std::vector<std::string>{"error: Parent pid was reused; exiting"}));
        EXPECT_FALSE(parent.onExit);
      } else {
        EXPECT_TRUE(parent.onExit);
        EXPECT_TRUE(parent.lines().empty());
      }
    }
    if (!c.reused) {
      EXPECT_EQ(exited.load(), 0);
    }
  }
}

TEST_F(LifecycleTest, ParentGoneAtStartExitsSilently) {
  system.exists = false;
  lifecycle.watchParent(4711, std::nullopt);
  ASSERT_TRUE(waitForExit());
  EXPECT_EQ(exits(), (std::vector<int>{0}));
  EXPECT_TRUE(system.lines().empty());
  EXPECT_FALSE(system.onExit);
}

TEST_F(LifecycleTest, ParentExitEndsTheHelper) {
  lifecycle.watchParent(4711, std::nullopt);
  ASSERT_TRUE(system.onExit);
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(exits().empty());
  system.onExit();
  ASSERT_TRUE(waitForExit());
  EXPECT_EQ(exits(), (std::vector<int>{0}));
  EXPECT_TRUE(system.lines().empty());
}

TEST_F(LifecycleTest, AWatchThatCannotBeArmedIsLogged) {
  system.watchable = false;
  lifecycle.watchParent(4711, std::nullopt);
  EXPECT_EQ(errorLines(), (std::vector<std::string>{"error: Could not watch the parent process"}));
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(exits().empty());
}

TEST_F(LifecycleTest, ExitRunsItsStepsInOrderOnceAfterTheDelay) {
  std::vector<std::string> steps;
  lifecycle.addExitStep([&] { steps.push_back("recording"); });
  lifecycle.addExitStep([&] { steps.push_back("second"); });
  const auto start = std::chrono::steady_clock::now();
  lifecycle.exit(0.2);
  lifecycle.exit(0.3);
  ASSERT_TRUE(waitForExit());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(exits(), (std::vector<int>{0}));
  EXPECT_EQ(steps, (std::vector<std::string>{"recording", "second"}));
}

TEST_F(LifecycleTest, AStepThatNeverReturnsDoesNotKeepTheProcessAlive) {
  // A recording whose queue is stuck writing to a client that stopped reading.
  std::mutex gate;
  std::condition_variable opened;
  bool open = false;
  lifecycle.addExitStep([&] {
    std::unique_lock lock(gate);
    opened.wait(lock, [&] { return open; });
  });
  lifecycle.exit(0);
  EXPECT_TRUE(waitForExit(20s));
  {
    std::lock_guard lock(gate);
    open = true;
  }
  opened.notify_all();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(exits(), (std::vector<int>{0}));  // once, not again when the step returns
}

TEST_F(LifecycleTest, NoClientTimerExitsWhenNoServerIsSet) {
  lifecycle.exitIfNoClient(0.05);
  ASSERT_TRUE(waitForExit());
  // The seconds are shown truncated to an integer.
  EXPECT_EQ(errorLines(),
            (std::vector<std::string>{"error: No client connected within 0 seconds; exiting"}));
}

// A real server on a temporary socket, for the exit path and the timer.
class LifecycleServerTest : public LifecycleTest {
 protected:
  LifecycleServerTest() {
    server.listen();
    lifecycle.setServer(server);
  }

  testing::TempDir dir;
  testing::TestHelper helper;
  PeerAuthenticator authenticator{::getpid(), helper.context.desktop.codeSigning,
                                  helper.context.desktop.system};
  Dispatcher dispatcher{helper.context};
  Server server{dir.file("h.sock"), authenticator, dispatcher.requestHandler(), log, [] {}};
};

TEST_F(LifecycleServerTest, ExitRemovesTheSocketFileAfterTheSteps) {
  bool fileDuringStep = false;
  lifecycle.addExitStep([&] { fileDuringStep = testing::fileExists(server.socketPath()); });
  lifecycle.exit(0);
  ASSERT_TRUE(waitForExit());
  EXPECT_TRUE(fileDuringStep);
  EXPECT_FALSE(testing::fileExists(server.socketPath()));
}

TEST_F(LifecycleServerTest, NoClientTimerExitsOnlyIfNoClientEverConnected) {
  lifecycle.exitIfNoClient(0.05);
  ASSERT_TRUE(waitForExit());
  EXPECT_FALSE(testing::fileExists(server.socketPath()));
  EXPECT_EQ(errorLines(),
            (std::vector<std::string>{"error: No client connected within 0 seconds; exiting"}));
}

TEST_F(LifecycleServerTest, AClientThatCameAndWentKeepsTheHelperAlive) {
  server.start();
  {
    testing::LineClient client(server.socketPath());
    EXPECT_EQ(client.call("health").at("ok"), true);
  }
  ASSERT_TRUE(server.everConnected());
  lifecycle.exitIfNoClient(0.05);
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(exits().empty());
  EXPECT_TRUE(testing::fileExists(server.socketPath()));
}

}  // namespace
}  // namespace torvix
