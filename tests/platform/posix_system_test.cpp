/*
 * Exercises the POSIX system services: kernel version, process start times and liveness, exit
 * watches, link resolution, the temporary directory and uptime. Two parsers are fed fixed strings,
 * so their edge cases do not depend on the running kernel. The process tests start a real idle
 * child, note its pid, kill it and query the pid again. Exit watches report on a thread of their
 * own, which is why those tests count calls in an atomic and poll for the result.
 */
#include "../platform/posix/posix_system.hpp"

#include <gtest/gtest.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/helper_process.hpp"

namespace torvix::platform {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(PosixSystemTest, ReleaseStringsBecomeThreeNumbers) {
  struct Case {
    const char* release;
    int major, minor, patch;
  };
  const Case cases[] = {
      {"6.1.0-18-amd64", 6, 1, 0},
      {"5.15.153.1-microsoft-standard-WSL2", 5, 15, 153},
      {"6.18.44-fc-v3296", 6, 18, 44},
      {"4.19", 4, 19, 0},
      {"7", 7, 0, 0},
      {"", 0, 0, 0},
      {"x.1", 0, 0, 0},
  };
  for (const Case& c : cases) {
    const OsVersion v = PosixSystem::parseRelease(c.release);
    EXPECT_EQ((std::array{v.major, v.minor, v.patch}), (std::array{c.major, c.minor, c.patch}))
        << c.release;
  }
}

// The running kernel's version comes with its name, so that nobody reads
// Linux 6.1 as macOS 6.1.
TEST(PosixSystemTest, TheVersionNamesItsSystem) {
  utsname name{};
  ASSERT_EQ(::uname(&name), 0);
  PosixSystem system;
  const OsVersion v = system.osVersion();
  EXPECT_EQ(v.name, name.sysname);
  EXPECT_NE(v.name, "macOS");
  EXPECT_EQ(v.major, PosixSystem::parseRelease(name.release).major);
}

TEST(PosixSystemTest, StartTicksAreFieldTwentyTwoWhateverTheCommandHolds) {
  // S is field 3, so 1 to 18 are fields 4 to 21 and 98765 is field 22.
  const std::string fields = " S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 98765 19 20";
  EXPECT_EQ(PosixSystem::startTicksFromStat("42 (sh)" + fields), 98765);
  // The command may itself hold parentheses and spaces, so counting has to begin after the last
  // closing one. Beginning after the first would make b field 3 and return 17.
  EXPECT_EQ(PosixSystem::startTicksFromStat("42 (a) b (c)" + fields), 98765);
  EXPECT_EQ(PosixSystem::startTicksFromStat("42 (sh) S 1 2"), std::nullopt);
  EXPECT_EQ(PosixSystem::startTicksFromStat("garbage"), std::nullopt);
}

TEST(PosixSystemTest, StartTimeOfANewProcessIsNow) {
  PosixSystem system;
  testing::IdleChild child;
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  const std::optional<std::int64_t> started = system.processStartMilliseconds(child.pid());
  ASSERT_TRUE(started);
  // The kernel's boot time is kept in whole seconds.
  EXPECT_LT(std::llabs(*started - now), 1500);
  const std::optional<std::int64_t> mine = system.processStartMilliseconds(::getpid());
  ASSERT_TRUE(mine);
  // Equality is allowed because start times are counted in ticks, and two processes can share one.
  EXPECT_LE(*mine, *started);
  // Saved first, so the later query does not depend on what pid() returns after the kill.
  const pid_t gone = child.pid();
  child.kill();
  EXPECT_EQ(system.processStartMilliseconds(gone), std::nullopt);
  EXPECT_EQ(system.processStartMilliseconds(-3), std::nullopt);
}

TEST(PosixSystemTest, ProbeSaysGoneOnlyForNoSuchProcess) {
  PosixSystem system;
  testing::IdleChild child;
  EXPECT_EQ(system.probeProcess(child.pid()), ProcessProbe::alive);
  EXPECT_EQ(system.probeProcess(::getpid()), ProcessProbe::alive);
  const pid_t gone = child.pid();
  child.kill();
  // A zombie would still answer a probe, so this result relies on kill() having reaped the child.
  EXPECT_EQ(system.probeProcess(gone), ProcessProbe::noSuchProcess);
}

TEST(PosixSystemTest, ExitWatchFiresOnceWhenTheProcessEnds) {
  PosixSystem system;
  testing::IdleChild child;
  std::atomic<int> fired{0};
  // A plain string is enough: the callback writes it before raising the atomic counter, and the
  // test reads it after seeing the count.
  std::string thread;
  std::unique_ptr<ProcessExitWatch> watch = system.watchProcessExit(child.pid(), [&] {
    char name[32] = {};
    ::pthread_getname_np(::pthread_self(), name, sizeof name);
    thread = name;
    ++fired;
  });
  ASSERT_TRUE(watch);
  // Gives a watch that fires too early time to show itself.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(fired.load(), 0);
  child.kill();
  ASSERT_TRUE(testing::eventually([&] { return fired.load() == 1; }));
  watch.reset();
  EXPECT_EQ(fired.load(), 1);
  // The name has 15 characters, the longest Linux allows for a thread.
  EXPECT_EQ(thread, "torvix-pidwatch");
}

TEST(PosixSystemTest, ExitWatchOnAGoneProcessFiresAtOnce) {
  PosixSystem system;
  testing::IdleChild child;
  const pid_t gone = child.pid();
  child.kill();
  std::atomic<int> fired{0};
  std::unique_ptr<ProcessExitWatch> watch = system.watchProcessExit(gone, [&] { ++fired; });
  // A process that is already gone still yields a watch object; the news comes through the
  // callback, not as a null pointer.
  ASSERT_TRUE(watch);
  EXPECT_TRUE(testing::eventually([&] { return fired.load() == 1; }));
}

TEST(PosixSystemTest, DestroyedWatchNeverFires) {
  PosixSystem system;
  testing::IdleChild child;
  std::atomic<int> fired{0};
  // The watch is destroyed at once, while the child still runs, so the later exit has nobody to
  // tell.
  system.watchProcessExit(child.pid(), [&] { ++fired; }).reset();
  child.kill();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(fired.load(), 0);
}

TEST(PosixSystemTest, ResolvesLinksOfTheExistingPrefixOnly) {
  PosixSystem system;
  testing::TempDir dir;
  // The temporary directory may itself lie behind a link, so expected paths are built on its
  // resolved form.
  const std::string real = system.resolvingSymlinks(dir.path());
  fs::create_directories(dir.file("real/inner"));
  fs::create_directory_symlink(dir.file("real"), dir.file("link"));
  // Resolution stops at the first name that does not exist, and the rest is kept as written:
  // link/missing/../x becomes real/missing/../x with the dots intact. A trailing slash is dropped.
  const std::pair<std::string, std::string> cases[] = {
      {dir.file("link/inner"), real + "/real/inner"},
      {dir.file("link/missing/../x"), real + "/real/missing/../x"},
      {dir.file("link/"), real + "/real"},
      {"/no/such/path", "/no/such/path"},
      {"", ""},
  };
  for (const auto& [input, output] : cases)
    EXPECT_EQ(system.resolvingSymlinks(input), output) << input;
}

TEST(PosixSystemTest, TemporaryDirectoryFollowsTmpdirWithoutTrailingSlash) {
  PosixSystem system;
  const char* saved = std::getenv("TMPDIR");
  // Copied because setenv may invalidate the pointer getenv returned; afterwards saved is just
  // tested for null.
  const std::string restore = saved ? saved : "";
  const std::pair<const char*, const char*> cases[] = {
      {"/var/tmp/", "/var/tmp"}, {"/x", "/x"}, {"", "/tmp"}};
  for (const auto& [value, expected] : cases) {
    ::setenv("TMPDIR", value, 1);
    EXPECT_EQ(system.temporaryDirectory(), expected) << value;
  }
  ::unsetenv("TMPDIR");
  EXPECT_EQ(system.temporaryDirectory(), "/tmp");
  if (saved) ::setenv("TMPDIR", restore.c_str(), 1);
}

TEST(PosixSystemTest, UptimeIsMonotonicAndPositive) {
  PosixSystem system;
  const double first = system.uptimeSeconds();
  system.sleepFor(20ms);
  const double second = system.uptimeSeconds();
  EXPECT_GT(first, 0);
  // The bound sits 5 ms below the requested sleep, leaving room for clock granularity.
  EXPECT_GE(second - first, 0.015);
}

}  // namespace
}  // namespace torvix::platform
