// torvixctl driving the real helper binary: exit statuses, what it prints,
// and that it leaves no helper process and no files behind.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#ifndef TORVIXCTL_BINARY
#error "TORVIXCTL_BINARY must name the built torvixctl"
#endif

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Only guards against a hang taking the whole suite with it; no test asserts
// on how long anything takes.
constexpr auto hangGuard = std::chrono::seconds(120);

using Environment = std::map<std::string, std::optional<std::string>>;

// A scratch TMPDIR per test: torvixctl puts its private directory there, so
// an empty directory afterwards shows it cleaned up.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (fs::temp_directory_path() / "torvixctl-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }
  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(path_))
      names.push_back(entry.path().filename().string());
    return names;
  }

 private:
  fs::path path_;
};

struct Finished {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// torvixctl as a child with pipes on all three standard streams.
class Ctl {
 public:
  Ctl(const std::vector<std::string>& args, const ScratchDir& scratch, Environment overrides = {}) {
    overrides.try_emplace("TORVIX_AUTOMATION_PLATFORM", "none");
    overrides.try_emplace("TORVIX_AUTOMATION_BINARY", std::nullopt);
    overrides.try_emplace("TORVIX_AUTOMATION_SIM_CONTROL", std::nullopt);
    overrides["TMPDIR"] = scratch.path().string();
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      std::string text(*entry);
      if (!overrides.contains(text.substr(0, text.find('=')))) env.push_back(text);
    }
    for (const auto& [key, value] : overrides) {
      if (value) env.push_back(key + "=" + *value);
    }
    std::vector<std::string> argv{TORVIXCTL_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());

    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe2 failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    // Whatever this test program's own dispositions, torvixctl gets Ctrl-C
    // the way a terminal gives it.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaddset(&defaults, signal);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    auto cArgs = pointers(argv);
    auto cEnv = pointers(env);
    int spawned =
        posix_spawn(&pid_, argv[0].c_str(), &actions, &attributes, cArgs.data(), cEnv.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    close(in[0]);
    close(out[1]);
    close(err[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    stderr_ = err[0];
    if (spawned != 0) throw std::runtime_error("cannot start " + argv[0]);
  }
  ~Ctl() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    for (int fd : {stdin_, stdout_, stderr_}) {
      if (fd >= 0) close(fd);
    }
  }

  void write(const std::string& text) {
    ASSERT_EQ(::write(stdin_, text.data(), text.size()), ssize_t(text.size()));
  }
  void closeStdin() {
    close(stdin_);
    stdin_ = -1;
  }
  pid_t pid() const { return pid_; }

  // The next line torvixctl prints, once it is there.
  std::optional<std::string> readLine() {
    const auto deadline = Clock::now() + hangGuard;
    for (;;) {
      if (auto newline = out_.find('\n'); newline != std::string::npos) {
        std::string line = out_.substr(0, newline);
        out_.erase(0, newline + 1);
        return line;
      }
      if (Clock::now() > deadline || !pump(100)) return std::nullopt;
    }
  }

  // Closes torvixctl's standard input first unless told not to.
  Finished finish(bool closeInput = true) {
    if (closeInput && stdin_ >= 0) closeStdin();
    const auto deadline = Clock::now() + hangGuard;
    while (pump(100)) {
      if (Clock::now() > deadline) {
        ADD_FAILURE() << "torvixctl did not finish";
        kill(pid_, SIGKILL);
        break;
      }
    }
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    Finished result;
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.out = out_;
    result.err = err_;
    return result;
  }

 private:
  static std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> result;
    for (auto& s : strings) result.push_back(s.data());
    result.push_back(nullptr);
    return result;
  }

