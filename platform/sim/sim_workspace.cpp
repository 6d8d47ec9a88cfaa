/*
 * Lists, activates, ends and launches the simulated applications. Queries and requests take the
 * world's lock, act on the World and return copies of the facts. A launch is asynchronous:
 * openApplication records the request at once, then scheduler tasks create or find the
 * application, report the outcome and later open its windows. Completions run from the scheduler
 * without the world's lock, so they may call back into the workspace.
 */
#include <unistd.h>

#include "sim/sim_services.hpp"

namespace torvix::platform::sim {

namespace {

RunningApplication facts(const World& world, const Application& app) {
  RunningApplication r;
  r.pid = app.pid();
  r.terminated = app.terminated;
  // An ended application is never reported active, even if its pid were still stored as frontmost.
  r.active = !app.terminated && world.model.frontmost == app.pid();
  r.hidden = app.hidden;
  r.localizedName = app.name;
  r.bundleIdentifier = app.bundleId;
  r.bundlePath = app.bundlePath;
  r.executablePath = app.executable;
  r.activationPolicy = app.policy;
  return r;
}

// Visits a node before its children, in document order, so a search that keeps the first match
// gets the topmost and earliest one.
template <class F>
void forEachNode(Node& n, F&& f) {
  f(n);
  for (auto& child : n.children) forEachNode(*child, f);
}

// Launched windows come from a template; an element id that another window
// already uses gets the new process's pid appended, so ids stay unique.
void instantiateWindows(World& world, Application& app, const Installed& in,
                        std::size_t installedIndex) {
  for (std::size_t k = 0; k < in.windows.size(); ++k) {
    const std::string path =
        indexPath(keyPath(indexPath("installed", installedIndex), "windows"), k);
    std::unique_ptr<Window> w =
        readWindow(in.windows[k], path, WindowPlace::installed, world.counters);
    if (w->ax) {
      // The renaming must come before addWindow, which enters the ids in the world's index; after
      // that each id would be found there as already used. With "ok" taken, a process with pid 501
      // gets "ok@501".
      forEachNode(*w->ax, [&](Node& n) {
        if (n.id && world.nodeById(*n.id)) *n.id += "@" + std::to_string(app.pid());
      });
    }
    world.addWindow(app, std::move(w));
  }
  // The element a launched window says is focused takes the keyboard focus.
  if (app.focusedNode) return;
  // This runs after the windows are added, because indexing is what fills in the parent links
  // tested below.
  for (auto& w : app.windows) {
    if (!w->ax) continue;
    forEachNode(*w->ax, [&](Node& n) {
      // Window roots have no parent and are passed over, so just an element inside a window can
      // take the focus. The first one found wins, as setFocusedNode fills app.focusedNode.
      const json::value* f = n.props.if_contains("focused");
      if (!app.focusedNode && n.parent && f && f->is_bool() && f->get_bool())
        world.setFocusedNode(app, n.uid);
    });
  }
}

// Also gives the position in the list, which a delayed task can keep where a pointer into the
// vector might go stale. The index is left untouched when nothing matches.
const Installed* installedAt(const World& world, const std::string& path, std::size_t& index) {
  for (std::size_t i = 0; i < world.model.installed.size(); ++i) {
    if (world.model.installed[i].path == path) {
      index = i;
      return &world.model.installed[i];
    }
  }
  return nullptr;
}

}  // namespace

std::vector<RunningApplication> SimWorkspace::runningApplications() {
  std::lock_guard<std::mutex> lock(world_->mu);
  std::vector<RunningApplication> apps;
  for (const auto& app : world_->model.applications)
    if (!app->terminated) apps.push_back(facts(*world_, *app));
  return apps;
}

// Unlike the full list, this one includes ended applications, with their terminated flag set. An
// application without a bundle id matches no argument.
std::vector<RunningApplication> SimWorkspace::runningApplications(std::string_view bundleId) {
  std::lock_guard<std::mutex> lock(world_->mu);
  std::vector<RunningApplication> apps;
  for (const auto& app : world_->model.applications)
    if (app->bundleId == bundleId) apps.push_back(facts(*world_, *app));
  return apps;
}

std::optional<RunningApplication> SimWorkspace::runningApplication(Pid pid) {
  std::lock_guard<std::mutex> lock(world_->mu);
  const Application* app = world_->application(pid);
  if (!app) return std::nullopt;
  return facts(*world_, *app);
}

std::optional<RunningApplication> SimWorkspace::frontmostApplication() {
  std::lock_guard<std::mutex> lock(world_->mu);
  const Application* app = world_->frontmostApplication();
  if (!app) return std::nullopt;
  return facts(*world_, *app);
}

// The request is recorded before it is tried, so refused activations show up as well. The result
// is that of World::activate, where true does not prove that this application came to the front.
bool SimWorkspace::activate(Pid pid, unsigned options) {
  std::lock_guard<std::mutex> lock(world_->mu);
  // Kept for the state report: which options an activation carries decides on
  // the real desktop whether it takes while another application is in front.
  world_->activations.push_back(
      json::object{{"pid", pid}, {"options", static_cast<std::int64_t>(options)}});
  return world_->activate(pid);
}

// True means that a running application received the request, not that it ended.
bool SimWorkspace::terminate(Pid pid) {
  std::lock_guard<std::mutex> lock(world_->mu);
  Application* app = world_->runningApplication(pid);
  if (!app) return false;
  // The request is delivered; whether the application goes is its own affair.
  if (app->quits == Quits::normally) world_->quit(*app);
  return true;
}

// Differs from terminate in that an application which ignores a polite request is ended here too;
// just Quits::never withstands it, and the caller then gets false.
bool SimWorkspace::forceTerminate(Pid pid) {
  std::lock_guard<std::mutex> lock(world_->mu);
  Application* app = world_->runningApplication(pid);
  if (!app || app->quits == Quits::never) return false;
  world_->quit(*app);
  return true;
}

// Installed entries take precedence over applications in the world, which count even after they
// have ended.
std::optional<std::string> SimWorkspace::urlForApplication(std::string_view bundleId) {
  std::lock_guard<std::mutex> lock(world_->mu);
  for (const Installed& in : world_->model.installed)
    if (in.bundleId == bundleId) return in.path;
  for (const auto& app : world_->model.applications)
    if (app->bundleId == bundleId && app->bundlePath) return app->bundlePath;
  return std::nullopt;
}

bool SimWorkspace::fileExists(const std::string& path) {
  std::lock_guard<std::mutex> lock(world_->mu);
  for (const Installed& in : world_->model.installed)
    if (in.path == path || in.executable == path) return true;
  for (const auto& app : world_->model.applications)
    if (app->bundlePath == path || app->executable == path) return true;
  return false;
}

void SimWorkspace::openApplication(const std::string& path, const OpenConfiguration& configuration,
                                   std::function<void(OpenOutcome)> completion) {
  // Tasks hold the world by pointer: the scheduler belongs to it and goes
  // first, so no task outlives it, and none keeps it alive.
  World* world = world_.get();
  std::lock_guard<std::mutex> lock(world->mu);
  std::size_t index = 0;
  const Installed* in = installedAt(*world, path, index);

  // The record is stored before the outcome is known, so launches that fail or never complete are
  // listed too. Its pid stays null until a process has been found or created.
  json::object record;
  if (in && in->bundleId) record["bundleId"] = *in->bundleId;
  record["path"] = path;
  json::array arguments;
  for (const std::string& a : configuration.arguments) arguments.emplace_back(a);
  record["arguments"] = std::move(arguments);
  record["activates"] = configuration.activates;
  record["createsNewInstance"] = configuration.createsNewApplicationInstance;
  record["pid"] = nullptr;
  // The delayed task finds its record by position, since the vector may reallocate as it grows.
  // Entries must therefore not be removed or reordered while a launch is pending.
  const std::size_t launchIndex = world->launches.size();
  world->launches.push_back(std::move(record));

  // Posting matters because the world's lock is held here: a completion called directly could
  // deadlock on its first workspace call.
  auto finish = [world, completion](OpenOutcome outcome) {
    world->scheduler.post([completion, outcome] { completion(outcome); });
  };
  if (!in) {
    finish(OpenOutcome{std::nullopt,
                       std::string("The application \"" + path + "\" could not be found.")});
    return;
  }
  // The launch stays recorded, but the completion is dropped without being called.
  if (in->neverCompletes) return;
  const auto delay = std::chrono::milliseconds(in->launchDelayMs);
  if (in->fails) {
    // The description is copied into the task, as the installed entry may have moved by the time
    // it runs.
    world->scheduler.post(delay, [completion, description = *in->fails] {
      completion(OpenOutcome{std::nullopt, description});
    });
    return;
  }
  const bool activates = configuration.activates;
  const bool fresh = configuration.createsNewApplicationInstance;
  world->scheduler.post(delay, [world, completion, index, launchIndex, activates, fresh] {
    OpenOutcome outcome;
    {
      // This inner scope ends before the completion is called, so the lock is free again by then.
      std::lock_guard<std::mutex> inner(world->mu);
      if (index >= world->model.installed.size()) return;
      const Installed installed = world->model.installed[index];
      Application* app = nullptr;
      // Unless a new instance is asked for, a running application with the same bundle id or
      // bundle path is reused. If several match, the last in the list is taken.
      if (!fresh) {
        for (auto& running : world->model.applications)
          if (!running->terminated &&
              ((installed.bundleId && running->bundleId == installed.bundleId) ||
               running->bundlePath == installed.path))
            app = running.get();
      }
      if (!app) {
        auto created = std::make_unique<Application>();
        created->pidSpec = PidSpec{PidSpec::Kind::number, world->counters.freshPid()};
        created->bundleId = installed.bundleId;
        created->name = installed.name;
        created->bundlePath = installed.path;
        created->executable = installed.executable;
        created->startedAtMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count();
        created->policy = installed.policy;
        // The application joins in the background; whether it comes to the front is decided
        // further down by the activates option.
        app = &world->addApplication(std::move(created), false);
        const Pid pid = app->pid();
        // Windows arrive in a second task whose delay starts now. With launchDelayMs 200 and
        // windowDelayMs 300 the process exists after about 200 ms and has its windows after about
        // 500. The pid is captured instead of a pointer, and looked up again, because the
        // application may have quit in between.
        world->scheduler.post(
            std::chrono::milliseconds(installed.windowDelayMs), [world, pid, index] {
              std::lock_guard<std::mutex> later(world->mu);
              Application* launched = world->runningApplication(pid);
              if (!launched || index >= world->model.installed.size()) return;
              instantiateWindows(*world, *launched, world->model.installed[index], index);
            });
      }
      // Activation comes before facts is called, so that the reported active flag already reflects
      // it.
      if (activates) world->activate(app->pid());
      world->launches[launchIndex].get_object()["pid"] = app->pid();
      outcome.application = facts(*world, *app);
    }
    completion(outcome);
  });
}

void SimWorkspace::setActivationPolicy(ActivationPolicy policy) {
  std::lock_guard<std::mutex> lock(world_->mu);
  world_->ownPolicy = policy;
}

// Does not return. pause comes back after a signal handler has run, hence the loop.
void SimWorkspace::runMainLoop() {
  // The helper's own work runs on its threads; the main thread only waits.
  for (;;) ::pause();
}

}  // namespace torvix::platform::sim
