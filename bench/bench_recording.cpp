// The recording pipeline on an in-process simulated desktop:
//
//   Pipeline/enrich:0|1   events per second from the tap stage to an encoded
//                         line, in batches that stay inside the backlog, with
//                         and without the element lookup of every event
//   TapStage              the tap callback's own work, per batch of 1000 events
//                         and per event (the part that must return before
//                         the platform hands over its next event)
//   TapToWire/enrich:0|1/perMs:1|10
//                         the delay from the event's time stamp, through the
//                         simulated tap, the processing queue and the writer,
//                         to the line arriving at the other end of a socket,
//                         for 2 s of 1 or 10 clicks every millisecond (1,000
//                         or 10,000 a second); percentiles in microseconds
//   CallbackToLine/enrich:0|1/perMs:1|10
//                         the helper's own share of that delay: from the call
//                         into the tap stage to the encoded line in the sink,
//                         paced the same way
//
//   bench_recording --benchmark_filter=TapToWire
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "context/helper_context.hpp"
#include "recording/recording.hpp"
#include "runtime/log.hpp"
#include "runtime/server.hpp"
#include "sim/sim_desktop.hpp"
#include "support/helper_process.hpp"
#include "torvix/core/framing.hpp"

namespace {

using namespace std::chrono_literals;
using torvix::json::object;
using torvix::platform::EventType;
using torvix::platform::InputEvent;
using SteadyClock = std::chrono::steady_clock;

// One application whose window is full of buttons, so every click lands on
// an element two levels below its window.
constexpr const char* kScenario = R"({
  "system": {"trusted": true, "listenAccess": true, "screenCaptureAccess": true},
  "applications": [
    {"pid": 501, "bundleId": "com.example.notes", "name": "Notes", "active": true, "focusedElement": "body",
     "windows": [{"number": 4242, "name": "Untitled", "bounds": {"x": 0, "y": 0, "width": 800, "height": 600},
       "ax": {"id": "notes-window", "role": "AXWindow", "children": [
         {"id": "toolbar", "role": "AXToolbar", "frame": {"x": 0, "y": 0, "width": 800, "height": 100}, "children": [
           {"id": "save", "role": "AXButton", "title": "Save", "actions": ["AXPress"],
            "frame": {"x": 0, "y": 0, "width": 400, "height": 100}},
           {"id": "open", "role": "AXButton", "title": "Open", "actions": ["AXPress"],
            "frame": {"x": 400, "y": 0, "width": 400, "height": 100}}]},
         {"id": "body", "role": "AXTextArea", "value": "", "settable": ["AXValue"],
          "frame": {"x": 0, "y": 100, "width": 800, "height": 500}}]}}]}
  ]
})";

constexpr int kBatch = 1000;  // below the backlog of 1024

InputEvent clickAt(double x) {
  InputEvent event;
  event.type = EventType::leftMouseDown;
  event.location = torvix::platform::Point{x, 50};
  event.clickState = 1;
  return event;
}

// A helper context on the simulated desktop.
struct Desktop {
  Desktop()
      : sim(torvix::platform::sim::SimDesktop::fromText(kScenario,
                                                        torvix::platform::DesktopOptions{})),
        log(sim->desktop().system, false), context(sim->desktop(), log) {}

  std::unique_ptr<torvix::platform::sim::SimDesktop> sim;
  torvix::Log log;
  torvix::HelperContext context;
};

