#pragma once
// Test support for talking to a real TorvixAutomation process, header-only so
// that every test program (e2e, helper, benchmarks) can include it.
//
//   torvix::testing::TempDir dir;                         // short path, removed afterwards
//   torvix::testing::HelperProcess helper(
//       torvix::testing::HelperProcess::standardArguments(dir.file("h.sock")));
//   ASSERT_TRUE(helper.waitForSocket(dir.file("h.sock")));
//   torvix::testing::LineClient client(dir.file("h.sock"));
//   json::object answer = client.call("health");          // {"id","ok","result"}
//   helper.signal(SIGTERM);
//   EXPECT_EQ(helper.waitForExit(), 0);
//
// The helper is started with TORVIX_AUTOMATION_PLATFORM=none and
// TORVIX_AUTOMATION_LOG=stderr unless the test says otherwise, and with the
// test process as its parent (--parent-pid getpid()), so the test's own
// connections pass the peer check. Its standard error is collected on a
// background thread (stderrText, waitForStderr); its standard output is
// discarded. Destroying a HelperProcess kills and reaps a helper still running.
//
// Every wait takes a timeout and reports failure instead of hanging.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "torvix/core/json.hpp"
#include "torvix/core/json_writer.hpp"

#ifndef TORVIX_AUTOMATION_BINARY
#define TORVIX_AUTOMATION_BINARY ""
#endif

namespace torvix::testing {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The helper binary this test program was built with.
inline std::string helperBinary() { return TORVIX_AUTOMATION_BINARY; }

// The value as a client reads it from a line the helper wrote: a whole double
// such as 1440.0 goes out as 1440 and comes back an integer, so expectations
// built from doubles compare after the same trip.
inline json::value asRead(const json::value& value) {
  return boost::json::parse(json::text(value));
}

// A fresh directory under /tmp with a short name (socket paths must stay
// under 104 bytes), removed with everything in it on destruction.
class TempDir {
 public:
  TempDir() {
    std::string pattern = "/tmp/tvx-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

inline bool fileExists(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

// Polls `condition` every 10 ms until it holds or `timeout` passes.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds timeout = 5s) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (condition()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

// Reads a descriptor until end of file on a background thread.
class OutputCollector {
 public:
  explicit OutputCollector(int fd) : fd_(fd), thread_([this] { collect(); }) {}
  ~OutputCollector() {
    thread_.join();
    ::close(fd_);
  }
  OutputCollector(const OutputCollector&) = delete;
  OutputCollector& operator=(const OutputCollector&) = delete;

  std::string text() const {
    std::lock_guard lock(mutex_);
    return text_;
  }
  bool waitFor(std::string_view needle, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout,
                             [&] { return text_.find(needle) != std::string::npos; });
  }
  // How much has been collected so far: where output still to come begins.
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return text_.size();
  }
  // Waits for `needle` to appear at or after offset `from`.
  bool waitForAfter(std::string_view needle, std::size_t from,
                    std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return findFrom(needle, from).has_value(); });
  }
  // When the first `needle` at or after `from` had arrived whole: the time
  // the read that completed it returned. Nullopt while it has not.
  std::optional<std::chrono::steady_clock::time_point> arrivalAfter(std::string_view needle,
                                                                    std::size_t from) const {
    std::lock_guard lock(mutex_);
    const std::optional<std::size_t> at = findFrom(needle, from);
    if (!at) return std::nullopt;
    const std::size_t end = *at + needle.size();
    for (const auto& [collected, when] : arrivals_)
      if (collected >= end) return when;
    return std::nullopt;
  }
  // Waits until the writer has closed its end; true when it has.
  bool waitForEnd(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return ended_; });
  }

 private:
  void collect() {
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      std::lock_guard lock(mutex_);
      if (n <= 0) {
        ended_ = true;
        changed_.notify_all();
        return;
      }
      text_.append(buffer, static_cast<std::size_t>(n));
      arrivals_.emplace_back(text_.size(), std::chrono::steady_clock::now());
      changed_.notify_all();
    }
  }

  std::optional<std::size_t> findFrom(std::string_view needle, std::size_t from) const {
    const std::size_t at = text_.find(needle, std::min(from, text_.size()));
    if (at == std::string::npos) return std::nullopt;
    return at;
  }

  int fd_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::string text_;
  // After each read: how much had been collected, and when.
  std::vector<std::pair<std::size_t, std::chrono::steady_clock::time_point>> arrivals_;
  bool ended_ = false;
  std::thread thread_;
};

