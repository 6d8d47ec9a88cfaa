// The X11 workspace on a real X server and window manager: applications and
// how they are named, activation, closing, and opening applications.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <future>

#include "linux/linux_services.hpp"
#include "linux/x11_apps.hpp"
#include "linux/x11_launch.hpp"
#include "posix/posix_system.hpp"
#include "support/test_desktop.hpp"

namespace torvix::testing {
namespace {

using platform::RunningApplication;
namespace x11 = platform::x11;

// The stream is a temporary that is destroyed at the end of its statement, so the contents are
// flushed and the file closed before chmod runs. chmod then sets the exact mode whatever the umask
// is, which the tests for files that are not executable depend on.
void writeFile(const std::string& path, const std::string& contents, mode_t mode = 0644) {
  std::ofstream(path) << contents;
  ::chmod(path.c_str(), mode);
}

// Asks the server anew on each call, so it can be polled. An empty result compares unequal to any
// window id, so a missing property just reads as "not yet".
std::optional<std::uint32_t> activeWindowOf(x11::Connection& x) {
  return x.cardinal(x.root(), x.atom("_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW);
}

// Minimising is a request to the window manager, not something done to the window directly. The
// call returns before anything has changed, so callers must poll for the hidden state.
void iconify(x11::Connection& x, std::uint32_t window) {
  xcb_client_message_event_t message{};
  message.response_type = XCB_CLIENT_MESSAGE;
  message.format = 32;
  message.window = window;
  message.type = x.atom("WM_CHANGE_STATE");
  message.data.data32[0] = 3;  // IconicState
  // The event goes to the root window, while message.window names the window meant. The two
  // substructure masks are what deliver it to the window manager, which selects for them on the
  // root.
  xcb_send_event(x.get(), 0, x.root(),
                 XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                 reinterpret_cast<const char*>(&message));
  // xcb buffers requests on the client side; without the flush the message could stay there while
  // the test waits for its effect.
  xcb_flush(x.get());
}

// Stands in for the accessibility bus. The fixture hands the workspace its address before any
// process exists, and a test fills the list later, once the pids are known; each call returns the
// list as it is at that moment.
class FakeAccessibleApplications : public platform::AccessibleApplicationList {
 public:
  std::vector<platform::AccessibleApplication> applications;
  std::vector<platform::AccessibleApplication> accessibleApplications() override {
    return applications;
  }
};

// Processes the workspace started are nobody's children here: end them with the test.
class Reaper {
 public:
  // SIGKILL, because a probe may ignore gentler signals. There is no wait afterwards, since only a
  // parent can reap. Tests declare the Reaper after the Fixture, so it is destroyed first and the
  // processes are signalled while their desktop still exists. Being a destructor, it also runs
  // when a failed ASSERT returns early.
  ~Reaper() {
    for (const pid_t pid : pids_) ::kill(pid, SIGKILL);
  }
  void add(pid_t pid) { pids_.push_back(pid); }

 private:
  std::vector<pid_t> pids_;
};

// One desktop, a connection and a workspace whose applications folder is the test's own.
std::unique_ptr<x11::Connection> connected(TestDesktop& desktop) {
  std::unique_ptr<x11::Connection> x = desktop.connect();
  // Throwing keeps the result non-null, which Fixture counts on when it dereferences x to build
  // the workspace.
  if (!x) throw std::runtime_error("cannot connect to the test desktop " + desktop.display());
  return x;
}

// The order of the members matters. They are initialised from top to bottom, and the workspace
// takes the connection, system, accessible list and folder declared above it. Destruction runs the
// other way, so the workspace goes before everything it was given, and the connection before the
// desktop.
struct Fixture {
  TestDesktop desktop;
  TempDir applications;
  std::unique_ptr<x11::Connection> x = connected(desktop);
  platform::PosixSystem system;
  FakeAccessibleApplications accessible;
  std::unique_ptr<platform::Workspace> workspace =
      x11::makeWorkspace(*x, system, &accessible, {applications.file("")});

  std::optional<RunningApplication> app(pid_t pid) { return workspace->runningApplication(pid); }
  // The completion's outcome, waited for.
  platform::OpenOutcome open(const std::string& path, platform::OpenConfiguration configuration) {
    // Turns the asynchronous openApplication into a call that returns its outcome. A promise takes
    // one value only: a second completion would make set_value throw.
    std::promise<platform::OpenOutcome> done;
    workspace->openApplication(path, configuration, [&done](platform::OpenOutcome outcome) {
      done.set_value(std::move(outcome));
    });
    // Taking the future after the call is fine even when the completion has already run, as the
    // promise keeps the value until it is fetched.
    std::future<platform::OpenOutcome> result = done.get_future();
    // A completion that does not come within 30 seconds becomes an outcome with an error text, so
    // the test fails with a message instead of hanging.
    if (result.wait_for(30s) != std::future_status::ready)
      return {std::nullopt, std::string("no completion")};
    return result.get();
  }
};

// Four processes cover four sources of a name: an application id that matches an entry's file
// name, a bare window class, an entry found through StartupWMClass, and the accessibility list for
// a process without a window.
TEST(X11Workspace, ApplicationsAreProcessesNamedByApplicationIdDesktopEntryOrWindowClass) {
  Fixture f;
  // The Name[xx] line is there to be passed over: the plain Name, "Probe Alpha", is the one
  // expected below.
  writeFile(f.applications.file("net.torvix.ProbeA.desktop"),
            "[Desktop Entry]\nType=Application\nName=Probe Alpha\nName[xx]=Other\nExec=probe\n");
  // The file name, torvix-probe-c, has nothing in common with the class ProbeGamma, so
  // StartupWMClass is the only link between this entry and its window.
  writeFile(f.applications.file("torvix-probe-c.desktop"),
            "[Desktop Entry]\nType=Application\nName=Probe "
            "Gamma\nStartupWMClass=ProbeGamma\nExec=probe\n");
  // One after the other, so the manager sees them in this order.
  ChildProgram& a =
      f.desktop.launch(probeAppBinary(), {"--app-id", "net.torvix.ProbeA", "--class", "a,ProbeA"});
  ASSERT_TRUE(probeWindow(a));
  ChildProgram& b =
      f.desktop.launch(probeAppBinary(), {"--class", "b,ProbeBeta", "--title", "B one"});
  ASSERT_TRUE(probeWindow(b));
  ChildProgram& c = f.desktop.launch(probeAppBinary(), {"--class", "c,ProbeGamma"});
  ASSERT_TRUE(probeWindow(c));
  // Known only to the accessibility bus: no window at all.
  ChildProgram& quiet = f.desktop.launch("/bin/sleep", {"30"});
  // b is known both by its window and by this list, which puts the merging to the test: it must
  // appear once, under its window class and not under the name given here.
  f.accessible.applications = {{b.pid(), "ignored: the window class names it"},
                               {quiet.pid(), "Quiet One"}};

  std::vector<RunningApplication> apps;
  // The list is polled because windows reach it only after the window manager has taken them on.
  // The three regular applications are a, b and c; quiet has no window, counts as accessory and is
  // left out of this number.
  ASSERT_TRUE(eventually([&] {
    apps = f.workspace->runningApplications();
    return std::count_if(apps.begin(), apps.end(), [](const RunningApplication& r) {
             return r.activationPolicy == platform::ActivationPolicy::regular;
           }) == 3;
  }));
  // Points into apps, so apps must not be refilled while a result or a reference taken from it is
  // in use. The polling above has ended by the time this is called.
  auto find = [&](pid_t pid) -> const RunningApplication* {
    auto it = std::find_if(apps.begin(), apps.end(),
                           [&](const RunningApplication& r) { return r.pid == pid; });
    return it == apps.end() ? nullptr : &*it;
  };
  for (const pid_t pid : {a.pid(), b.pid(), c.pid(), quiet.pid()}) {
    EXPECT_EQ(std::count_if(apps.begin(), apps.end(),
                            [&](const RunningApplication& r) { return r.pid == pid; }),
              1)
        << "pid " << pid << " is listed once";
  }
  // Checked before the pointers are dereferenced: an ASSERT returns from the test, where an EXPECT
  // would go on to a null pointer.
  ASSERT_TRUE(find(a.pid()) && find(b.pid()) && find(c.pid()) && find(quiet.pid()));
  const RunningApplication& alpha = *find(a.pid());
  EXPECT_EQ(alpha.bundleIdentifier, "net.torvix.ProbeA");
  EXPECT_EQ(alpha.localizedName, "Probe Alpha");
  EXPECT_EQ(alpha.bundlePath, f.applications.file("net.torvix.ProbeA.desktop"));
  EXPECT_EQ(alpha.executablePath, probeAppBinary());
  EXPECT_EQ(alpha.activationPolicy, platform::ActivationPolicy::regular);
  EXPECT_FALSE(alpha.terminated);

  const RunningApplication& beta = *find(b.pid());
  // No entry matches this class, so the second half of "b,ProbeBeta" serves as both identifier and
  // name, and the executable stands in for the entry as the bundle path. The window title "B one"
  // plays no part.
  EXPECT_EQ(beta.bundleIdentifier, "ProbeBeta");
  EXPECT_EQ(beta.localizedName, "ProbeBeta");
  EXPECT_EQ(beta.bundlePath, probeAppBinary());

  const RunningApplication& gamma = *find(c.pid());
  // The identifier is the entry's file name without .desktop, not the class that led to it.
  EXPECT_EQ(gamma.bundleIdentifier, "torvix-probe-c");
  EXPECT_EQ(gamma.localizedName, "Probe Gamma");

  const RunningApplication& q = *find(quiet.pid());
  EXPECT_EQ(q.localizedName, "Quiet One");
  EXPECT_FALSE(q.bundleIdentifier);
  EXPECT_EQ(q.activationPolicy, platform::ActivationPolicy::accessory);

  // The X clients in the order they were managed, then the bus's others.
  std::vector<pid_t> order;
  // Keeps only the four processes of this test, so anything else running on the desktop cannot
  // upset the comparison of the order.
  for (const RunningApplication& r : apps) {
    if (r.pid == a.pid() || r.pid == b.pid() || r.pid == c.pid() || r.pid == quiet.pid())
      order.push_back(r.pid);
  }
  EXPECT_EQ(order, (std::vector<pid_t>{a.pid(), b.pid(), c.pid(), quiet.pid()}));

  const std::vector<RunningApplication> byId = f.workspace->runningApplications("ProbeBeta");
  ASSERT_EQ(byId.size(), 1U);
  EXPECT_EQ(byId.front().pid, b.pid());
  EXPECT_TRUE(f.workspace->runningApplications("net.torvix.Nothing").empty());
  EXPECT_FALSE(f.app(::getpid())) << "a process that is no application is not one";
}

// Xt and Motif clients set no _NET_WM_PID: the X server knows whose window it
// is, unless the client says it runs on another machine (then the connection
// is a forwarding proxy's, and its pid not the client's).
TEST(X11Workspace, AClientThatNamesNoPidIsKnownByItsConnectionUnlessItRunsElsewhere) {
  // The remote client is started and its window awaited before the local one. Once the local
  // client is listed, the absence of the remote one means it was left out, not that it is late.
  Fixture f;
  ChildProgram& remote = f.desktop.launch(
      probeAppBinary(),
      {"--no-pid", "--client-machine", "elsewhere.invalid", "--class", "r,ProbeRemote"});
  const std::uint32_t remoteWindow = probeWindow(remote);
  ASSERT_NE(remoteWindow, 0U);
  ChildProgram& local = f.desktop.launch(probeAppBinary(), {"--no-pid", "--class", "l,ProbeLocal"});
  ASSERT_TRUE(probeWindow(local));

  std::vector<RunningApplication> found;
  ASSERT_TRUE(eventually([&] {
    found = f.workspace->runningApplications("ProbeLocal");
    return !found.empty();
  }));
  EXPECT_EQ(found.front().pid, local.pid());
  // The lookup by pid must agree with the lookup by identifier, though the client never stated its
  // pid.
  EXPECT_EQ(f.app(local.pid())->bundleIdentifier, "ProbeLocal");
  // Managed before the local one, so listed by now, and still no application.
  const std::vector<std::uint32_t> clients =
      f.x->cardinals(f.x->root(), f.x->atom("_NET_CLIENT_LIST"), XCB_ATOM_WINDOW)
          .value_or(std::vector<std::uint32_t>{});
  // Without this check the empty result below would prove little: the window manager does list the
  // remote window, and the workspace still makes no application of it.
  ASSERT_NE(std::find(clients.begin(), clients.end(), remoteWindow), clients.end());
  EXPECT_TRUE(f.workspace->runningApplications("ProbeRemote").empty());
}

TEST(X11Workspace, ActivationMovesTheActiveWindowAndUnminimises) {
  Fixture f;
  // The windows lie side by side: A spans x from 100 to 400 and B starts at 500, so neither covers
  // the other.
  ChildProgram& a =
      f.desktop.launch(probeAppBinary(), {"--title", "A", "--geometry", "300x200+100+100"});
  const std::uint32_t wa = probeWindow(a);
  ChildProgram& b =
      f.desktop.launch(probeAppBinary(), {"--title", "B", "--geometry", "300x200+500+100"});
  const std::uint32_t wb = probeWindow(b);
  ASSERT_TRUE(wa && wb);
  ASSERT_TRUE(eventually([&] { return f.app(a.pid()) && f.app(b.pid()); }));
  // The manager focuses a window it has just mapped: that comes first.
  ASSERT_TRUE(eventually([&] { return activeWindowOf(*f.x) == wb; }));

  // activate only starts the change, so the active window is polled before the flags are compared.
  // The ASSERT inside returns from the lambda, not from the test.
  auto activates = [&](pid_t pid, std::uint32_t window, pid_t other) {
    EXPECT_TRUE(f.workspace->activate(pid, platform::kActivateIgnoringOtherApps));
    EXPECT_TRUE(eventually([&] { return activeWindowOf(*f.x) == window; }));
    EXPECT_TRUE(f.app(pid)->active);
    EXPECT_FALSE(f.app(other)->active);
    const std::optional<RunningApplication> front = f.workspace->frontmostApplication();
    ASSERT_TRUE(front);
    EXPECT_EQ(front->pid, pid);
  };
  // B is active at this point, so A comes first: each of the two calls then has to move the focus
  // and cannot pass because nothing needed doing.
  activates(a.pid(), wa, b.pid());
  activates(b.pid(), wb, a.pid());

  iconify(*f.x, wa);
  // The window must be seen as hidden first. Otherwise the check after activate could pass on the
  // state from before the minimising took effect.
  ASSERT_TRUE(eventually([&] { return f.app(a.pid())->hidden; }));
  EXPECT_TRUE(f.workspace->activate(a.pid(), platform::kActivateIgnoringOtherApps));
  // Both conditions are read in the same poll: the window has to be restored and active together,
  // not one after the other.
  EXPECT_TRUE(eventually([&] { return !f.app(a.pid())->hidden && activeWindowOf(*f.x) == wa; }));
  EXPECT_FALSE(f.workspace->activate(::getpid(), 0)) << "no window to activate";
}

// Each probe reacts differently to terminate. The first closes on request, the second offers no
// delete protocol and gets SIGTERM instead, and the third ignores both, so only forceTerminate
// ends it.
TEST(X11Workspace, TerminateAsksWindowsToCloseOrSignalsAndForceTerminateKills) {
  Fixture f;
  ChildProgram& polite = f.desktop.launch(probeAppBinary(), {"--title", "Polite"});
  ChildProgram& noProtocol = f.desktop.launch(probeAppBinary(), {"--no-delete-protocol"});
  ChildProgram& stubborn = f.desktop.launch(probeAppBinary(), {"--ignore-delete", "--ignore-term"});
  ChildProgram& bystander = f.desktop.launch("/bin/sleep", {"30"});
  ASSERT_TRUE(probeWindow(polite) && probeWindow(noProtocol) && probeWindow(stubborn));
  ASSERT_TRUE(eventually(
      [&] { return f.app(polite.pid()) && f.app(noProtocol.pid()) && f.app(stubborn.pid()); }));

  EXPECT_TRUE(f.workspace->terminate(polite.pid()));
  EXPECT_TRUE(polite.waitForStderr("closing"));
  EXPECT_EQ(polite.waitForExit(), 0);

  EXPECT_TRUE(f.workspace->terminate(noProtocol.pid()));
  // An end by signal is reported as 128 plus its number, here 128 + 15 = 143. That tells it apart
  // from the polite probe's exit code 0.
  EXPECT_EQ(noProtocol.waitForExit(), 128 + SIGTERM);

  // terminate returns true because the request went out, not because the application ended. The
  // probe's stderr line confirms that it received the request, and only then is it checked to be
  // alive.
  EXPECT_TRUE(f.workspace->terminate(stubborn.pid()));
  EXPECT_TRUE(stubborn.waitForStderr("delete-ignored"));
  EXPECT_FALSE(f.app(stubborn.pid())->terminated);
  EXPECT_TRUE(f.workspace->forceTerminate(stubborn.pid()));
  // Ended but not yet reaped by its parent (this test): ended all the same.
  EXPECT_TRUE(eventually([&] {
    const std::optional<RunningApplication> now = f.app(stubborn.pid());
    // Two answers count as ended: the process is no longer listed, or it is still listed but
    // marked terminated.
    return !now || now->terminated;
  }));
  EXPECT_EQ(stubborn.waitForExit(), 128 + SIGKILL);

  // A process that is no application is never signalled.
  EXPECT_FALSE(f.workspace->terminate(bystander.pid()));
  EXPECT_FALSE(f.workspace->forceTerminate(bystander.pid()));
  // To kill(), 0 means the caller's whole process group and -1 every process it may signal. Such
  // values have to be refused before they get that far.
  EXPECT_FALSE(f.workspace->terminate(0));
  EXPECT_FALSE(f.workspace->forceTerminate(-1));
  EXPECT_TRUE(bystander.running());
}

TEST(X11Workspace, OpensAnExecutableDetachedWithItsArgumentsAndActivatesIt) {
  Fixture f;
  Reaper reaper;
  // The configuration holds, in order, whether to activate, whether to start a new instance, and
  // the arguments for the program.
  const platform::OpenOutcome outcome = f.open(
      probeAppBinary(), {true, true, {"--title", "Opened one", "--class", "opened,OpenedProbe"}});
  ASSERT_TRUE(outcome.application) << outcome.errorDescription.value_or("");
  const pid_t pid = outcome.application->pid;
  reaper.add(pid);
  EXPECT_FALSE(outcome.errorDescription);
  EXPECT_EQ(outcome.application->bundleIdentifier, "OpenedProbe");
  EXPECT_TRUE(outcome.application->active) << "completed once its window was activated";
  int status = 0;
  // waitpid fails with -1 for a process that is not the caller's child; for a child still running
  // it would return 0 here.
  EXPECT_EQ(::waitpid(pid, &status, WNOHANG), -1) << "not a child of the opener";
  EXPECT_NE(::getsid(pid), ::getsid(0)) << "in a session of its own";

  // The window list is read to see that the arguments arrived: the title "Opened one" can only
  // have come from them.
  std::unique_ptr<platform::WindowServer> server = x11::makeWindowServer(*f.x);
  const auto list = server->copyWindowList(platform::kWindowListOptionAll);
  ASSERT_TRUE(list);
  EXPECT_TRUE(std::any_of(list->begin(), list->end(), [&](const platform::WindowInfo& w) {
    return w.ownerPid == pid && w.name == "Opened one";
  }));

  // Not a new instance: the running one is brought forward instead.
  const platform::OpenOutcome again =
      f.open(probeAppBinary(), {true, false, {"--title", "Second"}});
  ASSERT_TRUE(again.application);
  // The same pid shows that nothing new was started, although the call passed a different title.
  EXPECT_EQ(again.application->pid, pid);
}

// Path, quoting and field codes of the entry are all exercised by one launch, and the running
// process is then traced back to the entry.
TEST(X11Workspace, OpensADesktopEntrysProgramWithoutAShellAndKnowsItByTheEntry) {
  Fixture f;
  Reaper reaper;
  TempDir work;
  const std::string entry = f.applications.file("net.torvix.Launched.desktop");
  // The title would come out differently if a shell saw it: $HOME and the backticks would be
  // expanded. The quotes make it one argument with both blanks kept, and %U adds nothing, as no
  // files are passed.
  writeFile(entry, "[Desktop Entry]\nType=Application\nName=Launched Probe\nPath=" + work.file("") +
                       "\nExec=" + probeAppBinary() +
                       " --title \"Title with  blanks; $HOME `x`\" --class l,SomethingElse %U\n");
  const platform::OpenOutcome outcome = f.open(entry, {false, true, {"--color", "00ff00"}});
  ASSERT_TRUE(outcome.application) << outcome.errorDescription.value_or("");
  const pid_t pid = outcome.application->pid;
  reaper.add(pid);
  EXPECT_EQ(f.workspace->urlForApplication("net.torvix.Launched"), entry);

  std::unique_ptr<platform::WindowServer> server = x11::makeWindowServer(*f.x);
  // Activation was not asked for, so the window may still be on its way when the open completes.
  // The title is compared exactly, double blank included.
  ASSERT_TRUE(eventually([&] {
    const auto list = server->copyWindowList(platform::kWindowListOptionAll);
    return list && std::any_of(list->begin(), list->end(), [&](const platform::WindowInfo& w) {
             return w.ownerPid == pid && w.name == "Title with  blanks; $HOME `x`";
           });
  }));
  // Launched from the entry: known by it although its window class says otherwise.
  const std::optional<RunningApplication> app = f.app(pid);
  ASSERT_TRUE(app);
  EXPECT_EQ(app->bundleIdentifier, "net.torvix.Launched");
  EXPECT_EQ(app->localizedName, "Launched Probe");
  EXPECT_EQ(app->bundlePath, entry);
  std::error_code error;
  // /proc/<pid>/cwd links to the working directory, which the entry sets with Path. The link has
  // no trailing slash while work.file("") does, hence the "/" added. With the error argument a
  // failed read gives an empty path instead of an exception.
  EXPECT_EQ(
      std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/cwd", error).string() + "/",
      work.file(""));
}

TEST(X11Workspace, AnOpenedApplicationDoesNotInheritTheSignalsTheOpenerIgnores) {
  Fixture f;
  Reaper reaper;
  // As the helper does: it ignores SIGTERM (and SIGPIPE) for its own reasons.
  struct sigaction ignore {
  }, previous{};
  // An ignored signal stays ignored across fork and exec, unlike a handler, which exec resets. The
  // opened program would therefore inherit this unless the launch restores the default.
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGTERM, &ignore, &previous), 0);
  // The old disposition is put back right after the open and before the outcome is asserted, so a
  // failed ASSERT cannot leave the test process ignoring SIGTERM for the tests that follow.
  const platform::OpenOutcome outcome =
      f.open(probeAppBinary(), {false, true, {"--title", "Signals"}});
  ::sigaction(SIGTERM, &previous, nullptr);
  ASSERT_TRUE(outcome.application) << outcome.errorDescription.value_or("");
  const pid_t pid = outcome.application->pid;
  reaper.add(pid);
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  // The application is not a child of this process, so waitpid cannot report its end; processGone
  // is polled instead.
  EXPECT_TRUE(eventually([&] { return x11::processGone(pid, f.system); }))
      << "SIGTERM ended the application";
}

TEST(X11Workspace, AWindowOfAClientOnAnotherMachineNamesNoProcessHere) {
  Fixture f;
  ChildProgram& probe = f.desktop.launch(probeAppBinary(), {"--class", "p,RemoteProbe"});
  const std::uint32_t window = probeWindow(probe);
  ASSERT_NE(window, 0U);
  // The probe must first be known as an application. Its disappearance further down can then be
  // put down to the changed property.
  ASSERT_TRUE(eventually([&] { return f.app(probe.pid()).has_value(); }));
  // What a client on another host sets: its pid is a process over there.
  const std::string host = "elsewhere.example";
  // Format 8 means the length counts bytes: 17 for "elsewhere.example", without a terminating
  // zero.
  xcb_change_property(f.x->get(), XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_CLIENT_MACHINE,
                      XCB_ATOM_STRING, 8, static_cast<std::uint32_t>(host.size()), host.data());
  xcb_flush(f.x->get());
  EXPECT_TRUE(eventually([&] { return !f.app(probe.pid()); }));
  // The probe really runs here, yet its window now claims another host, where the same number
  // would be some other process. So terminate has to refuse, and the last line checks that the
  // probe was left alone.
  EXPECT_FALSE(f.workspace->terminate(probe.pid()));
  std::unique_ptr<platform::WindowServer> server = x11::makeWindowServer(*f.x);
  const auto list = server->copyWindowList(platform::kWindowListOptionAll);
  ASSERT_TRUE(list);
  const auto listed = std::find_if(list->begin(), list->end(), [&](const platform::WindowInfo& w) {
    return w.number == window;
  });
  ASSERT_NE(listed, list->end());
  // The window itself stays in the list; only its owner is unknown.
  EXPECT_FALSE(listed->ownerPid);
  EXPECT_TRUE(probe.running());
}

TEST(X11Workspace, AnOpenThatCannotStartCompletesWithTheReason) {
  Fixture f;
  TempDir dir;
  writeFile(dir.file("data.txt"), "not a program\n", 0644);
  writeFile(f.applications.file("broken.desktop"),
            "[Desktop Entry]\nType=Application\nName=B\nExec=\"unclosed\n");
  writeFile(f.applications.file("missing.desktop"),
            "[Desktop Entry]\nType=Application\nName=M\nExec=torvix-no-such-program-here %f\n");
  struct Case {
    std::string path, reason;
  };
  // The cases fail at different stages: no such file, a file without execute permission, an Exec
  // line that cannot be split, a program that cannot be found, and a .desktop path that was never
  // created. The last is reported as no entry, where the first, without that suffix, gives the
  // system's error.
  for (const Case& c :
       {Case{dir.file("missing"), "No such file or directory"},
        Case{dir.file("data.txt"), "Permission denied"},
        Case{f.applications.file("broken.desktop"), "unbalanced quote"},
        Case{f.applications.file("missing.desktop"), "torvix-no-such-program-here was not found"},
        Case{dir.file("data.desktop"), "not a desktop entry"}}) {
    SCOPED_TRACE(c.path);
    const platform::OpenOutcome outcome = f.open(c.path, {true, true, {}});
    EXPECT_FALSE(outcome.application);
    ASSERT_TRUE(outcome.errorDescription);
    // Only a part of the message is compared, so the words around the reason may differ.
    EXPECT_NE(outcome.errorDescription->find(c.reason), std::string::npos)
        << *outcome.errorDescription;
  }
}

TEST(X11Workspace, LocatesApplicationsByEntryIdOrExecutablePath) {
  Fixture f;
  TempDir dir;
  // A folder below the applications folder becomes part of the identifier, with a dash for the
  // slash: sub/tool.desktop is known as "sub-tool".
  std::filesystem::create_directories(f.applications.file("sub"));
  writeFile(f.applications.file("sub/tool.desktop"),
            "[Desktop Entry]\nType=Application\nName=Tool\nExec=tool\n");
  writeFile(f.applications.file("gone.desktop"),
            "[Desktop Entry]\nType=Application\nName=G\nExec=g\nHidden=true\n");
  writeFile(dir.file("data.txt"), "x", 0644);
  EXPECT_EQ(f.workspace->urlForApplication("sub-tool"), f.applications.file("sub/tool.desktop"));
  // A path to an executable is accepted in place of an identifier and comes back unchanged.
  EXPECT_EQ(f.workspace->urlForApplication(probeAppBinary()), probeAppBinary());
  EXPECT_FALSE(f.workspace->urlForApplication("gone")) << "a hidden entry is a removed one";
  EXPECT_FALSE(f.workspace->urlForApplication(dir.file("data.txt"))) << "not executable";
  EXPECT_FALSE(f.workspace->urlForApplication("net.torvix.Unknown"));
  EXPECT_FALSE(f.workspace->urlForApplication(""));
  // Installed later: seen without a new workspace.
  writeFile(f.applications.file("later.desktop"),
            "[Desktop Entry]\nType=Application\nName=L\nExec=l\n");
  EXPECT_EQ(f.workspace->urlForApplication("later"), f.applications.file("later.desktop"));

  EXPECT_TRUE(f.workspace->fileExists(dir.file("data.txt")));
  EXPECT_FALSE(f.workspace->fileExists(dir.file("nothing")));
  EXPECT_FALSE(f.workspace->fileExists(""));
}

// splitExec returns either the words or an error text, and the two loops check one alternative
// each.
TEST(X11Launch, SplitsExecLinesByTheDesktopEntryQuotingRules) {
  using Words = std::vector<std::string>;
  struct Case {
    std::string exec;
    Words words;
  };
  // A field code that stands alone leaves no word, so "app %i %c %k x" gives two words, while a
  // quoted "" stays as an empty one. Inside a word only the code goes: --file=%f becomes --file=,
  // and 100%% becomes 100%. Characters special to a shell are plain text.
  for (const Case& c : {
           Case{"gedit %U", {"gedit"}},
           Case{"  app   --flag  ", {"app", "--flag"}},
           Case{R"(app "two words" "")", {"app", "two words", ""}},
           Case{R"(app "a \"q\" \$HOME \`x\` \\ end")", {"app", "a \"q\" $HOME `x` \\ end"}},
           Case{"app --file=%f 100%%", {"app", "--file=", "100%"}},
           Case{"app %i %c %k x", {"app", "x"}},
           Case{"app ;|&", {"app", ";|&"}},
       }) {
    SCOPED_TRACE(c.exec);
    const auto split = x11::splitExec(c.exec);
    ASSERT_TRUE(std::holds_alternative<Words>(split)) << std::get<std::string>(split);
    EXPECT_EQ(std::get<Words>(split), c.words);
  }
  // Each of these lacks a usable program: nothing at all, only blanks, only a field code, a quote
  // left open, and an empty first word.
  for (const std::string bad : {"", "   ", "%U", "app \"open", "\"\" arg"}) {
    SCOPED_TRACE(bad);
    EXPECT_TRUE(std::holds_alternative<std::string>(x11::splitExec(bad)));
  }
}

