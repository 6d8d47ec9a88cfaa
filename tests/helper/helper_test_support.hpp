#pragma once
// Shared pieces of the helper's unit tests: a System that keeps the log lines
// it is given, and a helper context on the none desktop whose window server
// and capture access a test can change.
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "context/helper_context.hpp"
#include "none/none_desktop.hpp"
#include "posix/posix_system.hpp"
#include "runtime/log.hpp"
#include "support/helper_process.hpp"

namespace torvix::testing {

// The real system, except that log lines are kept instead of sent and the
// temporary directory is a fresh one of the test's, removed afterwards.
class RecordingSystem : public platform::PosixSystem {
 public:
  std::string temporaryDirectory() override { return temporary_.path(); }
  void log(platform::LogLevel level, std::string_view message) override {
    std::lock_guard lock(mutex_);
    lines_.push_back((level == platform::LogLevel::error ? "error: " : "info: ") +
                     std::string(message));
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  TempDir temporary_;
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// A window server with a settable window list (the options it was asked for
// kept), scale, session and secure-input state, no displays, and no window
// that takes a request.
class FakeWindowServer : public platform::WindowServer {
 public:
  std::optional<std::vector<platform::WindowInfo>> list = std::vector<platform::WindowInfo>{};
  std::vector<unsigned> listOptions;
  std::optional<double> scale;
  std::optional<platform::SessionInfo> session;
  bool secureInput = false;

  std::optional<std::vector<platform::WindowInfo>> copyWindowList(unsigned option) override {
    listOptions.push_back(option);
    return list;
  }
  std::vector<platform::DisplayId> activeDisplays() override { return {}; }
  platform::Rect displayBounds(platform::DisplayId) override { return {}; }
  platform::DisplayId mainDisplay() override { return 0; }
  std::optional<platform::SessionInfo> currentSession() override { return session; }
  std::optional<double> mainScreenBackingScale() override { return scale; }
  bool isSecureEventInputEnabled() override { return secureInput; }
  std::optional<platform::WindowState> windowState(platform::WindowId) override {
    return std::nullopt;
  }
  bool requestWindowState(platform::WindowId, platform::WindowState) override { return false; }
  bool requestWindowClose(platform::WindowId) override { return false; }
};

// A window server that hands every call to another one: the base of the
// tests' window servers that change what they are about (the windows, their
// links, what a request does) and keep the displays and the session real.
class ForwardingWindowServer : public platform::WindowServer {
 public:
  explicit ForwardingWindowServer(platform::WindowServer& inner) : inner_(inner) {}

  std::optional<std::vector<platform::WindowInfo>> copyWindowList(unsigned option) override {
    return inner_.copyWindowList(option);
  }
  std::optional<std::vector<platform::WindowLinks>> copyWindowLinks() override {
    return inner_.copyWindowLinks();
  }
  std::vector<platform::DisplayId> activeDisplays() override { return inner_.activeDisplays(); }
  platform::Rect displayBounds(platform::DisplayId d) override { return inner_.displayBounds(d); }
  platform::DisplayId mainDisplay() override { return inner_.mainDisplay(); }
  std::optional<platform::SessionInfo> currentSession() override { return inner_.currentSession(); }
  std::optional<double> mainScreenBackingScale() override {
    return inner_.mainScreenBackingScale();
  }
  bool isSecureEventInputEnabled() override { return inner_.isSecureEventInputEnabled(); }
  std::optional<platform::WindowState> windowState(platform::WindowId id) override {
    return inner_.windowState(id);
  }
  bool requestWindowState(platform::WindowId id, platform::WindowState state) override {
    return inner_.requestWindowState(id, state);
  }
  bool requestWindowClose(platform::WindowId id) override { return inner_.requestWindowClose(id); }
  bool requestWindowActivation(platform::WindowId id) override {
    return inner_.requestWindowActivation(id);
  }

 private:
  platform::WindowServer& inner_;
};

// `desktop` with its window server replaced by `server`.
inline platform::Desktop withWindowServer(platform::Desktop desktop,
                                          platform::WindowServer& server) {
  return platform::Desktop{desktop.accessibility, desktop.workspace, server,
                           desktop.screenCapture, desktop.events,    desktop.codeSigning,
                           desktop.system,        desktop.facts,     desktop.clipboard};
}

// The none desktop with its window server, system and log replaced; `why`
// is the reason it tells (asked for, unless a test says otherwise).
class TestHelper {
 public:
  explicit TestHelper(platform::NoDesktop why = platform::requestedNoDesktop())
      : backend_(platform::makeNoneDesktop(std::move(why))),
        desktop_(desktopWith(backend_->desktop(), windowServer, system)), log_(system, false),
        context(desktop_, log_) {}

  FakeWindowServer windowServer;
  RecordingSystem system;

 private:
  static platform::Desktop desktopWith(platform::Desktop base, platform::WindowServer& windows,
                                       platform::System& sys) {
    return platform::Desktop{base.accessibility, base.workspace,   windows, base.screenCapture,
                             base.events,        base.codeSigning, sys,     base.facts,
                             base.clipboard};
  }
  std::unique_ptr<platform::DesktopBackend> backend_;
  platform::Desktop desktop_;
  Log log_;

 public:
  HelperContext context;
};

}  // namespace torvix::testing
