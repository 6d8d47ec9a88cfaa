#include "kept_session.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>

#include "ctl_error.hpp"
#include "json_text.hpp"
#include "session.hpp"

namespace torvix::ctl {
namespace {

// The helper's own limit; a longer line would make it close the connection,
// and with it the kept session, so the keeper refuses it first.
constexpr std::size_t maxLineBytes = 1048576;
// Event lines that arrive while no torvixctl is connected wait for the next
// one, up to this many (the oldest go first).
constexpr std::size_t maxHeldLines = 10000;
// A client that stops reading is dropped rather than holding up the helper.
constexpr int clientSendTimeoutSeconds = 2;
constexpr std::chrono::seconds startWait{30};
constexpr std::chrono::seconds stopWait{10};
constexpr std::string_view stopId = "torvixctl-stop";

void say(const std::string& text) {
  std::fprintf(stdout, "torvixctl: %s\n", text.c_str());
  std::fflush(stdout);
}

bool isSocket(const std::string& path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

bool readable(int fd) {
  pollfd entry{fd, POLLIN, 0};
  return poll(&entry, 1, 0) > 0 && entry.revents != 0;
}

// The session folder must be this user's alone: a folder someone else made
// (in /tmp, say) could let them reach or replace the keeper's socket.
void ensurePrivateDirectory(const std::string& path) {
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    throw CtlError("cannot create the session folder " + path + ": " + std::strerror(errno));
  }
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != geteuid() ||
      (info.st_mode & 077) != 0) {
    throw CtlError("the session folder " + path +
                   " is not private: it must be a folder of yours with mode 700");
  }
}

std::string refusalLine(std::string_view code, std::string_view message) {
  json::object error{{"code", code}, {"message", message}};
  return boost::json::serialize(json::object{{"id", nullptr}, {"ok", false}, {"error", error}});
}

void setSendTimeout(int fd) {
  timeval limit{clientSendTimeoutSeconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

UniqueFd listenAt(const std::string& path) {
  sockaddr_un address{};
  if (path.size() >= sizeof address.sun_path)
    throw CtlError("the socket path " + path + " is too long");
  UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  if (!fd || bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      chmod(path.c_str(), 0600) != 0 || listen(fd.get(), 4) != 0) {
    throw CtlError("cannot listen on " + path + ": " + std::strerror(errno));
  }
  return fd;
}

// Removes the keeper's socket however the keeper ends.
struct SocketFile {
  std::string path;
  ~SocketFile() { unlink(path.c_str()); }
};

// Relays whole lines between the kept helper and one torvixctl at a time.
// Every request gets exactly one answer, in order, so the keeper counts the
// answers a departed client is still owed and drops them instead of handing
// them to the next one.
class Relay {
 public:
  Relay(Session& session, int listener) : session_(session), listener_(listener) {}

  // Until the helper goes (a shutdown request, say) or a signal arrives.
  void run() {
    for (std::string line;;) {
      const int interrupt = session_.interrupts().fd();
      ReadStatus status =
          client_
              ? helper().read(line, Clock::time_point::max(), {listener_, interrupt, client_->fd()})
              : helper().read(line, Clock::time_point::max(), {listener_, interrupt});
      if (status == ReadStatus::line) {
        fromHelper(line);
        continue;
      }
      if (status != ReadStatus::woken || session_.interrupts().arrived()) return;
      if (readable(listener_)) accept();
      if (client_ && readable(client_->fd()) && !fromClient()) return;
    }
  }

 private:
  LineConnection& helper() { return session_.connection(); }

  void accept() {
    UniqueFd fd(accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC));
    if (!fd) return;
    setSendTimeout(fd.get());
    ucred peer{};
    socklen_t size = sizeof peer;
    if (getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) {
      refuse(std::move(fd), "unauthorized", "Peer credentials are unavailable");
    } else if (peer.uid != geteuid()) {
      refuse(std::move(fd), "unauthorized", "Peer runs as another user");
    } else if (client_) {
      refuse(std::move(fd), "connection_busy", "Another client is connected");
    } else {
      client_.emplace(std::move(fd));
      while (client_ && !held_.empty()) {
        if (!client_->send(held_.front())) dropClient();
        held_.pop_front();
      }
    }
  }

  static void refuse(UniqueFd fd, std::string_view code, std::string_view message) {
    LineConnection refused(std::move(fd));
    (void)refused.send(refusalLine(code, message));
  }

  // Forwards every whole line the client sent; false when the helper is gone.
  bool fromClient() {
    for (std::string line;;) {
      switch (client_->read(line, Clock::now())) {
        case ReadStatus::line:
          break;
        case ReadStatus::closed:
          dropClient();
          return true;
        default:
          if (client_->pendingBytes() > maxLineBytes) refuseTooLarge();
          return true;
      }
      if (line.size() > maxLineBytes) {
        refuseTooLarge();
        return true;
      }
      // The helper skips empty lines without an answer; so does the count.
      if (line.empty()) continue;
      if (!helper().send(line)) return false;
      ++owed_;
    }
  }

  void refuseTooLarge() {
    (void)client_->send(refusalLine("request_too_large", "Request line exceeds 1 MiB"));
    dropClient();
  }

  void fromHelper(const std::string& line) {
    auto parsed = parseLine(line);
    const auto* ok = parsed ? parsed->if_contains("ok") : nullptr;
    if (ok && ok->is_bool()) {
      if (orphaned_ > 0) {
        --orphaned_;
        return;
      }
      if (owed_ > 0) --owed_;
    } else if (!client_) {
      held_.push_back(line);
      if (held_.size() > maxHeldLines) held_.pop_front();
      return;
    }
    if (client_ && !client_->send(line)) dropClient();
  }

  void dropClient() {
    orphaned_ += owed_;
    owed_ = 0;
    client_.reset();
  }

  Session& session_;
  int listener_;
  std::optional<LineConnection> client_;
  long long owed_ = 0;      // answers the connected client is still due
  long long orphaned_ = 0;  // answers due to clients that have left
  std::deque<std::string> held_;
};

void tell(int fd, const std::string& message) {
  std::string line = message + "\n";
  (void)!write(fd, line.data(), line.size());
  close(fd);
}

std::string helperPid(Session& session) {
  auto health = session.exchange("health", {}, std::chrono::seconds(10));
  if (health.outcome != Exchange::Outcome::answered)
    throw CtlError("the helper did not answer health");
  const auto* result = health.line.if_contains("result");
  const auto* pid =
      result && result->is_object() ? result->as_object().if_contains("pid") : nullptr;
  return pid ? boost::json::serialize(*pid) : "?";
}

// The keeper itself, in the background: the helper's parent and its one
// client. Tells the waiting `torvixctl start` through `readyFd` once it
// listens, or why it could not.
int runKeeper(const KeptSessionPaths& paths, const DesktopChoice& desktop, Interrupts& interrupts,
              int readyFd) {
  try {
    Session session(desktop, interrupts);
    {
      UniqueFd listener = listenAt(paths.socket);
      const SocketFile socketFile{paths.socket};
      tell(readyFd,
           "ready helper pid " + helperPid(session) + ", keeper pid " + std::to_string(getpid()));
      readyFd = -1;
      Relay(session, listener.get()).run();
    }
    session.finish();
    return exitOk;
  } catch (const std::exception& error) {
    if (readyFd >= 0) tell(readyFd, std::string("error ") + error.what());
  } catch (const Interrupted&) {
    if (readyFd >= 0) tell(readyFd, "error interrupted while starting");
  }
  return exitUsageOrConnection;
}

// In the new process: away from the terminal's session, output to the log.
void detach(const KeptSessionPaths& paths) {
  setsid();
  int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
  int log = open(paths.log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (in >= 0) dup2(in, STDIN_FILENO);
  if (log >= 0) {
    dup2(log, STDOUT_FILENO);
    dup2(log, STDERR_FILENO);
  }
}

// What the keeper told through the pipe, waiting at most `within`.
std::string readyMessage(int fd, Interrupts& interrupts, std::chrono::seconds within) {
  const auto deadline = Clock::now() + within;
  std::string message;
  char buffer[4096];
  for (;;) {
    pollfd watched[] = {{fd, POLLIN, 0}, {interrupts.fd(), POLLIN, 0}};
    if (poll(watched, 2, pollTimeout(deadline)) <= 0) return message;
    if (watched[1].revents != 0) throw Interrupted{};
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return message;
    message.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace

KeptSessionPaths keptSessionPaths() {
  std::string directory;
  if (const char* chosen = std::getenv("TORVIXCTL_SESSION"); chosen && *chosen) {
    directory = chosen;
  } else if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
    directory = std::string(runtime) + "/torvixctl";
  } else {
    directory = "/tmp/torvixctl-" + std::to_string(geteuid());
  }
  return {directory, directory + "/session.sock", directory + "/session.log"};
}

std::optional<std::string> keptSessionFor(const Options& options) {
  if (options.desktop.platform || options.desktop.simControl) return std::nullopt;
  auto paths = keptSessionPaths();
  if (!isSocket(paths.socket)) return std::nullopt;
  return paths.socket;
}

int runStart(const Options& options, Interrupts& interrupts) {
  const auto paths = keptSessionPaths();
  ensurePrivateDirectory(paths.directory);
  if (isSocket(paths.socket)) {
    if (LineConnection::connect(paths.socket)) {
      throw CtlError("a kept helper is already running (" + paths.socket +
                     "); `torvixctl stop` ends it");
    }
    unlink(paths.socket.c_str());  // left by a keeper that was killed
  }
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) throw CtlError(std::string("pipe2: ") + std::strerror(errno));
  std::fflush(nullptr);
  const pid_t keeper = fork();
  if (keeper < 0) throw CtlError(std::string("fork: ") + std::strerror(errno));
  if (keeper == 0) {
    close(ready[0]);
    detach(paths);
    const int status = runKeeper(paths, options.desktop, interrupts, ready[1]);
    std::fflush(nullptr);
    _exit(status);
  }
  close(ready[1]);
  UniqueFd readEnd(ready[0]);
  std::string message = readyMessage(readEnd.get(), interrupts, startWait);
  while (!message.empty() && message.back() == '\n') message.pop_back();
  if (message.starts_with("ready ")) {
    say("started a kept helper: " + message.substr(6) + "; socket " + paths.socket + ", log " +
        paths.log);
    return exitOk;
  }
  throw CtlError("the kept helper did not start: " + (message.starts_with("error ")
                                                          ? message.substr(6)
                                                          : "no word from it; see " + paths.log));
}

int runStop(const Options& options, Interrupts& interrupts) {
  (void)options;
  const auto paths = keptSessionPaths();
  if (!isSocket(paths.socket)) {
    say("no kept helper is running");
    return exitOk;
  }
  auto connection = LineConnection::connect(paths.socket);
  if (!connection) {
    unlink(paths.socket.c_str());
    say("removed the socket of a kept helper that had ended");
    return exitOk;
  }
  json::object request{{"id", stopId}, {"method", "shutdown"}, {"params", json::object{}}};
  (void)connection->send(boost::json::serialize(request));
  const auto deadline = Clock::now() + stopWait;
  for (std::string line;;) {
    const auto status = connection->read(line, deadline, {interrupts.fd()});
    if (status == ReadStatus::woken) throw Interrupted{};
    if (status == ReadStatus::timeout) throw CtlError("the kept helper did not stop within 10 s");
    if (status == ReadStatus::closed) break;
    auto parsed = parseLine(line);
    const auto* error = parsed ? parsed->if_contains("error") : nullptr;
    if (error && error->is_object() && stringAt(error->as_object(), "code") == "connection_busy") {
      throw CtlError("another torvixctl (a repl?) is talking to the kept helper; end it first");
    }
  }
  // The keeper removes its socket on its way out.
  while (isSocket(paths.socket) && Clock::now() < deadline) {
    pollfd none{interrupts.fd(), POLLIN, 0};
    if (poll(&none, 1, 10) > 0) throw Interrupted{};
  }
  say("the kept helper has stopped");
  return exitOk;
}

}  // namespace torvix::ctl
