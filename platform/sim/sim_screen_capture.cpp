/*
 * Plays screen recording for the simulated desktop: permission, the list of shareable content, and
 * streams that deliver at most one frame. createStream() checks size and target and hands back a
 * stream; its start() spawns a worker that reads the scenario's capture mode, reports the start,
 * and then sends the output a frame, an error or nothing. The world's mutex covers reads of the
 * model and rendering, and is released before a completion or the output is called. stopped_ is
 * the signal from the caller's side to the worker.
 */
#include <pthread.h>

#include <atomic>
#include <cmath>
#include <new>
#include <thread>

#include "sim/sim_services.hpp"
#include "torvix/platform/named_thread.hpp"

namespace torvix::platform::sim {

namespace {

constexpr const char* kDeclined = "The user declined TCCs for application, window, display capture";

bool startsWith(const std::string& s, std::string_view prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

// One stream: started, it renders the desktop as it is at that moment and
// hands the frame over on a thread of its own, as the platform's queue would.
class SimCaptureStream : public CaptureStream {
 public:
  SimCaptureStream(std::shared_ptr<World> world, ContentFilter filter,
                   StreamConfiguration configuration, StreamOutput& output)
      : world_(std::move(world)), filter_(std::move(filter)), configuration_(configuration),
        output_(output) {}

  // Joining keeps the members alive while the worker uses them. The output must outlive the
  // stream, and the stream must not be destroyed from a callback on its own worker, which would
  // then join itself.
  ~SimCaptureStream() override {
    stopped_ = true;
    if (worker_.joinable()) worker_.join();
  }

  void start(std::function<void(std::optional<std::string>)> completion) override {
    // A finished worker stays joinable until the destructor, so a stream starts once in its life.
    // The refusal is posted so that the completion does not run inside start().
    if (worker_.joinable()) {
      world_->scheduler.post(
          [completion] { completion(std::string("The stream is already running")); });
      return;
    }
    worker_ = std::thread([this, completion] { guardedRun(completion); });
  }

  void stop(std::function<void(std::optional<std::string>)> completion) override {
    // Only raises the flag: the completion can arrive while the worker is still busy, and the
    // destructor is what waits for it.
    stopped_ = true;
    world_->scheduler.post([completion] { completion(std::nullopt); });
  }

 private:
  // A frame too large for the memory left (a huge display) fails the stream
  // as the platform's would, instead of ending the process from this thread.
  void guardedRun(const std::function<void(std::optional<std::string>)>& completion) {
    bool started = false;
    const auto startedOnce = [&](std::optional<std::string> error) {
      // Set before the call, so a completion that throws is not called a second time with the
      // failure below.
      started = true;
      completion(std::move(error));
    };
    const char* failure = nullptr;
    try {
      run(startedOnce);
      return;
    } catch (const std::bad_alloc&) {
      failure = "The frame does not fit in memory";
    } catch (...) {
      failure = "The frame could not be rendered";
    }
    try {
      // Until the start has been reported, a failure belongs to the completion; after that, to the
      // output.
      if (!started) {
        completion(std::string(failure));
      } else if (!stopped_) {
        output_.didStopWithError(failure);
      }
    } catch (...) {
      // Out of memory even for the message: the caller's wait runs out.
    }
  }

  void run(const std::function<void(std::optional<std::string>)>& completion) {
    // Sample buffers reach the helper on its "torvix-capture" queue; this
    // thread plays that queue.
    nameCurrentThread("torvix-capture");
    std::string mode;
    bool allowed = false;
    {
      std::lock_guard<std::mutex> lock(world_->mu);
      mode = world_->model.system.capture;
      allowed = world_->model.system.screenCaptureAccess;
    }
    if (!allowed) {
      completion(std::string(kDeclined));
      return;
    }
    if (startsWith(mode, "startFails:")) {
      completion(mode.substr(std::string_view("startFails:").size()));
      return;
    }
    // The modes below fail only after a successful start, so the caller sees the start first and
    // the trouble later.
    completion(std::nullopt);
    if (stopped_) return;
    if (startsWith(mode, "streamError:")) {
      output_.didStopWithError(mode.substr(std::string_view("streamError:").size()));
      return;
    }
    if (mode == "noFrame") {
      // Frames arrive, but none of them is complete.
      output_.didOutputFrame(Frame{FrameStatus::idle, std::nullopt});
      return;
    }
    Image image;
    {
      // Locked again only now: the frame shows changes made since the start was reported, even by
      // the completion itself.
      std::lock_guard<std::mutex> lock(world_->mu);
      image = renderFrame(*world_, filter_, configuration_);
    }
    // A stop that came during rendering drops the finished frame.
    if (!stopped_) output_.didOutputFrame(Frame{FrameStatus::complete, std::move(image)});
  }

  std::shared_ptr<World> world_;
  const ContentFilter filter_;
  const StreamConfiguration configuration_;
  StreamOutput& output_;
  std::atomic<bool> stopped_{false};
  std::thread worker_;
};

}  // namespace

bool SimScreenCapture::preflightAccess() {
  std::lock_guard<std::mutex> lock(world_->mu);
  return world_->model.system.screenCaptureAccess;
}

bool SimScreenCapture::requestAccess() {
  std::lock_guard<std::mutex> lock(world_->mu);
  SystemSettings& s = world_->model.system;
  // Read before the grant: with grantOnRequest, the first request still returns false and the next
  // one true.
  const bool granted = s.screenCaptureAccess;
  world_->countPermissionRequest("screenRecording", granted, true);
  if (s.grantOnRequest) s.screenCaptureAccess = true;
  return granted;
}

void SimScreenCapture::shareableContent(std::function<void(ShareableContentResult)> completion) {
  std::lock_guard<std::mutex> lock(world_->mu);
  const SystemSettings& s = world_->model.system;
  ShareableContentResult result;
  // Comes before the access check, so this mode stays silent even without access.
  if (s.shareableContent == "timeout") return;  // the platform never answers
  if (!s.screenCaptureAccess) {
    result.errorDescription = kDeclined;
  } else if (startsWith(s.shareableContent, "fails:")) {
    result.errorDescription = s.shareableContent.substr(std::string_view("fails:").size());
  } else {
    ShareableContent content;
    for (const Display& d : world_->model.displays)
      content.displays.push_back(
          ShareableDisplay{d.id, d.frame, d.frame.size.width, d.frame.size.height});
    // On-screen windows only, desktop windows left out, front to back.
    for (Window* w : world_->windowsFrontToBack()) {
      if (w->desktopElement || !world_->isOnScreen(*w)) continue;
      content.windows.push_back(
          ShareableWindow{w->number, w->bounds, w->owner, w->name.value_or(""), true});
    }
    result.content = std::move(content);
  }
  // Posted because the mutex is still held here, and the completion may call back into the
  // desktop.
  world_->scheduler.post([completion, result] { completion(result); });
}

std::unique_ptr<CaptureStream> SimScreenCapture::createStream(
    const ContentFilter& filter, const StreamConfiguration& configuration, StreamOutput& output,
    std::string& error) {
  std::lock_guard<std::mutex> lock(world_->mu);
  // Both limits are included: 16384 by 1 passes, 16385 by 1 does not.
  if (configuration.width < 1 || configuration.height < 1 || configuration.width > 16384 ||
      configuration.height > 16384) {
    error = "The stream configuration has an invalid size";
    return nullptr;
  }
  if (filter.kind == ContentFilter::Kind::display) {
    bool found = false;
    for (const Display& d : world_->model.displays) found = found || d.id == filter.display;
    if (!found) {
      error = "No display with id " + std::to_string(filter.display);
      return nullptr;
    }
  } else {
    // A window that exists but is not on screen is refused just like an unknown number.
    Window* w = world_->window(filter.window);
    if (!w || !world_->isOnScreen(*w)) {
      error = "No on-screen window with number " + std::to_string(filter.window);
      return nullptr;
    }
  }
  return std::make_unique<SimCaptureStream>(world_, filter, configuration, output);
}

}  // namespace torvix::platform::sim
