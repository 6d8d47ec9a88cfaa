#pragma once
// A real X11 desktop for the Linux-desktop tests, started afresh for each
// test and stopped with every process it started:
//
//   torvix::testing::TestDesktop desktop;               // Xvfb, session bus, openbox
//   auto& app = desktop.launch(torvix::testing::probeAppBinary(), {"--title", "Probe"});
//   ASSERT_TRUE(app.waitForStderr("ready "));
//   torvix::testing::HelperProcess helper(arguments, desktop.helperEnvironment());
//
// The X server gets a free display number of its own (-displayfd), so tests
// run in parallel; each desktop has its own session bus, because the GTK
// examples are single-instance applications and the accessibility bus is
// found through the session bus. Applications get the desktop's DISPLAY,
// session bus and a private XDG_RUNTIME_DIR; NO_AT_BRIDGE is removed so GTK
// applications join the accessibility bus.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "linux/x11_connection.hpp"
#include "support/helper_process.hpp"

#ifndef TORVIX_PROBE_APP_BINARY
#define TORVIX_PROBE_APP_BINARY ""
#endif

namespace torvix::testing {

inline std::string probeAppBinary() { return TORVIX_PROBE_APP_BINARY; }

// The probe's window id, from the "ready <id>" line it writes once its window
// is mapped; 0 when no such line came.
inline std::uint32_t probeWindow(const ChildProgram& probe) {
  if (!probe.waitForStderr("ready ", 10s)) return 0;
  const std::string text = probe.stderrText();
  return static_cast<std::uint32_t>(std::stoul(text.substr(text.find("ready ") + 6)));
}
// The GTK 3 widget factory from gtk-3-examples: about 260 accessible nodes.
inline std::string widgetFactoryBinary() { return "/usr/bin/gtk3-widget-factory"; }

// Whether the window is mapped and shown (its manager, if any, has let it).
inline bool isViewable(const platform::x11::Connection& x, xcb_window_t window) {
  xcb_connection_t* c = x.get();
  platform::x11::Reply<xcb_get_window_attributes_reply_t> attributes(
      xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window), nullptr));
  return attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
}

// A server process started with a pipe on descriptor 3, from which it tells
// where it listens (Xvfb -displayfd 3, dbus-daemon --print-address=3).
class AnnouncingServer {
 public:
  AnnouncingServer(const std::vector<std::string>& argv,
                   const std::map<std::string, std::string>& extraEnvironment) {
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    std::vector<std::string> envStrings;
    for (char** entry = environ; *entry != nullptr; ++entry) envStrings.emplace_back(*entry);
    for (const auto& [name, value] : extraEnvironment) envStrings.push_back(name + "=" + value);
    std::vector<char*> args, envp;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (std::string& e : envStrings) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      ::dup2(pipeFds[1], 3);
      const int devNull = ::open("/dev/null", O_RDWR);
      ::dup2(devNull, STDIN_FILENO);
      ::dup2(devNull, STDOUT_FILENO);
      ::dup2(devNull, STDERR_FILENO);
      ::syscall(SYS_close_range, 4U, ~0U, 0U);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::execve(args[0], args.data(), envp.data());
      ::_exit(127);
    }
    ::close(pipeFds[1]);
    announcement_ = readLine(pipeFds[0]);
    ::close(pipeFds[0]);
    if (announcement_.empty()) {
      stop();
      throw std::runtime_error(argv[0] + " did not start");
    }
  }
  ~AnnouncingServer() { stop(); }
  AnnouncingServer(const AnnouncingServer&) = delete;
  AnnouncingServer& operator=(const AnnouncingServer&) = delete;

  const std::string& announcement() const { return announcement_; }

 private:
  static std::string readLine(int fd) {
    std::string line;
    const auto deadline = Clock::now() + 10s;
    while (Clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char ch = 0;
      const ssize_t n = ::read(fd, &ch, 1);
      if (n <= 0 || ch == '\n') break;
      line.push_back(ch);
    }
    return line;
  }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 100 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i)
      std::this_thread::sleep_for(20ms);
    if (::waitpid(pid_, &status, WNOHANG) == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
  }

  pid_t pid_ = -1;
  std::string announcement_;
};

class TestDesktop {
 public:
  using Environment = std::map<std::string, std::optional<std::string>>;

  explicit TestDesktop(int width = 1920, int height = 1080)
      // No "-nolisten local": with it Xvfb -displayfd takes display 0 even
      // while another server holds it, and desktops started side by side
      // (ctest -j) end up on one another's display.
      : xserver_({"/usr/bin/Xvfb", "-displayfd", "3", "-screen", "0",
                  std::to_string(width) + "x" + std::to_string(height) + "x24", "-nolisten", "tcp",
                  "+extension", "RECORD", "+extension", "XTEST", "-noreset"},
                 {}),
        display_(":" + xserver_.announcement()),
        bus_({"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=3"},
             {{"DISPLAY", display_}, {"XDG_RUNTIME_DIR", runtime_.path()}}),
        busAddress_(bus_.announcement()) {
    ::chmod(runtime_.path().c_str(), 0700);
    for (const char* folder : kUserFolders) ::mkdir(home_.file(folder).c_str(), 0700);
    windowManager_ = std::make_unique<ChildProgram>(
        "/usr/bin/openbox", std::vector<std::string>{"--sm-disable"}, environment());
    if (!waitForWindowManager())
      throw std::runtime_error("the window manager did not start on " + display_);
  }
  ~TestDesktop() {
    // Applications first, then the window manager and the services the bus
    // started (the accessibility bus and registry outlive the session bus by
    // seconds otherwise); the bus and the X server go last (their destructors).
    apps_.clear();
    windowManager_.reset();
    stopProcessesOfThisDesktop();
  }
  TestDesktop(const TestDesktop&) = delete;
  TestDesktop& operator=(const TestDesktop&) = delete;

