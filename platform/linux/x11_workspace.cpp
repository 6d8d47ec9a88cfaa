// The workspace on X11: applications are the processes behind the managed
// client windows, joined by those the accessibility bus knows; activation and
// closing go through the window manager as a pager would ask it; opening
// starts a desktop entry's program or an executable detached from the helper.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <variant>

#include "linux/linux_services.hpp"
#include "linux/x11_apps.hpp"
#include "linux/x11_launch.hpp"
#include "linux/x11_windows.hpp"
#include "posix/completion_threads.hpp"

namespace torvix::platform {

namespace x11 {

namespace {

// How long an open that activates waits for the new application's first
// window before it completes without having activated it.
constexpr std::chrono::milliseconds kFirstWindowWait{5000};
constexpr std::chrono::milliseconds kFirstWindowPoll{50};
// At least this long for the manager to act on the activation, however long
// the window took.
constexpr std::chrono::milliseconds kActivationWait{1000};
// _NET_ACTIVE_WINDOW source indication: a pager, which window managers obey
// without applying focus-stealing prevention.
constexpr std::uint32_t kSourcePager = 2;

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The applications of one look at the desktop: each process with its client
// windows, in the order first seen.
struct Snapshot {
  Snapshot() = default;
  // windowsOf points into windows: a move keeps them valid, a copy would not.
  Snapshot(Snapshot&&) = default;
  Snapshot(const Snapshot&) = delete;
  Snapshot& operator=(const Snapshot&) = delete;

  std::vector<ClientWindow> windows;
  std::vector<Pid> order;
  std::map<Pid, std::vector<const ClientWindow*>> windowsOf;
  std::map<Pid, std::string> accessibleNames;
  std::optional<Pid> activePid;

  bool lists(Pid pid) const { return windowsOf.count(pid) != 0 || accessibleNames.count(pid) != 0; }
};

class X11Workspace final : public Workspace {
 public:
  X11Workspace(Connection& connection, System& system, AccessibleApplicationList* accessible,
               std::vector<std::string> directories)
      : x_(connection), system_(system), accessible_(accessible), entries_(std::move(directories)) {
  }

  ~X11Workspace() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    // completions_ is destroyed next: it joins every open still waiting.
  }

  std::vector<RunningApplication> runningApplications() override {
    const Snapshot s = snapshot(true);
    std::vector<RunningApplication> apps;
    for (const Pid pid : s.order) {
      RunningApplication app = facts(s, pid);
      if (!app.terminated) apps.push_back(std::move(app));
    }
    return apps;
  }

  std::vector<RunningApplication> runningApplications(std::string_view bundleId) override {
    const Snapshot s = snapshot(true);
    std::vector<RunningApplication> apps;
    for (const Pid pid : s.order) {
      RunningApplication app = facts(s, pid);
      if (app.bundleIdentifier == bundleId) apps.push_back(std::move(app));
    }
    return apps;
  }

  std::optional<RunningApplication> runningApplication(Pid pid) override {
    if (pid <= 0) return std::nullopt;
    // The accessibility bus is asked only about a process without windows.
    Snapshot s = snapshot(false, pid);
    if (s.windowsOf.count(pid) == 0) addAccessible(s);
    if (s.lists(pid)) return facts(s, pid);
    if (launchedAndAlive(pid)) return facts(s, pid);
    return std::nullopt;
  }

  std::optional<RunningApplication> frontmostApplication() override {
    const std::optional<xcb_window_t> active = activeWindow(x_);
    if (!active) return std::nullopt;
    const std::optional<Pid> pid = pidOfWindow(x_, *active);
    if (!pid) return std::nullopt;
    const Snapshot s = snapshot(false, *pid);
    if (s.activePid != pid) return std::nullopt;  // the focus moved meanwhile
    return facts(s, *pid);
  }