  // Reads what is there on stdout and stderr; false once both are closed.
  bool pump(int timeoutMs) {
    pollfd fds[2] = {{stdout_, POLLIN, 0}, {stderr_, POLLIN, 0}};
    if (stdout_ < 0 && stderr_ < 0) return false;
    if (poll(fds, 2, timeoutMs) <= 0) return true;
    int* ends[2] = {&stdout_, &stderr_};
    std::string* sinks[2] = {&out_, &err_};
    for (int i = 0; i < 2; ++i) {
      if (*ends[i] < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      ssize_t n = ::read(*ends[i], buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, std::size_t(n));
      } else {
        close(*ends[i]);
        *ends[i] = -1;
      }
    }
    return stdout_ >= 0 || stderr_ >= 0;
  }

  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  int stderr_ = -1;
  std::string out_;
  std::string err_;
};

Finished runCtl(const std::vector<std::string>& args, const ScratchDir& scratch,
                Environment env = {}, const std::string& input = "") {
  Ctl ctl(args, scratch, std::move(env));
  if (!input.empty()) ctl.write(input);
  return ctl.finish();
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) result.push_back(line);
  return result;
}

boost::json::object parseObject(const std::string& line) {
  boost::json::error_code error;
  auto value = boost::json::parse(line, error);
  if (error || !value.is_object()) {
    ADD_FAILURE() << "not a JSON object: " << line;
    return {};
  }
  return value.as_object();
}

std::string errorCode(const boost::json::object& answer) {
  const auto* error = answer.if_contains("error");
  if (!error || !error->is_object() || !error->as_object().contains("code")) return "";
  return std::string(error->as_object().at("code").as_string());
}

// Whether the process is gone (torvixctl reaped it, or it was never ours).
bool processGone(std::int64_t pid) { return kill(pid_t(pid), 0) != 0 && errno == ESRCH; }

TEST(TorvixctlCall, HealthPrintsTheAnswerAndLeavesNothingBehind) {
  ScratchDir scratch;
  Finished run = runCtl({"call", "health"}, scratch);
  ASSERT_EQ(run.status, 0) << run.err;
  auto out = lines(run.out);
  ASSERT_EQ(out.size(), 1u) << run.out;
  auto answer = parseObject(out[0]);
  EXPECT_EQ(answer.at("ok"), true);
  EXPECT_TRUE(answer.at("id").is_string());
  const auto& result = answer.at("result").as_object();
  EXPECT_EQ(result.at("service"), "torvix-macos-automation-provider");
  EXPECT_TRUE(processGone(result.at("pid").as_int64())) << "the helper outlived torvixctl";
  EXPECT_TRUE(scratch.leftovers().empty());
}

TEST(TorvixctlCall, UnknownMethodExitsOneWithTheHelpersOwnAnswer) {
  ScratchDir scratch;
  Finished run = runCtl({"call", "nosuch.method", "{}"}, scratch);
  EXPECT_EQ(run.status, 1) << run.err;
  auto out = lines(run.out);
  ASSERT_EQ(out.size(), 1u) << run.out;
  auto answer = parseObject(out[0]);
  EXPECT_EQ(answer.at("ok"), false);
  EXPECT_EQ(errorCode(answer), "method_not_found");
  EXPECT_EQ(answer.at("error").at("message"), "Unknown method nosuch.method");
}

TEST(TorvixctlCall, SimOptionOverridesThePlatformVariable) {
  ScratchDir scratch;
  Finished run =
      runCtl({"--sim", "call", "health"}, scratch, {{"TORVIX_AUTOMATION_PLATFORM", "bogus"}});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(parseObject(lines(run.out).at(0)).at("ok"), true);
}

TEST(TorvixctlUsage, BadCommandLinesExitTwoBeforeAnyHelperStarts) {
  struct Case {
    std::vector<std::string> args;
    std::string says;
  };
  const Case cases[] = {
      {{}, "no command given"},
      {{"frobnicate"}, "unknown command frobnicate"},
      {{"call"}, "call needs a METHOD"},
      {{"call", "health", "[1]"}, "must be a JSON object"},
      {{"call", "health", "{\"a\":"}, "is not valid JSON"},
      {{"call", "health", "{}", "{}"}, "at most one JSON object"},
      {{"repl", "extra"}, "repl takes no arguments"},
      {{"--timeout", "0", "call", "health"}, "--timeout needs"},
      {{"--timeout", "5s", "call", "health"}, "--timeout needs"},
      {{"call", "health", "--timeout"}, "--timeout needs"},
      {{"--sim-control"}, "--sim-control needs"},
      {{"--bogus", "call", "health"}, "unknown option --bogus"},
  };
  for (const auto& c : cases) {
    ScratchDir scratch;
    Finished run = runCtl(c.args, scratch);
    std::string shown = ::testing::PrintToString(c.args);
    EXPECT_EQ(run.status, 2) << shown;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << shown << "\n" << run.err;
    EXPECT_NE(run.err.find("Usage: torvixctl"), std::string::npos) << shown;
    EXPECT_TRUE(run.out.empty()) << shown;
    EXPECT_TRUE(scratch.leftovers().empty()) << shown << ": a helper was started";
  }
}

