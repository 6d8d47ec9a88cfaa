#include "sim/sim_control_server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "sim/sim_control.hpp"
#include "torvix/core/json_writer.hpp"
#include "torvix/platform/named_thread.hpp"

namespace torvix::platform::sim {

namespace {

constexpr const char* kVariable = "TORVIX_AUTOMATION_SIM_CONTROL";
constexpr std::size_t kMaxLine = 16 * 1024 * 1024;

[[noreturn]] void fail(const std::string& what) {
  throw DesktopError(std::string(kVariable) + ": " + what);
}

std::string errnoText(int error) { return std::strerror(error); }

void writeAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the client went away; its read side will see the end
    done += static_cast<std::size_t>(n);
  }
}

bool sameUser(int fd) {
  struct ucred cred {};
  socklen_t length = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) == 0 && cred.uid == ::geteuid();
}

}  // namespace

ControlServer::ControlServer(std::shared_ptr<World> world, std::string path)
    : world_(std::move(world)), path_(std::move(path)) {
  sockaddr_un address{};
  if (path_.empty()) fail("the socket path is empty");
  if (path_.size() >= sizeof address.sun_path)
    fail("the socket path is too long for a Unix socket: " + path_);
  struct stat info {};
  if (::lstat(path_.c_str(), &info) == 0) {
    if (!S_ISSOCK(info.st_mode)) fail(path_ + " exists and is not a socket");
    ::unlink(path_.c_str());
  }
  listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) fail("socket() failed: " + errnoText(errno));
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
  if (::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const int error = errno;
    ::close(listener_);
    fail("cannot bind " + path_ + ": " + errnoText(error));
  }
  ::chmod(path_.c_str(), 0600);
  if (::listen(listener_, 8) != 0 || ::pipe2(wake_, O_CLOEXEC) != 0) {
    const int error = errno;
    ::close(listener_);
    ::unlink(path_.c_str());
    fail("cannot listen on " + path_ + ": " + errnoText(error));
  }
  thread_ = std::thread([this] { loop(); });
}

ControlServer::~ControlServer() {
  const char byte = 1;
  while (::write(wake_[1], &byte, 1) < 0 && errno == EINTR) {
  }
  thread_.join();
  ::close(wake_[0]);
  ::close(wake_[1]);
  ::close(listener_);
  ::unlink(path_.c_str());
}

void ControlServer::loop() {
  nameCurrentThread("torvix-sim-ctl");
  std::map<int, std::string> clients;  // descriptor to its unanswered input
  for (;;) {
    std::vector<pollfd> fds = {{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
    for (const auto& [fd, pending] : clients) fds.push_back({fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents) break;
    if (fds[1].revents & POLLIN) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0 && sameUser(fd))
        clients.emplace(fd, std::string());
      else if (fd >= 0)
        ::close(fd);
    }
    for (std::size_t i = 2; i < fds.size(); ++i) {
      if (!fds[i].revents) continue;
      const int fd = fds[i].fd;
      char buffer[65536];
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ::close(fd);
        clients.erase(fd);
        continue;
      }
      std::string& pending = clients[fd];
      pending.append(buffer, static_cast<std::size_t>(n));
      std::size_t newline;
      while ((newline = pending.find('\n')) != std::string::npos) {
        std::string line = pending.substr(0, newline);
        pending.erase(0, newline + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.find_first_not_of(" \t") == std::string::npos) continue;
        writeAll(fd, json::text(runControlLine(*world_, line)) + "\n");
      }
      if (pending.size() > kMaxLine) {
        writeAll(fd, json::text(json::object{{"ok", false}, {"error", "request: line too long"}}) +
                         "\n");
        ::close(fd);
        clients.erase(fd);
      }
    }
  }
  for (const auto& [fd, pending] : clients) ::close(fd);
}

}  // namespace torvix::platform::sim
