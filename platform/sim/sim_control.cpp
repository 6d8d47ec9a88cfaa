#include "sim/sim_control.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <limits>

#include "sim/sim_script.hpp"
#include "torvix/core/text.hpp"

namespace torvix::platform::sim {

namespace {

// Every check of a request runs first and returns the change to make; the
// change runs only once everything has passed.
using Change = std::function<json::object()>;

json::object okAnswer() { return json::object{{"ok", true}}; }

void allowOnly(const json::object& o, std::initializer_list<std::string_view> keys) {
  for (const auto& entry : o) {
    if (std::find(keys.begin(), keys.end(), entry.key()) == keys.end())
      failAt(std::string(entry.key()), "unknown key");
  }
}

const json::value& required(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  if (!v) failAt(std::string(key), "is required");
  return *v;
}

template <class F>
void forEachNode(Node& n, F&& f) {
  f(n);
  for (auto& child : n.children) forEachNode(*child, f);
}

// Element ids of a new subtree must be new to the desktop; ids inside
// `replaced` (a subtree about to go) are free again.
void checkNewIds(World& world, Node& fresh, const std::string& path, const Node* replaced) {
  std::set<std::string> seen;
  forEachNode(fresh, [&](Node& n) {
    if (!n.id) return;
    if (!seen.insert(*n.id).second) failAt(path, "element id \"" + *n.id + "\" is used twice");
    Node* existing = world.nodeById(*n.id);
    if (existing && !(replaced && World::isInside(*existing, *replaced)))
      failAt(path, "element id \"" + *n.id + "\" is already in use");
  });
}

Node& requireNode(World& world, const json::value& v, const std::string& path) {
  const std::string id = readString(v, path);
  Node* n = world.nodeById(id);
  if (!n) failAt(path, "no element has the id \"" + id + "\"");
  return *n;
}

Application& requireApplication(World& world, const json::value& v, const std::string& path) {
  const PidSpec spec = readPid(v, path, world.counters);
  Application* app = world.application(spec.pid);
  if (!app) failAt(path, "no application has the pid " + std::to_string(spec.pid));
  return *app;
}

Change updateNode(World& world, const json::object& req) {
  allowOnly(req, {"op", "node", "set", "unset"});
  Node& n = requireNode(world, required(req, "node"), "node");
  json::object set;
  if (const json::value* s = req.if_contains("set")) set = readObject(*s, "set");
  std::vector<std::string> unset;
  if (const json::value* u = req.if_contains("unset")) {
    if (!u->is_array()) failAt("unset", "must be an array of keys");
    for (std::size_t i = 0; i < u->get_array().size(); ++i) {
      const std::string key = readString(u->get_array()[i], indexPath("unset", i));
      static const std::initializer_list<std::string_view> kKeys = {
          "id",          "children",  "role",          "subrole",     "identifier",  "title",
          "description", "domId",     "value",         "placeholder", "enabled",     "focused",
          "main",        "minimized", "fullScreen",    "frame",       "actions",     "settable",
          "attributes",  "errors",    "actionResults", "setResults",  "setsIgnored", "valueFilter",
          "costMs",      "hangs"};
      if (std::find(kKeys.begin(), kKeys.end(), key) == kKeys.end())
        failAt(indexPath("unset", i), "unknown key");
      unset.push_back(key);
    }
  }
  if (set.empty() && unset.empty()) failAt("set", "is required");

  std::optional<std::optional<std::string>> newId;
  std::optional<std::vector<std::unique_ptr<Node>>> newChildren;
  for (const auto& entry : set) {
    const std::string path = keyPath("set", entry.key());
    if (entry.key() == "id") {
      std::string id = readString(entry.value(), path);
      if (id.empty()) failAt(path, "must not be empty");
      Node* other = world.nodeById(id);
      if (other && other != &n) failAt(path, "element id \"" + id + "\" is already in use");
      newId = std::move(id);
    } else if (entry.key() == "children") {
      if (!entry.value().is_array()) failAt(path, "must be an array");
      std::vector<std::unique_ptr<Node>> children;
      std::set<std::string> ids;
      for (std::size_t i = 0; i < entry.value().get_array().size(); ++i) {
        children.push_back(
            readNode(entry.value().get_array()[i], indexPath(path, i), world.counters));
        checkNewIds(world, *children.back(), indexPath(path, i), &n);
        forEachNode(*children.back(), [&](Node& c) {
          if (c.id &&
              (!ids.insert(*c.id).second || (newId && *newId == c.id) || (!newId && n.id == c.id)))
            failAt(indexPath(path, i), "element id \"" + *c.id + "\" is used twice");
        });
      }
      newChildren = std::move(children);
    } else {
      checkNodeProperty(entry.key(), entry.value(), path);
    }
  }
  auto children =
      std::make_shared<std::optional<std::vector<std::unique_ptr<Node>>>>(std::move(newChildren));
  return [&world, &n, set, unset, newId, children] {
    for (const std::string& key : unset) {
      if (key == "id")
        world.setNodeId(n, std::nullopt);
      else if (key == "children")
        world.replaceChildren(n, {});
      else
        n.props.erase(key);
    }
    if (newId) world.setNodeId(n, *newId);
    if (*children) world.replaceChildren(n, std::move(**children));
    for (const auto& entry : set) {
      if (entry.key() == "id" || entry.key() == "children") continue;
      n.props[entry.key()] = entry.value();
      // An element's "focused" moves the application's focus.
      if (entry.key() == "focused" && n.parent && entry.value().is_bool()) {
        if (Application* app = world.application(n.pid)) {
          if (entry.value().get_bool())
            world.setFocusedNode(*app, n.uid);
          else if (app->focusedNode == n.uid)
            world.setFocusedNode(*app, std::nullopt);
        }
      }
    }
    return okAnswer();
  };
}

std::optional<WindowId> accessibleWindowOf(World& world, Application& app, const json::value& v,
                                           const std::string& path) {
  if (v.is_null()) return std::nullopt;
  const std::int64_t number = readInteger(v, path);
  for (const auto& w : app.windows)
    if (static_cast<std::int64_t>(w->number) == number && w->ax) return w->number;
  (void)world;
  failAt(path, "must name one of the application's accessible windows");
}

Change updateApplication(World& world, const json::object& req) {
  allowOnly(req, {"op", "app", "set"});
  Application& app = requireApplication(world, required(req, "app"), "app");
  const json::object& set = readObject(required(req, "set"), "set");
  // Check every key into a copy; the copy's settings replace the
  // application's only after all of them passed.
  struct Patch {
    std::optional<bool> active, terminated;
    std::optional<std::optional<WindowId>> focusedWindow, mainWindow;
    std::optional<std::optional<std::uint64_t>> focusedNode;
  } patch;
  auto shared = std::make_shared<Application>();
  Application& copy = *shared;
  copy.pidSpec = app.pidSpec;
  copy.bundleId = app.bundleId;
  copy.name = app.name;
  copy.bundlePath = app.bundlePath;
  copy.executable = app.executable;
  copy.startedAtMs = app.startedAtMs;
  copy.hidden = app.hidden;
  copy.policy = app.policy;
  copy.quits = app.quits;
  copy.stealsFocus = app.stealsFocus;
  copy.axTimeout = app.axTimeout;
  copy.accessible = app.accessible;
  copy.costMs = app.costMs;
  copy.hangs = app.hangs;
  for (const auto& entry : set) {
    const std::string path = keyPath("set", entry.key());
    const std::string_view key = entry.key();
    const json::value& v = entry.value();
    if (key == "pid") failAt(path, "cannot be changed");
    if (key == "windows")
      failAt(path, "cannot be changed here; update each window, or add an application");
    if (key == "bundleId")
      copy.bundleId = readStringOrNull(v, path);
    else if (key == "name")
      copy.name = readStringOrNull(v, path);
    else if (key == "bundlePath")
      copy.bundlePath = readStringOrNull(v, path);
    else if (key == "executable")
      copy.executable = readStringOrNull(v, path);
    else if (key == "startedAtMs") {
      if (app.pidSpec.isReal())
        failAt(path, "the start time of a real process comes from the kernel");
      copy.startedAtMs = readInteger(v, path);
    } else if (key == "active")
      patch.active = readBool(v, path);
    else if (key == "hidden")
      copy.hidden = readBool(v, path);
    else if (key == "terminated") {
      patch.terminated = readBool(v, path);
      if (!*patch.terminated && app.terminated)
        failAt(path, "a terminated application cannot run again");
    } else if (key == "policy")
      copy.policy = readPolicy(v, path);
    else if (key == "quits")
      copy.quits = readQuits(v, path);
    else if (key == "stealsFocus")
      copy.stealsFocus = readBool(v, path);
    else if (key == "axTimeout")
      copy.axTimeout = readBool(v, path);
    else if (key == "accessible")
      copy.accessible = readBool(v, path);
    else if (key == "costMs") {
      checkCost(v, path);
      copy.costMs = v;
    } else if (key == "hangs")
      copy.hangs = readHangs(v, path);
    else if (key == "focusedWindow")
      patch.focusedWindow = accessibleWindowOf(world, app, v, path);
    else if (key == "mainWindow")
      patch.mainWindow = accessibleWindowOf(world, app, v, path);
    else if (key == "focusedElement") {
      if (v.is_null()) {
        patch.focusedNode = std::optional<std::uint64_t>();
      } else {
        Node& target = requireNode(world, v, path);
        if (target.pid != app.pid())
          failAt(path, "must name an element of the application's windows");
        patch.focusedNode = std::optional<std::uint64_t>(target.uid);
      }
    } else {
      failAt(path, "unknown key");
    }
  }
  if (app.terminated && patch.active.value_or(false))
    failAt("set.active", "a terminated application cannot be active");
  return [&world, &app, shared, patch] {
    const Application& fields = *shared;
    app.bundleId = fields.bundleId;
    app.name = fields.name;
    app.bundlePath = fields.bundlePath;
    app.executable = fields.executable;
    app.startedAtMs = fields.startedAtMs;
    app.hidden = fields.hidden;
    app.policy = fields.policy;
    app.quits = fields.quits;
    app.stealsFocus = fields.stealsFocus;
    app.axTimeout = fields.axTimeout;
    app.accessible = fields.accessible;
    app.costMs = fields.costMs;
    app.hangs = fields.hangs;
    if (patch.focusedWindow) app.focusedWindow = *patch.focusedWindow;
    if (patch.mainWindow) app.mainWindow = *patch.mainWindow;
    if (patch.focusedNode) world.setFocusedNode(app, *patch.focusedNode);
    if (app.hidden && world.model.frontmost == app.pid()) world.model.frontmost.reset();
    if (patch.active) {
      if (*patch.active) {
        // Stated, not requested: the application is frontmost now.
        world.model.frontmost = app.pid();
        app.hidden = false;
        std::vector<WindowId> numbers;
        for (const auto& w : app.windows) numbers.push_back(w->number);
        for (auto it = numbers.rbegin(); it != numbers.rend(); ++it) world.raiseWindow(*it);
      } else if (world.model.frontmost == app.pid()) {
        world.model.frontmost.reset();
      }
    }
    if (patch.terminated.value_or(false)) world.quit(app);
    return okAnswer();
  };
}

Change updateWindow(World& world, const json::object& req) {
  allowOnly(req, {"op", "window", "set"});
  const std::int64_t number = readInteger(required(req, "window"), "window");
  Window* w = number > 0 && number <= std::numeric_limits<WindowId>::max()
                  ? world.window(static_cast<WindowId>(number))
                  : nullptr;
  if (!w) failAt("window", "no window has the number " + std::to_string(number));
  const json::object& set = readObject(required(req, "set"), "set");
  auto shared = std::make_shared<Window>();
  Window& copy = *shared;
  copy.layer = w->layer;
  copy.onScreen = w->onScreen;
  copy.desktopElement = w->desktopElement;
  copy.name = w->name;
  copy.bounds = w->bounds;
  copy.color = w->color;
  std::optional<std::unique_ptr<Node>> ax;
  for (const auto& entry : set) {
    const std::string path = keyPath("set", entry.key());
    const std::string_view key = entry.key();
    const json::value& v = entry.value();
    if (key == "number" || key == "owner") failAt(path, "cannot be changed");
    if (key == "layer")
      copy.layer = readInteger(v, path);
    else if (key == "onScreen")
      copy.onScreen = readBool(v, path);
    else if (key == "desktopElement")
      copy.desktopElement = readBool(v, path);
    else if (key == "name")
      copy.name = readStringOrNull(v, path);
    else if (key == "bounds")
      copy.bounds = readRect(v, path);
    else if (key == "color")
      copy.color = readColor(v, path);
    else if (key == "ax") {
      if (v.is_null()) {
        ax = std::unique_ptr<Node>();
      } else {
        std::unique_ptr<Node> root = readNode(v, path, world.counters);
        checkNewIds(world, *root, path, w->ax.get());
        ax = std::move(root);
      }
    } else {
      failAt(path, "unknown key");
    }
  }
  auto newAx = std::make_shared<std::optional<std::unique_ptr<Node>>>(std::move(ax));
  return [&world, w, shared, newAx] {
    const Window& fields = *shared;
    w->layer = fields.layer;
    w->onScreen = fields.onScreen;
    w->desktopElement = fields.desktopElement;
    w->name = fields.name;
    w->bounds = fields.bounds;
    w->color = fields.color;
    if (*newAx) world.replaceWindowAx(*w, std::move(**newAx));
    return okAnswer();
  };
}

Change updateSystem(World& world, const json::object& req) {
  allowOnly(req, {"op", "system"});
  const json::object& keys = readObject(required(req, "system"), "system");
  SystemSettings copy = world.model.system;
  for (const auto& entry : keys)
    applySystemKey(copy, entry.key(), entry.value(), keyPath("system", entry.key()));
  return [&world, copy] {
    world.model.system = copy;
    return okAnswer();
  };
}

Change update(World& world, const json::object& req) {
  int targets = 0;
  for (const char* key : {"node", "app", "window", "system"}) targets += req.contains(key) ? 1 : 0;
  if (targets != 1) failAt("update", "give exactly one of node, app, window or system");
  if (req.contains("node")) return updateNode(world, req);
  if (req.contains("app")) return updateApplication(world, req);
  if (req.contains("window")) return updateWindow(world, req);
  return updateSystem(world, req);
}

Change insert(World& world, const json::object& req) {
  allowOnly(req, {"op", "parent", "index", "node"});
  Node& parent = requireNode(world, required(req, "parent"), "parent");
  std::size_t index = parent.children.size();
  if (const json::value* i = req.if_contains("index")) {
    const std::int64_t at = readInteger(*i, "index");
    if (at < 0 || static_cast<std::size_t>(at) > parent.children.size())
      failAt("index", "must be between 0 and " + std::to_string(parent.children.size()));
    index = static_cast<std::size_t>(at);
  }
  std::unique_ptr<Node> n = readNode(required(req, "node"), "node", world.counters);
  checkNewIds(world, *n, "node", nullptr);
  auto holder = std::make_shared<std::unique_ptr<Node>>(std::move(n));
  return [&world, &parent, index, holder] {
    world.insertChild(parent, index, std::move(*holder));
    return okAnswer();
  };
}

Change remove(World& world, const json::object& req) {
  allowOnly(req, {"op", "node"});
  Node& n = requireNode(world, required(req, "node"), "node");
  return [&world, &n] {
    world.removeNode(n);
    return okAnswer();
  };
}

Change addApp(World& world, const json::object& req) {
  allowOnly(req, {"op", "app"});
  ApplicationRefs refs;
  std::unique_ptr<Application> app =
      readApplication(required(req, "app"), "app", world.counters, refs);
  if (!refs.pidGiven) app->pidSpec = PidSpec{PidSpec::Kind::number, world.counters.freshPid()};
  if (world.application(app->pid()))
    failAt("app.pid", "pid " + std::to_string(app->pid()) + " is already in use");
  std::set<WindowId> taken;
  for (const auto& a : world.model.applications)
    for (const auto& w : a->windows) taken.insert(w->number);
  for (const auto& w : world.model.windows) taken.insert(w->number);
  for (std::size_t i = 0; i < app->windows.size(); ++i) {
    const WindowId n = app->windows[i]->number;
    if (n != 0 && world.window(n))
      failAt(keyPath(indexPath("app.windows", i), "number"),
             "window number " + std::to_string(n) + " is already in use");
    if (n >= world.counters.nextWindow) world.counters.nextWindow = n + 1;
  }
  resolveApplication(*app, refs, "app", world.counters, taken);
  std::set<std::string> ids;
  for (std::size_t i = 0; i < app->windows.size(); ++i) {
    if (!app->windows[i]->ax) continue;
    const std::string path = keyPath(indexPath("app.windows", i), "ax");
    checkNewIds(world, *app->windows[i]->ax, path, nullptr);
    forEachNode(*app->windows[i]->ax, [&](Node& n) {
      if (n.id && !ids.insert(*n.id).second)
        failAt(path, "element id \"" + *n.id + "\" is used twice");
    });
  }
  if (refs.active && app->terminated)
    failAt("app.active", "a terminated application cannot be active");
  if (app->pid() >= world.counters.nextPid) world.counters.nextPid = app->pid() + 1;
  auto holder = std::make_shared<std::unique_ptr<Application>>(std::move(app));
  const bool active = refs.active;
  return [&world, holder, active] {
    Application& added = world.addApplication(std::move(*holder), active);
    json::array windows;
    for (const auto& w : added.windows) windows.push_back(static_cast<std::int64_t>(w->number));
    return json::object{{"ok", true}, {"pid", added.pid()}, {"windows", std::move(windows)}};
  };
}

Change closeWindow(World& world, const json::object& req) {
  allowOnly(req, {"op", "window"});
  const std::int64_t number = readInteger(required(req, "window"), "window");
  Window* w = number > 0 && number <= std::numeric_limits<WindowId>::max()
                  ? world.window(static_cast<WindowId>(number))
                  : nullptr;
  if (!w) failAt("window", "no window has the number " + std::to_string(number));
  return [&world, w] {
    world.closeWindow(*w);
    return okAnswer();
  };
}

Change quit(World& world, const json::object& req) {
  allowOnly(req, {"op", "pid"});
  Application& app = requireApplication(world, required(req, "pid"), "pid");
  if (app.terminated) failAt("pid", "the application has already terminated");
  return [&world, &app] {
    world.quit(app);
    return okAnswer();
  };
}

InputEvent readUserEvent(const json::value& v, const std::string& path) {
  const json::object& o = readObject(v, path);
  for (const auto& entry : o) {
    static const std::initializer_list<std::string_view> kKeys = {"type",
                                                                  "x",
                                                                  "y",
                                                                  "button",
                                                                  "clickState",
                                                                  "keyCode",
                                                                  "flags",
                                                                  "characters",
                                                                  "charactersIgnoringModifiers",
                                                                  "unicode",
                                                                  "scrollDeltaX",
                                                                  "scrollDeltaY",
                                                                  "userData"};
    if (std::find(kKeys.begin(), kKeys.end(), entry.key()) == kKeys.end())
      failAt(keyPath(path, entry.key()), "unknown key");
  }
  const json::value* type = o.if_contains("type");
  if (!type) failAt(keyPath(path, "type"), "is required");
  const std::optional<EventType> t = eventTypeNamed(readString(*type, keyPath(path, "type")));
  if (!t) failAt(keyPath(path, "type"), "is not an event type");
  InputEvent e;
  e.type = *t;
  auto number = [&](const char* key, double fallback) {
    const json::value* f = o.if_contains(key);
    return f ? readNumber(*f, keyPath(path, key)) : fallback;
  };
  auto integer = [&](const char* key, std::int64_t fallback) {
    const json::value* f = o.if_contains(key);
    return f ? readInteger(*f, keyPath(path, key)) : fallback;
  };
  e.location = Point{number("x", 0), number("y", 0)};
  std::int64_t button = kMouseButtonLeft;
  if (*t == EventType::rightMouseDown || *t == EventType::rightMouseUp ||
      *t == EventType::rightMouseDragged)
    button = kMouseButtonRight;
  if (*t == EventType::otherMouseDown || *t == EventType::otherMouseUp ||
      *t == EventType::otherMouseDragged)
    button = kMouseButtonCenter;
  e.mouseButton = integer("button", button);
  e.clickState = integer("clickState", 0);
  e.keyCode = integer("keyCode", 0);
  const std::int64_t flags = integer("flags", 0);
  if (flags < 0) failAt(keyPath(path, "flags"), "must not be negative");
  e.flags = static_cast<std::uint64_t>(flags);
  e.userData = integer("userData", 0);
  e.scrollDeltaX = number("scrollDeltaX", 0);
  e.scrollDeltaY = number("scrollDeltaY", 0);
  if (const json::value* u = o.if_contains("unicode"))
    e.unicode = text::toUtf16(readString(*u, keyPath(path, "unicode")));
  const bool key = *t == EventType::keyDown || *t == EventType::keyUp;
  if (const json::value* c = o.if_contains("characters"))
    e.characters = readString(*c, keyPath(path, "characters"));
  else if (key)
    e.characters = e.unicode.empty() ? charactersForKey(e.keyCode, e.flags, false)
                                     : text::fromUtf16(e.unicode);
  if (const json::value* c = o.if_contains("charactersIgnoringModifiers"))
    e.charactersIgnoringModifiers = readString(*c, keyPath(path, "charactersIgnoringModifiers"));
  else if (key)
    e.charactersIgnoringModifiers =
        e.unicode.empty() ? charactersForKey(e.keyCode, e.flags, true) : text::fromUtf16(e.unicode);
  e.timestampNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count();
  return e;
}

std::vector<InputEvent> readUserInput(const json::object& req) {
  allowOnly(req, {"op", "events"});
  const json::value& events = required(req, "events");
  if (!events.is_array()) failAt("events", "must be an array of events");
  std::vector<InputEvent> parsed;
  for (std::size_t i = 0; i < events.get_array().size(); ++i)
    parsed.push_back(readUserEvent(events.get_array()[i], indexPath("events", i)));
  return parsed;
}

// How long one event waits for a tap whose thread does not take it.
constexpr std::chrono::seconds kTapHandlingBound{2};

// The user's input reaches the taps before the desktop acts on it, one event
// at a time, and the next event waits until the taps' callbacks have returned
// for this one: a tap sees the desktop as it was when the event happened, as
// a tap in the event stream does. The desktop's lock is not held while a
// callback runs, since a callback may ask the desktop about its focus.
json::object runUserInput(World& world, const json::object& req) {
  const std::vector<InputEvent> parsed = readUserInput(req);
  for (const InputEvent& e : parsed) {
    std::vector<TapTicket> tickets;
    {
      std::lock_guard<std::mutex> lock(world.mu);
      tickets = world.deliverToTaps(e.type, e);
    }
    for (const TapTicket& ticket : tickets) ticket.waitHandled(kTapHandlingBound);
    std::lock_guard<std::mutex> lock(world.mu);
    world.applyEvent(e);
  }
  return json::object{{"ok", true}, {"delivered", static_cast<std::int64_t>(parsed.size())}};
}

Change tapDisabled(World& world, const json::object& req) {
  allowOnly(req, {"op", "reason"});
  const std::string reason = readString(required(req, "reason"), "reason");
  EventType notice;
  if (reason == "timeout")
    notice = EventType::tapDisabledByTimeout;
  else if (reason == "userInput")
    notice = EventType::tapDisabledByUserInput;
  else
    failAt("reason", "must be \"timeout\" or \"userInput\"");
  return [&world, notice] {
    world.disableTaps(notice);
    return okAnswer();
  };
}

// The system-wide focus given to an application whatever is frontmost, and
// optionally the element focused in it; null gives it back to the frontmost.
Change focus(World& world, const json::object& req) {
  allowOnly(req, {"op", "app", "element"});
  const json::value& target = required(req, "app");
  if (target.is_null()) {
    if (req.contains("element")) failAt("element", "needs an application");
    return [&world] {
      world.model.systemFocus.reset();
      return okAnswer();
    };
  }
  Application& app = requireApplication(world, target, "app");
  if (app.terminated) failAt("app", "the application has terminated");
  std::optional<std::uint64_t> element;
  if (const json::value* e = req.if_contains("element")) {
    Node& n = requireNode(world, *e, "element");
    if (n.pid != app.pid()) failAt("element", "must name an element of the application's windows");
    element = n.uid;
  }
  return [&world, &app, element] {
    world.model.systemFocus = app.pid();
    if (element) world.setFocusedNode(app, *element);
    return okAnswer();
  };
}

// Windows brought to the front in the order given; the others keep theirs
// behind them.
Change reorder(World& world, const json::object& req) {
  allowOnly(req, {"op", "zOrder"});
  const json::value& order = required(req, "zOrder");
  if (!order.is_array()) failAt("zOrder", "must be an array of window numbers");
  std::vector<WindowId> front;
  for (std::size_t i = 0; i < order.get_array().size(); ++i) {
    const std::string path = indexPath("zOrder", i);
    const std::int64_t n = readInteger(order.get_array()[i], path);
    if (n <= 0 || n > std::numeric_limits<WindowId>::max() ||
        !world.window(static_cast<WindowId>(n)))
      failAt(path, "no window has the number " + std::to_string(n));
    if (std::find(front.begin(), front.end(), static_cast<WindowId>(n)) != front.end())
      failAt(path, "window " + std::to_string(n) + " is listed twice");
    front.push_back(static_cast<WindowId>(n));
  }
  return [&world, front] {
    std::vector<WindowId> z = front;
    for (WindowId n : world.model.zOrder)
      if (std::find(front.begin(), front.end(), n) == front.end()) z.push_back(n);
    world.model.zOrder = std::move(z);
    return okAnswer();
  };
}

Change schedule(World& world, const json::object& req) {
  allowOnly(req, {"op", "steps"});
  const json::value& steps = required(req, "steps");
  if (!steps.is_array()) failAt("steps", "must be an array of steps");
  // Arming checks every step before it arms any, so this is the whole check
  // and the change at once.
  armScript(world, steps.get_array(), "steps");
  return [] { return okAnswer(); };
}

Change plan(World& world, const json::object& req) {
  const std::string op = readString(required(req, "op"), "op");
  if (op == "state") {
    allowOnly(req, {"op"});
    return [&world] { return world.stateReport(); };
  }
  if (op == "update") return update(world, req);
  if (op == "insert") return insert(world, req);
  if (op == "remove") return remove(world, req);
  if (op == "addApp") return addApp(world, req);
  if (op == "quit") return quit(world, req);
  if (op == "closeWindow") return closeWindow(world, req);
  if (op == "tapDisabled") return tapDisabled(world, req);
  if (op == "focus") return focus(world, req);
  if (op == "reorder") return reorder(world, req);
  if (op == "schedule") return schedule(world, req);
  if (op == "clearPosted") {
    allowOnly(req, {"op"});
    return [&world] {
      world.posted.clear();
      return okAnswer();
    };
  }
  failAt("op", "unknown op \"" + op + "\"");
}

}  // namespace

json::object runControlRequest(World& world, const json::value& request) {
  try {
    if (!request.is_object()) failAt("request", "must be a JSON object");
    const json::value* op = request.get_object().if_contains("op");
    if (op != nullptr && op->is_string() && op->get_string() == "userInput")
      return runUserInput(world, request.get_object());
    std::lock_guard<std::mutex> lock(world.mu);
    Change change = plan(world, request.get_object());
    return change();
  } catch (const DesktopError& e) {
    return json::object{{"ok", false}, {"error", e.what()}};
  } catch (const std::exception& e) {
    return json::object{{"ok", false}, {"error", std::string("request failed: ") + e.what()}};
  }
}

void checkControlChange(World& world, const json::object& request) {
  const json::value* op = request.if_contains("op");
  if (!op || !op->is_string() || !isScriptChange(op->get_string()))
    failAt("op", "must be a change");
  (void)plan(world, request);
}

json::object applyControlChange(World& world, const json::object& request) {
  try {
    return plan(world, request)();
  } catch (const DesktopError& e) {
    return json::object{{"ok", false}, {"error", e.what()}};
  } catch (const std::exception& e) {
    return json::object{{"ok", false}, {"error", std::string("request failed: ") + e.what()}};
  }
}

json::object runControlLine(World& world, std::string_view line) {
  boost::system::error_code ec;
  json::value request = boost::json::parse(line, ec);
  if (ec)
    return json::object{{"ok", false}, {"error", "request: not valid JSON (" + ec.message() + ")"}};
  return runControlRequest(world, request);
}

}  // namespace torvix::platform::sim