TEST(X11Apps, AProcessThatOnlyAwaitsReapingHasEnded) {
  platform::PosixSystem system;
  const pid_t child = ::fork();
  // _exit skips the exit handlers and stdio buffers copied from the test process, which exit would
  // run and flush a second time.
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  // The child is deliberately not waited for yet, so it stays in the process table as a zombie.
  // Its pid still exists, and processGone has to look at its state to say that it has ended.
  EXPECT_TRUE(eventually([&] { return x11::processGone(child, system); }));
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, 0), child) << "still there to reap: it was a zombie";
  EXPECT_TRUE(x11::processGone(child, system));
  EXPECT_FALSE(x11::processGone(::getpid(), system));
}

// Whether `answer` came while nothing wrote to `fifo`. If not, readers stuck
// opening it are let go (each then reads an empty file) until it comes, so
// the test ends either way.
template <class T>
bool answeredWithoutBlocking(std::future<T>& answer, const std::string& fifo) {
  if (answer.wait_for(20s) == std::future_status::ready) return true;
  // Repeated because one answer may open the pipe more than once, and each open would block again.
  while (answer.wait_for(100ms) != std::future_status::ready) {
    // With O_NONBLOCK, opening for writing fails at once when no reader is there, so this loop
    // cannot get stuck itself. When it succeeds, the waiting reader's open returns, and the close
    // gives that reader end of file.
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
  }
  return false;
}

