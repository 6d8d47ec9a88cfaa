// Frames of the simulated desktop: pixels at the backing scale, exclusions,
// window captures, the cursor, and the failure modes a scenario can choose.
#include <gtest/gtest.h>

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/sim_fixture.hpp"

namespace torvix::platform::sim {
namespace {

using testing::control;

// Collects what a stream delivers. The callbacks come on the capture thread while the test waits
// on its own, so both sides go through the mutex and the condition variable.
struct Collector : StreamOutput {
  std::mutex m;
  std::condition_variable cv;
  std::vector<Frame> frames;
  std::optional<std::string> stopError;
  std::string frameThread;  // the name of the thread the last frame came on
  void didOutputFrame(const Frame& frame) override {
    // Sixteen bytes hold the longest Linux thread name, 15 characters, with its terminator.
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    std::lock_guard<std::mutex> lock(m);
    frameThread = name;
    frames.push_back(frame);
    cv.notify_all();
  }
  void didStopWithError(const std::string& description) override {
    std::lock_guard<std::mutex> lock(m);
    stopError = description;
    cv.notify_all();
  }
  // Returns on a frame, on an error or after five seconds, without saying which, so callers
  // inspect frames and stopError themselves.
  void wait() {
    std::unique_lock<std::mutex> lock(m);
    cv.wait_for(lock, std::chrono::seconds(5), [&] { return !frames.empty() || stopError; });
  }
};

// Turns the asynchronous start into a blocking call. The completion captures this object by
// pointer, so the object has to stay alive until the completion has run.
struct Started {
  std::mutex m;
  std::condition_variable cv;
  // The outer optional tells whether the completion ran, the inner one holds its error. An engaged
  // outer with an empty inner therefore means a successful start.
  std::optional<std::optional<std::string>> result;
  std::function<void(std::optional<std::string>)> completion() {
    return [this](std::optional<std::string> e) {
      std::lock_guard<std::mutex> lock(m);
      result = e;
      cv.notify_all();
    };
  }
  std::optional<std::string> wait() {
    std::unique_lock<std::mutex> lock(m);
    cv.wait_for(lock, std::chrono::seconds(5), [&] { return result.has_value(); });
    // A timeout becomes the text "no completion", so a start that hangs fails the comparison with
    // nullopt instead of passing as success.
    return result.value_or(std::string("no completion"));
  }
};

std::array<int, 3> pixel(const Image& image, int x, int y) {
  // Rows follow one another at four bytes per pixel, and the fourth byte is ignored. In an image
  // 1600 wide, pixel 10,10 begins at (10 * 1600 + 10) * 4 = 64040. Coordinates are not checked
  // against the image size.
  const std::size_t at = (static_cast<std::size_t>(y) * image.width + x) * 4;
  return {image.rgba[at], image.rgba[at + 1], image.rgba[at + 2]};
}

class SimCaptureTest : public ::testing::Test {
 protected:
  std::unique_ptr<SimDesktop> desktop = testing::loadFixture("two-windows.json");
  ScreenCapture& capture = desktop->desktop().screenCapture;

