// The hand-over between the platform's capture threads and the waiting
// caller, against a scripted stream: which frame is kept, and what each
// missing or failed step turns into. Time limits are shortened to
// milliseconds; the real ones are the same code with other numbers.
#include "capture/single_frame.hpp"

#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "helper/helper_test_support.hpp"
#include "torvix/core/provider_error.hpp"

namespace torvix::Capture {
namespace {

using namespace std::chrono_literals;
using platform::Frame;
using platform::FrameStatus;

platform::Image solidImage(int width, int height, std::uint8_t red) {
  platform::Image image{
      width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 4, 255)};
  for (std::size_t i = 0; i < image.rgba.size(); i += 4) image.rgba[i] = red;
  return image;
}

// What the scripted platform does once a stream is started.
struct Script {
  std::optional<std::optional<std::string>> start =
      std::optional<std::string>();  // outer nullopt: never completes
  std::vector<Frame> frames;
  std::optional<std::string> stopError;  // delivered after the frames
  bool stopCompletes = true;
  bool createFails = false;
};

class ScriptedStream : public platform::CaptureStream {
 public:
  ScriptedStream(const Script& script, platform::StreamOutput& output)
      : script_(script), output_(output) {}
  ~ScriptedStream() override {
    if (worker_.joinable()) worker_.join();
    for (std::thread& t : completions_) t.join();
  }
  void start(std::function<void(std::optional<std::string>)> completion) override {
    if (!script_.start) return;
    const std::optional<std::string> outcome = *script_.start;
    worker_ = std::thread([this, completion, outcome] {
      completion(outcome);
      if (outcome) return;
      for (const Frame& f : script_.frames) output_.didOutputFrame(f);
      if (script_.stopError) output_.didStopWithError(*script_.stopError);
    });
  }
  void stop(std::function<void(std::optional<std::string>)> completion) override {
    if (script_.stopCompletes)
      completions_.emplace_back([completion] { completion(std::nullopt); });
  }

 private:
  const Script& script_;
  platform::StreamOutput& output_;
  std::thread worker_;
  std::vector<std::thread> completions_;
};

class ScriptedCapture : public platform::ScreenCapture {
 public:
  explicit ScriptedCapture(Script s) : script(std::move(s)) {}
  bool preflightAccess() override { return true; }
  bool requestAccess() override { return true; }
  void shareableContent(std::function<void(platform::ShareableContentResult)> completion) override {
    if (content) completion(*content);
  }
  std::unique_ptr<platform::CaptureStream> createStream(
      const platform::ContentFilter&, const platform::StreamConfiguration& configuration,
      platform::StreamOutput& output, std::string& error) override {
    configurations.push_back(configuration);
    if (script.createFails) {
      error = "The output could not be added";
      return nullptr;
    }
    return std::make_unique<ScriptedStream>(script, output);
  }