TEST(TorvixctlStartFailure, HelperThatCannotStartShowsWhy) {
  struct Case {
    std::vector<std::string> args;
    Environment env;
    std::vector<std::string> says;
  };
  const Case cases[] = {
      {{"call", "health"},
       {{"TORVIX_AUTOMATION_PLATFORM", "bogus"}},
       {"exited with status 70 before it was ready", "bogus"}},
      {{"--sim", "/nonexistent.json", "call", "health"},
       {},
       {"exited with status 70", "/nonexistent.json"}},
      {{"call", "health"},
       {{"TORVIX_AUTOMATION_BINARY", "/nonexistent/TorvixAutomation"}},
       {"TORVIX_AUTOMATION_BINARY is /nonexistent/TorvixAutomation"}},
  };
  for (const auto& c : cases) {
    ScratchDir scratch;
    Finished run = runCtl(c.args, scratch, c.env);
    std::string shown = ::testing::PrintToString(c.args);
    EXPECT_EQ(run.status, 2) << shown;
    for (const auto& text : c.says)
      EXPECT_NE(run.err.find(text), std::string::npos) << shown << "\n" << run.err;
    EXPECT_TRUE(run.out.empty()) << shown;
    EXPECT_TRUE(scratch.leftovers().empty()) << shown;
  }
}

TEST(TorvixctlStartFailure, HelperThatTurnsTorvixctlAwaySaysWhy) {
  // A signed helper whose parent is signed by another team.
  ScratchDir fixtures;
  const auto scenario = (fixtures.path() / "foreign-parent.json").string();
  std::ofstream(scenario)
      << R"({"signing": {"team": "ABCDE12345", "bundle": "/Applications/Torvix.app",
      "peers": [{"pid": "parent", "team": "ZZZZZ99999", "identifier": "net.torvix.desktop.java",
                 "valid": true, "path": "/tmp/java"}]}})";
  for (const char* command : {"call", "repl"}) {
    ScratchDir scratch;
    std::vector<std::string> args{"--sim", scenario, command};
    if (std::string(command) == "call") args.push_back("health");
    Finished run = runCtl(args, scratch, {}, "health\n");
    EXPECT_EQ(run.status, 2) << command;
    EXPECT_NE(run.err.find("turned this client away: unauthorized: Peer is not Torvix's signed"),
              std::string::npos)
        << command << "\n"
        << run.err;
    EXPECT_TRUE(scratch.leftovers().empty()) << command;
  }
}

