// The helper's element.tree, element.find and element.click on real GTK 3
// applications over AT-SPI, on a test desktop of its own, each beside the
// floor of the same D-Bus reads made bare with libdbus in the same run, and
// beside a pyatspi walk (what a Linux user would script instead). Every
// helper figure reports the D-Bus calls one operation made, counted by the
// accessibility service itself.
//
//   app:0  our GTK application with 490 rows (about 2,000 nodes)
//   app:1  the GTK widget factory (about 260 nodes)
//
// The floors read, for every node below the window: role, states, name,
// description, accessible id, extents, interfaces and children (8 calls),
// straight to the application's own connection as the helper reads them:
//   BareTreeSequential  one call at a time, breadth first
//   BareTreePipelined   each breadth-first level's calls all sent before
//                       any reply is waited for
//   BarePathWalk        from the window down to the deep button: each
//                       level's children, then role and accessible id of each
//                       child until the one on the path
//   BareDoAction        one DoAction of a button
#include <benchmark/benchmark.h>
#include <dbus/dbus.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "context/helper_context.hpp"
#include "in_process_helper.hpp"
#include "recording/recorded_events.hpp"
#include "support/test_desktop.hpp"

namespace {

using torvix::json::array;
using torvix::json::object;
using namespace std::chrono_literals;

constexpr int kRows = 490;
constexpr int kTimeoutMs = 5000;
constexpr const char* kAccessible = "org.a11y.atspi.Accessible";

// ----- bare libdbus -----

struct Object {
  std::string bus;
  std::string path;
};

struct Unref {
  void operator()(DBusMessage* m) const { dbus_message_unref(m); }
};
using Message = std::unique_ptr<DBusMessage, Unref>;

Message methodCall(const Object& o, const char* interface, const char* method) {
  return Message(dbus_message_new_method_call(o.bus.c_str(), o.path.c_str(), interface, method));
}

void appendString(DBusMessage* m, const char* s) {
  dbus_message_append_args(m, DBUS_TYPE_STRING, &s, DBUS_TYPE_INVALID);
}

Message property(const Object& o, const char* interface, const char* name) {
  Message m = methodCall(o, DBUS_INTERFACE_PROPERTIES, "Get");
  appendString(m.get(), interface);
  appendString(m.get(), name);
  return m;
}

// The eight reads of one node; the children read is the last.
std::vector<Message> nodeReads(const Object& o) {
  std::vector<Message> out;
  out.push_back(methodCall(o, kAccessible, "GetRole"));
  out.push_back(methodCall(o, kAccessible, "GetState"));
  out.push_back(property(o, kAccessible, "Name"));
  out.push_back(property(o, kAccessible, "Description"));
  out.push_back(property(o, kAccessible, "AccessibleId"));
  Message extents = methodCall(o, "org.a11y.atspi.Component", "GetExtents");
  const dbus_uint32_t screen = 0;
  dbus_message_append_args(extents.get(), DBUS_TYPE_UINT32, &screen, DBUS_TYPE_INVALID);
  out.push_back(std::move(extents));
  out.push_back(methodCall(o, kAccessible, "GetInterfaces"));
  out.push_back(methodCall(o, kAccessible, "GetChildren"));
  return out;
}

std::vector<Object> childrenIn(DBusMessage* reply) {
  std::vector<Object> out;
  DBusMessageIter top, array, entry;
  if (reply == nullptr || !dbus_message_iter_init(reply, &top) ||
      dbus_message_iter_get_arg_type(&top) != DBUS_TYPE_ARRAY)
    return out;
  dbus_message_iter_recurse(&top, &array);
  while (dbus_message_iter_get_arg_type(&array) == DBUS_TYPE_STRUCT) {
    dbus_message_iter_recurse(&array, &entry);
    const char* bus = nullptr;
    const char* path = nullptr;
    dbus_message_iter_get_basic(&entry, static_cast<void*>(&bus));
    dbus_message_iter_next(&entry);
    dbus_message_iter_get_basic(&entry, static_cast<void*>(&path));
    out.push_back(Object{bus, path});
    dbus_message_iter_next(&array);
  }
  return out;
}

std::string stringIn(DBusMessage* reply) {
  DBusMessageIter top, variant;
  if (reply == nullptr || !dbus_message_iter_init(reply, &top)) return {};
  if (dbus_message_iter_get_arg_type(&top) == DBUS_TYPE_VARIANT) {
    dbus_message_iter_recurse(&top, &variant);
    top = variant;
  }
  if (dbus_message_iter_get_arg_type(&top) != DBUS_TYPE_STRING) return {};
  const char* s = nullptr;
  dbus_message_iter_get_basic(&top, static_cast<void*>(&s));
  return s != nullptr ? s : "";
}

std::uint32_t uint32In(DBusMessage* reply) {
  DBusMessageIter top;
  dbus_uint32_t v = 0;
  if (reply != nullptr && dbus_message_iter_init(reply, &top) &&
      dbus_message_iter_get_arg_type(&top) == DBUS_TYPE_UINT32)
    dbus_message_iter_get_basic(&top, &v);
  return v;
}

// A private connection to one application, or to the accessibility bus.
class Connection {
 public:
  static std::unique_ptr<Connection> open(const std::string& address, bool registered) {
    DBusError e;
    dbus_error_init(&e);
    DBusConnection* c = dbus_connection_open_private(address.c_str(), &e);
    dbus_error_free(&e);
    if (c == nullptr) return nullptr;
    dbus_connection_set_exit_on_disconnect(c, FALSE);
    if (registered && !dbus_bus_register(c, nullptr)) {
      dbus_connection_close(c);
      dbus_connection_unref(c);
      return nullptr;
    }
    return std::unique_ptr<Connection>(new Connection(c));
  }
  ~Connection() {
    dbus_connection_close(c_);
    dbus_connection_unref(c_);
  }

