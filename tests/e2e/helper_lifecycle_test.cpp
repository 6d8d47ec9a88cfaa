// How the real helper ends: SIGTERM, shutdown, its parent's death, a reused
// parent pid, and no client in time. Every orderly end removes the socket file
// and exits with status 0.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "../platform/posix/posix_system.hpp"
#include "support/helper_process.hpp"

namespace torvix {
namespace {

using namespace std::chrono_literals;
using testing::HelperProcess;
using testing::TempDir;

// A helper listening at <dir>/h.sock.
struct Running {
  explicit Running(pid_t parent = ::getpid(), std::vector<std::string> extra = {})
      : helper(arguments(dir.file("h.sock"), parent, std::move(extra))) {}

  static std::vector<std::string> arguments(const std::string& socket, pid_t parent,
                                            std::vector<std::string> extra) {
    std::vector<std::string> all = HelperProcess::standardArguments(socket, parent);
    all.insert(all.end(), extra.begin(), extra.end());
    return all;
  }
  std::string socket() const { return dir.file("h.sock"); }

  TempDir dir;
  HelperProcess helper;
};

bool hasErrorLine(const std::string& text) { return text.find("error: ") != std::string::npos; }

TEST(HelperLifecycleTest, SigtermExitsCleanly) {
  Running running;
  ASSERT_TRUE(running.helper.waitForSocket(running.socket()));
  testing::LineClient client(running.socket());
  EXPECT_EQ(client.call("health").at("ok"), true);
  running.helper.signal(SIGTERM);
  EXPECT_EQ(running.helper.waitForExit(), 0);
  EXPECT_FALSE(testing::fileExists(running.socket()));
  EXPECT_FALSE(hasErrorLine(running.helper.finalStderr()));
}

TEST(HelperLifecycleTest, ShutdownAnswersThenExitsAFifthOfASecondLater) {
  Running running;
  ASSERT_TRUE(running.helper.waitForSocket(running.socket()));
  testing::LineClient client(running.socket());
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(client.call("shutdown", {{"reason", "test"}}, "s-1"),
            (json::object{{"id", "s-1"}, {"ok", true}, {"result", {{"shuttingDown", true}}}}));
  // Still there right after answering, and reading on.
  EXPECT_EQ(client.call("health").at("ok"), true);
  EXPECT_EQ(running.helper.waitForExit(), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - asked, 200ms);
  EXPECT_FALSE(testing::fileExists(running.socket()));
  EXPECT_TRUE(client.waitForClose());
}

TEST(HelperLifecycleTest, ParentDeathEndsTheHelper) {
  testing::IdleChild parent;
  Running running(parent.pid());
  ASSERT_TRUE(running.helper.waitForSocket(running.socket()));
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(running.helper.running());
  parent.kill();
  EXPECT_EQ(running.helper.waitForExit(), 0);
  EXPECT_FALSE(testing::fileExists(running.socket()));
  EXPECT_FALSE(hasErrorLine(running.helper.finalStderr()));
}

TEST(HelperLifecycleTest, ParentAlreadyGoneEndsTheHelperSilently) {
  testing::IdleChild parent;
  const pid_t gone = parent.pid();
  parent.kill();
  Running running(gone);
  EXPECT_EQ(running.helper.waitForExit(), 0);
  EXPECT_FALSE(testing::fileExists(running.socket()));
  EXPECT_FALSE(hasErrorLine(running.helper.finalStderr()));
}

// The exact 1000 ms boundary is the lifecycle unit test's: the kernel's boot
// time, which both sides add to the start ticks, is kept in whole seconds and
// may move by one between two reads.
TEST(HelperLifecycleTest, StartTimeFarFromTheParentsMeansAReusedPid) {
  platform::PosixSystem system;
  const std::optional<std::int64_t> started = system.processStartMilliseconds(::getpid());
  ASSERT_TRUE(started);

  Running reused(::getpid(), {"--parent-started-at", std::to_string(*started + 3000)});
  EXPECT_EQ(reused.helper.waitForExit(), 0);
  EXPECT_NE(reused.helper.finalStderr().find("error: Parent pid was reused; exiting\n"),
            std::string::npos);
  EXPECT_FALSE(testing::fileExists(reused.socket()));

  Running same(::getpid(), {"--parent-started-at", std::to_string(*started)});
  ASSERT_TRUE(same.helper.waitForSocket(same.socket()));
  testing::LineClient client(same.socket());
  EXPECT_EQ(client.call("health").at("ok"), true);
  EXPECT_FALSE(hasErrorLine(same.helper.stderrText()));
}

// The one slow test: the no-client timer is 30 seconds.
TEST(HelperLifecycleTest, NoClientWithinThirtySecondsEndsTheHelper) {
  Running lonely;
  Running visited;
  ASSERT_TRUE(lonely.helper.waitForSocket(lonely.socket()));
  ASSERT_TRUE(visited.helper.waitForSocket(visited.socket()));
  const auto start = std::chrono::steady_clock::now();
  {
    // A client that came and went counts as connected.
    testing::LineClient client(visited.socket());
    EXPECT_EQ(client.call("health").at("ok"), true);
  }
  EXPECT_FALSE(lonely.helper.waitForExit(28s));
  EXPECT_EQ(lonely.helper.waitForExit(5s), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 29s);
  EXPECT_NE(
      lonely.helper.finalStderr().find("error: No client connected within 30 seconds; exiting\n"),
      std::string::npos);
  EXPECT_FALSE(testing::fileExists(lonely.socket()));

  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(visited.helper.running());
  EXPECT_TRUE(testing::fileExists(visited.socket()));
}

}  // namespace
}  // namespace torvix