// Encodes every line as the writer would and counts them. The waiter is
// woken once its count is reached, not for every line, so that the sink
// costs the processing queue no more than a real writer would.
class CountingSink {
 public:
  torvix::EventSink sink() {
    return [this](object payload, std::string_view name) {
      const std::string line = torvix::Framing::event(name, std::move(payload));
      benchmark::DoNotOptimize(line.data());
      std::lock_guard lock(mutex_);
      if (++lines_ == target_) changed_.notify_all();
    };
  }
  void waitFor(std::int64_t count) {
    std::unique_lock lock(mutex_);
    target_ = count;
    changed_.wait(lock, [&] { return lines_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::int64_t lines_ = 0;
  std::int64_t target_ = -1;
};

object startParams(bool enrich) { return object{{"enrichElements", enrich}}; }

void Pipeline(benchmark::State& state) {
  Desktop desktop;
  CountingSink lines;
  torvix::Recording& recording = desktop.context.recording();
  (void)recording.start(torvix::Params(startParams(state.range(0) != 0)), lines.sink());
  std::int64_t sent = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) recording.received(EventType::leftMouseDown, clickAt(i % 800));
    sent += kBatch;
    lines.waitFor(sent);
  }
  const torvix::Recording::Counts counts = recording.finish();
  if (counts.gaps != 0) state.SkipWithError("the backlog overflowed");
  state.SetItemsProcessed(sent);
}
BENCHMARK(Pipeline)
    ->ArgName("enrich")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The tap thread's share of each event. A key costs more than a click: where
// it went (the focused element and its password state) is read as it arrives.
void TapStage(benchmark::State& state) {
  Desktop desktop;
  CountingSink lines;
  torvix::Recording& recording = desktop.context.recording();
  (void)recording.start(torvix::Params(startParams(false)), lines.sink());
  const bool keys = state.range(0) != 0;
  torvix::platform::InputEvent key;
  key.type = EventType::keyDown;
  key.keyCode = 4;
  key.characters = key.charactersIgnoringModifiers = "h";
  std::int64_t sent = 0;
  for (auto _ : state) {
    const auto begin = SteadyClock::now();
    for (int i = 0; i < kBatch; ++i) {
      if (keys) {
        recording.received(EventType::keyDown, key);
      } else {
        recording.received(EventType::leftMouseDown, clickAt(i % 800));
      }
    }
    const auto elapsed = SteadyClock::now() - begin;
    state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
    sent += kBatch;
    // The queue drains outside the measured time.
    lines.waitFor(sent);
  }
  (void)recording.finish();
  // Seconds per event of measured time.
  state.counters["per_event"] = benchmark::Counter(
      static_cast<double>(sent), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(TapStage)->ArgName("keys")->Arg(0)->Arg(1)->UseManualTime()->Unit(
    benchmark::kMicrosecond);

// Reads lines from a socket and notes, for each capture, the time from its
// eventTimestampNs (the simulated desktop stamps events on the steady clock)
// to its arrival.
class WireReader {
 public:
  explicit WireReader(int fd) : fd_(fd), thread_([this] { read(); }) {}
  ~WireReader() { thread_.join(); }

  std::vector<double> delaysMicroseconds() {
    std::lock_guard lock(mutex_);
    return delays_;
  }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return delays_.size();
  }

 private:
  void read() {
    std::string pending;
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) return;
      const std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   SteadyClock::now().time_since_epoch())
                                   .count();
      pending.append(buffer, static_cast<std::size_t>(n));
      for (std::size_t newline = pending.find('\n'); newline != std::string::npos;
           newline = pending.find('\n')) {
        const std::string line = pending.substr(0, newline);
        pending.erase(0, newline + 1);
        const object envelope = boost::json::parse(line).as_object();
        const object& payload = envelope.at("payload").as_object();
        const std::int64_t stamped = payload.at("eventTimestampNs").to_number<std::int64_t>();
        std::lock_guard lock(mutex_);
        delays_.push_back(static_cast<double>(now - stamped) / 1000.0);
      }
    }
  }

  int fd_;
  std::mutex mutex_;
  std::vector<double> delays_;
  std::thread thread_;
};

double percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1));
  return values[index];
}

std::int64_t steadyNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now().time_since_epoch())
      .count();
}

void reportDelays(benchmark::State& state, const std::vector<double>& delays,
                  const torvix::Recording::Counts& counts) {
  state.counters["events"] = static_cast<double>(counts.events);
  state.counters["gaps"] = static_cast<double>(counts.gaps);
  state.counters["p50_us"] = percentile(delays, 0.50);
  state.counters["p99_us"] = percentile(delays, 0.99);
  state.counters["max_us"] = percentile(delays, 1.0);
  const auto within =
      std::count_if(delays.begin(), delays.end(), [](double d) { return d <= 1000.0; });
  state.counters["within_1ms_pct"] =
      delays.empty() ? 0 : 100.0 * static_cast<double>(within) / static_cast<double>(delays.size());
}

constexpr int kPacedMilliseconds = 2000;

