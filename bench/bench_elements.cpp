// Element lookup: `element.find` end to end over the helper's socket on the
// built-in simulated desktop, and the lookup alone (Elements::locate, in
// process) on a window of 2000 nodes, with the accessibility calls it makes
// counted beside the number the search needs.
//
// The 2000-node window:
//
//   window
//   ├─ AXButton ×3
//   └─ AXWebArea "web"
//      └─ AXGroup ×19
//         └─ AXLink ×104      the very last one has identifier "target"
//
// The path [AXWebArea web, AXLink target] counts 4 window children, then all
// 1995 web descendants: 1999 nodes, just inside the 2000-node budget, with the
// target last.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "context/helper_context.hpp"
#include "elements/queries.hpp"
#include "runtime/log.hpp"
#include "sim/sim_desktop.hpp"
#include "support/forwarding_system.hpp"
#include "support/helper_process.hpp"
#include "torvix/core/json.hpp"

namespace {

using namespace torvix;
using platform::AttributeResult;
using platform::AXError;
using platform::Element;

constexpr int kButtons = 3;
constexpr int kGroups = 19;
constexpr int kLinksPerGroup = 104;

std::string largeWindowScenario() {
  json::array groups;
  for (int g = 0; g < kGroups; ++g) {
    json::array children;
    for (int l = 0; l < kLinksPerGroup; ++l) {
      json::object link{{"role", "AXLink"},
                        {"title", "Link " + std::to_string(g * kLinksPerGroup + l)}};
      if (g == kGroups - 1 && l == kLinksPerGroup - 1) link["identifier"] = "target";
      children.push_back(std::move(link));
    }
    groups.push_back(json::object{{"role", "AXGroup"}, {"children", std::move(children)}});
  }
  json::array top;
  for (int b = 0; b < kButtons; ++b)
    top.push_back(json::object{{"role", "AXButton"}, {"title", "B" + std::to_string(b)}});
  top.push_back(
      json::object{{"role", "AXWebArea"}, {"identifier", "web"}, {"children", std::move(groups)}});
  const json::object scenario{
      {"applications",
       json::array{json::object{
           {"pid", 501},
           {"bundleId", "com.example.big"},
           {"active", true},
           {"windows", json::array{json::object{
                           {"number", 1},
                           {"bounds", {{"x", 0}, {"y", 0}, {"width", 800}, {"height", 600}}},
                           {"ax", {{"children", std::move(top)}}}}}}}}}};
  return boost::json::serialize(scenario);
}

// Forwards to the simulated desktop and counts every call made.
class CountingAccessibility final : public platform::Accessibility {
 public:
  explicit CountingAccessibility(platform::Accessibility& inner) : inner_(inner) {}

  std::int64_t calls() const { return calls_; }
  std::int64_t attributeReads() const { return reads_; }
  void reset() { calls_ = reads_ = 0; }

  bool isProcessTrusted() override { return count(), inner_.isProcessTrusted(); }
  bool isProcessTrustedWithPrompt(bool prompt) override {
    return count(), inner_.isProcessTrustedWithPrompt(prompt);
  }
  Element createApplication(platform::Pid pid) override {
    return count(), inner_.createApplication(pid);
  }
  Element createSystemWide() override { return count(), inner_.createSystemWide(); }
  AXError setMessagingTimeout(const Element& e, double s) override {
    return count(), inner_.setMessagingTimeout(e, s);
  }
  AttributeResult copyAttributeValue(const Element& e, std::string_view a) override {
    ++reads_;
    return count(), inner_.copyAttributeValue(e, a);
  }
  AXError setAttributeValue(const Element& e, std::string_view a,
                            const platform::AXValue& v) override {
    return count(), inner_.setAttributeValue(e, a, v);
  }
  platform::SettableResult isAttributeSettable(const Element& e, std::string_view a) override {
    return count(), inner_.isAttributeSettable(e, a);
  }
  AXError performAction(const Element& e, std::string_view a) override {
    return count(), inner_.performAction(e, a);
  }
  platform::ActionNamesResult copyActionNames(const Element& e) override {
    return count(), inner_.copyActionNames(e);
  }
  platform::ElementResult copyElementAtPosition(const Element& r, float x, float y) override {
    return count(), inner_.copyElementAtPosition(r, x, y);
  }
  platform::PidResult getPid(const Element& e) override { return count(), inner_.getPid(e); }