  Message call(DBusMessage* m) {
    ++calls;
    return Message(dbus_connection_send_with_reply_and_block(c_, m, kTimeoutMs, nullptr));
  }
  // Sends every message, then waits for each reply in turn.
  std::vector<Message> callAll(const std::vector<DBusMessage*>& messages) {
    std::vector<DBusPendingCall*> pending(messages.size(), nullptr);
    for (std::size_t i = 0; i < messages.size(); ++i) {
      ++calls;
      dbus_connection_send_with_reply(c_, messages[i], &pending[i], kTimeoutMs);
    }
    dbus_connection_flush(c_);
    std::vector<Message> replies;
    for (DBusPendingCall* p : pending) {
      if (p == nullptr) {
        replies.emplace_back();
        continue;
      }
      dbus_pending_call_block(p);
      replies.emplace_back(dbus_pending_call_steal_reply(p));
      dbus_pending_call_unref(p);
    }
    return replies;
  }

  std::uint64_t calls = 0;

 private:
  explicit Connection(DBusConnection* c) : c_(c) {}
  DBusConnection* c_;
};

// ----- the desktop, the applications and the helper in this process -----

struct App {
  torvix::testing::ChildProgram* program = nullptr;
  std::string bundleId;
  std::unique_ptr<Connection> direct;
  Object window;
  // The deep node's way from the window: at each level the role, accessible
  // id and index of the child to take (the floor's path walk).
  struct Step {
    std::uint32_t role;
    std::string id;
    std::size_t index;
  };
  std::vector<Step> deepPath;
  // The same for the button the helper clicks (app:0 only).
  std::vector<Step> buttonPath;
  Object button;
  object deepSelector;
  object buttonSelector;
  // The centre of the button the helper clicks, on the screen.
  torvix::platform::Point buttonCentre;
};

class Bench {
 public:
  Bench() {
    if (std::string_view(TORVIX_GTK_APP_BINARY).empty())
      throw std::runtime_error("built without the tests (and their GTK application)");
    apps_[0].program = &desktop_.launch(TORVIX_GTK_APP_BINARY, {"--rows", std::to_string(kRows)});
    apps_[1].program = &desktop_.launch(torvix::testing::widgetFactoryBinary());
    for (App& app : apps_) prepare(app);
  }

