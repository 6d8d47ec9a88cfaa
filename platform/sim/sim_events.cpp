#include <chrono>

#include "sim/sim_services.hpp"
#include "torvix/core/text.hpp"

namespace torvix::platform::sim {

namespace {

std::int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A listen-only tap: events wait in its queue until the thread running it
// takes them; the callback runs with no lock held.
class SimEventTap : public EventTap {
 public:
  SimEventTap(std::shared_ptr<TapQueue> queue, TapCallback callback)
      : queue_(std::move(queue)), callback_(std::move(callback)) {}
  ~SimEventTap() override { stop(); }

  void run() override {
    for (;;) {
      std::pair<EventType, InputEvent> next;
      {
        std::unique_lock<std::mutex> lock(queue_->mu);
        queue_->cv.wait(lock, [&] { return queue_->stopped || !queue_->events.empty(); });
        if (queue_->stopped) return;
        next = std::move(queue_->events.front());
        queue_->events.pop_front();
      }
      callback_(next.first, next.second);
      std::lock_guard<std::mutex> lock(queue_->mu);
      ++queue_->handled;
      queue_->handledChanged.notify_all();
    }
  }

  void setEnabled(bool enabled) override {
    std::lock_guard<std::mutex> lock(queue_->mu);
    queue_->enabled = enabled;
  }

  bool isEnabled() const override {
    std::lock_guard<std::mutex> lock(queue_->mu);
    return queue_->enabled;
  }

  void stop() override {
    std::lock_guard<std::mutex> lock(queue_->mu);
    queue_->stopped = true;
    queue_->events.clear();
    queue_->cv.notify_all();
    queue_->handledChanged.notify_all();
  }

 private:
  std::shared_ptr<TapQueue> queue_;
  TapCallback callback_;
};

}  // namespace

std::shared_ptr<EventSource> SimEvents::createSource(int /*stateId*/) {
  return std::make_shared<EventSource>();
}

std::optional<InputEvent> SimEvents::createMouseEvent(EventSource* /*source*/, EventType type,
                                                      Point location, std::int64_t button) {
  if (!isMouseEventType(type)) return std::nullopt;
  InputEvent e;
  e.type = type;
  e.location = location;
  e.mouseButton = button;
  return e;
}

std::optional<InputEvent> SimEvents::createKeyboardEvent(EventSource* /*source*/,
                                                         std::uint16_t keyCode, bool keyDown) {
  InputEvent e;
  e.type = keyDown ? EventType::keyDown : EventType::keyUp;
  e.keyCode = keyCode;
  return e;
}

void SimEvents::post(const InputEvent& event) {
  InputEvent e = event;
  if (e.timestampNs == 0) e.timestampNs = nowNs();
  if ((e.type == EventType::keyDown || e.type == EventType::keyUp) && !e.characters) {
    // What the key event object would report: the Unicode text the event
    // carries, else what the key gives on a US keyboard.
    e.characters = e.unicode.empty() ? charactersForKey(e.keyCode, e.flags, false)
                                     : text::fromUtf16(e.unicode);
    e.charactersIgnoringModifiers =
        e.unicode.empty() ? charactersForKey(e.keyCode, e.flags, true) : text::fromUtf16(e.unicode);
  }
  std::lock_guard<std::mutex> lock(world_->mu);
  world_->posted.push_back(eventJson(e));
  world_->applyEvent(e);
  (void)world_->deliverToTaps(e.type, e);
}

bool SimEvents::preflightListenAccess() {
  std::lock_guard<std::mutex> lock(world_->mu);
  return world_->model.system.listenAccess;
}

bool SimEvents::requestListenAccess() {
  std::lock_guard<std::mutex> lock(world_->mu);
  SystemSettings& s = world_->model.system;
  const bool granted = s.listenAccess;
  world_->countPermissionRequest("inputMonitoring", granted, true);
  if (s.grantOnRequest) s.listenAccess = true;
  return granted;
}

std::unique_ptr<EventTap> SimEvents::createListenOnlyTap(std::uint64_t mask, TapCallback callback) {
  std::lock_guard<std::mutex> lock(world_->mu);
  // A listen-only tap needs Input Monitoring, as on the platform.
  if (world_->model.system.tap == "fails" || !world_->model.system.listenAccess) return nullptr;
  auto queue = std::make_shared<TapQueue>();
  queue->mask = mask;
  world_->taps.push_back(queue);
  return std::make_unique<SimEventTap>(std::move(queue), std::move(callback));
}

}  // namespace torvix::platform::sim
