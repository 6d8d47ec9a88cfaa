// The recording's pipeline in-process on a simulated desktop. The test
// stands in for the tap thread (it calls received() itself) and for the
// client (a sink that can hold the processing queue up), so the backlog and
// the finish can be driven to exact states.
#include "recording/recording.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "context/helper_context.hpp"
#include "helper/sim_context.hpp"
#include "runtime/log.hpp"
#include "sim/sim_desktop.hpp"
#include "torvix/core/provider_error.hpp"

namespace torvix {
namespace {

using namespace std::chrono_literals;
using platform::EventType;
using testing::SimContext;

constexpr const char* kScenario = R"({
  "system": {"trusted": true, "listenAccess": true, "screenCaptureAccess": true},
  "applications": [{"pid": 501, "bundleId": "com.example.notes", "name": "Notes", "active": true}]
})";

platform::InputEvent click(double x) {
  platform::InputEvent event;
  event.type = EventType::leftMouseDown;
  event.location = platform::Point{x, 0};
  return event;
}

// The lines a recording writes. The first one is held in the sink, and with
// it the processing queue, until release().
class HeldSink {
 public:
  struct Line {
    std::string name;
    json::object payload;
  };

  EventSink sink() {
    return [this](json::object payload, std::string_view name) {
      std::unique_lock lock(mutex_);
      lines_.push_back(Line{std::string(name), std::move(payload)});
      changed_.notify_all();
      changed_.wait(lock, [&] { return released_; });
    };
  }
  void waitUntilHeld() {
    std::unique_lock lock(mutex_);
    ASSERT_TRUE(changed_.wait_for(lock, 5s, [&] { return !lines_.empty(); }));
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  // The next line is held again, until release().
  void hold() {
    std::lock_guard lock(mutex_);
    released_ = false;
  }
  std::vector<Line> waitFor(std::size_t count) {
    std::unique_lock lock(mutex_);
    EXPECT_TRUE(changed_.wait_for(lock, 5s, [&] { return lines_.size() >= count; }));
    return lines_;
  }
  std::vector<Line> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Line> lines_;
  bool released_ = false;
};

// Starts a recording without enrichment whose first line, a click at x 0,
// is held in the sink.
void startHoldingTheFirstLine(Recording& recording, HeldSink& sink) {
  (void)recording.start(Params(json::object{{"enrichElements", false}}), sink.sink());
  recording.received(EventType::leftMouseDown, click(0));
  sink.waitUntilHeld();
}

TEST(RecordingBacklog, ConsecutiveDropsBecomeOneGapThatCountsThem) {
  SimContext sim(kScenario);
  Recording& recording = sim.context.recording();
  HeldSink sink;
  startHoldingTheFirstLine(recording, sink);
  // Exactly a full backlog waits behind the held line; many more overflow,
  // and each run of them is one gap line however long it is.
  const int waiting = static_cast<int>(Recording::backlogLimit);
  constexpr int dropped = 5000;
  for (int i = 1; i <= waiting + dropped; ++i)
    recording.received(EventType::leftMouseDown, click(i));
  sink.release();

  std::vector<HeldSink::Line> lines = sink.waitFor(static_cast<std::size_t>(waiting) + 2);
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(waiting) + 2);
  for (int i = 0; i <= waiting; ++i) {
    ASSERT_EQ(lines[i].name, "capture") << i;
    EXPECT_EQ(lines[i].payload.at("x"), json::value(static_cast<double>(i)));
    EXPECT_EQ(lines[i].payload.at("sequence"), json::value(i + 1));
  }
  const json::object& gap = lines.back().payload;
  ASSERT_EQ(lines.back().name, "capture.gap");
  EXPECT_EQ(gap.at("reason"), json::value("queue_overflow"));
  EXPECT_EQ(gap.at("sequence"), json::value(waiting + 2));
  EXPECT_EQ(gap.at("dropped"), json::value(dropped));

  // The next run of drops, after events were taken again, is a gap of its own.
  sink.hold();
  recording.received(EventType::leftMouseDown, click(0));
  (void)sink.waitFor(static_cast<std::size_t>(waiting) + 3);  // that one is held
  for (int i = 1; i <= waiting + 2; ++i) recording.received(EventType::leftMouseDown, click(i));
  sink.release();
  lines = sink.waitFor(2 * (static_cast<std::size_t>(waiting) + 2));
  ASSERT_EQ(lines.size(), 2 * (static_cast<std::size_t>(waiting) + 2));
  EXPECT_EQ(lines.back().name, "capture.gap");
  EXPECT_EQ(lines.back().payload.at("dropped"), json::value(2));
  EXPECT_EQ(lines.back().payload.at("sequence"), json::value(2 * (waiting + 2)));

  const json::object stopped = recording.stop(Params());
  EXPECT_EQ(stopped.at("events"), json::value(2 * (waiting + 1)));
  EXPECT_EQ(stopped.at("gaps"), json::value(2));

