// The accessibility service over AT-SPI on the GTK widget factory (about 260
// accessible nodes) on a test desktop of its own: what one attribute read
// costs (one D-Bus round trip), what a tree listing and a find cost on top of
// it, the toolkit's bulk cache read for comparison, and whether memory stays
// flat over many calls.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <deque>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "linux/atspi_bus.hpp"
#include "linux/atspi_element.hpp"
#include "linux/linux_services.hpp"
#include "support/test_desktop.hpp"

namespace {

using torvix::platform::AXError;
using torvix::platform::AXValue;
using torvix::platform::Element;
using namespace std::chrono_literals;

std::optional<std::string> stringOf(const torvix::platform::AttributeResult& r) {
  if (r.error != AXError::success || r.value.string() == nullptr) return std::nullopt;
  return *r.value.string();
}

// One desktop for the whole run: starting it is not what is measured.
class Bench {
 public:
  Bench() {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", desktop_.busAddress().c_str(), 1);
    ::unsetenv("AT_SPI_BUS_ADDRESS");
    app_ = &desktop_.launch(torvix::testing::widgetFactoryBinary());
    display_ = desktop_.connect();
    ax_ = torvix::platform::atspi::makeAccessibility(*display_);
    const bool ready = torvix::testing::eventually(
        [&] {
          if (!ax_->isProcessTrusted()) return false;
          const AXValue windows =
              ax_->copyAttributeValue(ax_->createApplication(app_->pid()), "AXWindows").value;
          if (windows.array() == nullptr || windows.array()->empty()) return false;
          window_ = *windows.array()->front().element();
          return true;
        },
        30s);
    if (!ready)
      throw std::runtime_error("the widget factory did not come up: " + app_->stderrText());
    ax_->setMessagingTimeout(window_, 1.0);
    button_ = findFirst([&](const Element& e) {
      return stringOf(ax_->copyAttributeValue(e, "AXTitle")) == "link button";
    });
  }

  torvix::platform::Accessibility& ax() { return *ax_; }
  const Element& window() const { return window_; }
  const Element& button() const { return button_; }
  pid_t pid() const { return app_->pid(); }
  const std::string& display() const { return desktop_.display(); }

  std::vector<Element> children(const Element& e) {
    std::vector<Element> out;
    const AXValue v = ax_->copyAttributeValue(e, "AXChildren").value;
    if (v.array() != nullptr)
      for (const AXValue& child : *v.array()) out.push_back(*child.element());
    return out;
  }

  // Breadth first under the window, reading `perNode` of each node; stops at
  // the first node `match` accepts. Returns the number of nodes visited.
  int walk(const std::function<bool(const Element&)>& match,
           const std::vector<const char*>& perNode) {
    std::deque<Element> queue{window_};
    int visited = 0;
    while (!queue.empty()) {
      Element e = std::move(queue.front());
      queue.pop_front();
      ++visited;
      for (const char* attribute : perNode)
        benchmark::DoNotOptimize(ax_->copyAttributeValue(e, attribute));
      if (match && match(e)) break;
      for (Element& child : children(e)) queue.push_back(std::move(child));
    }
    return visited;
  }

  Element findFirst(const std::function<bool(const Element&)>& match) {
    std::deque<Element> queue{window_};
    while (!queue.empty()) {
      Element e = std::move(queue.front());
      queue.pop_front();
      if (match(e)) return e;
      for (Element& child : children(e)) queue.push_back(std::move(child));
    }
    return Element();
  }

 private:
  torvix::testing::TestDesktop desktop_;
  torvix::testing::ChildProgram* app_ = nullptr;
  std::unique_ptr<torvix::platform::x11::Connection> display_;
  std::unique_ptr<torvix::platform::atspi::AtspiAccessibility> ax_;
  Element window_;
  Element button_;
};

Bench& bench() {
  static Bench instance;
  return instance;
}

long residentKilobytes() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    long value = 0;
    if (key == "VmRSS:" && status >> value) return value;
    status.ignore(256, '\n');
  }
  return 0;
}

