#include "helper_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "ctl_error.hpp"

namespace torvix::ctl {
namespace {

// The helper refuses socket paths longer than this many bytes.
constexpr std::size_t maxSocketPathBytes = 103;
constexpr const char* socketName = "helper.sock";
constexpr const char* outputName = "helper.out";

bool isExecutableFile(const std::string& path) {
  struct stat info {};
  return !path.empty() && stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         access(path.c_str(), X_OK) == 0;
}

std::optional<std::string> ownExecutable() {
  std::string path(4096, '\0');
  ssize_t n = readlink("/proc/self/exe", path.data(), path.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= path.size()) return std::nullopt;
  path.resize(static_cast<std::size_t>(n));
  return path;
}

std::string dirName(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

std::string errnoText(int error) { return std::strerror(error); }

std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The directory for our private one: $TMPDIR when the socket path still fits
// the helper's limit there, else /tmp.
std::string temporaryRoot() {
  const char* tmpdir = std::getenv("TMPDIR");
  std::string root = tmpdir && *tmpdir ? tmpdir : "/tmp";
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  const std::size_t needed =
      root.size() + std::strlen("/torvixctl-XXXXXX/") + std::strlen(socketName);
  return needed <= maxSocketPathBytes ? root : "/tmp";
}

std::vector<std::string> childEnvironment(const DesktopChoice& desktop) {
  static constexpr std::string_view platformKey = "TORVIX_AUTOMATION_PLATFORM=";
  static constexpr std::string_view controlKey = "TORVIX_AUTOMATION_SIM_CONTROL=";
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    if (desktop.platform && text.starts_with(platformKey)) continue;
    if (desktop.simControl && text.starts_with(controlKey)) continue;
    entries.emplace_back(text);
  }
  if (desktop.platform) entries.push_back(std::string(platformKey) + *desktop.platform);
  if (desktop.simControl) entries.push_back(std::string(controlKey) + *desktop.simControl);
  return entries;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> result;
  for (auto& s : strings) result.push_back(s.data());
  result.push_back(nullptr);
  return result;
}

struct SpawnActions {
  posix_spawn_file_actions_t value;
  SpawnActions() { posix_spawn_file_actions_init(&value); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&value); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
};

struct SpawnAttributes {
  posix_spawnattr_t value;
  SpawnAttributes() { posix_spawnattr_init(&value); }
  ~SpawnAttributes() { posix_spawnattr_destroy(&value); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
};

// Pauses for `step`, returning early (true) when an interrupt arrives.
bool pauseUnlessInterrupted(const Interrupts& interrupts, std::chrono::milliseconds step) {
  pollfd entry{interrupts.fd(), POLLIN, 0};
  return poll(&entry, 1, static_cast<int>(step.count())) > 0;
}

}  // namespace

std::string findHelperBinary() {
  if (const char* chosen = std::getenv("TORVIX_AUTOMATION_BINARY"); chosen && *chosen) {
    if (isExecutableFile(chosen)) return chosen;
    throw CtlError(std::string("TORVIX_AUTOMATION_BINARY is ") + chosen +
                   ", which is not an executable file");
  }
  std::vector<std::string> tried;
  if (auto self = ownExecutable()) {
    // The build tree's layout, then the installed one (both in bin/).
    tried.push_back(dirName(*self) + "/../../helper/TorvixAutomation");
    tried.push_back(dirName(*self) + "/TorvixAutomation");
  }
#ifdef TORVIX_AUTOMATION_DEFAULT_BINARY
  tried.emplace_back(TORVIX_AUTOMATION_DEFAULT_BINARY);
#endif
  for (const auto& candidate : tried) {
    if (isExecutableFile(candidate)) return candidate;
  }
  std::string message =
      "cannot find the TorvixAutomation helper (build it, or set TORVIX_AUTOMATION_BINARY)";
  for (const auto& candidate : tried) message += "\n  not found: " + candidate;
  throw CtlError(message);
}

std::optional<long long> ownStartMilliseconds() {
  auto stat = readFile("/proc/self/stat");
  auto system = readFile("/proc/stat");
  if (!stat || !system) return std::nullopt;
  // The command name may hold blanks and parentheses; the fields after it
  // start at the last ')'. Field 22 (start time in clock ticks since boot) is
  // the 20th after it.
  auto close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat->substr(close + 1));
  std::string field;
  for (int i = 0; i < 20 && fields >> field; ++i) {
  }
  long long ticks = 0;
  long long bootSeconds = -1;
  try {
    ticks = std::stoll(field);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  std::istringstream lines(*system);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("btime ")) bootSeconds = std::atoll(line.c_str() + 6);
  }
  const long hertz = sysconf(_SC_CLK_TCK);
  if (bootSeconds < 0 || hertz <= 0) return std::nullopt;
  return bootSeconds * 1000 + ticks * 1000 / hertz;
}