  // The backlog emptied with the queue: a new recording takes events again.
  HeldSink next;
  next.release();
  (void)recording.start(Params(json::object{{"enrichElements", false}}), next.sink());
  recording.received(EventType::leftMouseDown, click(7));
  EXPECT_EQ(next.waitFor(1).front().name, "capture");
}

// A text area with the focus and a password field beside it.
constexpr const char* kFieldsScenario = R"({
  "system": {"trusted": true, "listenAccess": true, "screenCaptureAccess": true},
  "applications": [{"pid": 501, "bundleId": "com.example.notes", "name": "Notes", "active": true,
    "focusedElement": "body",
    "windows": [{"number": 4242, "name": "Untitled",
      "bounds": {"x": 100, "y": 100, "width": 600, "height": 400},
      "ax": {"id": "window", "role": "AXWindow", "children": [
        {"id": "body", "role": "AXTextArea", "identifier": "notes-body", "value": "",
         "settable": ["AXValue", "AXFocused"], "frame": {"x": 120, "y": 170, "width": 400, "height": 200}},
        {"id": "password", "role": "AXTextField", "subrole": "AXSecureTextField",
         "identifier": "password", "value": "", "settable": ["AXValue", "AXFocused"],
         "frame": {"x": 120, "y": 400, "width": 200, "height": 30}}]}}]}]
})";

platform::InputEvent typed(std::string characters) {
  platform::InputEvent event;
  event.type = EventType::keyDown;
  event.keyCode = 1;
  event.characters = characters;
  event.charactersIgnoringModifiers = std::move(characters);
  return event;
}

void focus(SimContext& sim, std::string_view node) {
  sim.control(json::object{{"op", "update"}, {"node", node}, {"set", {{"focused", true}}}});
}

bool isClear(const json::object& key, std::string_view characters) {
  return key.at("isSecure") == json::value(false) &&
         key.at("characters") == json::value(characters) && !key.contains("redacted");
}
bool isRedacted(const json::object& key) {
  return key.at("isSecure") == json::value(true) && key.at("redacted") == json::value(true) &&
         !key.contains("characters") && !key.contains("charactersIgnoringModifiers") &&
         !key.contains("keyCode") && !key.contains("modifiers");
}

// Whether a key is kept private is what held when it was typed, with or
// without enrichment: the processing queue may run long after the focus and
// secure input have changed.
TEST(RecordingKeys, ProtectionIsDecidedWhenTheKeyIsTypedWithOrWithoutEnrichment) {
  for (const bool enrich : {false, true}) {
    SCOPED_TRACE(enrich ? "enriched" : "not enriched");
    SimContext sim(kFieldsScenario);
    Recording& recording = sim.context.recording();
    HeldSink sink;
    (void)recording.start(Params(json::object{{"enrichElements", enrich}}), sink.sink());
    recording.received(EventType::leftMouseDown, click(0));
    sink.waitUntilHeld();

    focus(sim, "password");
    recording.received(EventType::keyDown, typed("s"));
    focus(sim, "body");
    recording.received(EventType::keyDown, typed("b"));
    sim.setSystem({{"secureInput", true}});
    recording.received(EventType::keyDown, typed("c"));
    sim.setSystem({{"secureInput", false}});
    focus(sim, "password");  // the queue now runs with the password field focused
    sink.release();

    std::vector<json::object> keys;
    for (const HeldSink::Line& line : sink.waitFor(5)) {
      if (line.name == "capture" && line.payload.at("source") == json::value("keyboard"))
        keys.push_back(line.payload);
    }
    ASSERT_EQ(keys.size(), 3U);
    EXPECT_TRUE(isRedacted(keys[0])) << json::value(keys[0]);
    EXPECT_TRUE(isClear(keys[1], "b")) << json::value(keys[1]);
    EXPECT_TRUE(isRedacted(keys[2])) << json::value(keys[2]);
    if (enrich) {
      // The plain key names the field it was typed into, not the one
      // focused when it was processed.
      EXPECT_EQ(keys[1].at("element").at("identifier"), json::value("notes-body"));
      EXPECT_EQ(keys[0].at("element").at("isSecure"), json::value(true));
    } else {
      for (const json::object& key : keys) EXPECT_FALSE(key.contains("element"));
    }
    (void)recording.stop(Params());
  }
}

// A period of secure input between two watchdog ticks still says that keys
// were kept back.
TEST(RecordingKeys, ASecureInputPeriodSeenOnlyByAKeyIsReported) {
  SimContext sim(kFieldsScenario);
  Recording& recording = sim.context.recording();
  HeldSink sink;
  sink.release();
  (void)recording.start(Params(json::object{{"enrichElements", false}}), sink.sink());
  sim.setSystem({{"secureInput", true}});
  recording.received(EventType::keyDown, typed("c"));
  sim.setSystem({{"secureInput", false}});
  recording.received(EventType::keyDown, typed("d"));

  const std::vector<HeldSink::Line> lines = sink.waitFor(3);
  ASSERT_EQ(lines.size(), 3U);
  EXPECT_EQ(lines[0].name, "capture.gap");
  EXPECT_EQ(lines[0].payload.at("reason"), json::value("secure_input"));
  EXPECT_TRUE(isRedacted(lines[1].payload)) << json::value(lines[1].payload);
  EXPECT_TRUE(isClear(lines[2].payload, "d")) << json::value(lines[2].payload);
  EXPECT_EQ(recording.stop(Params()).at("gaps"), json::value(1));
}

