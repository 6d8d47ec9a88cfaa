// Scenario applications and the references they make to their own windows
// and elements.
#include "sim/scenario_sections.hpp"

namespace torvix::platform::sim {

namespace {

// Separates a missing key from an explicit null. A missing reference picks the first window that
// has an accessibility tree, while null means the application has no such window. Given windows 7
// (no tree) and 8 (with a tree), a missing reference gives 8, null gives nothing, and a stated 7
// fails even though that window exists. Window numbers must be settled before the call, since a
// window still numbered 0 could not be matched or returned correctly.
std::optional<WindowId> resolveWindowRef(const Application& app,
                                         const std::optional<json::value>& ref,
                                         const std::string& path) {
  if (!ref) {
    for (const auto& w : app.windows) {
      if (w->ax) return w->number;
    }
    return std::nullopt;
  }
  if (ref->is_null()) return std::nullopt;
  const WindowId number = readUnsigned32(*ref, path);
  for (const auto& w : app.windows) {
    if (w->number == number && w->ax) return number;
  }
  failAt(path, "must name one of the application's accessible windows");
}

// Returns the element's uid, which readNode hands out, rather than its scenario id, because an
// element need not have an id. As in resolveWindowRef, a missing key asks for a default and null
// asks for none.
std::optional<std::uint64_t> resolveFocusedElement(Application& app,
                                                   const std::optional<json::value>& ref,
                                                   const std::string& path) {
  std::optional<std::uint64_t> found;
  if (!ref) {
    // The first element that says it is focused, windows themselves aside
    // (their "focused" is the window's own attribute).
    for (auto& w : app.windows) {
      if (!w->ax) continue;
      forEachNode(*w->ax, [&](Node& n) {
        const json::value* f = n.props.if_contains("focused");
        // The walk does not stop at a match, so the test on found is what keeps the first one. A
        // tree's root has no parent, which is how the window's own node is left out. A "focused"
        // of null passes checkNodeProperty, so the type is tested before the value is read.
        if (!found && n.parent && f && f->is_bool() && f->get_bool()) found = n.uid;
      });
    }
    return found;
  }
  if (ref->is_null()) return std::nullopt;
  const std::string id = readString(*ref, path);
  for (auto& w : app.windows) {
    if (!w->ax) continue;
    forEachNode(*w->ax, [&](Node& n) {
      // Unlike the default search, a stated id may also name a window's root node.
      if (!found && n.id == id) found = n.uid;
    });
  }
  if (!found) failAt(path, "must name an element of the application's windows");
  return found;
}

}  // namespace

// Reads one entry without looking at other applications. What depends on settled numbers, or on
// the other entries, goes into refs for readScenario and resolveApplication to finish later.
std::unique_ptr<Application> readApplication(const json::value& v, const std::string& path,
                                             Counters& counters, ApplicationRefs& refs) {
  const json::object& o = readObject(v, path);
  allowKeys(o, path, {"pid",         "bundleId",      "name",       "bundlePath",     "executable",
                      "startedAtMs", "active",        "hidden",     "terminated",     "policy",
                      "quits",       "stealsFocus",   "axTimeout",  "accessible",     "costMs",
                      "hangs",       "focusedWindow", "mainWindow", "focusedElement", "windows"});
  auto app = std::make_unique<Application>();
  // Clears whatever the caller passed in, so a key missing from this entry cannot inherit an
  // earlier value.
  refs = ApplicationRefs{};
  if (const json::value* p = member(o, "pid")) {
    app->pidSpec = readPid(*p, keyPath(path, "pid"), counters);
    // Without this flag readScenario replaces pidSpec with a fresh pid.
    refs.pidGiven = true;
  }
  if (const json::value* b = member(o, "bundleId"))
    app->bundleId = readNonEmptyStringOrNull(*b, keyPath(path, "bundleId"));
  if (const json::value* n = member(o, "name"))
    app->name = readStringOrNull(*n, keyPath(path, "name"));
  if (const json::value* b = member(o, "bundlePath"))
    app->bundlePath = readNonEmptyStringOrNull(*b, keyPath(path, "bundlePath"));
  if (const json::value* e = member(o, "executable"))
    app->executable = readNonEmptyStringOrNull(*e, keyPath(path, "executable"));
  if (const json::value* s = member(o, "startedAtMs")) {
    // Relies on "pid" having been read above; moved before it, this test would look at a default
    // pidSpec and let the key through for a real process.
    if (app->pidSpec.isReal())
      failAt(keyPath(path, "startedAtMs"),
             "the start time of a real process comes from the kernel");
    app->startedAtMs = readInteger(*s, keyPath(path, "startedAtMs"));
  }
  if (const json::value* a = member(o, "active"))
    refs.active = readBool(*a, keyPath(path, "active"));
  if (const json::value* h = member(o, "hidden"))
    app->hidden = readBool(*h, keyPath(path, "hidden"));
  if (const json::value* t = member(o, "terminated"))
    app->terminated = readBool(*t, keyPath(path, "terminated"));
  // Tested after both keys are read, so their order in the JSON does not matter.
  if (refs.active && app->terminated)
    failAt(keyPath(path, "active"), "a terminated application cannot be active");
  if (const json::value* p = member(o, "policy"))
    app->policy = readPolicy(*p, keyPath(path, "policy"));
  if (const json::value* q = member(o, "quits")) app->quits = readQuits(*q, keyPath(path, "quits"));
  if (const json::value* s = member(o, "stealsFocus"))
    app->stealsFocus = readBool(*s, keyPath(path, "stealsFocus"));
  if (const json::value* t = member(o, "axTimeout"))
    app->axTimeout = readBool(*t, keyPath(path, "axTimeout"));
  if (const json::value* a = member(o, "accessible"))
    app->accessible = readBool(*a, keyPath(path, "accessible"));
  if (const json::value* c = member(o, "costMs")) {
    // The cost is only checked here; the application keeps the JSON value itself.
    checkCost(*c, keyPath(path, "costMs"));
    app->costMs = *c;
  }
  if (const json::value* h = member(o, "hangs")) app->hangs = readHangs(*h, keyPath(path, "hangs"));
  // Kept as raw JSON because windows without a stated number have none yet. resolveWindowRef
  // checks both the type and the target later. Copying a JSON null still fills the optional, which
  // keeps null distinct from a missing key.
  if (const json::value* f = member(o, "focusedWindow")) refs.focusedWindow = *f;
  if (const json::value* m = member(o, "mainWindow")) refs.mainWindow = *m;
  if (const json::value* f = member(o, "focusedElement")) {
    readStringOrNull(*f, keyPath(path, "focusedElement"));
    refs.focusedElement = *f;
  }
  if (const json::value* w = member(o, "windows"))
    readWindowList(*w, keyPath(path, "windows"), WindowPlace::application, counters, app->windows);
  return app;
}

// Needs the application's final pid, which readScenario settles for the whole list before its
// first call here. takenWindows is shared between calls, so a number must be unique across
// applications and not just within one.
void resolveApplication(Application& app, const ApplicationRefs& refs, const std::string& path,
                        Counters& counters, std::set<WindowId>& takenWindows) {
  for (std::size_t i = 0; i < app.windows.size(); ++i) {
    Window& w = *app.windows[i];
    // Zero stands for "no number stated". A stated number must be new to the set: if two windows
    // both state 5, the second one fails and the message carries its path.
    if (w.number == 0) {
      w.number = counters.freshWindow();
    } else if (!takenWindows.insert(w.number).second) {
      failAt(keyPath(indexPath(keyPath(path, "windows"), i), "number"),
             "window number " + std::to_string(w.number) + " is used twice");
    }
    // Changes nothing for a stated number, which was inserted above; it is here to record a fresh
    // one.
    takenWindows.insert(w.number);
    w.owner = app.pid();
  }
  // The references come after the loop because they compare and return final window numbers.
  app.focusedWindow = resolveWindowRef(app, refs.focusedWindow, keyPath(path, "focusedWindow"));
  app.mainWindow = resolveWindowRef(app, refs.mainWindow, keyPath(path, "mainWindow"));
  app.focusedNode =
      resolveFocusedElement(app, refs.focusedElement, keyPath(path, "focusedElement"));
}

}  // namespace torvix::platform::sim
