// torvixctl for daily use: a helper kept across commands (start, stop), the
// keeper that relays for it, --pretty, JSON errors with their position, and
// the repl at a terminal (prompt, completion, history).
#include <pty.h>
#include <sys/stat.h>

#include "e2e/torvixctl_harness.hpp"

namespace {

using namespace torvixctl_test;

// Waits for the process to be gone; a kept helper is reaped by its keeper,
// not by this test, so it may take a moment after `stop` returned.
bool becomesGone(std::int64_t pid) {
  const auto deadline = Clock::now() + hangGuard;
  while (!processGone(pid)) {
    if (Clock::now() > deadline) return false;
    poll(nullptr, 0, 10);
  }
  return true;
}

std::int64_t helperPidOf(const Finished& health) {
  auto answer = parseObject(lines(health.out).at(0));
  return answer.at("result").at("pid").as_int64();
}

class KeptHelper : public ::testing::Test {
 protected:
  void SetUp() override {
    Finished started = runCtl({"--sim", "start"}, scratch);
    ASSERT_EQ(started.status, 0) << started.err;
    ASSERT_NE(started.out.find("started a kept helper: helper pid "), std::string::npos)
        << started.out;
  }
  void TearDown() override {
    Finished stopped = runCtl({"stop"}, scratch);
    EXPECT_EQ(stopped.status, 0) << stopped.err;
  }