TEST(TorvixctlRepl, AnswersEachRequestInOrderAndSkipsBadLines) {
  ScratchDir scratch;
  Finished run = runCtl({"repl"}, scratch, {},
                        "health\n"
                        "\n"
                        "nosuch.method {}\n"
                        "health [1]\n"
                        "{\"id\":\"mine\",\"method\":\"capabilities\"}\r\n");
  ASSERT_EQ(run.status, 0) << run.err;
  auto out = lines(run.out);
  ASSERT_EQ(out.size(), 3u) << run.out;

  auto health = parseObject(out[0]);
  EXPECT_EQ(health.at("result").at("service"), "torvix-macos-automation-provider");
  auto missing = parseObject(out[1]);
  EXPECT_EQ(errorCode(missing), "method_not_found");
  EXPECT_NE(health.at("id"), missing.at("id"));
  auto capabilities = parseObject(out[2]);
  EXPECT_EQ(capabilities.at("id"), "mine");
  EXPECT_EQ(capabilities.at("result").at("protocol").at("name"), "torvix.macos.jsonl");

  EXPECT_NE(run.err.find("line 4"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("nothing sent"), std::string::npos) << run.err;
  EXPECT_TRUE(scratch.leftovers().empty());
}

TEST(TorvixctlRepl, ShowsTheHelpersAnswerToALineItCannotRead) {
  ScratchDir scratch;
  Finished run = runCtl({"repl"}, scratch, {}, "{\"method\":\"health\"}\n{not json\n");
  ASSERT_EQ(run.status, 0) << run.err;
  auto out = lines(run.out);
  ASSERT_EQ(out.size(), 2u) << run.out;
  EXPECT_EQ(errorCode(parseObject(out[0])), "invalid_request");
  EXPECT_EQ(errorCode(parseObject(out[1])), "invalid_json");
}

TEST(TorvixctlRepl, ShutdownTypedByTheUserEndsQuietly) {
  ScratchDir scratch;
  Ctl ctl({"repl"}, scratch);
  ctl.write("shutdown\n");
  auto answer = ctl.readLine();
  ASSERT_TRUE(answer);
  EXPECT_EQ(parseObject(*answer).at("result").at("shuttingDown"), true);
  // Standard input stays open: torvixctl must notice the helper going away.
  Finished run = ctl.finish(/*closeInput=*/false);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(scratch.leftovers().empty());
}

TEST(TorvixctlDemo, WalksEveryStepOnTheBuiltInDesktopWithoutAFailure) {
  ScratchDir scratch;
  // The demo picks the simulated desktop whatever the environment says.
  Finished run = runCtl({"demo"}, scratch, {{"TORVIX_AUTOMATION_PLATFORM", "none"}});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("1. Health"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("\n14. Bound exploration"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("Done: 14 steps;"), std::string::npos) << run.out;
  // The toggle acts once and then says there was nothing to do; the drop is
  // the desktop's own record.
  EXPECT_NE(run.out.find("asked for on: changed yes, by ax"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("asked for on: changed no, by none"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("\"source\":\"draft\",\"target\":\"trash\""), std::string::npos) << run.out;
  EXPECT_NE(run.out.find(" 0 failed."), std::string::npos) << run.out;
  // Every method the demo shows is offered: no step met an area still missing.
  EXPECT_NE(run.out.find("; 0 requests reached areas that have not landed yet;"), std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("torvix-macos-automation-provider 0.1.0"), std::string::npos) << run.out;
  // Its own made-up password is shown only as bullets, never as typed.
  EXPECT_EQ(run.out.find("correct horse battery staple"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("text: \"\u2022\u2022\u2022"), std::string::npos) << run.out;
  // The helper lists the tree level by level; the demo draws children under
  // their parents, so Save shows inside the toolbar, not after the last node.
  EXPECT_NE(run.out.find("     AXToolbar\n       AXButton \"Save\""), std::string::npos) << run.out;
  // The effects are the desktop's, not the helper's word: one press by the
  // click, one by the commit, and a second commit of one approval refused.
  EXPECT_NE(run.out.find("save pressed 1 more time(s), 1 in all"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("refused, as it should be: exploration_conflict"), std::string::npos)
      << run.out;

  // What may stay behind is the screen picture the demo names, and it is a PNG.
  for (const auto& name : scratch.leftovers()) {
    EXPECT_TRUE(name.starts_with("torvixctl-demo-") && name.ends_with(".png")) << name;
    std::ifstream in(scratch.path() / name, std::ios::binary);
    std::string signature(8, '\0');
    in.read(signature.data(), 8);
    EXPECT_EQ(signature, std::string("\x89PNG\r\n\x1a\n", 8)) << name;
    EXPECT_NE(run.out.find(name), std::string::npos) << "the demo did not name " << name;
  }
}

TEST(TorvixctlInterrupt, CtrlCShutsTheHelperDownAndCleansUp) {
  ScratchDir scratch;
  Ctl ctl({"repl"}, scratch);
  ctl.write("health\n");
  auto line = ctl.readLine();
  ASSERT_TRUE(line);
  auto helperPid = parseObject(*line).at("result").at("pid").as_int64();
  ASSERT_FALSE(processGone(helperPid));

  kill(ctl.pid(), SIGINT);
  Finished run = ctl.finish();
  EXPECT_EQ(run.status, 128 + SIGINT) << run.err;
  EXPECT_TRUE(processGone(helperPid)) << "the helper outlived torvixctl";
  EXPECT_TRUE(scratch.leftovers().empty());
}

}  // namespace