TEST(X11Workspace, ADesktopFileThatIsANamedPipeIsNoEntryAndNeverBlocksTheCaller) {
  Fixture f;
  TempDir elsewhere;
  const std::string fifo = elsewhere.file("pipe.desktop");
  // Opening a pipe for reading normally blocks until a writer comes, and none does here. A
  // workspace that simply opened the file would hang its caller.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  // Any process may name any file as the desktop entry it was launched from.
  ChildProgram& probe = f.desktop.launch(
      "/bin/sh", {"-c",
                  "exec env GIO_LAUNCHED_DESKTOP_FILE=\"$1\" GIO_LAUNCHED_DESKTOP_FILE_PID=$$ "
                  "\"$2\" --class p,ProbePipe",
                  "sh", fifo, probeAppBinary()});
  // The shell is replaced by env and then by the probe through exec, which keeps the pid. So $$ is
  // the probe's own pid, and the variables count as meant for it.
  ASSERT_TRUE(probeWindow(probe));
  // Asked until the window manager lists the window (a moment after it is
  // viewable), each answer within the time a read that never blocks takes.
  std::optional<RunningApplication> app;
  bool blocked = false;
  ASSERT_TRUE(eventually([&] {
    // Runs on a thread of its own, so the test can time the call and step in if it hangs.
    std::future<std::optional<RunningApplication>> listed =
        std::async(std::launch::async, [&] { return f.app(probe.pid()); });
    blocked = !answeredWithoutBlocking(listed, fifo);
    app = listed.get();
    // A blocked answer ends the polling too, so the failure is reported at once and not after
    // further stuck attempts.
    return blocked || app.has_value();
  }));
  ASSERT_FALSE(blocked) << "the facts waited for a writer";
  ASSERT_TRUE(app);
  EXPECT_EQ(app->bundleIdentifier, "ProbePipe") << "known by its window class instead";
  EXPECT_EQ(app->bundlePath, probeAppBinary());

  std::promise<platform::OpenOutcome> done;
  f.workspace->openApplication(
      fifo, {}, [&done](platform::OpenOutcome outcome) { done.set_value(std::move(outcome)); });
  std::future<platform::OpenOutcome> opened = done.get_future();
  // Returns only when the future is ready, also after a failure, so the promise on this stack
  // outlives the wait for its value.
  ASSERT_TRUE(answeredWithoutBlocking(opened, fifo)) << "the open waited for a writer";
  const platform::OpenOutcome outcome = opened.get();
  EXPECT_FALSE(outcome.application);
  EXPECT_EQ(outcome.errorDescription,
            "The file " + fifo + " is not a desktop entry of an application");
}

}  // namespace
}  // namespace torvix::testing