  bool activate(Pid pid, unsigned /*options: a pager's request is obeyed in any case*/) override {
    std::optional<std::vector<ClientWindow>> windows =
        readClientWindows(x_, ListOrder::frontToBack, pid);
    if (!windows) return false;
    const ClientWindow* target = nullptr;
    for (const ClientWindow& w : *windows) {
      if (w.pid != pid) continue;
      if (!w.desktopElement()) {
        target = &w;
        break;
      }
      if (!target) target = &w;
    }
    if (!target) return false;
    xcb_connection_t* c = x_.get();
    // An iconic window asks to be shown again by being mapped (ICCCM).
    if (target->hidden) xcb_map_window(c, target->id);
    if (hasEwmhWindowManager(x_)) {
      const std::optional<xcb_window_t> current = activeWindow(x_);
      sendToRoot(target->id, x_.atom("_NET_ACTIVE_WINDOW"),
                 {kSourcePager, XCB_CURRENT_TIME, current.value_or(XCB_WINDOW_NONE), 0, 0});
    } else {
      const std::uint32_t above = XCB_STACK_MODE_ABOVE;
      xcb_configure_window(c, target->id, XCB_CONFIG_WINDOW_STACK_MODE, &above);
      xcb_set_input_focus(c, XCB_INPUT_FOCUS_POINTER_ROOT, target->id, XCB_CURRENT_TIME);
    }
    return xcb_flush(c) > 0;
  }

  bool terminate(Pid pid) override {
    const Snapshot s = snapshot(true, pid);
    if (!isApplication(s, pid)) return false;
    bool asked = false;
    if (auto own = s.windowsOf.find(pid); own != s.windowsOf.end()) {
      for (const ClientWindow* w : own->second) {
        if (w->acceptsDelete) asked = askToClose(w->id) || asked;
      }
    }
    if (asked) return true;
    // No window to ask: the process is asked instead.
    return ::kill(pid, SIGTERM) == 0;
  }

  bool forceTerminate(Pid pid) override {
    const Snapshot s = snapshot(true, pid);
    if (!isApplication(s, pid)) return false;
    return ::kill(pid, SIGKILL) == 0;
  }

  std::optional<std::string> urlForApplication(std::string_view bundleId) override {
    if (bundleId.empty()) return std::nullopt;
    const std::string id(bundleId);
    if (id.front() == '/') {
      struct stat info {};
      if (::stat(id.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
          ::access(id.c_str(), X_OK) == 0)
        return id;
      return std::nullopt;
    }
    if (std::optional<DesktopEntry> entry = entries_.byId(id)) return entry->path;
    // An application known only by its window class is found where it runs.
    for (const RunningApplication& app : runningApplications(bundleId)) {
      if (app.bundlePath) return app.bundlePath;
    }
    return std::nullopt;
  }

  bool fileExists(const std::string& path) override {
    struct stat info {};
    return !path.empty() && ::stat(path.c_str(), &info) == 0;
  }

  void openApplication(const std::string& path, const OpenConfiguration& configuration,
                       std::function<void(OpenOutcome)> completion) override {
    completions_.run([this, path, configuration, completion = std::move(completion)] {
      completion(open(path, configuration));
    });
  }

  void setActivationPolicy(ActivationPolicy policy) override {
    // The display connection is already open; the policy is only remembered.
    policy_.store(policy);
  }

  [[noreturn]] void runMainLoop() override {
    // Events and errors nobody asked for queue on the shared connection; they
    // are read and dropped so the queue never grows.
    while (xcb_generic_event_t* event = xcb_wait_for_event(x_.get())) std::free(event);
    // The display went away. The helper's work goes on without it (its
    // clients learn of it from their requests), so this thread only waits.
    for (;;) ::pause();
  }

 private:
  // The desktop now; with `only`, that process's windows alone (the others'
  // facts are then not read).
  Snapshot snapshot(bool withAccessible, std::optional<Pid> only = std::nullopt) {
    Snapshot s;
    if (std::optional<std::vector<ClientWindow>> windows =
            readClientWindows(x_, ListOrder::mapping, only)) {
      s.windows = std::move(*windows);
    }
    const std::optional<xcb_window_t> active = activeWindow(x_);
    for (const ClientWindow& w : s.windows) {
      if (!w.pid) continue;  // a window without a process is nobody's application
      auto [slot, isNew] = s.windowsOf.try_emplace(*w.pid);
      if (isNew) s.order.push_back(*w.pid);
      slot->second.push_back(&w);
      if (active == w.id) s.activePid = w.pid;
    }
    if (withAccessible) addAccessible(s);
    return s;
  }

  void addAccessible(Snapshot& s) {
    if (accessible_ == nullptr) return;
    for (const AccessibleApplication& app : accessible_->accessibleApplications()) {
      if (app.pid <= 0 || !s.accessibleNames.try_emplace(app.pid, app.name).second) continue;
      if (s.windowsOf.count(app.pid) == 0) s.order.push_back(app.pid);
    }
  }

  RunningApplication facts(const Snapshot& s, Pid pid) {
    static const std::vector<const ClientWindow*> none;
    auto own = s.windowsOf.find(pid);
    const std::vector<const ClientWindow*>& windows = own != s.windowsOf.end() ? own->second : none;
    auto accessibleName = s.accessibleNames.find(pid);
    const ApplicationIdentity identity =
        identify(pid, windows, entries_,
                 accessibleName != s.accessibleNames.end() ? std::optional(accessibleName->second)
                                                           : std::nullopt);
    RunningApplication app;
    app.pid = pid;
    app.terminated = processGone(pid, system_);
    app.active = !app.terminated && s.activePid == pid;
    // Minimised, every window; a window on another desktop is not hidden.
    app.hidden = !windows.empty() && std::all_of(windows.begin(), windows.end(),
                                                 [](const ClientWindow* w) { return w->hidden; });
    app.localizedName = identity.localizedName;
    app.bundleIdentifier = identity.bundleIdentifier;
    app.bundlePath = identity.bundlePath;
    app.executablePath = identity.executablePath;
    // An application with a window of its own is a regular one; one with
    // only docks or the desktop, or with no window at all, stays out of the way.
    const bool ownsWindow = std::any_of(windows.begin(), windows.end(),
                                        [](const ClientWindow* w) { return !w->desktopElement(); });
    app.activationPolicy = ownsWindow ? ActivationPolicy::regular : ActivationPolicy::accessory;
    return app;
  }

  // Only processes that are applications are signalled: a pid from elsewhere
  // (a request, a stale list) must not reach another process.
  bool isApplication(const Snapshot& s, Pid pid) {
    if (pid <= 1 || processGone(pid, system_)) return false;
    return s.lists(pid) || launchedAndAlive(pid);
  }

  bool launchedAndAlive(Pid pid) {
    std::lock_guard lock(mutex_);
    if (launched_.count(pid) == 0) return false;
    if (!processGone(pid, system_)) return true;
    launched_.erase(pid);
    return false;
  }

  void sendToRoot(xcb_window_t window, xcb_atom_t type, std::array<std::uint32_t, 5> data) {
    x11::sendToRoot(x_, window, type, data);
  }

  bool askToClose(xcb_window_t window) {
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = window;
    message.type = x_.atom("WM_PROTOCOLS");
    message.data.data32[0] = x_.atom("WM_DELETE_WINDOW");
    message.data.data32[1] = XCB_CURRENT_TIME;
    const xcb_void_cookie_t cookie = xcb_send_event_checked(
        x_.get(), 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&message));
    Reply<xcb_generic_error_t> error(xcb_request_check(x_.get(), cookie));
    return !error;
  }

