/*
 * Turns a Unix stream socket into an exchange of newline-terminated lines. Received bytes gather
 * in pending_; read() first hands out a line already there and only then polls for more, so one
 * recv() can serve several calls. pollTimeout() is worked out again on each pass, which keeps the
 * deadline fixed however often the wait restarts.
 */
#include "line_connection.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

namespace torvix::ctl {

WakePipe::WakePipe() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    throw std::system_error(errno, std::generic_category(), "pipe2");
  }
  read_.reset(fds[0]);
  write_.reset(fds[1]);
}

void WakePipe::wake() {
  const char byte = 1;
  // A full pipe is readable already, which is all a wake needs.
  [[maybe_unused]] ssize_t n = write(write_.get(), &byte, 1);
}

int pollTimeout(Clock::time_point deadline) {
  if (deadline == Clock::time_point::max()) return -1;
  // Rounds up, so 0.4 ms left waits 1 ms instead of returning before the deadline. The cap of one
  // day, 86,400,000 ms, fits an int.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 24LL * 3600 * 1000));
}

std::optional<LineConnection> LineConnection::connect(const std::string& path) {
  sockaddr_un address{};
  if (path.size() >= sizeof address.sun_path) {
    errno = ENAMETOOLONG;
    return std::nullopt;
  }
  UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::nullopt;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  int result;
  do {
    result = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (result != 0 && errno == EINTR);
  if (result != 0) return std::nullopt;
  return LineConnection(std::move(fd));
}

bool LineConnection::send(std::string_view line) {
  std::string data(line);
  data.push_back('\n');
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::send(fd_.get(), data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // After a failure part of the line may already be out, so the connection cannot carry another
    // line cleanly.
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool LineConnection::takeLine(std::string& line) {
  // Resumes where the last search ended: after 50,000 bytes without a newline, only bytes from
  // 50,000 on are searched.
  auto newline = pending_.find('\n', scanned_);
  if (newline == std::string::npos) {
    scanned_ = pending_.size();
    return false;
  }
  line.assign(pending_, 0, newline);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  pending_.erase(0, newline + 1);
  scanned_ = 0;
  return true;
}

ReadStatus LineConnection::read(std::string& line, Clock::time_point deadline,
                                std::initializer_list<int> wakeFds) {
  std::vector<pollfd> watched{{fd_.get(), POLLIN, 0}};
  for (int fd : wakeFds) watched.push_back({fd, POLLIN, 0});
  char buffer[65536];
  for (;;) {
    if (takeLine(line)) return ReadStatus::line;
    // A last line without its newline still counts once the peer has gone.
    if (ended_) {
      if (pending_.empty()) return ReadStatus::closed;
      line = std::move(pending_);
      pending_.clear();
      scanned_ = 0;
      return ReadStatus::line;
    }
    for (auto& entry : watched) entry.revents = 0;
    int ready = poll(watched.data(), watched.size(), pollTimeout(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return ReadStatus::closed;
    if (ready == 0) return ReadStatus::timeout;
    // Wake descriptors win over the socket at index 0; data that arrived with them stays in the
    // kernel for the next call.
    for (std::size_t i = 1; i < watched.size(); ++i) {
      if (watched[i].revents != 0) return ReadStatus::woken;
    }
    ssize_t n = recv(fd_.get(), buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // An error counts as the end too. Looping back delivers a leftover such as "abc" as a line
      // first; the next call reports closed.
      ended_ = true;
      continue;
    }
    pending_.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace torvix::ctl