  Script script;
  std::optional<platform::ShareableContentResult> content;  // nullopt: the completion never runs
  std::vector<platform::StreamConfiguration> configurations;
};

using testing::FakeWindowServer;

const CaptureTimeouts kShort{50ms, 50ms, 50ms, 50ms};

Bitmap captureWith(ScriptedCapture& capture, FakeWindowServer& windows,
                   platform::Size size = {10, 5}) {
  return SingleFrame::capture(capture, windows, platform::ContentFilter::ofDisplay(1, {}), size,
                              false, kShort);
}

TEST(SingleFrameTest, KeepsTheFirstCompleteFrame) {
  Script script;
  script.frames = {Frame{FrameStatus::idle, std::nullopt},
                   Frame{FrameStatus::started, solidImage(20, 10, 1)},
                   Frame{FrameStatus::complete, std::nullopt},
                   Frame{FrameStatus::complete, solidImage(20, 10, 2)},
                   Frame{FrameStatus::complete, solidImage(20, 10, 3)}};
  // A stop that never completes only costs its wait.
  script.stopCompletes = false;
  ScriptedCapture capture(script);
  FakeWindowServer windows;
  const Bitmap image = captureWith(capture, windows);
  EXPECT_EQ(image.width(), 20);
  EXPECT_EQ(image.pixel(0, 0) >> 24, 2u);
}

TEST(SingleFrameTest, EachMissingStepHasItsMessage) {
  struct Case {
    const char* name;
    Script script;
    const char* message;
  };
  const auto script = [](auto change) {
    Script s;
    change(s);
    return s;
  };
  const Case cases[] = {
      {"the start never completes", script([](Script& s) { s.start = std::nullopt; }),
       "The capture stream did not start"},
      {"the start fails",
       script([](Script& s) { s.start = std::optional<std::string>("Refused"); }), "Refused"},
      {"frames but none complete", script([](Script& s) {
         s.frames = {Frame{FrameStatus::idle, std::nullopt},
                     Frame{FrameStatus::blank, std::nullopt}};
       }),
       "No complete frame arrived"},
      {"a complete frame without pixels", script([](Script& s) {
         s.frames = {Frame{FrameStatus::complete, platform::Image{4, 4, {}}}};
       }),
       "No complete frame arrived"},
      {"the stream stops with an error",
       script([](Script& s) { s.stopError = "The display went away"; }), "The display went away"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedCapture capture(c.script);
    FakeWindowServer windows;
    try {
      (void)captureWith(capture, windows);
      ADD_FAILURE() << "expected a ProviderError";
    } catch (const ProviderError& e) {
      EXPECT_EQ(e.code(), "capture_unavailable");
      EXPECT_EQ(e.message(), c.message);
      EXPECT_TRUE(e.details().empty());
    }
  }
}

// The address and thread sanitizers reserve address space far beyond any
// tight limit.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitizer = true;
#else
constexpr bool kSanitizer = false;
#endif
#else
constexpr bool kSanitizer = false;
#endif

std::size_t addressSpaceInUse() {
  std::size_t pages = 0;
  std::ifstream("/proc/self/statm") >> pages;
  return pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// Held to an address-space limit below what copying a 64 MiB frame takes,
// captures it and exits with 0 when the capture failed as it should (1:
// captured anyway, 2: another error, 3: not a ProviderError, 4: no limit).
[[noreturn]] void captureBeyondTheAddressSpaceLimit() {
  ::mallopt(M_ARENA_MAX, 1);  // no thread reserves an arena of its own
  ScriptedCapture capture(Script{});
  capture.script.frames.push_back(
      Frame{FrameStatus::complete, solidImage(4096, 4096, 1)});  // 64 MiB
  FakeWindowServer windows;
  const rlimit limit{addressSpaceInUse() + (32u << 20), RLIM_INFINITY};
  if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(4);
  try {
    (void)captureWith(capture, windows);
    ::_exit(1);
  } catch (const ProviderError& e) {
    ::_exit(e.code() == "capture_unavailable" && e.message() == "The frame does not fit in memory"
                ? 0
                : 2);
  } catch (...) {
    ::_exit(3);
  }
}

// A frame that does not fit in the memory left fails the capture with a
// clear error instead of ending the process from the platform's thread. The
// child is a fresh run of this program, not a fork of it: a fork would
// inherit whatever heap earlier tests left mapped, where the copy could fit
// beneath any limit set from here.
TEST(SingleFrameTest, AFrameThatDoesNotFitInMemoryFailsTheCapture) {
  if (kSanitizer) GTEST_SKIP() << "the sanitizer reserves address space beyond any limit";
  const std::string style = GTEST_FLAG_GET(death_test_style);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(captureBeyondTheAddressSpaceLimit(), ::testing::ExitedWithCode(0), "")
      << "exit status 1: captured anyway, 2: another error, 3: not a ProviderError, 4: no limit";
  GTEST_FLAG_SET(death_test_style, style);
}

TEST(SingleFrameTest, AnOutputThatCannotBeAddedIsNotAProviderError) {
  Script script;
  script.createFails = true;
  ScriptedCapture capture(script);
  FakeWindowServer windows;
  EXPECT_THROW((void)captureWith(capture, windows), std::runtime_error);
}

TEST(SingleFrameTest, StreamsAreSizedAtTheMainScreensScale) {
  struct Case {
    std::optional<double> scale;
    platform::Size points;
    int width, height;
  };
  const Case cases[] = {
      {2.0, {1440, 900}, 2880, 1800}, {std::nullopt, {100, 50}, 200, 100},  // no main screen: 2.0
      {1.0, {100.7, 50.2}, 100, 50},  // whole pixels, truncated
      {2.0, {0.2, 0}, 1, 1},          // never below one pixel
      {2.0, {1e12, 10}, 65535, 20},   // nor beyond what an image can hold
  };
  for (const Case& c : cases) {
    Script script;
    script.frames = {Frame{FrameStatus::complete, solidImage(1, 1, 0)}};
    ScriptedCapture capture(script);
    FakeWindowServer windows;
    windows.scale = c.scale;
    (void)captureWith(capture, windows, c.points);
    ASSERT_EQ(capture.configurations.size(), 1u);
    const platform::StreamConfiguration& used = capture.configurations[0];
    EXPECT_EQ(used.width, c.width) << c.points.width;
    EXPECT_EQ(used.height, c.height) << c.points.height;
    EXPECT_EQ(used.queueDepth, 3);
    EXPECT_DOUBLE_EQ(used.minimumFrameIntervalSeconds, 1.0 / 30.0);
  }
}

TEST(ShareableContentTest, WaitsForTheCompletionAndReportsWhatWentWrong) {
  ScriptedCapture capture{Script{}};
  try {
    (void)shareableContent(capture, 50ms);
    ADD_FAILURE() << "expected a ProviderError";
  } catch (const ProviderError& e) {
    EXPECT_EQ(e.message(), "Shareable content is unavailable");
  }

  capture.content = platform::ShareableContentResult{std::nullopt, "The window server is busy"};
  try {
    (void)shareableContent(capture, 50ms);
    ADD_FAILURE() << "expected a ProviderError";
  } catch (const ProviderError& e) {
    EXPECT_EQ(e.code(), "capture_unavailable");
    EXPECT_EQ(e.message(), "The window server is busy");
  }

  platform::ShareableContent content;
  content.displays.push_back(
      platform::ShareableDisplay{3, platform::Rect::make(0, 0, 10, 10), 10, 10});
  capture.content = platform::ShareableContentResult{content, std::nullopt};
  EXPECT_EQ(shareableContent(capture, 50ms).displays.at(0).id, 3u);
}

}  // namespace
}  // namespace torvix::Capture