// A started program whose standard error is collected.
class ChildProgram {
 public:
  // Starts `program` with `arguments` (argv[1...]) and the test's environment
  // changed by `environment` (a value of nullopt removes the variable).
  ChildProgram(const std::string& program, const std::vector<std::string>& arguments,
               const std::map<std::string, std::optional<std::string>>& environment) {
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<std::string> envp = mergedEnvironment(environment);
    std::vector<char*> argvPointers = pointers(argv);
    std::vector<char*> envpPointers = pointers(envp);

    int errPipe[2];
    if (::pipe2(errPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      // Only async-signal-safe calls from here to exec.
      ::dup2(errPipe[1], STDERR_FILENO);
      const int devNull = ::open("/dev/null", O_RDWR);
      if (devNull >= 0) {
        ::dup2(devNull, STDIN_FILENO);
        ::dup2(devNull, STDOUT_FILENO);
      }
      ::syscall(SYS_close_range, 3U, ~0U, 0U);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::execve(argvPointers[0], argvPointers.data(), envpPointers.data());
      ::_exit(127);
    }
    ::close(errPipe[1]);
    stderr_.emplace(errPipe[0]);
  }

  ~ChildProgram() {
    if (!status_) {
      ::kill(pid_, SIGKILL);
      waitForExit(10s);
    }
    stderr_.reset();
  }
  ChildProgram(const ChildProgram&) = delete;
  ChildProgram& operator=(const ChildProgram&) = delete;

  pid_t pid() const { return pid_; }

  // The exit status, or 128 + the signal that ended it; nullopt if it is still
  // running when the timeout passes.
  std::optional<int> waitForExit(std::chrono::milliseconds timeout = 10s) {
    if (status_) return status_;
    eventually(
        [&] {
          int raw = 0;
          const pid_t done = ::waitpid(pid_, &raw, WNOHANG);
          if (done == pid_) status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
          return status_.has_value();
        },
        timeout);
    return status_;
  }
  bool running() { return !waitForExit(0ms).has_value(); }
  void signal(int signal) {
    if (!status_) ::kill(pid_, signal);
  }

  std::string stderrText() const { return stderr_->text(); }
  bool waitForStderr(std::string_view needle, std::chrono::milliseconds timeout = 5s) const {
    return stderr_->waitFor(needle, timeout);
  }
  // Output from offset `from` on, for timing what a program reports (bench/).
  std::size_t stderrSize() const { return stderr_->size(); }
  bool waitForStderrAfter(std::string_view needle, std::size_t from,
                          std::chrono::milliseconds timeout = 5s) const {
    return stderr_->waitForAfter(needle, from, timeout);
  }
  std::optional<std::chrono::steady_clock::time_point> stderrArrivalAfter(std::string_view needle,
                                                                          std::size_t from) const {
    return stderr_->arrivalAfter(needle, from);
  }
  // All of standard error, once the program has ended (waits for that).
  std::string finalStderr(std::chrono::milliseconds timeout = 10s) {
    waitForExit(timeout);
    stderr_->waitForEnd(timeout);
    return stderr_->text();
  }

 private:
  static std::vector<std::string> mergedEnvironment(
      const std::map<std::string, std::optional<std::string>>& changes) {
    std::map<std::string, std::string> merged;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string_view text(*entry);
      const std::size_t equals = text.find('=');
      if (equals != std::string_view::npos)
        merged[std::string(text.substr(0, equals))] = text.substr(equals + 1);
    }
    for (const auto& [name, value] : changes) {
      if (value) {
        merged[name] = *value;
      } else {
        merged.erase(name);
      }
    }
    std::vector<std::string> result;
    for (const auto& [name, value] : merged) result.push_back(name + "=" + value);
    return result;
  }
  static std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> result;
    for (std::string& s : strings) result.push_back(s.data());
    result.push_back(nullptr);
    return result;
  }

  pid_t pid_ = -1;
  std::optional<int> status_;
  std::optional<OutputCollector> stderr_;
};