// With and without enrichment, at 1 and at 10 clicks a millisecond; one run
// each, since every run is 2 s of paced input.
void pacedRuns(benchmark::internal::Benchmark* runs) {
  runs->ArgNames({"enrich", "perMs"})->Args({0, 1})->Args({1, 1})->Args({0, 10})->Args({1, 10});
  runs->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
}

// The helper's own share of the delay: from the tap callback's call into
// received() to the encoded line in the sink, on the processing queue.
void CallbackToLine(benchmark::State& state) {
  const int perMillisecond = static_cast<int>(state.range(1));
  for (auto _ : state) {
    Desktop desktop;
    std::mutex mutex;
    std::vector<double> delays;
    torvix::EventSink sink = [&](object payload, std::string_view name) {
      const std::int64_t stamped = payload.at("eventTimestampNs").to_number<std::int64_t>();
      const std::string line = torvix::Framing::event(name, std::move(payload));
      benchmark::DoNotOptimize(line.data());
      const std::int64_t now = steadyNanoseconds();
      std::lock_guard lock(mutex);
      delays.push_back(static_cast<double>(now - stamped) / 1000.0);
    };
    torvix::Recording& recording = desktop.context.recording();
    (void)recording.start(torvix::Params(startParams(state.range(0) != 0)), sink);
    auto next = SteadyClock::now();
    for (int ms = 0; ms < kPacedMilliseconds; ++ms) {
      for (int i = 0; i < perMillisecond; ++i) {
        InputEvent event = clickAt(100 + 50 * i);
        event.timestampNs = steadyNanoseconds();
        recording.received(EventType::leftMouseDown, event);
      }
      next += 1ms;
      std::this_thread::sleep_until(next);
    }
    const auto expected = static_cast<std::size_t>(perMillisecond) * kPacedMilliseconds;
    if (!torvix::testing::eventually(
            [&] {
              std::lock_guard lock(mutex);
              return delays.size() >= expected;
            },
            10s)) {
      state.SkipWithError("not every click reached the sink");
    }
    const torvix::Recording::Counts counts = recording.finish();
    std::lock_guard lock(mutex);
    reportDelays(state, delays, counts);
  }
}
BENCHMARK(CallbackToLine)->Apply(pacedRuns);

void TapToWire(benchmark::State& state) {
  const int perMillisecond = static_cast<int>(state.range(1));
  for (auto _ : state) {
    Desktop desktop;
    int sockets[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0) {
      state.SkipWithError("socketpair failed");
      return;
    }
    std::mutex writeLock;
    const int writeEnd = sockets[0];
    auto reader = std::make_unique<WireReader>(sockets[1]);
    torvix::EventSink sink = [&](object payload, std::string_view name) {
      const std::string line = torvix::Framing::event(name, std::move(payload));
      std::lock_guard lock(writeLock);
      torvix::writeAll(writeEnd, line);
    };
    torvix::Recording& recording = desktop.context.recording();
    (void)recording.start(torvix::Params(startParams(state.range(0) != 0)), sink);

    torvix::json::array batch;
    for (int i = 0; i < perMillisecond; ++i) {
      batch.push_back(object{{"type", "leftMouseDown"}, {"x", 100 + 50 * i}, {"y", 50}});
    }
    const object request{{"op", "userInput"}, {"events", batch}};
    auto next = SteadyClock::now();
    for (int ms = 0; ms < kPacedMilliseconds; ++ms) {
      (void)desktop.sim->control(request);
      next += 1ms;
      std::this_thread::sleep_until(next);
    }
    const auto expected = static_cast<std::size_t>(perMillisecond) * kPacedMilliseconds;
    if (!torvix::testing::eventually([&] { return reader->count() >= expected; }, 10s)) {
      state.SkipWithError("not every click reached the socket");
    }
    const torvix::Recording::Counts counts = recording.finish();
    ::shutdown(writeEnd, SHUT_WR);
    const std::vector<double> delays = reader->delaysMicroseconds();
    reader.reset();
    ::close(sockets[0]);
    ::close(sockets[1]);

    reportDelays(state, delays, counts);
  }
}
BENCHMARK(TapToWire)->Apply(pacedRuns);

}  // namespace

BENCHMARK_MAIN();
