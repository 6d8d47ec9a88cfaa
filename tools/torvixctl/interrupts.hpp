#pragma once
// Ctrl-C, SIGTERM and SIGHUP as a pollable descriptor, so every wait in
// torvixctl can stop and shut the helper down in order instead of dying with
// it half-way.
#include <csignal>

namespace torvix::ctl {

class Interrupts {
 public:
  // Blocks SIGINT, SIGTERM, SIGHUP and SIGPIPE in the calling thread for the
  // rest of the process. Requires: constructed on the main thread before any
  // other thread starts, so that every thread inherits the mask. A write to a
  // closed pipe or socket then fails with EPIPE instead of ending the process.
  Interrupts();
  ~Interrupts();
  Interrupts(const Interrupts&) = delete;
  Interrupts& operator=(const Interrupts&) = delete;

  // Readable once one of the signals has arrived, and stays readable.
  [[nodiscard]] int fd() const { return fd_; }
  [[nodiscard]] bool arrived() const;
  // The first signal that arrived, 0 when none did. Consumes it: call once,
  // at the end.
  [[nodiscard]] int take();

  // The signals the helper must get back at their defaults.
  [[nodiscard]] const sigset_t& handled() const { return handled_; }

 private:
  sigset_t handled_{};
  sigset_t previous_{};
  int fd_ = -1;
};

}  // namespace torvix::ctl