void BM_AtspiReadOneAttribute(benchmark::State& state, const char* attribute) {
  Bench& b = bench();
  for (auto _ : state) benchmark::DoNotOptimize(b.ax().copyAttributeValue(b.button(), attribute));
}
BENCHMARK_CAPTURE(BM_AtspiReadOneAttribute, title, "AXTitle")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_AtspiReadOneAttribute, role, "AXRole")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_AtspiReadOneAttribute, enabled, "AXEnabled")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_AtspiReadOneAttribute, position, "AXPosition")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_AtspiReadOneAttribute, children, "AXChildren")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_AtspiReadOneAttribute, window, "AXWindow")->Unit(benchmark::kMicrosecond);

// A raw D-Bus read of the button's object, on the bus or straight to the
// application, without the service's handle, budget and mapping.
void rawReads(benchmark::State& state, bool direct, const char* interface, const char* method,
              bool property) {
  Bench& b = bench();
  std::unique_ptr<torvix::platform::x11::Connection> display =
      torvix::platform::x11::Connection::open(b.display());
  std::unique_ptr<torvix::platform::atspi::Bus> bus =
      torvix::platform::atspi::openAccessibilityBus(*display, 1000);
  const torvix::platform::atspi::ObjectRef target =
      b.button().as<torvix::platform::atspi::AtspiElement>()->object();
  if (direct) {
    torvix::platform::atspi::CallResult r =
        bus->call({target.bus, torvix::platform::atspi::kRootPath},
                  torvix::platform::atspi::kApplication, "GetApplicationBusAddress", 1000);
    std::optional<std::string> address =
        r.reply ? torvix::platform::atspi::Reader(r.reply.get()).string() : std::nullopt;
    bus = address ? torvix::platform::atspi::Bus::openDirect(*address, b.pid(), 1000) : nullptr;
    if (!bus) {
      state.SkipWithError("no direct connection");
      return;
    }
  }
  for (auto _ : state) {
    torvix::platform::atspi::CallResult r =
        property
            ? bus->property(target, interface, method, 1000)
            : bus->call(target, interface, method, 1000, [&](torvix::platform::atspi::Writer& w) {
                if (std::string_view(method) == "GetExtents") w.uint32(0);
              });
    benchmark::DoNotOptimize(r);
  }
}

// The floor of a read: the same D-Bus call made straight to the application,
// as the service makes it.
void BM_BareAtspiReadOneAttribute(benchmark::State& state, const char* interface,
                                  const char* method, bool property) {
  rawReads(state, true, interface, method, property);
}
BENCHMARK_CAPTURE(BM_BareAtspiReadOneAttribute, title, "org.a11y.atspi.Accessible", "Name", true)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_BareAtspiReadOneAttribute, role, "org.a11y.atspi.Accessible", "GetRole", false)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_BareAtspiReadOneAttribute, position, "org.a11y.atspi.Component", "GetExtents",
                  false)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_BareAtspiReadOneAttribute, children, "org.a11y.atspi.Accessible",
                  "GetChildren", false)
    ->Unit(benchmark::kMicrosecond);

// The same read through the accessibility bus, the road every call takes
// when an application publishes no direct address.
void BM_AtspiReadThroughTheBus(benchmark::State& state) {
  rawReads(state, false, "org.a11y.atspi.Accessible", "Name", true);
}
BENCHMARK(BM_AtspiReadThroughTheBus)->Unit(benchmark::kMicrosecond);

// What the tree listing reads of every node: its properties, geometry,
// enabled state, value and children.
void BM_AtspiTreeListing(benchmark::State& state) {
  Bench& b = bench();
  int nodes = 0;
  for (auto _ : state)
    nodes = b.walk({}, {"AXRole", "AXSubrole", "AXIdentifier", "AXTitle", "AXDescription",
                        "AXDOMIdentifier", "AXEnabled", "AXPosition", "AXSize", "AXValue"});
  state.counters["nodes"] = nodes;
}
BENCHMARK(BM_AtspiTreeListing)->Unit(benchmark::kMillisecond);

