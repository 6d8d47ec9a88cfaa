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

#include "helper/sim_context.hpp"
#include "context/helper_context.hpp"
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

TEST(RecordingBacklog, OneGapPerDroppedEventAfterTheEventsAlreadyWaiting) {
  SimContext sim(kScenario);
  Recording& recording = sim.context.recording();
  HeldSink sink;
  startHoldingTheFirstLine(recording, sink);
  // Exactly a full backlog waits behind the held line; three more overflow.
  const int waiting = static_cast<int>(Recording::backlogLimit);
  for (int i = 1; i <= waiting + 3; ++i) recording.received(EventType::leftMouseDown, click(i));
  sink.release();

  const std::vector<HeldSink::Line> lines = sink.waitFor(static_cast<std::size_t>(waiting) + 4);
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(waiting) + 4);
  for (int i = 0; i <= waiting; ++i) {
    ASSERT_EQ(lines[i].name, "capture") << i;
    EXPECT_EQ(lines[i].payload.at("x"), json::value(static_cast<double>(i)));
    EXPECT_EQ(lines[i].payload.at("sequence"), json::value(i + 1));
  }
  for (int i = waiting + 1; i <= waiting + 3; ++i) {
    ASSERT_EQ(lines[i].name, "capture.gap") << i;
    EXPECT_EQ(lines[i].payload.at("reason"), json::value("queue_overflow"));
    EXPECT_EQ(lines[i].payload.at("sequence"), json::value(i + 1));
  }
  const json::object stopped = recording.stop(Params());
  EXPECT_EQ(stopped.at("events"), json::value(waiting + 1));
  EXPECT_EQ(stopped.at("gaps"), json::value(3));

  // The backlog emptied with the queue: a new recording takes events again.
  HeldSink next;
  next.release();
  (void)recording.start(Params(json::object{{"enrichElements", false}}), next.sink());
  recording.received(EventType::leftMouseDown, click(7));
  EXPECT_EQ(next.waitFor(1).front().name, "capture");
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
                        events, real.codeSigning, real.system, real.clipboard},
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
