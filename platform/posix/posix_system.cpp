#include "posix/posix_system.hpp"

#include "torvix/platform/unique_fd.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <limits>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>
#include "torvix/platform/named_thread.hpp"

namespace torvix::platform {
namespace {

std::optional<std::string> readFirstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  return line;
}

std::optional<std::int64_t> parseInt64(std::string_view text) {
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// "btime <seconds>" of /proc/stat: when the machine booted, in epoch seconds.
std::optional<std::int64_t> bootTimeSeconds() {
  std::ifstream in("/proc/stat");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("btime ", 0) == 0) return parseInt64(std::string_view(line).substr(6));
  }
  return std::nullopt;
}

int pidfdOpen(Pid pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

// The watch: a thread that waits on the process's pidfd (or probes the pid)
// and on an eventfd that the destructor signals to stop it.
class PosixExitWatch final : public ProcessExitWatch {
 public:
  PosixExitWatch(Pid pid, std::function<void()> onExit, int pidfd, int stopFd)
      : pidfd_(pidfd), stopFd_(stopFd) {
    thread_ = std::thread([this, pid, onExit = std::move(onExit)] {
      nameCurrentThread("torvix-pidwatch");
      try {
        if (waitForExit(pid)) onExit();
      } catch (...) {
        // Nothing above this thread would catch it: the process would end.
      }
    });
  }

  ~PosixExitWatch() override {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(stopFd_.get(), &one, sizeof one);
    thread_.join();
  }

 private:
  // True when the process ended, false when the watch was stopped first.
  bool waitForExit(Pid pid) {
    const bool probing = pidfd_.get() < 0;
    pollfd fds[2] = {{stopFd_.get(), POLLIN, 0}, {pidfd_.get(), POLLIN, 0}};
    for (;;) {
      const int ready = ::poll(fds, probing ? 1 : 2, probing ? 100 : -1);
      if (ready < 0 && errno != EINTR) return false;
      if (fds[0].revents != 0) return false;
      if (!probing && fds[1].revents != 0) return true;
      if (probing && ::kill(pid, 0) != 0 && errno == ESRCH) return true;
    }
  }

  UniqueFd pidfd_;
  UniqueFd stopFd_;
  std::thread thread_;
};

// A watch for a process that was already gone when it was armed: it reports
// the exit once, from its own thread, as a live watch would.
class AlreadyExitedWatch final : public ProcessExitWatch {
 public:
  explicit AlreadyExitedWatch(std::function<void()> onExit)
      : thread_([onExit = std::move(onExit)] {
          nameCurrentThread("torvix-pidwatch");
          onExit();
        }) {}
  ~AlreadyExitedWatch() override { thread_.join(); }

 private:
  std::thread thread_;
};

}  // namespace

PosixSystem::PosixSystem() { ::openlog(logIdentity, LOG_PID, LOG_USER); }

PosixSystem::~PosixSystem() = default;

std::optional<std::int64_t> PosixSystem::startTicksFromStat(std::string_view statLine) {
  // The command may contain ") ", so the fields start after the last ')'.
  const std::size_t close = statLine.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::istringstream rest{std::string(statLine.substr(close + 1))};
  // Fields 3 (state) to 21 precede the start time.
  std::string field;
  for (int index = 3; index <= 21; ++index) {
    if (!(rest >> field)) return std::nullopt;
  }
  if (!(rest >> field)) return std::nullopt;
  return parseInt64(field);
}