// A find as the resolver makes it: the matching properties of each node,
// breadth first, until the one wanted (the link button, late in the order).
void BM_AtspiFind(benchmark::State& state) {
  Bench& b = bench();
  int nodes = 0;
  for (auto _ : state) {
    nodes = b.walk(
        [&](const Element& e) { return e == b.button(); },
        {"AXRole", "AXSubrole", "AXIdentifier", "AXTitle", "AXDescription", "AXDOMIdentifier"});
  }
  state.counters["nodes"] = nodes;
}
BENCHMARK(BM_AtspiFind)->Unit(benchmark::kMillisecond);

// The toolkit's own bulk read of every object it knows (role, name, states,
// parent of each), for comparison with the walks above. The toolkit serves it
// only once some client listens for its events.
void BM_AtspiCacheGetItems(benchmark::State& state) {
  Bench& b = bench();
  std::unique_ptr<torvix::platform::x11::Connection> display =
      torvix::platform::x11::Connection::open(b.display());
  std::unique_ptr<torvix::platform::atspi::Bus> bus =
      torvix::platform::atspi::openAccessibilityBus(*display, 1000);
  const std::string busName = b.button().as<torvix::platform::atspi::AtspiElement>()->object().bus;
  (void)bus->call({"org.a11y.atspi.Registry", "/org/a11y/atspi/registry"},
                  "org.a11y.atspi.Registry", "RegisterEvent", 1000,
                  [](torvix::platform::atspi::Writer& w) {
                    w.string("object:children-changed");
                    w.container(DBUS_TYPE_ARRAY, "s", [](torvix::platform::atspi::Writer&) {});
                    w.string("");
                  });
  torvix::testing::eventually(
      [&] {
        return bus->call({busName, "/org/a11y/atspi/cache"}, "org.a11y.atspi.Cache", "GetItems",
                         1000)
                   .error == AXError::success;
      },
      5s);
  std::size_t items = 0;
  for (auto _ : state) {
    torvix::platform::atspi::CallResult r =
        bus->call({busName, "/org/a11y/atspi/cache"}, "org.a11y.atspi.Cache", "GetItems", 5000);
    if (r.error != AXError::success) {
      state.SkipWithError("GetItems failed");
      break;
    }
    std::optional<torvix::platform::atspi::Reader> array =
        torvix::platform::atspi::Reader(r.reply.get()).recurse();
    items = 0;
    while (array && !array->atEnd()) {
      (void)array->recurse();
      ++items;
    }
  }
  state.counters["items"] = static_cast<double>(items);
}
BENCHMARK(BM_AtspiCacheGetItems)->Unit(benchmark::kMillisecond);

// Resident memory over many calls, late replies of a frozen application
// included: it must not grow with the number of calls.
void BM_AtspiMemoryOverManyCalls(benchmark::State& state) {
  Bench& b = bench();
  const Element button = b.button();
  for (int i = 0; i < 2000; ++i) (void)b.ax().copyAttributeValue(button, "AXTitle");
  const long before = residentKilobytes();
  for (auto _ : state) {
    for (int i = 0; i < 20000; ++i)
      benchmark::DoNotOptimize(b.ax().copyAttributeValue(button, "AXTitle"));
    // Twenty calls that time out while the application is stopped, whose
    // replies arrive after it continues.
    b.ax().setMessagingTimeout(button, 0.01);
    ::kill(b.pid(), SIGSTOP);
    for (int i = 0; i < 20; ++i) (void)b.ax().copyAttributeValue(button, "AXRole");
    ::kill(b.pid(), SIGCONT);
    b.ax().setMessagingTimeout(button, 1.0);
  }
  state.counters["rss_growth_kb"] = static_cast<double>(residentKilobytes() - before);
}
BENCHMARK(BM_AtspiMemoryOverManyCalls)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