PrivateDirectory::PrivateDirectory() {
  std::string pattern = temporaryRoot() + "/torvixctl-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    throw CtlError("cannot create a private directory under " + temporaryRoot() + ": " +
                   errnoText(errno));
  }
  path_ = pattern;
  // mkdtemp already creates it 700; say so explicitly whatever the umask did.
  chmod(path_.c_str(), 0700);
}

PrivateDirectory::~PrivateDirectory() {
  for (const auto& file : files_) unlink(file.c_str());
  rmdir(path_.c_str());
}

std::string PrivateDirectory::file(const std::string& name) {
  files_.push_back(path_ + "/" + name);
  return files_.back();
}

HelperProcess::HelperProcess(const std::string& binary, const DesktopChoice& desktop,
                             PrivateDirectory& directory, const Interrupts& interrupts)
    : socketPath_(directory.file(socketName)), outputPath_(directory.file(outputName)) {
  UniqueFd output(open(outputPath_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!output) throw CtlError("cannot create " + outputPath_ + ": " + errnoText(errno));

  std::vector<std::string> arguments{binary, "--socket", socketPath_, "--parent-pid",
                                     std::to_string(getpid())};
  if (auto started = ownStartMilliseconds()) {
    arguments.insert(arguments.end(), {"--parent-started-at", std::to_string(*started)});
  }
  auto environment = childEnvironment(desktop);
  auto argv = pointers(arguments);
  auto envp = pointers(environment);

  SpawnActions actions;
  posix_spawn_file_actions_addopen(&actions.value, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions.value, output.get(), 1);
  posix_spawn_file_actions_adddup2(&actions.value, output.get(), 2);
  // Our blocked signals and SIGPIPE disposition are ours alone. Its own
  // process group keeps a Ctrl-C at the terminal from reaching the helper:
  // torvixctl shuts it down in order instead.
  SpawnAttributes attributes;
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes.value, &none);
  posix_spawnattr_setsigdefault(&attributes.value, &interrupts.handled());
  posix_spawnattr_setpgroup(&attributes.value, 0);
  posix_spawnattr_setflags(&attributes.value,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  if (int error = posix_spawn(&pid_, binary.c_str(), &actions.value, &attributes.value, argv.data(),
                              envp.data());
      error != 0) {
    pid_ = -1;
    throw CtlError("cannot start the helper " + binary + ": " + errnoText(error));
  }
}

HelperProcess::~HelperProcess() {
  if (pid_ > 0 && !exited()) {
    kill(pid_, SIGKILL);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

std::optional<LineConnection> HelperProcess::connect(std::chrono::milliseconds within,
                                                     const Interrupts& interrupts) {
  const auto deadline = Clock::now() + within;
  for (;;) {
    if (interrupts.arrived()) return std::nullopt;
    if (exited())
      throw CtlError(startFailure("the helper " + exitDescription() + " before it was ready"));
    if (auto connection = LineConnection::connect(socketPath_)) return connection;
    // Not bound yet, or bound and not yet listening: try again shortly.
    if (errno != ENOENT && errno != ECONNREFUSED && errno != EAGAIN) {
      throw CtlError(startFailure("cannot connect to the helper's socket " + socketPath_ + ": " +
                                  errnoText(errno)));
    }
    if (Clock::now() >= deadline) {
      throw CtlError(startFailure("the helper did not open its socket within " +
                                  std::to_string(within.count() / 1000) + " s"));
    }
    pauseUnlessInterrupted(interrupts, std::chrono::milliseconds(10));
  }
}

bool HelperProcess::exited() {
  if (status_) return true;
  int status = 0;
  pid_t result;
  do {
    result = waitpid(pid_, &status, WNOHANG);
  } while (result < 0 && errno == EINTR);
  if (result == pid_) status_ = status;
  return status_.has_value();
}

bool HelperProcess::waitForExit(Clock::time_point deadline) {
  while (!exited()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

void HelperProcess::terminate(std::chrono::milliseconds grace) {
  if (exited()) return;
  kill(pid_, SIGTERM);
  if (waitForExit(Clock::now() + grace)) return;
  kill(pid_, SIGKILL);
  waitForExit(Clock::time_point::max());
}

bool HelperProcess::exitedCleanly() const {
  return status_ && WIFEXITED(*status_) && WEXITSTATUS(*status_) == 0;
}

std::string HelperProcess::exitDescription() const {
  if (!status_) return "is still running";
  if (WIFEXITED(*status_)) return "exited with status " + std::to_string(WEXITSTATUS(*status_));
  if (WIFSIGNALED(*status_)) {
    int signal = WTERMSIG(*status_);
    return "was killed by signal " + std::to_string(signal) + " (" + strsignal(signal) + ")";
  }
  return "ended with wait status " + std::to_string(*status_);
}

std::string HelperProcess::capturedOutput() const { return readFile(outputPath_).value_or(""); }

std::string HelperProcess::startFailure(const std::string& what) const {
  std::string output = capturedOutput();
  if (output.empty()) return what + " (it wrote nothing to its standard error)";
  if (output.back() == '\n') output.pop_back();
  return what + "; its standard error:\n" + output;
}

}  // namespace torvix::ctl
