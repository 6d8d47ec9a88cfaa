#pragma once
// torvixctl as a child process for the tests that drive it: a scratch TMPDIR
// per test, pipes on its standard streams, and what it printed.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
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

namespace torvixctl_test {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Only guards against a hang taking the whole suite with it; no test asserts
// on how long anything takes.
constexpr auto hangGuard = std::chrono::seconds(120);

using Environment = std::map<std::string, std::optional<std::string>>;

// Starts argv[0] with `env`, its standard input, output and error dup'ed from
// `streams`, and Ctrl-C and the other terminal signals at their defaults
// whatever this test program's own dispositions, the way a terminal starts
// torvixctl. posix_spawn's result: 0 once it started.
inline int spawnAsFromATerminal(pid_t& pid, std::vector<std::string> argv,
                                std::vector<std::string> env, const std::array<int, 3>& streams) {
  const auto pointers = [](std::vector<std::string>& strings) {
    std::vector<char*> result;
    for (auto& s : strings) result.push_back(s.data());
    result.push_back(nullptr);
    return result;
  };
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int stream = 0; stream < 3; ++stream) {
    if (streams[stream] >= 0) posix_spawn_file_actions_adddup2(&actions, streams[stream], stream);
  }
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
  const int spawned =
      posix_spawn(&pid, argv[0].c_str(), &actions, &attributes, cArgs.data(), cEnv.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  return spawned;
}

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
    // A kept helper of the user's own (torvixctl start) is never reached, and
    // no repl history is written outside the scratch folder.
    overrides.try_emplace("TORVIXCTL_SESSION", (scratch.path() / "session").string());
    overrides.try_emplace("TORVIXCTL_HISTORY", "");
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
    const int spawned = spawnAsFromATerminal(pid_, argv, env, {in[0], out[1], err[1]});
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

inline Finished runCtl(const std::vector<std::string>& args, const ScratchDir& scratch,
                       Environment env = {}, const std::string& input = "") {
  Ctl ctl(args, scratch, std::move(env));
  if (!input.empty()) ctl.write(input);
  return ctl.finish();
}

inline std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) result.push_back(line);
  return result;
}

inline boost::json::object parseObject(const std::string& line) {
  boost::json::error_code error;
  auto value = boost::json::parse(line, error);
  if (error || !value.is_object()) {
    ADD_FAILURE() << "not a JSON object: " << line;
    return {};
  }
  return value.as_object();
}

inline std::string errorCode(const boost::json::object& answer) {
  const auto* error = answer.if_contains("error");
  if (!error || !error->is_object() || !error->as_object().contains("code")) return "";
  return std::string(error->as_object().at("code").as_string());
}

// Whether the process is gone (torvixctl reaped it, or it was never ours).
inline bool processGone(std::int64_t pid) { return kill(pid_t(pid), 0) != 0 && errno == ESRCH; }

}  // namespace torvixctl_test