// A temporary folder made before the child it is meant for is started, and
// removed only after that child has been ended (a base of HelperProcess,
// constructed before ChildProgram and destroyed after it).
struct ChildTemporaryDirectory {
  TempDir temporary;
};

// The real helper binary as a child process. Unless the test names one, the
// helper gets a TMPDIR of its own (its prompt markers, capture files and the
// like go there), removed once the helper has ended, so no test leaves
// anything in /tmp.
class HelperProcess : private ChildTemporaryDirectory, public ChildProgram {
 public:
  using Environment = std::map<std::string, std::optional<std::string>>;

  // The none desktop, log lines copied to stderr, no simulated control socket.
  static Environment defaultEnvironment() {
    return Environment{{"TORVIX_AUTOMATION_PLATFORM", "none"},
                       {"TORVIX_AUTOMATION_LOG", "stderr"},
                       {"TORVIX_AUTOMATION_SIM_CONTROL", std::nullopt}};
  }
  // --socket <path> --parent-pid <parent> (the test process by default).
  static std::vector<std::string> standardArguments(const std::string& socketPath,
                                                    pid_t parentPid = ::getpid()) {
    return {"--socket", socketPath, "--parent-pid", std::to_string(parentPid)};
  }

  explicit HelperProcess(const std::vector<std::string>& arguments, const Environment& changes = {})
      : ChildProgram(helperBinary(), arguments, withDefaults(changes, temporary.path())),
        logsToStderr_(withDefaults(changes, temporary.path())["TORVIX_AUTOMATION_LOG"] ==
                      "stderr") {}

  // Waits until the helper listens at `socketPath`: the file exists and, when
  // the log is copied to stderr, the listening line has been written (the
  // file appears at bind, a moment before listen). Never connects, so the
  // helper still counts as never having had a client.
  bool waitForSocket(const std::string& socketPath, std::chrono::milliseconds timeout = 5s) {
    return eventually(
        [&] {
          return fileExists(socketPath) && (!logsToStderr_ || waitForStderr(" listening", 0ms));
        },
        timeout);
  }

 private:
  bool logsToStderr_;

  static Environment withDefaults(const Environment& changes,
                                  const std::string& temporaryDirectory) {
    Environment environment = defaultEnvironment();
    environment["TMPDIR"] = temporaryDirectory;
    for (const auto& [name, value] : changes) environment[name] = value;
    return environment;
  }
};