  // What to start for `path`, or why nothing can be.
  std::variant<LaunchPlan, std::string> plan(const std::string& path,
                                             const OpenConfiguration& configuration) {
    LaunchPlan plan;
    if (endsWith(path, ".desktop")) {
      const std::optional<DesktopEntry> entry = entries_.byPath(path);
      if (!entry) return "The file " + path + " is not a desktop entry of an application";
      auto words = splitExec(entry->exec);
      if (const std::string* fault = std::get_if<std::string>(&words)) {
        return "The application in " + path + " cannot be started: " + *fault;
      }
      plan.arguments = std::get<std::vector<std::string>>(std::move(words));
      plan.workingDirectory = entry->workingDirectory;
      plan.desktopFile = entry->path;
    } else {
      plan.arguments.push_back(path);
    }
    const std::optional<std::string> program = resolveProgram(plan.arguments.front());
    if (!program) return "The program " + plan.arguments.front() + " was not found";
    plan.arguments.front() = *program;
    plan.arguments.insert(plan.arguments.end(), configuration.arguments.begin(),
                          configuration.arguments.end());
    // Applications open on the display this workspace serves.
    if (!x_.displayName().empty()) plan.display = x_.displayName();
    return plan;
  }

  // A running instance of what `path` starts: the same desktop entry or the same executable.
  std::optional<RunningApplication> runningInstance(const std::string& path) {
    std::optional<std::string> bundleId;
    if (endsWith(path, ".desktop")) {
      if (std::optional<DesktopEntry> entry = entries_.byPath(path)) bundleId = entry->id;
    }
    std::error_code error;
    const std::filesystem::path resolved = std::filesystem::weakly_canonical(path, error);
    for (RunningApplication& app : runningApplications()) {
      if ((bundleId && app.bundleIdentifier == bundleId) || app.bundlePath == path ||
          (!error && app.executablePath == resolved.string())) {
        return std::move(app);
      }
    }
    return std::nullopt;
  }