  // One frame, as the helper takes it.
  Image frame(const ContentFilter& filter, int width, int height, bool cursor = false) {
    // Declared before the stream, which keeps a reference to it: locals are destroyed in reverse
    // order, so the stream goes first.
    Collector out;
    std::string error;
    StreamConfiguration configuration;
    configuration.width = width;
    configuration.height = height;
    configuration.showsCursor = cursor;
    auto stream = capture.createStream(filter, configuration, out, error);
    EXPECT_TRUE(stream) << error;
    // ASSERT macros return without a value and cannot be used in a function that returns an Image,
    // so the failure is recorded above and a blank image returned.
    if (!stream) return Image{};
    Started started;
    stream->start(started.completion());
    EXPECT_EQ(started.wait(), std::nullopt);
    out.wait();
    EXPECT_EQ(out.frames.size(), 1u);
    if (out.frames.empty() || !out.frames[0].image) return Image{};
    return *out.frames[0].image;
  }
};

TEST_F(SimCaptureTest, DisplayFrameDrawsWindowsBackToFrontAtTheBackingScale) {
  // The 800x600 display at scale 2: the blue window (301) is in front of the
  // red (201), which is in front of the green (202); the menu bar is on top.
  const Image image = frame(ContentFilter::ofDisplay(1, {}), 1600, 1200);
  // 800x600 points at scale 2 make 1600x1200 pixels, so halving a pixel coordinate below gives its
  // position in points.
  ASSERT_EQ(image.width, 1600);
  ASSERT_EQ(image.height, 1200);
  EXPECT_EQ(pixel(image, 10, 10),
            (std::array<int, 3>{0xee, 0xee, 0xee}));                   // menu bar, y < 20 points
  EXPECT_EQ(pixel(image, 100, 100), (std::array<int, 3>{255, 0, 0}));  // first window
  // Its right edge at x = 400 points falls between pixels 799 and 800.
  EXPECT_EQ(pixel(image, 799, 100), (std::array<int, 3>{255, 0, 0}));
  EXPECT_EQ(pixel(image, 800, 100), (std::array<int, 3>{0x10, 0x10, 0x10}));
  // Pixel 700,500 is the point 350,250, where the blue and the red window overlap, so the colour
  // reveals the stacking order.
  EXPECT_EQ(pixel(image, 700, 500), (std::array<int, 3>{0, 0, 255}));   // other covers first
  EXPECT_EQ(pixel(image, 1100, 850), (std::array<int, 3>{0, 255, 0}));  // second window
  EXPECT_EQ(pixel(image, 1500, 100),
            (std::array<int, 3>{0x10, 0x10, 0x10}));  // the desktop picture
  // The window that is not on screen (302) is not drawn.
  EXPECT_EQ(pixel(image, 50, 50), (std::array<int, 3>{255, 0, 0}));
}

TEST_F(SimCaptureTest, FramesArriveOnTheCaptureQueue) {
  Collector out;
  std::string error;
  auto stream =
      capture.createStream(ContentFilter::ofDisplay(1, {}), StreamConfiguration{}, out, error);
  ASSERT_TRUE(stream) << error;
  Started started;
  stream->start(started.completion());
  ASSERT_EQ(started.wait(), std::nullopt);
  out.wait();
  // The capture thread writes frames and frameThread under this mutex, so the test takes it before
  // reading them.
  std::lock_guard<std::mutex> lock(out.m);
  ASSERT_EQ(out.frames.size(), 1u);
  EXPECT_EQ(out.frameThread, "torvix-capture");
}

TEST_F(SimCaptureTest, ExcludedWindowsAreLeftOutAndWindowCapturesShowOneWindow) {
  // At 800x600 one pixel is one point, so 350,250 is the overlap that showed blue in the full
  // picture.
  const Image image = frame(ContentFilter::ofDisplay(1, {301}), 800, 600);
  EXPECT_EQ(pixel(image, 350, 250), (std::array<int, 3>{255, 0, 0}));  // 201 shows where 301 was
  const Image alone = frame(ContentFilter::ofWindow(202), 800, 600);
  // A window capture fills the requested size with that window alone: opposite corners are both
  // green, with no desktop picture around it.
  EXPECT_EQ(pixel(alone, 0, 0), (std::array<int, 3>{0, 255, 0}));
  EXPECT_EQ(pixel(alone, 799, 599), (std::array<int, 3>{0, 255, 0}));
}

TEST_F(SimCaptureTest, CursorMarkOnRequest) {
  ASSERT_EQ(
      control(*desktop, R"({"op":"userInput","events":[{"type":"mouseMoved","x":100,"y":100}]})")
          .at("ok"),
      true);
  // Sampled one pixel in from the pointer position in both directions. The same pixel without the
  // cursor is the red of the window, which proves that the black belongs to the mark.
  EXPECT_EQ(pixel(frame(ContentFilter::ofDisplay(1, {}), 800, 600, true), 101, 101),
            (std::array<int, 3>{0, 0, 0}));
  EXPECT_EQ(pixel(frame(ContentFilter::ofDisplay(1, {}), 800, 600, false), 101, 101),
            (std::array<int, 3>{255, 0, 0}));
}

TEST_F(SimCaptureTest, ShareableContentListsDisplaysAndOnScreenWindows) {
  std::mutex m;
  std::condition_variable cv;
  std::optional<ShareableContentResult> result;
  capture.shareableContent([&](ShareableContentResult r) {
    std::lock_guard<std::mutex> lock(m);
    result = std::move(r);
    cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(m);
  // With a predicate, wait_for returns false if five seconds pass without a result, so a lost
  // callback fails here rather than hanging.
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return result.has_value(); }));
  ASSERT_TRUE(result->content);
  ASSERT_EQ(result->content->displays.size(), 1u);
  EXPECT_EQ(result->content->displays[0].width, 800);
  std::vector<WindowId> ids;
  for (const ShareableWindow& w : result->content->windows) ids.push_back(w.id);
  // Windows come front to back, 301 before 201 before 202, matching the drawing order. Window 302
  // is missing because it is not on screen.
  EXPECT_EQ(ids, (std::vector<WindowId>{2, 301, 201, 202}));
}

TEST_F(SimCaptureTest, FailureModes) {
  Collector out;
  std::string error;
  // An unknown display is refused when the stream is created, before there is anything to start,
  // and the reason lands in the error string.
  EXPECT_FALSE(
      capture.createStream(ContentFilter::ofDisplay(9, {}), StreamConfiguration{}, out, error));
  EXPECT_EQ(error, "No display with id 9");
  EXPECT_FALSE(
      capture.createStream(ContentFilter::ofWindow(302), StreamConfiguration{}, out, error));

  // Here creation succeeds and the failure arrives through the start completion. The text after
  // the colon becomes the error description.
  ASSERT_EQ(control(*desktop,
                    R"({"op":"update","system":{"capture":"startFails:The display is asleep"}})")
                .at("ok"),
            true);
  auto stream =
      capture.createStream(ContentFilter::ofDisplay(1, {}), StreamConfiguration{}, out, error);
  Started started;
  stream->start(started.completion());
  EXPECT_EQ(started.wait(), "The display is asleep");

  ASSERT_EQ(control(*desktop, R"({"op":"update","system":{"capture":"streamError:Stream died"}})")
                .at("ok"),
            true);
  // A fresh collector and completion for this mode, so results left from an earlier stream cannot
  // satisfy the wait.
  Collector broken;
  auto second =
      capture.createStream(ContentFilter::ofDisplay(1, {}), StreamConfiguration{}, broken, error);
  Started ok;
  second->start(ok.completion());
  // The start itself succeeds; the error follows separately through didStopWithError.
  EXPECT_EQ(ok.wait(), std::nullopt);
  broken.wait();
  EXPECT_EQ(broken.stopError, "Stream died");

  ASSERT_EQ(control(*desktop, R"({"op":"update","system":{"capture":"noFrame"}})").at("ok"), true);
  Collector idle;
  auto third =
      capture.createStream(ContentFilter::ofDisplay(1, {}), StreamConfiguration{}, idle, error);
  Started fine;
  third->start(fine.completion());
  fine.wait();
  idle.wait();
  // In this mode the output is still called once, but with a status other than complete and no
  // image. Code receiving frames has to check the image before using it.
  ASSERT_EQ(idle.frames.size(), 1u);
  EXPECT_NE(idle.frames[0].status, FrameStatus::complete);
  EXPECT_FALSE(idle.frames[0].image);
}

}  // namespace
}  // namespace torvix::platform::sim