  App& app(int i) { return apps_[i]; }
  torvix::HelperContext& context() { return helper_.context(); }
  std::uint64_t callsMade() const { return helper_.callsMade(); }
  const std::string& display() const { return desktop_.display(); }
  const std::string& busAddress() const { return desktop_.busAddress(); }

  // One request dispatched in this process; its answer as JSON.
  torvix::json::value request(const std::string& method, object params) {
    return helper_.request(method, std::move(params));
  }

 private:
  void prepare(App& app) {
    const bool ready = torvix::testing::eventually(
        [&] {
          const torvix::json::value answer =
              request("app.attach", object{{"pid", app.program->pid()}});
          const torvix::json::value* id =
              answer.at("ok").as_bool()
                  ? answer.at("result").at("application").as_object().if_contains("bundleId")
                  : nullptr;
          if (id == nullptr || !id->is_string()) return false;
          app.bundleId = std::string(id->as_string());
          return true;
        },
        30s);
    if (!ready) throw std::runtime_error("no application: " + app.program->stderrText());
    connectDirect(app);
    // The window is listed once it is there, with every node of it.
    torvix::json::value tree;
    torvix::testing::eventually(
        [&] {
          tree = request("element.tree", treeParams(app));
          return tree.at("ok").as_bool() && tree.at("result").at("count").as_int64() > 100;
        },
        30s);
    if (!tree.at("ok").as_bool()) throw std::runtime_error("no tree: " + serialize(tree));
    for (const torvix::json::value& node : tree.at("result").at("nodes").as_array()) {
      const object& n = node.as_object();
      const std::string name(n.at("name").as_string());
      if (n.at("automationId") == "deep" || (app.deepSelector.empty() && name == "link button"))
        app.deepSelector = n.at("selector").as_object();
      if (app.buttonSelector.empty() && n.at("automationId") == "greet") {
        app.buttonSelector = n.at("selector").as_object();
        const object& box = n.at("bounds").as_object();
        app.buttonCentre = {
            box.at("x").to_number<double>() + box.at("width").to_number<double>() / 2,
            box.at("y").to_number<double>() + box.at("height").to_number<double>() / 2};
      }
    }
    if (app.deepSelector.empty() || (app.buttonSelector.empty() && &app == &apps_[0]))
      throw std::runtime_error("no deep node or button in " + app.bundleId);
    findWindowAndPath(app);
  }

  // The application's own connection, as the helper opens it.
  void connectDirect(App& app) {
    std::unique_ptr<Connection> bus = accessibilityBus();
    Message list = methodCall({"org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root"},
                              kAccessible, "GetChildren");
    for (const Object& candidate : childrenIn(bus->call(list.get()).get())) {
      Message pid = methodCall({DBUS_SERVICE_DBUS, DBUS_PATH_DBUS}, DBUS_INTERFACE_DBUS,
                               "GetConnectionUnixProcessID");
      appendString(pid.get(), candidate.bus.c_str());
      if (uint32In(bus->call(pid.get()).get()) != static_cast<std::uint32_t>(app.program->pid()))
        continue;
      Message address = methodCall({candidate.bus, "/org/a11y/atspi/accessible/root"},
                                   "org.a11y.atspi.Application", "GetApplicationBusAddress");
      app.direct = Connection::open(stringIn(bus->call(address.get()).get()), false);
      Message windows = methodCall({candidate.bus, "/org/a11y/atspi/accessible/root"}, kAccessible,
                                   "GetChildren");
      const std::vector<Object> w = childrenIn(app.direct->call(windows.get()).get());
      if (!w.empty()) app.window = w.front();
    }
    if (!app.direct || app.window.path.empty())
      throw std::runtime_error("no direct connection to " + app.bundleId);
  }