// Connects to a Unix socket; returns the descriptor or -1 with errno set.
inline int connectUnix(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

// One JSON Lines connection to the helper.
class LineClient {
 public:
  // Connects at once; throws when nothing listens at `path`.
  explicit LineClient(const std::string& path) : fd_(connectUnix(path)) {
    if (fd_ < 0) throw std::runtime_error("connect " + path + ": " + std::strerror(errno));
  }
  ~LineClient() { close(); }
  LineClient(const LineClient&) = delete;
  LineClient& operator=(const LineClient&) = delete;

  int fd() const { return fd_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // Sends the bytes as they are (add the newline yourself).
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  bool sendLine(std::string_view line) { return send(std::string(line) + "\n"); }

  // The next line without its newline; nullopt on timeout or end of input.
  std::optional<std::string> readLine(std::chrono::milliseconds timeout = 5s) {
    const auto deadline = Clock::now() + timeout;
    // Only the bytes that arrived since the last look are searched: a capture's
    // answer of several hundred kilobytes arrives in many reads.
    std::size_t searched = 0;
    for (;;) {
      const std::size_t newline = pending_.find('\n', searched);
      if (newline != std::string::npos) {
        std::string line = pending_.substr(0, newline);
        pending_.erase(0, newline + 1);
        return line;
      }
      searched = pending_.size();
      if (!fill(deadline)) return std::nullopt;
    }
  }

  // The next line parsed as a JSON object; throws when none arrives in time.
  json::object readObject(std::chrono::milliseconds timeout = 5s) {
    const std::optional<std::string> line = readLine(timeout);
    if (!line) throw std::runtime_error("no line from the helper");
    return boost::json::parse(*line).as_object();
  }

  // Sends {"id", "method", "params"} and reads the answer.
  json::object call(std::string_view method, json::object params = {}, std::string_view id = "1") {
    json::object request{{"id", id}, {"method", method}, {"params", std::move(params)}};
    if (!sendLine(boost::json::serialize(request))) throw std::runtime_error("send failed");
    return readObject();
  }

  // call(), or nullopt when the request cannot be sent or gets no answer
  // (a helper that refused the connection may close it before the send).
  std::optional<json::object> tryCall(std::string_view method, json::object params = {},
                                      std::string_view id = "1") {
    json::object request{{"id", id}, {"method", method}, {"params", std::move(params)}};
    if (!sendLine(boost::json::serialize(request))) return std::nullopt;
    const std::optional<std::string> line = readLine();
    if (!line) return std::nullopt;
    return boost::json::parse(*line).as_object();
  }

  // Whether the helper closes the connection within the timeout (unread
  // lines are skipped).
  bool waitForClose(std::chrono::milliseconds timeout = 5s) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      pending_.clear();
      if (!fill(deadline)) return closed_;
    }
  }

 private:
  // Reads what is there; false on timeout or end of input.
  bool fill(Clock::time_point deadline) {
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() < 0) return false;
      pollfd watched{fd_, POLLIN, 0};
      const int ready = ::poll(&watched, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return false;
      char buffer[65536];
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        closed_ = true;
        return false;
      }
      pending_.append(buffer, static_cast<std::size_t>(n));
      return true;
    }
  }

  int fd_;
  std::string pending_;
  bool closed_ = false;
};

// A connection the helper accepted as its client, once the slot is free (the
// previous client's clean-up done): connects until `health` is answered.
// nullptr if that does not happen within the timeout.
inline std::unique_ptr<LineClient> connectAsClient(const std::string& path,
                                                   std::chrono::milliseconds timeout = 5s) {
  std::unique_ptr<LineClient> client;
  const bool accepted = eventually(
      [&] {
        client = std::make_unique<LineClient>(path);
        const std::optional<json::object> answer = client->tryCall("health");
        return answer && answer->at("ok") == true;
      },
      timeout);
  return accepted ? std::move(client) : nullptr;
}

// A process that does nothing until it is killed: a stand-in parent whose
// death the test controls.
class IdleChild {
 public:
  IdleChild() {
    pid_ = ::fork();
    if (pid_ == 0) {
      for (;;) ::pause();
    }
  }
  ~IdleChild() { kill(); }
  IdleChild(const IdleChild&) = delete;
  IdleChild& operator=(const IdleChild&) = delete;

  pid_t pid() const { return pid_; }
  // Kills and reaps it, so its pid no longer names a process.
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// Runs `body` in a forked child process and returns what it returned (a
// short text, carried back over a pipe). Keep `body` simple: it runs in a
// copy of a multithreaded process.
inline std::string inChildProcess(const std::function<std::string()>& body) {
  int channel[2];
  if (::pipe2(channel, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(channel[0]);
    const std::string result = body();
    std::size_t written = 0;
    while (written < result.size()) {
      const ssize_t n = ::write(channel[1], result.data() + written, result.size() - written);
      if (n <= 0) break;
      written += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(channel[1]);
  std::string result;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(channel[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    result.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(channel[0]);
  ::waitpid(pid, nullptr, 0);
  return result;
}

}  // namespace torvix::testing
