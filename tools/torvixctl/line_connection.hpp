#pragma once
// A client end of a JSON Lines Unix socket: whole lines out, whole lines in,
// every wait bounded by a deadline and breakable by other descriptors (the
// interrupt descriptor, a stop pipe).
#include <chrono>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "torvix/platform/unique_fd.hpp"

namespace torvix::ctl {

using Clock = std::chrono::steady_clock;

using platform::UniqueFd;

// A pipe one thread writes to so that another thread's wait ends.
class WakePipe {
 public:
  WakePipe();
  [[nodiscard]] int fd() const { return read_.get(); }
  // Stays readable from then on.
  void wake();

 private:
  UniqueFd read_;
  UniqueFd write_;
};

enum class ReadStatus { line, timeout, closed, woken };

class LineConnection {
 public:
  // Connects to the socket at `path`; nothing (errno set) when that fails.
  [[nodiscard]] static std::optional<LineConnection> connect(const std::string& path);
  // A connection already made (one a listener accepted).
  explicit LineConnection(UniqueFd fd) : fd_(std::move(fd)) {}

  [[nodiscard]] int fd() const { return fd_.get(); }
  // Bytes received that are not yet a whole line.
  [[nodiscard]] std::size_t pendingBytes() const { return pending_.size(); }

  // Writes the line and a newline; false when the peer is gone. Safe to call
  // from one thread while another reads.
  [[nodiscard]] bool send(std::string_view line);

  // Waits for the next whole line (newline and a trailing carriage return
  // removed). `woken` when one of `wakeFds` became readable first.
  [[nodiscard]] ReadStatus read(std::string& line, Clock::time_point deadline,
                                std::initializer_list<int> wakeFds = {});

 private:
  bool takeLine(std::string& line);

  UniqueFd fd_;
  std::string pending_;
  std::size_t scanned_ = 0;  // bytes of pending_ known to hold no newline
  bool ended_ = false;
};

// Milliseconds from now to the deadline for poll(): 0 when past, -1 for none.
[[nodiscard]] int pollTimeout(Clock::time_point deadline);

}  // namespace torvix::ctl