 private:
  void count() { ++calls_; }
  platform::Accessibility& inner_;
  std::int64_t calls_ = 0;
  std::int64_t reads_ = 0;
};

class SilentSystem final : public torvix::testing::ForwardingSystem {
 public:
  using ForwardingSystem::ForwardingSystem;
  void log(platform::LogLevel, std::string_view) override {}
};

// A helper context on the 2000-node desktop whose accessibility calls are counted.
struct LargeWindow {
  explicit LargeWindow(const std::string& scenario = largeWindowScenario())
      : sim(platform::sim::SimDesktop::fromText(scenario, platform::DesktopOptions{})),
        base(sim->desktop()), accessibility(base.accessibility), system(base.system),
        log(system, false),
        context(
            platform::Desktop{accessibility, base.workspace, base.windowServer, base.screenCapture,
                              base.events, base.codeSigning, system, base.facts, base.clipboard},
            log) {}

  std::unique_ptr<platform::sim::SimDesktop> sim;
  platform::Desktop base;
  CountingAccessibility accessibility;
  SilentSystem system;
  Log log;
  HelperContext context;
};

MacSelector targetSelector() {
  return MacSelector{"com.example.big",
                     std::nullopt,
                     {SelectorSegment{.role = "AXWebArea", .identifier = "web"},
                      SelectorSegment{.role = "AXLink", .identifier = "target"}}};
}

// The calls the search itself needs: trust, the application element and its
// time-out, its focused window and that window's time-out; then for every
// node counted its six identifying attributes and its time-out, and a
// children read for the window, the web area and every web descendant (each
// lies above the 8-level limit, so each is asked for children).
std::int64_t callsTheSearchNeeds() {
  const std::int64_t windowChildren = kButtons + 1;
  const std::int64_t webDescendants = kGroups + kGroups * kLinksPerGroup;
  const std::int64_t windowChoice = 1 + 2 + 2;
  const std::int64_t perNode = 6 + 1;
  return windowChoice + (1 + windowChildren * perNode) + (1 + webDescendants * (perNode + 1));
}

void BM_LocateIn2000NodeWindow(benchmark::State& state) {
  LargeWindow desktop;
  const MacSelector selector = targetSelector();
  std::int64_t callsPerLookup = 0;
  std::int64_t readsPerLookup = 0;
  for (auto _ : state) {
    desktop.accessibility.reset();
    Elements::PathMatch match = Elements::locate(desktop.context, selector, 5000);
    benchmark::DoNotOptimize(match);
    callsPerLookup = desktop.accessibility.calls();
    readsPerLookup = desktop.accessibility.attributeReads();
  }
  state.counters["nodes"] = kButtons + 1 + kGroups + kGroups * kLinksPerGroup;
  state.counters["axCalls"] = static_cast<double>(callsPerLookup);
  state.counters["axReads"] = static_cast<double>(readsPerLookup);
  state.counters["axCallsNeeded"] = static_cast<double>(callsTheSearchNeeds());
}
BENCHMARK(BM_LocateIn2000NodeWindow)->Unit(benchmark::kMillisecond);

// A descendant segment beside the full path to the same node, each lookup
// in process as above; the full path is the floor, measured in the same run.
//
// Arg 0, the web window above: the full path walks every node anyway (below
// a web area each segment searches 8 levels), so the descendant segment
// [AXLink target, descendant] walks the same 1999 nodes; it reads only the
// role of the nodes whose role rules them out.
//
// Arg 1, 20 identified groups of 99 titled buttons, the target last: the
// full path [group-19, button] reads 20 + 99 nodes, the descendant search
// every node down to the buttons' level. Nothing can spare a search over a
// tree read live the cost of the nodes it must look at; this figure says
// what that costs.
std::string groupsScenario() {
  json::array groups;
  for (int g = 0; g < 20; ++g) {
    json::array buttons;
    for (int b = 0; b < 99; ++b)
      buttons.push_back(
          json::object{{"role", "AXButton"}, {"title", "Item " + std::to_string(g * 99 + b)}});
    groups.push_back(json::object{{"role", "AXGroup"},
                                  {"identifier", "group-" + std::to_string(g)},
                                  {"children", std::move(buttons)}});
  }
  return boost::json::serialize(json::object{
      {"applications",
       json::array{json::object{
           {"pid", 501},
           {"bundleId", "com.example.big"},
           {"active", true},
           {"windows", json::array{json::object{
                           {"number", 1},
                           {"bounds", {{"x", 0}, {"y", 0}, {"width", 800}, {"height", 600}}},
                           {"ax", {{"children", std::move(groups)}}}}}}}}}});
}

MacSelector lookupSelector(bool groups, bool descendant) {
  if (!groups) {
    if (!descendant) return targetSelector();
    return MacSelector{
        "com.example.big",
        std::nullopt,
        {SelectorSegment{.role = "AXLink", .identifier = "target", .descendant = true}}};
  }
  const SelectorSegment button{.role = "AXButton", .title = "Item 1979", .descendant = descendant};
  if (descendant) return MacSelector{"com.example.big", std::nullopt, {button}};
  return MacSelector{"com.example.big",
                     std::nullopt,
                     {SelectorSegment{.role = "AXGroup", .identifier = "group-19"}, button}};
}

void locateShape(benchmark::State& state, bool descendant) {
  const bool groups = state.range(0) != 0;
  LargeWindow desktop(groups ? groupsScenario() : largeWindowScenario());
  const MacSelector selector = lookupSelector(groups, descendant);
  std::int64_t callsPerLookup = 0;
  for (auto _ : state) {
    desktop.accessibility.reset();
    Elements::PathMatch match = Elements::locate(desktop.context, selector, 5000);
    benchmark::DoNotOptimize(match);
    callsPerLookup = desktop.accessibility.calls();
  }
  state.counters["axCalls"] = static_cast<double>(callsPerLookup);
}

void BM_LocateFullPathFloor(benchmark::State& state) { locateShape(state, false); }
void BM_LocateDescendant(benchmark::State& state) { locateShape(state, true); }
BENCHMARK(BM_LocateFullPathFloor)->ArgName("groups")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LocateDescendant)->ArgName("groups")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// One element.find round trip over the socket, helper process and all, on the
// built-in desktop (the Save button in the Notes toolbar, two levels down).
void BM_FindOverSocket(benchmark::State& state) {
  using namespace torvix::testing;
  TempDir dir;
  const std::string socket = dir.file("h.sock");
  HelperProcess helper(HelperProcess::standardArguments(socket),
                       HelperProcess::Environment{{"TORVIX_AUTOMATION_PLATFORM", "sim"}});
  if (!helper.waitForSocket(socket, std::chrono::seconds(10))) {
    state.SkipWithError("the helper did not start");
    return;
  }
  LineClient client(socket);
  const json::object params{
      {"selector",
       {{"bundleId", "com.example.notes"},
        {"path", json::array{json::object{{"role", "AXToolbar"}},
                             json::object{{"role", "AXButton"}, {"identifier", "save-button"}}}}}}};
  for (auto _ : state) {
    json::object answer = client.call("element.find", params);
    if (answer["ok"] != json::value(true)) {
      state.SkipWithError("element.find failed");
      break;
    }
    benchmark::DoNotOptimize(answer);
  }
}
BENCHMARK(BM_FindOverSocket)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