  OpenOutcome open(const std::string& path, const OpenConfiguration& configuration) {
    if (!configuration.createsNewApplicationInstance) {
      if (std::optional<RunningApplication> running = runningInstance(path)) {
        if (configuration.activates) (void)activate(running->pid, kActivateIgnoringOtherApps);
        return OpenOutcome{runningApplication(running->pid).value_or(*running), std::nullopt};
      }
    }
    auto planned = plan(path, configuration);
    if (const std::string* fault = std::get_if<std::string>(&planned))
      return OpenOutcome{std::nullopt, *fault};
    const LaunchPlan& launch = std::get<LaunchPlan>(planned);
    const auto started = startDetached(launch);
    if (const NotStarted* failed = std::get_if<NotStarted>(&started)) {
      return OpenOutcome{std::nullopt,
                         "The application " + launch.arguments.front() +
                             " could not be started: " + std::strerror(failed->error)};
    }
    const Pid pid = std::get<Started>(started).pid;
    {
      std::lock_guard lock(mutex_);
      std::erase_if(launched_, [this](Pid known) { return processGone(known, system_); });
      launched_.insert(pid);
    }
    if (configuration.activates) activateFirstWindow(pid);
    if (std::optional<RunningApplication> app = runningApplication(pid))
      return OpenOutcome{std::move(*app), std::nullopt};
    // Gone already (a launcher that hands over to another process and exits).
    RunningApplication ended;
    ended.pid = pid;
    ended.terminated = true;
    ended.executablePath = launch.arguments.front();
    ended.bundlePath = launch.desktopFile.value_or(launch.arguments.front());
    return OpenOutcome{std::move(ended), std::nullopt};
  }

  // Polls `condition` until it holds (true), or `pid` ends, the workspace
  // goes away or the deadline passes (false).
  bool pollUntil(std::chrono::steady_clock::time_point deadline, Pid pid,
                 const std::function<bool()>& condition) {
    for (;;) {
      if (condition()) return true;
      if (processGone(pid, system_)) return false;
      std::unique_lock lock(mutex_);
      if (wake_.wait_until(lock,
                           std::min(deadline, std::chrono::steady_clock::now() + kFirstWindowPoll),
                           [this] { return stopping_; })) {
        return false;
      }
      if (std::chrono::steady_clock::now() >= deadline) return false;
    }
  }

  // The new process's first window activated, within a bounded wait: once
  // the window is shown, and again until the manager has made it active, so
  // the completion reports what is so.
  void activateFirstWindow(Pid pid) {
    const auto deadline = std::chrono::steady_clock::now() + kFirstWindowWait;
    const bool shown = pollUntil(deadline, pid, [&] {
      const auto windows = readClientWindows(x_, ListOrder::mapping, pid);
      return windows && std::any_of(windows->begin(), windows->end(),
                                    [](const ClientWindow& w) { return w.viewable; });
    });
    if (!shown || !activate(pid, kActivateIgnoringOtherApps)) return;
    (void)pollUntil(std::max(deadline, std::chrono::steady_clock::now() + kActivationWait), pid,
                    [&] {
                      const std::optional<xcb_window_t> active = activeWindow(x_);
                      return active && pidOfWindow(x_, *active) == pid;
                    });
  }

  Connection& x_;
  System& system_;
  AccessibleApplicationList* const accessible_;
  DesktopEntries entries_;
  std::atomic<ActivationPolicy> policy_{ActivationPolicy::regular};

  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;   // guarded by mutex_
  std::set<Pid> launched_;  // guarded by mutex_: started here and not yet seen to end
  // Last: destroyed first, joining the opens that still use the members above.
  CompletionThreads completions_{"torvix-open"};
};

}  // namespace

std::unique_ptr<Workspace> makeWorkspace(Connection& connection, System& system,
                                         AccessibleApplicationList* accessible,
                                         std::vector<std::string> applicationDirectories) {
  return std::make_unique<X11Workspace>(connection, system, accessible,
                                        std::move(applicationDirectories));
}

std::unique_ptr<Workspace> makeWorkspace(Connection& connection, System& system,
                                         AccessibleApplicationList* accessible) {
  return makeWorkspace(connection, system, accessible, applicationDirectories());
}

}  // namespace x11

}  // namespace torvix::platform