std::optional<std::int64_t> PosixSystem::processStartMilliseconds(Pid pid) {
  if (pid <= 0) return std::nullopt;
  const std::optional<std::string> stat = readFirstLine("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return std::nullopt;
  const std::optional<std::int64_t> ticks = startTicksFromStat(*stat);
  const std::optional<std::int64_t> boot = bootTimeSeconds();
  const long ticksPerSecond = ::sysconf(_SC_CLK_TCK);
  if (!ticks || !boot || ticksPerSecond <= 0) return std::nullopt;
  return *boot * 1000 + *ticks * 1000 / ticksPerSecond;
}

ProcessProbe PosixSystem::probeProcess(Pid pid) {
  if (::kill(pid, 0) != 0 && errno == ESRCH) return ProcessProbe::noSuchProcess;
  return ProcessProbe::alive;
}

std::unique_ptr<ProcessExitWatch> PosixSystem::watchProcessExit(Pid pid,
                                                                std::function<void()> onExit) {
  if (pid <= 0) return nullptr;
  const int stopFd = ::eventfd(0, EFD_CLOEXEC);
  if (stopFd < 0) return nullptr;
  const int pidfd = pidfdOpen(pid);
  if (pidfd < 0 && errno == ESRCH) {
    ::close(stopFd);
    return std::make_unique<AlreadyExitedWatch>(std::move(onExit));
  }
  // Without pidfd (ENOSYS, or a pid we may not open) the watch probes instead.
  return std::make_unique<PosixExitWatch>(pid, std::move(onExit), pidfd, stopFd);
}

OsVersion PosixSystem::parseRelease(std::string_view release) {
  int parts[3] = {0, 0, 0};
  std::size_t position = 0;
  for (int& part : parts) {
    const char* begin = release.data() + position;
    const char* end = release.data() + release.size();
    const auto [stop, ec] = std::from_chars(begin, end, part);
    if (ec != std::errc()) {
      part = 0;
      break;
    }
    position = static_cast<std::size_t>(stop - release.data());
    if (position >= release.size() || release[position] != '.') break;
    ++position;
  }
  return OsVersion{parts[0], parts[1], parts[2], ""};
}

OsVersion PosixSystem::osVersion() {
  utsname name{};
  if (::uname(&name) != 0) return OsVersion{};
  OsVersion version = parseRelease(name.release);
  version.name = name.sysname;
  return version;
}

Pid PosixSystem::ownPid() { return static_cast<Pid>(::getpid()); }

uid_t PosixSystem::effectiveUid() { return ::geteuid(); }

std::string PosixSystem::temporaryDirectory() {
  const char* env = std::getenv("TMPDIR");
  std::string dir = (env != nullptr && *env != '\0') ? env : "/tmp";
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

std::string PosixSystem::currentDirectory() {
  std::vector<char> buffer(4096);
  while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE) return std::string();
    buffer.resize(buffer.size() * 2);
  }
  return std::string(buffer.data());
}

std::string PosixSystem::resolvingSymlinks(const std::string& path) {
  if (path.empty()) return path;
  // Cut the path at its slashes from the end until a prefix exists.
  std::size_t cut = path.size();
  for (;;) {
    const std::string prefix = path.substr(0, cut);
    if (char* resolved = ::realpath(prefix.empty() ? "/" : prefix.c_str(), nullptr)) {
      std::string result(resolved);
      std::free(resolved);
      std::string rest = path.substr(cut);
      if (!rest.empty() && result.back() == '/' && rest.front() == '/') rest.erase(0, 1);
      return result + rest;
    }
    if (cut == 0) return path;
    const std::size_t slash = path.rfind('/', cut - 1);
    if (slash == std::string::npos) return path;
    cut = slash;
  }
}

std::chrono::system_clock::time_point PosixSystem::now() {
  return std::chrono::system_clock::now();
}

double PosixSystem::uptimeSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_BOOTTIME, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void PosixSystem::sleepFor(std::chrono::duration<double> seconds) {
  if (seconds.count() > 0) std::this_thread::sleep_for(seconds);
}

void PosixSystem::log(LogLevel level, std::string_view message) {
  const int priority = level == LogLevel::error ? LOG_ERR : LOG_INFO;
  const int length =
      static_cast<int>(std::min<std::size_t>(message.size(), std::numeric_limits<int>::max()));
  ::syslog(priority, "%s: %.*s", logCategory, length, message.data());
}

}  // namespace torvix::platform