  const std::string& display() const { return display_; }
  const std::string& busAddress() const { return busAddress_; }
  // The private XDG_RUNTIME_DIR every program on this desktop inherits.
  const std::string& runtimeDirectory() const { return runtime_.path(); }

  // The environment of a program on this desktop. Its settings, caches and
  // saved state live in folders of this desktop's own: an editor that saves
  // its session or window state on quitting must not change what the next
  // test (or the user's own desktop) starts with.
  Environment environment() const {
    return Environment{{"DISPLAY", display_},
                       {"DBUS_SESSION_BUS_ADDRESS", busAddress_},
                       {"XDG_RUNTIME_DIR", runtime_.path()},
                       {"XDG_CONFIG_HOME", home_.file("config")},
                       {"XDG_CACHE_HOME", home_.file("cache")},
                       {"XDG_DATA_HOME", home_.file("data")},
                       {"XDG_STATE_HOME", home_.file("state")},
                       {"NO_AT_BRIDGE", std::nullopt},
                       {"GTK_MODULES", std::nullopt}};
  }
  // The helper's: this desktop, the x11 platform, its log on stderr.
  HelperProcess::Environment helperEnvironment() const {
    HelperProcess::Environment env = environment();
    env["TORVIX_AUTOMATION_PLATFORM"] = "x11";
    return env;
  }

  // Starts a program on this desktop; it is killed when the desktop stops.
  ChildProgram& launch(const std::string& program, const std::vector<std::string>& arguments = {}) {
    apps_.push_back(std::make_unique<ChildProgram>(program, arguments, environment()));
    return *apps_.back();
  }

  // Turns on the desktop's accessibility switches (org.a11y.Status IsEnabled
  // and ScreenReaderEnabled on the session bus), as a desktop running a screen
  // reader has them: Chromium and Qt join the accessibility bus only then.
  // Applications started afterwards see them. False when the bus did not take
  // them.
  bool enableAssistiveTechnologies() {
    for (const char* property : {"IsEnabled", "ScreenReaderEnabled"}) {
      ChildProgram set("/usr/bin/dbus-send",
                       {"--session", "--print-reply", "--dest=org.a11y.Bus", "/org/a11y/bus",
                        "org.freedesktop.DBus.Properties.Set", "string:org.a11y.Status",
                        std::string("string:") + property, "variant:boolean:true"},
                       environment());
      if (set.waitForExit(20s) != 0) return false;
    }
    return true;
  }

  // A connection of the test's own to this display.
  std::unique_ptr<platform::x11::Connection> connect() const {
    return platform::x11::Connection::open(display_);
  }

 private:
  // The window manager announces itself before it manages windows; a window
  // mapped in between stays unmapped for good. So map a window of our own and
  // wait until the manager has shown it, asking again until it listens.
  bool waitForWindowManager() {
    std::unique_ptr<platform::x11::Connection> x = connect();
    if (!x) return false;
    if (!eventually(
            [&] {
              return x->cardinal(x->root(), x->atom("_NET_SUPPORTING_WM_CHECK"), XCB_ATOM_WINDOW)
                  .has_value();
            },
            10s)) {
      return false;
    }
    xcb_connection_t* c = x->get();
    const xcb_window_t window = xcb_generate_id(c);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, x->root(), 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, x->screen()->root_visual, 0, nullptr);
    xcb_map_window(c, window);
    xcb_flush(c);
    const bool shown = eventually(
        [&] {
          if (isViewable(*x, window)) return true;
          xcb_map_window(c, window);
          xcb_flush(c);
          return false;
        },
        10s);
    xcb_destroy_window(c, window);
    xcb_flush(c);
    // Kept open: the next client to connect would get this connection's id
    // range, its first window this window's id, and the manager, not yet done
    // with this one, would take the new window for it (and keep it at 1x1).
    checkConnection_ = std::move(x);
    return shown;
  }

  // Every process that inherited this desktop's private XDG_RUNTIME_DIR: the
  // bus's activated services and anything they started.
  std::vector<pid_t> processesOfThisDesktop() const {
    const std::string marker = "XDG_RUNTIME_DIR=" + runtime_.path();
    std::vector<pid_t> found;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ignored)) {
      const std::string name = entry.path().filename().string();
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      const pid_t pid = static_cast<pid_t>(std::stol(name));
      if (pid == ::getpid()) continue;
      std::ifstream environ(entry.path() / "environ", std::ios::binary);
      std::string variable;
      while (std::getline(environ, variable, '\0')) {
        if (variable == marker) {
          found.push_back(pid);
          break;
        }
      }
    }
    return found;
  }
  void stopProcessesOfThisDesktop() const {
    for (pid_t pid : processesOfThisDesktop()) ::kill(pid, SIGTERM);
    // Ended processes no longer show their environment (the session bus, our
    // child, waits as a zombie for its own stop to reap it).
    const bool gone = eventually([&] { return processesOfThisDesktop().empty(); }, 2s);
    if (!gone) {
      for (pid_t pid : processesOfThisDesktop()) ::kill(pid, SIGKILL);
    }
  }

  static constexpr const char* kUserFolders[] = {"config", "cache", "data", "state"};

  TempDir runtime_;
  TempDir home_;  // the XDG user folders of the programs on this desktop
  AnnouncingServer xserver_;
  std::string display_;
  AnnouncingServer bus_;
  std::string busAddress_;
  std::unique_ptr<ChildProgram> windowManager_;
  std::unique_ptr<platform::x11::Connection> checkConnection_;
  std::deque<std::unique_ptr<ChildProgram>> apps_;
};

}  // namespace torvix::testing