TEST(RecordingFinish, DropsWhatIsStillWaitingAndWritesNothingAfterwards) {
  SimContext sim(kScenario);
  Recording& recording = sim.context.recording();
  HeldSink sink;
  startHoldingTheFirstLine(recording, sink);
  for (int i = 1; i <= 10; ++i) recording.received(EventType::leftMouseDown, click(i));

  json::object stopped;
  std::thread stopper([&] { stopped = recording.stop(Params()); });
  ASSERT_TRUE(testing::eventually([&] { return !recording.active(); }, 5s));
  sink.release();
  stopper.join();

  EXPECT_EQ(stopped.at("events"), json::value(1));
  EXPECT_EQ(sink.lines().size(), 1U);
  // Events after the finish go nowhere.
  recording.received(EventType::leftMouseDown, click(11));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(sink.lines().size(), 1U);
  EXPECT_EQ(recording.finish().events, 1) << "finishing twice is harmless";
}

// Events whose tap creation hangs until released; the taps it hands out
// report whether they ever ran and when they are gone.
class HangingTapEvents final : public platform::Events {
 public:
  explicit HangingTapEvents(platform::Events& inner) : inner_(inner) {}

  std::shared_ptr<platform::EventSource> createSource(int stateId) override {
    return inner_.createSource(stateId);
  }
  std::optional<platform::InputEvent> createMouseEvent(platform::EventSource* source,
                                                       EventType type, platform::Point location,
                                                       std::int64_t button) override {
    return inner_.createMouseEvent(source, type, location, button);
  }
  std::optional<platform::InputEvent> createKeyboardEvent(platform::EventSource* source,
                                                          std::uint16_t keyCode,
                                                          bool keyDown) override {
    return inner_.createKeyboardEvent(source, keyCode, keyDown);
  }
  void post(const platform::InputEvent& event) override { inner_.post(event); }
  bool preflightListenAccess() override { return inner_.preflightListenAccess(); }
  bool requestListenAccess() override { return inner_.requestListenAccess(); }

  std::unique_ptr<platform::EventTap> createListenOnlyTap(std::uint64_t mask,
                                                          platform::TapCallback callback) override {
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return released_; });
    }
    return std::make_unique<ObservedTap>(inner_.createListenOnlyTap(mask, std::move(callback)),
                                         *this);
  }

  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  // The next line is held again, until release().
  void hold() {
    std::lock_guard lock(mutex_);
    released_ = false;
  }
  std::atomic<int> runs{0};
  std::atomic<int> destroyed{0};

 private:
  class ObservedTap final : public platform::EventTap {
   public:
    ObservedTap(std::unique_ptr<platform::EventTap> inner, HangingTapEvents& owner)
        : inner_(std::move(inner)), owner_(owner) {}
    ~ObservedTap() override {
      inner_.reset();
      ++owner_.destroyed;
    }
    void run() override {
      ++owner_.runs;
      inner_->run();
    }
    void setEnabled(bool enabled) override { inner_->setEnabled(enabled); }
    bool isEnabled() const override { return inner_->isEnabled(); }
    void stop() override { inner_->stop(); }

   private:
    std::unique_ptr<platform::EventTap> inner_;
    HangingTapEvents& owner_;
  };

  platform::Events& inner_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool released_ = false;
};

TEST(RecordingTap, ATapThatComesTooLateIsRefusedAndNeverRuns) {
  std::unique_ptr<platform::sim::SimDesktop> sim =
      platform::sim::SimDesktop::fromText(kScenario, platform::DesktopOptions{});
  const platform::Desktop real = sim->desktop();
  HangingTapEvents events(real.events);
  const Log log(real.system, false);
  HelperContext context(
      platform::Desktop{real.accessibility, real.workspace, real.windowServer, real.screenCapture,
                        events, real.codeSigning, real.system, real.facts, real.clipboard},
      log);

  try {
    (void)context.recording().start(Params(), [](const json::object&, std::string_view) {});
    FAIL() << "the recording started without a tap";
  } catch (const ProviderError& error) {
    EXPECT_EQ(error.code(), "permission_denied");
    EXPECT_EQ(error.message(), "The event tap could not be created");
    EXPECT_EQ(error.details().at("permission"), json::value("inputMonitoring"));
    EXPECT_EQ(error.details().at("dispatch"), json::value("none"));
  }
  EXPECT_FALSE(context.recording().active());

  events.release();
  EXPECT_TRUE(testing::eventually([&] { return events.destroyed.load() == 1; }, 5s));
  EXPECT_EQ(events.runs.load(), 0);
}

}  // namespace
}  // namespace torvix