  std::unique_ptr<Connection> accessibilityBus() {
    std::unique_ptr<Connection> session = Connection::open(desktop_.busAddress(), true);
    Message get = methodCall({"org.a11y.Bus", "/org/a11y/bus"}, "org.a11y.Bus", "GetAddress");
    return Connection::open(stringIn(session->call(get.get()).get()), true);
  }

  // The node whose accessible id or name is `wanted`, found depth first
  // below the window, and the way to it.
  std::vector<App::Step> pathTo(App& app, const std::string& wanted, Object& found) {
    std::vector<App::Step> path;
    std::function<bool(const Object&)> search = [&](const Object& o) -> bool {
      Message children = methodCall(o, kAccessible, "GetChildren");
      const std::vector<Object> all = childrenIn(app.direct->call(children.get()).get());
      for (std::size_t index = 0; index < all.size(); ++index) {
        const Object& child = all[index];
        Message role = methodCall(child, kAccessible, "GetRole");
        Message id = property(child, kAccessible, "AccessibleId");
        Message name = property(child, kAccessible, "Name");
        path.push_back(App::Step{uint32In(app.direct->call(role.get()).get()),
                                 stringIn(app.direct->call(id.get()).get()), index});
        if (path.back().id == wanted || stringIn(app.direct->call(name.get()).get()) == wanted) {
          found = child;
          return true;
        }
        if (search(child)) return true;
        path.pop_back();
      }
      return false;
    };
    if (!search(app.window)) throw std::runtime_error("no " + wanted + " over D-Bus");
    return path;
  }

  // The deep node, found by its accessible id or name, and the way to it;
  // the button of the click floor (the one the helper clicks) and its way.
  void findWindowAndPath(App& app) {
    const std::string wanted =
        app.deepSelector.at("path").as_array().back().as_object().contains("identifier")
            ? "deep"
            : "link button";
    Object deep;
    app.deepPath = pathTo(app, wanted, deep);
    if (!app.buttonSelector.empty()) app.buttonPath = pathTo(app, "greet", app.button);
  }

 public:
  static object treeParams(const App& app) {
    return object{{"selector", object{{"bundleId", app.bundleId}}},
                  {"maxDepth", 16},
                  {"maxNodes", 2000},
                  {"includeOffscreen", true}};
  }

