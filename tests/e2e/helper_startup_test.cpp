// Starting the real helper: the command line, the desktop choice, listening.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <fstream>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/helper_process.hpp"

namespace torvix {
namespace {

using namespace std::chrono_literals;
using testing::HelperProcess;
using testing::TempDir;

const std::string usage =
    "Usage: TorvixAutomation --socket <path> --parent-pid <pid> [--parent-started-at <ms>]\n";

// The names of the helper's threads, as the kernel keeps them.
std::set<std::string> threadNames(pid_t pid) {
  std::set<std::string> names;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = ::opendir(tasks.c_str());
  if (dir == nullptr) return names;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(tasks + "/" + entry->d_name + "/comm");
    std::string name;
    if (std::getline(comm, name)) names.insert(name);
  }
  ::closedir(dir);
  return names;
}

TEST(HelperStartupTest, BadCommandLinesPrintUsageAndExit64) {
  TempDir dir;
  const std::string socket = dir.file("h.sock");
  const std::string me = std::to_string(::getpid());
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"--socket", socket},
      {"--socket", socket, "--parent-pid", "1"},
      {"--socket", socket, "--parent-pid", "0"},
      {"--socket", socket, "--parent-pid", "-5"},
      {"--socket", socket, "--parent-pid", "abc"},
      {"--socket", socket, "--parent-pid", "12345678901"},
      {"--parent-pid", me},
      {"--parent-pid", me, "--socket"},
      {"--socket", socket, "--parent-pid", me, "--parent-pid", "x"},
  };
  for (const std::vector<std::string>& arguments : cases) {
    SCOPED_TRACE(::testing::PrintToString(arguments));
    HelperProcess helper(arguments);
    EXPECT_EQ(helper.waitForExit(), 64);
    EXPECT_EQ(helper.finalStderr(), usage);
    EXPECT_FALSE(testing::fileExists(socket));
  }
}

TEST(HelperStartupTest, StrayTokensAreSkipped) {
  TempDir dir;
  HelperProcess helper({"stray", "--socket", dir.file("h.sock"), "--verbose", "--parent-pid",
                        std::to_string(::getpid())});
  ASSERT_TRUE(helper.waitForSocket(dir.file("h.sock")));
  testing::LineClient client(dir.file("h.sock"));
  EXPECT_EQ(client.call("health").at("ok"), true);
}

TEST(HelperStartupTest, UnknownPlatformEndsWithItsLineAnd70) {
  TempDir dir;
  HelperProcess helper(HelperProcess::standardArguments(dir.file("h.sock")),
                       {{"TORVIX_AUTOMATION_PLATFORM", "bogus"}});
  EXPECT_EQ(helper.waitForExit(), 70);
  EXPECT_EQ(helper.finalStderr(), "TORVIX_AUTOMATION_PLATFORM: unknown platform bogus\n");
  EXPECT_FALSE(testing::fileExists(dir.file("h.sock")));
}

TEST(HelperStartupTest, ListenFailuresAreLoggedAndExit70) {
  TempDir dir;
  const std::string stale = dir.file("stale.sock");
  std::ofstream(stale) << "left over";
  const std::string tooLong = dir.path() + "/" + std::string(104 - dir.path().size() - 1, 's');
  const std::pair<std::string, std::string> cases[] = {
      {tooLong, "error: Could not listen: internal_error: Socket path does not fit sun_path\n"},
      {stale, "error: Could not listen: internal_error: bind() failed: 98\n"},
  };
  for (const auto& [path, line] : cases) {
    HelperProcess helper(HelperProcess::standardArguments(path));
    EXPECT_EQ(helper.waitForExit(), 70);
    EXPECT_EQ(helper.finalStderr(), line);
  }
  // The stale file is neither removed before binding nor after failing.
  EXPECT_TRUE(testing::fileExists(stale));
}

TEST(HelperStartupTest, ListensOwnerOnlyWithNamedThreads) {
  TempDir dir;
  const std::string socket = dir.file("h.sock");
  HelperProcess helper(HelperProcess::standardArguments(socket));
  ASSERT_TRUE(helper.waitForSocket(socket));
  EXPECT_EQ(helper.stderrText(), "info: Torvix Automation 0.1.0 listening\n");
  struct stat info {};
  ASSERT_EQ(::stat(socket.c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // Thread names are cut to the kernel's 15 bytes.
  EXPECT_TRUE(
      testing::eventually([&] { return threadNames(helper.pid()).contains("torvix-helper-a"); }));
  EXPECT_FALSE(threadNames(helper.pid()).contains("torvix-helper-c"));
  testing::LineClient client(socket);
  EXPECT_EQ(client.call("health").at("ok"), true);
  EXPECT_TRUE(threadNames(helper.pid()).contains("torvix-helper-c"));
}

TEST(HelperStartupTest, LogStaysOffStderrUnlessAsked) {
  TempDir dir;
  const std::string socket = dir.file("h.sock");
  HelperProcess helper(HelperProcess::standardArguments(socket),
                       {{"TORVIX_AUTOMATION_LOG", std::nullopt}});
  ASSERT_TRUE(helper.waitForSocket(socket));
  // With no listening line to wait for, the socket file can appear a moment
  // before the helper listens on it: a refused connect is tried again.
  std::optional<testing::LineClient> client;
  ASSERT_TRUE(testing::eventually([&] {
    try {
      client.emplace(socket);
      return true;
    } catch (const std::runtime_error&) {
      return false;
    }
  }));
  EXPECT_EQ(client->call("health").at("ok"), true);
  helper.signal(SIGTERM);
  EXPECT_EQ(helper.waitForExit(), 0);
  EXPECT_EQ(helper.finalStderr(), "");
}

// With no desktop named and no X display, the helper falls back to the one
// with nothing on it, says so once in its log, and tells every client why.
TEST(HelperStartupTest, FallingBackToNoDesktopIsLoggedOnceAndReported) {
  TempDir dir;
  const std::string socket = dir.file("h.sock");
  HelperProcess helper(HelperProcess::standardArguments(socket),
                       {{"TORVIX_AUTOMATION_PLATFORM", std::nullopt}, {"DISPLAY", std::nullopt}});
  ASSERT_TRUE(helper.waitForSocket(socket));
  testing::LineClient client(socket);
  const json::object expected{{"name", "none"},
                              {"reason", "noDisplay"},
                              {"message", "No X display answered (DISPLAY is not set)"}};
  EXPECT_EQ(client.call("health").at("result").at("desktop"), expected);
  EXPECT_EQ(client.call("capabilities").at("result").at("desktop"), expected);
  EXPECT_EQ(helper.stderrText(),
            "info: No X display answered: running without a desktop, where nothing is granted\n"
            "info: Torvix Automation 0.1.0 listening\n");
}

}  // namespace
}  // namespace torvix
