// element.tree of 2000 nodes on the simulated desktop: the whole round trip to
// a real helper process, and the same request dispatched in-process (the
// helper's own time: resolution, every accessibility read, canonical
// selectors and encoding the answer line).
//
// The window holds 20 groups of 99 buttons (2001 elements with the window);
// maxNodes 2000 lists all but the last button. The argument says whether the
// buttons carry identifiers: without them (as in many lists and toolbars)
// they are told apart by title only, so each canonical segment is compared in
// full with all 98 siblings; with them the comparison stops at the identifier.
//
//   bench_tree
//   bench_tree --benchmark_filter=InProcess
#include <benchmark/benchmark.h>

#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "context/helper_context.hpp"
#include "dispatch/dispatcher.hpp"
#include "runtime/log.hpp"
#include "sim/sim_desktop.hpp"
#include "support/helper_process.hpp"
#include "torvix/core/framing.hpp"

namespace {

using torvix::json::array;
using torvix::json::object;
using namespace std::chrono_literals;

constexpr int kGroups = 20;
constexpr int kButtonsPerGroup = 99;

object frame(int x, int y, int width, int height) {
  return object{{"x", x}, {"y", y}, {"width", width}, {"height", height}};
}

// `identified`: every button has an identifier of its own; otherwise buttons
// are told apart by title only.
std::string scenario(bool identified) {
  array groups;
  for (int g = 0; g < kGroups; ++g) {
    array buttons;
    for (int b = 0; b < kButtonsPerGroup; ++b) {
      object button{{"role", "AXButton"},
                    {"title", "Item " + std::to_string(b)},
                    {"actions", array{"AXPress"}},
                    {"frame", frame(10 + 14 * b, 40 + 40 * g, 12, 30)}};
      if (identified) button["identifier"] = "item-" + std::to_string(b);
      buttons.push_back(std::move(button));
    }
    groups.push_back(object{{"role", "AXGroup"},
                            {"identifier", "group-" + std::to_string(g)},
                            {"frame", frame(0, 40 + 40 * g, 1440, 40)},
                            {"children", std::move(buttons)}});
  }
  object window{{"number", 7000},
                {"name", "Big"},
                {"bounds", frame(0, 0, 1440, 900)},
                {"ax", object{{"id", "big"}, {"children", std::move(groups)}}}};
  return boost::json::serialize(object{
      {"applications", array{object{{"pid", 601},
                                    {"bundleId", "com.example.big"},
                                    {"name", "Big"},
                                    {"executable", "/Applications/Big.app/Contents/MacOS/Big"},
                                    {"active", true},
                                    {"windows", array{std::move(window)}}}}}});
}

const std::string kRequest = boost::json::serialize(
    object{{"id", "bench-tree"},
           {"method", "element.tree"},
           {"params",
            object{{"selector", object{{"bundleId", "com.example.big"},
                                       {"window", object{{"role", "AXWindow"}, {"title", "Big"}}},
                                       {"path", array{}}}},
                   {"maxDepth", 16},
                   {"maxNodes", 2000}}}});

// Fails the benchmark unless the answer lists 2000 nodes.
void checkAnswer(benchmark::State& state, const std::string& line) {
  const torvix::json::value answer = boost::json::parse(line);
  const torvix::json::value* result = answer.as_object().if_contains("result");
  if (!result || result->at("count") != torvix::json::value(2000)) {
    state.SkipWithError(("unexpected answer: " + line.substr(0, 200)).c_str());
  }
}

// The client waits on the socket, so the time is wall-clock time.
void BM_TreeEndToEnd(benchmark::State& state) {
  torvix::testing::TempDir dir;
  const std::string path = dir.file("big.json");
  std::ofstream(path) << scenario(state.range(0) != 0);
  const std::string socket = dir.file("h.sock");
  torvix::testing::HelperProcess helper(
      torvix::testing::HelperProcess::standardArguments(socket),
      {{"TORVIX_AUTOMATION_PLATFORM", "sim:" + path}, {"TORVIX_AUTOMATION_LOG", std::nullopt}});
  if (!helper.waitForSocket(socket, 10s)) {
    state.SkipWithError("the helper did not listen");
    return;
  }
  const std::unique_ptr<torvix::testing::LineClient> client =
      torvix::testing::connectAsClient(socket, 10s);
  if (!client) {
    state.SkipWithError("the helper did not serve");
    return;
  }
  client->sendLine(kRequest);
  checkAnswer(state, client->readLine(30s).value_or(""));
  for (auto _ : state) {
    client->sendLine(kRequest);
    std::optional<std::string> line = client->readLine(30s);
    benchmark::DoNotOptimize(line);
  }
}
BENCHMARK(BM_TreeEndToEnd)
    ->ArgName("identified")
    ->Arg(0)
    ->Arg(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_TreeInProcess(benchmark::State& state) {
  const std::unique_ptr<torvix::platform::sim::SimDesktop> sim =
      torvix::platform::sim::SimDesktop::fromText(scenario(state.range(0) != 0),
                                                  torvix::platform::DesktopOptions{});
  const torvix::platform::Desktop desktop = sim->desktop();
  const torvix::Log log(desktop.system, false);
  torvix::HelperContext context(desktop, log);
  torvix::Dispatcher dispatcher(context);
  const torvix::Framing::ParseResult parsed = torvix::Framing::parse(kRequest);
  const torvix::Request& request = std::get<torvix::Request>(parsed);
  const std::function<void(std::string)> events = [](std::string) {};
  checkAnswer(state, dispatcher.handle(request, events));
  for (auto _ : state) {
    std::string line = dispatcher.handle(request, events);
    benchmark::DoNotOptimize(line);
  }
}
BENCHMARK(BM_TreeInProcess)->ArgName("identified")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