  ScratchDir scratch;
};

TEST_F(KeptHelper, StateLastsFromOneCommandToTheNextUntilStop) {
  Finished first = runCtl({"call", "recording.start"}, scratch);
  ASSERT_EQ(first.status, 0) << first.err;
  Finished second = runCtl({"call", "health"}, scratch);
  ASSERT_EQ(second.status, 0) << second.err;
  const auto health = parseObject(lines(second.out).at(0));
  EXPECT_EQ(health.at("result").at("recording").at("active"), true) << second.out;
  const std::int64_t kept = health.at("result").at("pid").as_int64();
  EXPECT_EQ(helperPidOf(runCtl({"call", "health"}, scratch)), kept);

  // A desktop named on the command line means a helper of the command's own.
  Finished own = runCtl({"--sim", "call", "health"}, scratch);
  ASSERT_EQ(own.status, 0) << own.err;
  EXPECT_NE(helperPidOf(own), kept);

  Finished stopped = runCtl({"stop"}, scratch);
  EXPECT_EQ(stopped.status, 0) << stopped.err;
  EXPECT_NE(stopped.out.find("the kept helper has stopped"), std::string::npos) << stopped.out;
  EXPECT_TRUE(becomesGone(kept));
  EXPECT_FALSE(fs::exists(scratch.path() / "session" / "session.sock"));
  // The keeper's private folder goes with it; the calls through it made none.
  const std::vector<std::string> onlySession{"session"};
  const auto deadline = Clock::now() + hangGuard;
  while (scratch.leftovers() != onlySession && Clock::now() < deadline) poll(nullptr, 0, 10);
  EXPECT_EQ(scratch.leftovers(), onlySession);
  // Once stopped, call starts a helper of its own again.
  Finished after = runCtl({"call", "health"}, scratch);
  EXPECT_EQ(after.status, 0) << after.err;
  EXPECT_NE(helperPidOf(after), kept);
  EXPECT_NE(runCtl({"stop"}, scratch).out.find("no kept helper is running"), std::string::npos);
}

TEST_F(KeptHelper, FindSearchesThroughTheKeptHelper) {
  // Without the kept helper this find would start one on no desktop at all.
  Finished found =
      runCtl({"find", "--window", "untitled", "com.example.notes", "button", "bold"}, scratch);
  ASSERT_EQ(found.status, 0) << found.err;
  ASSERT_EQ(lines(found.out).size(), 2u) << found.out;
  EXPECT_EQ(lines(found.out).at(0), "AXButton \"Bold\"");
}

TEST_F(KeptHelper, StartingASecondOneIsRefused) {
  Finished again = runCtl({"--sim", "start"}, scratch);
  EXPECT_EQ(again.status, 2);
  EXPECT_NE(again.err.find("a kept helper is already running"), std::string::npos) << again.err;
}

// Every torvixctl numbers its requests from ctl-1, so an answer owed to a
// command that gave up must never reach the next one.
TEST_F(KeptHelper, AnAnswerOwedToACommandThatLeftIsNotHandedToTheNext) {
  Finished gaveUp = runCtl(
      {"--timeout", "100", "call", "element.wait",
       R"({"selector":{"bundleId":"com.example.notes","path":[{"role":"AXButton","title":"Nope"}]},"timeoutMs":2000})"},
      scratch);
  EXPECT_EQ(gaveUp.status, 2);
  EXPECT_NE(gaveUp.err.find("no answer to element.wait within 100 ms"), std::string::npos)
      << gaveUp.err;
  Finished next = runCtl({"call", "health"}, scratch);
  ASSERT_EQ(next.status, 0) << next.out << next.err;
  EXPECT_EQ(parseObject(lines(next.out).at(0)).at("result").at("service"),
            "torvix-macos-automation-provider");
}

// The helper closes a connection that sends a line over 1 MiB; the keeper
// refuses such a line itself, so the kept helper keeps its one connection.
TEST_F(KeptHelper, ALineTooLongForTheHelperEndsOnlyTheClientThatSentIt) {
  const std::int64_t kept = helperPidOf(runCtl({"call", "health"}, scratch));
  const std::string huge = "health {\"x\":\"" + std::string(1100000, 'a') + "\"}\n";
  Finished refused = runCtl({"repl"}, scratch, {}, huge);
  EXPECT_NE(refused.out.find("\"code\":\"request_too_large\""), std::string::npos) << refused.out;
  Finished next = runCtl({"call", "health"}, scratch);
  ASSERT_EQ(next.status, 0) << next.err;
  EXPECT_EQ(helperPidOf(next), kept);
}

TEST_F(KeptHelper, OneTorvixctlAtATime) {
  Ctl repl({"repl"}, scratch);
  repl.write("health\n");
  ASSERT_TRUE(repl.readLine().has_value());  // the repl holds the kept helper now
  Finished busy = runCtl({"call", "health"}, scratch);
  EXPECT_EQ(busy.status, 2);
  EXPECT_NE(busy.err.find("connection_busy: Another client is connected"), std::string::npos)
      << busy.err;
  Finished stop = runCtl({"stop"}, scratch);
  EXPECT_EQ(stop.status, 2);
  EXPECT_NE(stop.err.find("end it first"), std::string::npos) << stop.err;
  EXPECT_EQ(repl.finish().status, 0);
}

TEST(TorvixctlOutput, PrettyIsTheSameAnswerIndented) {
  ScratchDir scratch;
  const std::vector<std::string> request{"call", "window.get",
                                         R"({"selector":{"bundleId":"com.example.calc"}})"};
  std::vector<std::string> pretty{"--sim", "--pretty"};
  pretty.insert(pretty.end(), request.begin(), request.end());
  Finished indented = runCtl(pretty, scratch);
  ASSERT_EQ(indented.status, 0) << indented.err;
  EXPECT_GT(lines(indented.out).size(), 10u);
  EXPECT_EQ(lines(indented.out).at(1), R"(  "id": "ctl-1",)");
  std::vector<std::string> plain{"--sim"};
  plain.insert(plain.end(), request.begin(), request.end());
  Finished compact = runCtl(plain, scratch);
  auto a = boost::json::parse(indented.out).as_object();
  auto b = parseObject(lines(compact.out).at(0));
  a.at("result").at("window").as_object().erase("windowId");
  b.at("result").at("window").as_object().erase("windowId");
  EXPECT_EQ(a, b);
}

TEST(TorvixctlOutput, AJsonErrorSaysWhereItIs) {
  ScratchDir scratch;
  struct Case {
    std::string text;
    std::string says;
    std::string caretLine;
  };
  const Case cases[] = {
      {R"({"a":1,,})", "at line 1, column 8: syntax error", "         ^"},
      {R"({"a":)", "at line 1, column 6: incomplete JSON", "       ^"},
      {"{\n \"a\": tru\n}", "at line 2, column 7", "        ^"},
      {R"({}x)", "at line 1, column 3: extra data", "    ^"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Finished run = runCtl({"call", "health", c.text}, scratch);
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find("the params is not valid JSON " + c.says), std::string::npos) << run.err;
    const auto printed = lines(run.err);
    EXPECT_NE(std::find(printed.begin(), printed.end(), c.caretLine), printed.end()) << run.err;
  }
  // The repl names the line and reads on.
  Finished repl = runCtl({"--sim", "repl"}, scratch, {}, "health {\"x\":]\nhealth\n");
  EXPECT_EQ(repl.status, 0) << repl.err;
  EXPECT_NE(repl.err.find("line 1: the params is not valid JSON at line 1, column 6: syntax error; "
                          "nothing sent"),
            std::string::npos)
      << repl.err;
  EXPECT_EQ(lines(repl.out).size(), 1u) << repl.out;
}

// torvixctl on a pseudo-terminal, as a person runs it.
class Terminal {
 public:
  Terminal(const std::vector<std::string>& args, const Environment& changes) {
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      std::string text(*entry);
      if (!changes.contains(text.substr(0, text.find('=')))) env.push_back(text);
    }
    for (const auto& [key, value] : changes) {
      if (value) env.push_back(key + "=" + *value);
    }
    std::vector<std::string> argv{TORVIXCTL_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cArgs, cEnv;
    for (auto& a : argv) cArgs.push_back(a.data());
    cArgs.push_back(nullptr);
    for (auto& e : env) cEnv.push_back(e.data());
    cEnv.push_back(nullptr);
    winsize size{40, 200, 0, 0};
    pid_ = forkpty(&master_, nullptr, nullptr, &size);
    if (pid_ < 0) throw std::runtime_error("forkpty failed");
    if (pid_ == 0) {
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) ::signal(signal, SIG_DFL);
      execve(cArgs[0], cArgs.data(), cEnv.data());
      _exit(127);
    }
  }
  ~Terminal() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(master_);
  }

  void type(const std::string& keys) {
    ASSERT_EQ(::write(master_, keys.data(), keys.size()), ssize_t(keys.size()));
  }
  // Reads the screen's output until `needle` has appeared after what earlier
  // waits consumed.
  bool waitFor(const std::string& needle) {
    const auto deadline = Clock::now() + hangGuard;
    for (;;) {
      if (auto at = screen_.find(needle, seen_); at != std::string::npos) {
        seen_ = at + needle.size();
        return true;
      }
      if (Clock::now() > deadline) return false;
      pollfd entry{master_, POLLIN, 0};
      if (poll(&entry, 1, 100) <= 0) continue;
      char buffer[4096];
      ssize_t n = ::read(master_, buffer, sizeof buffer);
      if (n <= 0) return false;
      screen_.append(buffer, std::size_t(n));
    }
  }
  int finish() {
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  const std::string& screen() const { return screen_; }

 private:
  pid_t pid_ = -1;
  int master_ = -1;
  std::string screen_;
  std::size_t seen_ = 0;
};