namespace torvix::testing {
namespace {

TEST(X11Workspace, AGtkApplicationIsKnownByItsApplicationIdAndNamedByItsInstalledEntry) {
  TestDesktop desktop;
  std::unique_ptr<x11::Connection> x = connected(desktop);
  platform::PosixSystem system;
  // No accessibility list is given, so the application has to be recognised from its window alone,
  // against the entries installed on the system.
  std::unique_ptr<platform::Workspace> workspace =
      x11::makeWorkspace(*x, system, nullptr, {"/usr/share/applications"});
  ChildProgram& factory = desktop.launch(widgetFactoryBinary());
  std::optional<RunningApplication> app;
  ASSERT_TRUE(eventually(
      [&] {
        app = workspace->runningApplication(factory.pid());
        return app.has_value();
      },
      20s));
  // Its id names no installed entry; its window class names the entry it ships.
  EXPECT_EQ(app->bundleIdentifier, "org.gtk.WidgetFactory");
  EXPECT_EQ(app->localizedName, "Widget Factory");
  EXPECT_EQ(app->bundlePath, "/usr/share/applications/gtk3-widget-factory.desktop");
  EXPECT_EQ(app->executablePath, widgetFactoryBinary());
  EXPECT_EQ(workspace->runningApplications("org.gtk.WidgetFactory").size(), 1U);
}

}  // namespace
}  // namespace torvix::testing
