/*
 * Passes each call straight to a wrapped system and returns its answer unchanged, keeping no state
 * beyond a reference to that system. A derived class overrides single methods and reaches the
 * wrapped answers through inner(). Overrides do not affect one another: replacing now() alone
 * leaves uptimeSeconds() and sleepFor() with the wrapped system, so a fake clock does not shorten
 * sleeps.
 */
#pragma once
// A System that hands every call to another one: the base of the test,
// fuzz and benchmark systems that change one or two answers (the log, the
// temporary directory, the clock) and keep the rest real.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "torvix/platform/system.hpp"

namespace torvix::testing {

class ForwardingSystem : public platform::System {
 public:
  // Only the reference is stored, so the wrapped system must outlive this object.
  explicit ForwardingSystem(platform::System& inner) : inner_(inner) {}

  std::optional<std::int64_t> processStartMilliseconds(platform::Pid pid) override {
    return inner_.processStartMilliseconds(pid);
  }
  platform::ProcessProbe probeProcess(platform::Pid pid) override {
    return inner_.probeProcess(pid);
  }
  std::unique_ptr<platform::ProcessExitWatch> watchProcessExit(
      platform::Pid pid, std::function<void()> onExit) override {
    // The callback is moved on and the wrapped system's watch is returned directly, so its
    // ownership passes to the caller.
    return inner_.watchProcessExit(pid, std::move(onExit));
  }
  platform::OsVersion osVersion() override { return inner_.osVersion(); }
  platform::Pid ownPid() override { return inner_.ownPid(); }
  uid_t effectiveUid() override { return inner_.effectiveUid(); }
  std::string temporaryDirectory() override { return inner_.temporaryDirectory(); }
  std::string currentDirectory() override { return inner_.currentDirectory(); }
  std::string resolvingSymlinks(const std::string& path) override {
    return inner_.resolvingSymlinks(path);
  }
  std::chrono::system_clock::time_point now() override { return inner_.now(); }
  double uptimeSeconds() override { return inner_.uptimeSeconds(); }
  void sleepFor(std::chrono::duration<double> seconds) override { inner_.sleepFor(seconds); }
  void log(platform::LogLevel level, std::string_view message) override {
    inner_.log(level, message);
  }
  std::optional<std::string> createPrivateDirectory(const std::string& path) override {
    return inner_.createPrivateDirectory(path);
  }
  int createExclusiveFile(const std::string& path, mode_t mode) override {
    return inner_.createExclusiveFile(path, mode);
  }
  void writeFileAtomically(const std::string& path, std::span<const std::uint8_t> bytes) override {
    inner_.writeFileAtomically(path, bytes);
  }

 protected:
  // For overrides that want to add to the wrapped behaviour, such as recording a message and then
  // still logging it.
  platform::System& inner() { return inner_; }

 private:
  platform::System& inner_;
};

}  // namespace torvix::testing