TEST(TorvixctlTerminalRepl, CompletesMethodNamesAndKeepsAHistoryWithoutTypedText) {
  ScratchDir scratch;
  const std::string history = (scratch.path() / "history").string();
  const Environment environment{{"TERM", "xterm"},
                                {"TORVIXCTL_HISTORY", history},
                                {"TORVIXCTL_SESSION", (scratch.path() / "session").string()},
                                {"TORVIX_AUTOMATION_BINARY", std::nullopt},
                                {"TMPDIR", scratch.path().string()}};
  {
    Terminal terminal({"--sim", "repl"}, environment);
    ASSERT_TRUE(terminal.waitFor("torvix> ")) << terminal.screen();
    terminal.type("heal\t\r");
    ASSERT_TRUE(terminal.waitFor(R"("service":"torvix-macos-automation-provider")"))
        << terminal.screen();
    terminal.type(
        R"(element.input {"selector":{"bundleId":"com.example.notes","path":[{"role":"AXTextArea"}]},"text":"hunter2"})"
        "\r");
    ASSERT_TRUE(terminal.waitFor(R"("matched":true)")) << terminal.screen();
    terminal.type("\x04");  // Ctrl-D: the end of input
    EXPECT_EQ(terminal.finish(), 0) << terminal.screen();
  }
  std::ifstream in(history);
  std::vector<std::string> kept;
  for (std::string line; std::getline(in, line);) kept.push_back(line);
  EXPECT_EQ(kept, std::vector<std::string>{"health"});
  struct stat info {};
  ASSERT_EQ(stat(history.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // The next run recalls it: up-arrow brings "health" back.
  Terminal again({"--sim", "repl"}, environment);
  ASSERT_TRUE(again.waitFor("torvix> ")) << again.screen();
  again.type("\x1b[A\r");
  EXPECT_TRUE(again.waitFor(R"("service":"torvix-macos-automation-provider")")) << again.screen();
  again.type("\x04");
  EXPECT_EQ(again.finish(), 0);
}

}  // namespace