 private:
  torvix::testing::TestDesktop desktop_;
  torvix::bench::InProcessHelper helper_{desktop_};
  std::array<App, 2> apps_;
};

Bench& bench() {
  static Bench instance;
  return instance;
}

// ----- the helper -----

void helperRequest(benchmark::State& state, const std::string& method,
                   const std::function<object(const App&)>& params) {
  Bench& b = bench();
  const App& app = b.app(static_cast<int>(state.range(0)));
  std::uint64_t calls = 0;
  std::int64_t nodes = 0;
  for (auto _ : state) {
    const std::uint64_t before = b.callsMade();
    const torvix::json::value answer = b.request(method, params(app));
    calls += b.callsMade() - before;
    if (!answer.at("ok").as_bool()) {
      state.SkipWithError(("failed: " + serialize(answer)).substr(0, 300).c_str());
      return;
    }
    if (const torvix::json::value* count = answer.at("result").as_object().if_contains("count"))
      nodes = count->as_int64();
  }
  state.counters["calls"] = static_cast<double>(calls) / static_cast<double>(state.iterations());
  if (nodes > 0) state.counters["nodes"] = static_cast<double>(nodes);
}

void BM_HelperTree(benchmark::State& state) {
  helperRequest(state, "element.tree", [](const App& app) { return Bench::treeParams(app); });
}
BENCHMARK(BM_HelperTree)->ArgName("app")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_HelperFindDeep(benchmark::State& state) {
  helperRequest(state, "element.find", [](const App& app) {
    return object{{"selector", app.deepSelector}};
  });
}
BENCHMARK(BM_HelperFindDeep)->ArgName("app")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_HelperClickAx(benchmark::State& state) {
  helperRequest(state, "element.click", [](const App& app) {
    return object{{"selector", app.buttonSelector}, {"interactionMode", "ax"}};
  });
}
BENCHMARK(BM_HelperClickAx)->ArgName("app")->Arg(0)->Unit(benchmark::kMillisecond);

// What the recording reads for one enriched click: the element under the
// pointer (the hit test) and its snapshot with its selector, as the
// recording's processing queue makes them for each event.
void BM_HelperEnrichedClickEvent(benchmark::State& state) {
  Bench& b = bench();
  const App& app = b.app(static_cast<int>(state.range(0)));
  torvix::platform::InputEvent event;
  event.type = torvix::platform::EventType::leftMouseDown;
  event.location = app.buttonCentre;
  event.mouseButton = 0;
  event.clickState = 1;
  std::uint64_t calls = 0;
  for (auto _ : state) {
    const std::uint64_t before = b.callsMade();
    const torvix::RecordedEvents::Receipt receipt =
        torvix::RecordedEvents::receive(b.context(), event.type);
    const std::optional<object> payload = torvix::RecordedEvents::capturePayload(
        b.context(), event.type, event, std::chrono::system_clock::now(), receipt, true);
    calls += b.callsMade() - before;
    if (!payload || !payload->contains("element") || payload->at("element").is_null()) {
      state.SkipWithError("the event was not enriched");
      return;
    }
  }
  state.counters["calls"] = static_cast<double>(calls) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_HelperEnrichedClickEvent)->ArgName("app")->Arg(0)->Unit(benchmark::kMillisecond);

// ----- the floors -----

void countFloor(benchmark::State& state, Connection& c, std::uint64_t before, std::int64_t nodes) {
  state.counters["calls"] =
      static_cast<double>(c.calls - before) / static_cast<double>(state.iterations());
  if (nodes > 0) state.counters["nodes"] = static_cast<double>(nodes);
}

void BM_BareTreeSequential(benchmark::State& state) {
  App& app = bench().app(static_cast<int>(state.range(0)));
  const std::uint64_t before = app.direct->calls;
  std::int64_t nodes = 0;
  for (auto _ : state) {
    nodes = 0;
    std::deque<Object> queue{app.window};
    while (!queue.empty()) {
      const Object o = std::move(queue.front());
      queue.pop_front();
      ++nodes;
      std::vector<Message> reads = nodeReads(o);
      Message children;
      for (Message& m : reads) children = app.direct->call(m.get());
      for (Object& child : childrenIn(children.get())) queue.push_back(std::move(child));
    }
  }
  countFloor(state, *app.direct, before, nodes);
}
BENCHMARK(BM_BareTreeSequential)->ArgName("app")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_BareTreePipelined(benchmark::State& state) {
  App& app = bench().app(static_cast<int>(state.range(0)));
  const std::uint64_t before = app.direct->calls;
  std::int64_t nodes = 0;
  for (auto _ : state) {
    nodes = 0;
    std::vector<Object> level{app.window};
    while (!level.empty()) {
      nodes += static_cast<std::int64_t>(level.size());
      std::vector<Message> owned;
      std::vector<DBusMessage*> messages;
      for (const Object& o : level) {
        for (Message& m : nodeReads(o)) {
          messages.push_back(m.get());
          owned.push_back(std::move(m));
        }
      }
      const std::vector<Message> replies = app.direct->callAll(messages);
      std::vector<Object> next;
      for (std::size_t i = 7; i < replies.size(); i += 8)
        for (Object& child : childrenIn(replies[i].get())) next.push_back(std::move(child));
      level = std::move(next);
    }
  }
  countFloor(state, *app.direct, before, nodes);
}
BENCHMARK(BM_BareTreePipelined)->ArgName("app")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// From the window along `path`: every child's role, and the accessible id of
// those whose role is the step's (the hard fields a resolver must compare to
// know its choice). The node reached.
Object walkPath(App& app, const std::vector<App::Step>& path) {
  Object current = app.window;
  for (const App::Step& step : path) {
    Message list = methodCall(current, kAccessible, "GetChildren");
    const std::vector<Object> children = childrenIn(app.direct->call(list.get()).get());
    for (const Object& child : children) {
      Message r = methodCall(child, kAccessible, "GetRole");
      if (uint32In(app.direct->call(r.get()).get()) != step.role) continue;
      Message i = property(child, kAccessible, "AccessibleId");
      benchmark::DoNotOptimize(stringIn(app.direct->call(i.get()).get()) == step.id);
    }
    if (step.index < children.size()) current = children[step.index];
  }
  return current;
}

void BM_BarePathWalk(benchmark::State& state) {
  App& app = bench().app(static_cast<int>(state.range(0)));
  const std::uint64_t before = app.direct->calls;
  for (auto _ : state) benchmark::DoNotOptimize(walkPath(app, app.deepPath));
  countFloor(state, *app.direct, before, static_cast<std::int64_t>(app.deepPath.size()));
}
BENCHMARK(BM_BarePathWalk)->ArgName("app")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_BareDoAction(benchmark::State& state) {
  App& app = bench().app(static_cast<int>(state.range(0)));
  const std::uint64_t before = app.direct->calls;
  for (auto _ : state) {
    Message m = methodCall(app.button, "org.a11y.atspi.Action", "DoAction");
    const dbus_int32_t index = 0;
    dbus_message_append_args(m.get(), DBUS_TYPE_INT32, &index, DBUS_TYPE_INVALID);
    benchmark::DoNotOptimize(app.direct->call(m.get()));
  }
  countFloor(state, *app.direct, before, 0);
}
BENCHMARK(BM_BareDoAction)->ArgName("app")->Arg(0)->Unit(benchmark::kMillisecond);

// ----- the press as the application sees it -----

// Runs `press` and waits for the application to report the button's
// "clicked" ("greeted" on its standard error); the time from the start of
// `press` until that line had arrived.
template <typename Press>
bool timePress(benchmark::State& state, const App& app, Press&& press) {
  const std::size_t from = app.program->stderrSize();
  const auto start = std::chrono::steady_clock::now();
  if (!press()) return false;
  if (!app.program->waitForStderrAfter("greeted", from)) {
    state.SkipWithError("the application did not report the press");
    return false;
  }
  const auto seen = app.program->stderrArrivalAfter("greeted", from);
  state.SetIterationTime(std::chrono::duration<double>(*seen - start).count());
  return true;
}

// element.click through accessibility, timed until the application sees the
// press (the request itself goes on to make the snapshot after it).
void BM_HelperClickAxPressSeen(benchmark::State& state) {
  Bench& b = bench();
  const App& app = b.app(static_cast<int>(state.range(0)));
  std::uint64_t calls = 0;
  for (auto _ : state) {
    const std::uint64_t before = b.callsMade();
    const bool pressed = timePress(state, app, [&] {
      const torvix::json::value answer = b.request(
          "element.click", object{{"selector", app.buttonSelector}, {"interactionMode", "ax"}});
      if (answer.at("ok").as_bool()) return true;
      state.SkipWithError(("failed: " + serialize(answer)).substr(0, 300).c_str());
      return false;
    });
    if (!pressed) return;
    calls += b.callsMade() - before;
  }
  state.counters["calls"] = static_cast<double>(calls) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_HelperClickAxPressSeen)
    ->ArgName("app")
    ->Arg(0)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The floor of that: the window choice (the application's windows, and the
// role and name of each, which its window segment gives), the path walk to
// the button, its states (whether it is enabled) and its actions, then one
// DoAction, timed alike.
void BM_BareClickPressSeen(benchmark::State& state) {
  App& app = bench().app(static_cast<int>(state.range(0)));
  const std::uint64_t before = app.direct->calls;
  for (auto _ : state) {
    const bool pressed = timePress(state, app, [&] {
      Message list = methodCall({app.window.bus, "/org/a11y/atspi/accessible/root"}, kAccessible,
                                "GetChildren");
      for (const Object& window : childrenIn(app.direct->call(list.get()).get())) {
        Message role = methodCall(window, kAccessible, "GetRole");
        benchmark::DoNotOptimize(app.direct->call(role.get()));
        Message name = property(window, kAccessible, "Name");
        benchmark::DoNotOptimize(app.direct->call(name.get()));
      }
      const Object button = walkPath(app, app.buttonPath);
      Message states = methodCall(button, kAccessible, "GetState");
      benchmark::DoNotOptimize(app.direct->call(states.get()));
      Message actions = methodCall(button, "org.a11y.atspi.Action", "GetActions");
      benchmark::DoNotOptimize(app.direct->call(actions.get()));
      Message m = methodCall(button, "org.a11y.atspi.Action", "DoAction");
      const dbus_int32_t index = 0;
      dbus_message_append_args(m.get(), DBUS_TYPE_INT32, &index, DBUS_TYPE_INVALID);
      return app.direct->call(m.get()) != nullptr;
    });
    if (!pressed) return;
  }
  countFloor(state, *app.direct, before, static_cast<std::int64_t>(app.buttonPath.size()));
}
BENCHMARK(BM_BareClickPressSeen)
    ->ArgName("app")
    ->Arg(0)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// ----- the peer: a pyatspi walk -----

// The walk a user would script: breadth first under the application's first
// window, reading of each node what the floors read. Prints one time in
// seconds per walk.
constexpr const char* kPyatspiWalk = R"(
import sys, time, collections, pyatspi
pid, repeats = int(sys.argv[1]), int(sys.argv[2])
desktop = pyatspi.Registry.getDesktop(0)
app = next(a for a in desktop if a is not None and a.get_process_id() == pid)
window = app[0]
for _ in range(repeats):
    start = time.perf_counter()
    queue = collections.deque([window])
    nodes = 0
    while queue:
        node = queue.popleft()
        nodes += 1
        node.getRole(); node.getState(); node.name; node.description
        node.accessibleId; node.get_interfaces()
        try:
            node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        except NotImplementedError:
            pass
        queue.extend(c for c in node if c is not None)
    print(time.perf_counter() - start, nodes, flush=True)
)";

void BM_PyatspiTreeWalk(benchmark::State& state) {
  Bench& b = bench();
  const App& app = b.app(static_cast<int>(state.range(0)));
  const std::string script = "/tmp/torvix-bench-pyatspi-" + std::to_string(::getpid()) + ".py";
  if (std::FILE* f = std::fopen(script.c_str(), "w")) {
    std::fputs(kPyatspiWalk, f);
    std::fclose(f);
  }
  // Debian's own Python, where python3-pyatspi installs.
  const std::string command = "/usr/bin/python3 " + script + " " +
                              std::to_string(app.program->pid()) + " " +
                              std::to_string(state.max_iterations) + " 2>&1";
  std::FILE* walk = ::popen(command.c_str(), "r");
  if (walk == nullptr) {
    state.SkipWithError("python3 did not start");
    return;
  }
  double nodes = 0;
  for (auto _ : state) {
    double seconds = 0;
    if (std::fscanf(walk, "%lf %lf", &seconds, &nodes) != 2) {
      std::array<char, 512> said{};
      const std::size_t n = std::fread(said.data(), 1, said.size() - 1, walk);
      state.SkipWithError(("the pyatspi walk failed (is python3-pyatspi installed?): " +
                           std::string(said.data(), n))
                              .c_str());
      break;
    }
    state.SetIterationTime(seconds);
  }
  ::pclose(walk);
  ::unlink(script.c_str());
  state.counters["nodes"] = nodes;
}
BENCHMARK(BM_PyatspiTreeWalk)
    ->ArgName("app")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
