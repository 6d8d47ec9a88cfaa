#pragma once
// The System service of every backend on Linux: the helper's parent, its socket
// peer and the helper itself are real processes even when the desktop is
// simulated, so these facts always come from the kernel. Backends derive from
// this class (or wrap it) and override only what they play themselves.
//
// Thread safety: every member may be called from any thread.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "torvix/platform/system.hpp"

namespace torvix::platform {

class PosixSystem : public System {
 public:
  // The identity under which log lines reach the system log.
  static constexpr const char* logIdentity = "net.torvix.desktop.automation";
  // The category every line carries, ahead of its text.
  static constexpr const char* logCategory = "helper";

  PosixSystem();
  ~PosixSystem() override;
  PosixSystem(const PosixSystem&) = delete;
  PosixSystem& operator=(const PosixSystem&) = delete;

  // From the kernel's process table: the start in clock ticks after boot
  // (field 22 of /proc/<pid>/stat) plus the boot time of /proc/stat.
  std::optional<std::int64_t> processStartMilliseconds(Pid pid) override;
  // Signal 0; only ESRCH means the process is gone.
  ProcessProbe probeProcess(Pid pid) override;
  // A pidfd watched by its own thread ("torvix-pidwatch"); where the kernel
  // has no pidfd, the thread probes the pid every 100 ms instead. `onExit`
  // runs on that thread. Destroying the watch stops the thread; `onExit` is
  // not called after the destructor has returned.
  std::unique_ptr<ProcessExitWatch> watchProcessExit(Pid pid,
                                                     std::function<void()> onExit) override;

  // The kernel release (uname) as major.minor.patch: "6.1.0-18-amd64" is 6.1.0.
  OsVersion osVersion() override;
  Pid ownPid() override;
  uid_t effectiveUid() override;
  // $TMPDIR when set and not empty, else /tmp; never with a trailing slash.
  std::string temporaryDirectory() override;
  std::string currentDirectory() override;
  // realpath of the longest prefix that exists, the rest appended unchanged.
  std::string resolvingSymlinks(const std::string& path) override;

  std::chrono::system_clock::time_point now() override;
  // CLOCK_BOOTTIME, which keeps counting while the machine sleeps.
  double uptimeSeconds() override;
  void sleepFor(std::chrono::duration<double> seconds) override;

  // syslog at LOG_INFO or LOG_ERR, "<category>: <message>".
  void log(LogLevel level, std::string_view message) override;

  // The parts of a kernel release string ("6.1.0-18-amd64"): up to three
  // dot-separated leading numbers, missing ones 0. The name is left empty:
  // the release string does not hold it.
  static OsVersion parseRelease(std::string_view release);
  // Field 22 (start time in clock ticks) of a /proc/<pid>/stat line, whose
  // second field (the command in parentheses) may itself hold blanks and
  // parentheses.
  static std::optional<std::int64_t> startTicksFromStat(std::string_view statLine);
};

}  // namespace torvix::platform
