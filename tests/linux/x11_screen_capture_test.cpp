// Screen capture on a real X server: probe windows of known colours at known
// places, read back through the capture service, its scene and its pixel reader.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "linux/linux_services.hpp"
#include "linux/x11_capture_pixels.hpp"
#include "linux/x11_capture_scene.hpp"
#include "support/test_desktop.hpp"

namespace torvix::testing {
namespace {

using platform::ContentFilter;
using platform::Image;
using platform::Rect;
using platform::StreamConfiguration;
namespace x11 = platform::x11;

// Colours are written 0xRRGGBB, the form rgbAt and rootPixel return. Red and blue differ in the
// three non-black ones, so a swap of those channels gives another value: kWallpaper would read
// back as 0x604020.
constexpr std::uint32_t kWallpaper = 0x204060;
constexpr std::uint32_t kRed = 0xcc2222;
constexpr std::uint32_t kGreen = 0x22aa44;
constexpr std::uint32_t kBlack = 0x000000;
// The desktop is created at this size and SetUp checks it, so positions and sizes in the tests are
// pixels of an 800x600 root.
constexpr int kWidth = 800;
constexpr int kHeight = 600;

// Rows are tightly packed at four bytes a pixel, so (3, 2) in an 800 wide image starts at byte (2
// * 800 + 3) * 4 = 6412. Alpha is dropped. Nothing is checked: the point must lie in the image,
// and `rgba` must be filled, which it is not for a lent image.
std::uint32_t rgbAt(const Image& image, int x, int y) {
  const std::uint8_t* p = image.rgba.data() + (static_cast<std::size_t>(y) * image.width + x) * 4;
  return (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2];
}

// Six digits with leading zeros, as the probe's --color takes them: kBlack becomes "000000". The
// tests also compare through it so that a failure prints colours in hex rather than decimal.
std::string hex(std::uint32_t rgb) {
  char text[8];
  std::snprintf(text, sizeof text, "%06x", rgb);
  return text;
}

// The colours found in `area` of `image` (coordinates in image pixels).
std::vector<std::uint32_t> coloursIn(const Image& image, const x11::PixelArea& area) {
  // Lists each colour once, in the order first met. Comparing the result with a one-element vector
  // therefore checks every pixel of the area. An area of zero or negative size yields an empty
  // list, so such a comparison fails instead of passing on nothing.
  std::vector<std::uint32_t> found;
  for (int y = area.y; y < area.y + area.height; ++y) {
    for (int x = area.x; x < area.x + area.width; ++x) {
      const std::uint32_t c = rgbAt(image, x, y);
      if (std::find(found.begin(), found.end(), c) == found.end()) found.push_back(c);
    }
  }
  return found;
}

// Alpha is the fourth byte of each pixel, hence the start at 3 and the step of 4. An image without
// pixels passes, so callers check the size first.
bool allAlphaOpaque(const Image& image) {
  for (std::size_t i = 3; i < image.rgba.size(); i += 4) {
    if (image.rgba[i] != 255) return false;
  }
  return true;
}

// The permissions of the System V segments that `pid` created and that still
// exist, from the kernel's table.
constexpr unsigned kSegmentMarkedForRemoval = 01000;  // SHM_DEST
std::vector<unsigned> segmentPermissionsCreatedBy(pid_t pid) {
  std::ifstream table("/proc/sysvipc/shm");
  std::string line;
  std::getline(table, line);  // the column names
  std::vector<unsigned> found;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    long key = 0, id = 0, size = 0;
    std::string perms;
    pid_t creator = 0;
    // The creator is compared after all five columns have parsed, so a short or odd row is
    // skipped. Segments of other processes, the X server's included, do not count.
    if (fields >> key >> id >> perms >> size >> creator && creator == pid) {
      // The kernel prints this column in octal with the mode flags in it: "1600" becomes 01600,
      // and masking with 01000 shows that the segment is marked for removal.
      found.push_back(static_cast<unsigned>(std::stoul(perms, nullptr, 8)));
    }
  }
  return found;
}

// Collects what a stream hands over, and on which thread.
class Collector : public platform::StreamOutput {
 public:
  // Called from the stream's own thread while the test thread reads, so everything goes through
  // the mutex. A frame without an image adds a thread id but no picture, so `threads_` can be
  // longer than `frames_` and their indexes need not match.
  void didOutputFrame(const platform::Frame& frame) override {
    std::lock_guard lock(mutex_);
    if (frame.image) frames_.push_back(*frame.image);
    threads_.push_back(std::this_thread::get_id());
    changed_.notify_all();
  }
  void didStopWithError(const std::string& description) override {
    std::lock_guard lock(mutex_);
    errors_.push_back(description);
    changed_.notify_all();
  }
  // The condition runs with the mutex held. It must read the fields directly: calling frames() or
  // errors() inside it would lock the same non-recursive mutex twice. Returns false if ten seconds
  // pass first.
  bool waitFor(const std::function<bool()>& condition) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, condition);
  }
  // Returns a copy, so the caller can look at the pictures without the lock while the stream goes
  // on delivering.
  std::vector<Image> frames() {
    std::lock_guard lock(mutex_);
    return frames_;
  }
  std::vector<std::string> errors() {
    std::lock_guard lock(mutex_);
    return errors_;
  }
  std::vector<std::thread::id> threads() {
    std::lock_guard lock(mutex_);
    return threads_;
  }

  // Public so that the conditions handed to waitFor can read the lists under the lock it already
  // holds. Elsewhere use the accessors.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Image> frames_;
  std::vector<std::string> errors_;
  std::vector<std::thread::id> threads_;
};

// A completion's outcome, waited for with a timeout.
template <class Value>
class Outcome {
 public:
  // Every value is kept, not just the first, so that count() can show a completion that was called
  // twice.
  void set(Value v) {
    std::lock_guard lock(mutex_);
    values_.push_back(std::move(v));
    threads_.push_back(std::this_thread::get_id());
    changed_.notify_all();
  }
  // Gives the first value without removing it, so a second wait returns the same one at once.
  // Empty means that nothing arrived within ten seconds.
  std::optional<Value> wait() {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, 10s, [&] { return !values_.empty(); })) return std::nullopt;
    return values_.front();
  }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return values_.size();
  }
  // There must be a value already, since front() on an empty vector is undefined: call it after
  // wait() has returned one.
  std::thread::id thread() {
    std::lock_guard lock(mutex_);
    return threads_.front();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Value> values_;
  std::vector<std::thread::id> threads_;
};
using StreamOutcome = Outcome<std::optional<std::string>>;
// A completion that arrived without an error.
const std::optional<std::optional<std::string>> kSucceeded{std::in_place, std::nullopt};

// A probe window as the X server placed it.
struct Probe {
  // Borrowed, not owned: it points at the program object that the desktop's launch returned by
  // reference.
  ChildProgram* program = nullptr;
  xcb_window_t window = 0;
  x11::PixelArea client;  // root pixels
};

// Each test gets its own fixture and with it a desktop of its own, so wallpaper, probes and window
// redirection from one test do not reach the next.
class ScreenCaptureTest : public ::testing::Test {
 protected:
  // Members are initialised in the order they are declared, so the desktop is up before the
  // connection to it is opened.
  ScreenCaptureTest() : desktop_(kWidth, kHeight), x_(desktop_.connect()) {}

  // The checks sit here and not in the constructor because a fatal assertion needs a function
  // returning void, and because gtest skips the test body when SetUp fails. The null check must
  // come first: the lines after it dereference the connection.
  void SetUp() override {
    ASSERT_NE(x_, nullptr);
    ASSERT_EQ(x_->screen()->width_in_pixels, kWidth) << "connected to another desktop's X server";
    windowServer_ = x11::makeWindowServer(*x_);
  }

  // Paints the root and publishes a wallpaper pixmap of `rgb`, as background
  // setters do. The pixmap lives as long as this test's connection.
  void setWallpaper(std::uint32_t rgb) {
    // The wallpaper is set twice over: the pixmap named by the root property is what other
    // programs can look up, and the root's background pixel is what the server itself paints. Both
    // get the same colour, so a bare piece of screen and a piece repainted from the pixmap look
    // alike.
    xcb_connection_t* c = x_->get();
    const xcb_pixmap_t pixmap = xcb_generate_id(c);
    xcb_create_pixmap(c, x_->screen()->root_depth, pixmap, x_->root(), kWidth, kHeight);
    const xcb_gcontext_t gc = xcb_generate_id(c);
    xcb_create_gc(c, gc, pixmap, XCB_GC_FOREGROUND, &rgb);
    const xcb_rectangle_t all{0, 0, kWidth, kHeight};
    xcb_poly_fill_rectangle(c, pixmap, gc, 1, &all);
    xcb_free_gc(c, gc);
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, x_->root(), x_->atom("_XROOTPMAP_ID"),
                        XCB_ATOM_PIXMAP, 32, 1, &pixmap);
    // A new background attribute changes nothing on screen by itself. The clear that follows
    // repaints the root with it; zero width and height mean up to the window's far edges.
    xcb_change_window_attributes(c, x_->root(), XCB_CW_BACK_PIXEL, &rgb);
    xcb_clear_area(c, 0, x_->root(), 0, 0, 0, 0);
    sync();
  }

  // Waits until the server has handled everything sent so far.
  void sync() {
    // The server handles one client's requests in order, so the reply to this cheap one proves
    // that the earlier ones are done. It says nothing of other clients: what the window manager or
    // a probe does in response still has to be polled for.
    xcb_connection_t* c = x_->get();
    x11::Reply<xcb_get_input_focus_reply_t> r(
        xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  }

  // The root's pixel at (x, y), read directly.
  std::uint32_t rootPixel(int x, int y) {
    // Reading the root includes the visible windows on it, so this is what a user would see at
    // that point. It goes around the capture service, which makes it an independent check. The
    // bytes are taken as blue, green, red, the order of a little-endian 24-bit display.
    xcb_connection_t* c = x_->get();
    x11::Reply<xcb_get_image_reply_t> r(xcb_get_image_reply(
        c,
        xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, x_->root(), static_cast<std::int16_t>(x),
                      static_cast<std::int16_t>(y), 1, 1, ~0U),
        nullptr));
    // A refused read, such as a point outside the root, gives a value with the top byte set, which
    // equals no 24-bit colour.
    if (!r) return 0xffffffff;
    const std::uint8_t* p = xcb_get_image_data(r.get());
    return (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) | p[0];
  }

  // Starts a probe of `rgb` and waits until the screen shows it where it sits.
  Probe launchProbe(std::uint32_t rgb, const std::string& geometry, const std::string& title) {
    Probe probe;
    probe.program = &desktop_.launch(
        probeAppBinary(), {"--color", hex(rgb), "--geometry", geometry, "--title", title});
    EXPECT_TRUE(probe.program->waitForStderr("ready ")) << probe.program->stderrText();
    const std::string text = probe.program->stderrText();
    // The probe prints its window id in decimal after the word: for "ready 4194311" the text from
    // the sixth character past the match is "4194311", and stoul stops at the first character that
    // is no digit.
    probe.window = static_cast<xcb_window_t>(std::stoul(text.substr(text.find("ready ") + 6)));
    xcb_connection_t* c = x_->get();
    // Polled because the window manager may still move the client into a frame after the probe
    // reports ready. The position comes from translating the client's own origin to the root,
    // since plain geometry is relative to the parent, which may be that frame.
    EXPECT_TRUE(eventually(
        [&] {
          x11::Reply<xcb_get_geometry_reply_t> g(
              xcb_get_geometry_reply(c, xcb_get_geometry(c, probe.window), nullptr));
          x11::Reply<xcb_translate_coordinates_reply_t> t(xcb_translate_coordinates_reply(
              c, xcb_translate_coordinates(c, probe.window, x_->root(), 0, 0), nullptr));
          if (!g || !t) return false;
          probe.client = x11::PixelArea{t->dst_x, t->dst_y, g->width, g->height};
          // Tests the client's centre, so a probe must be launched with its middle on screen and
          // uncovered. For a client of 200x150 at (300, 220) that is (400, 295). `probe.client` is
          // measured again in each round and ends as the rectangle at which the colour was seen.
          return rootPixel(t->dst_x + g->width / 2, t->dst_y + g->height / 2) == rgb;
        },
        10s))
        << title << " never showed";
    return probe;
  }

  // Made on first use because making the service starts the keeping of window images. A test
  // thereby decides whether its probes exist before that moment or after it.
  platform::ScreenCapture& capture() {
    if (!capture_) capture_ = x11::makeScreenCapture(*x_);
    return *capture_;
  }

  platform::DisplayId mainDisplay() { return windowServer_->mainDisplay(); }

  // One frame of `filter`, or the error that ended the stream's start or run.
  struct Taken {
    std::optional<Image> image;
    std::string error;
  };
  Taken takeFrame(const ContentFilter& filter, int width = kWidth, int height = kHeight) {
    // The stream gets a reference to this collector, so it is declared first and destroyed last.
    Collector output;
    StreamConfiguration configuration;
    configuration.width = width;
    configuration.height = height;
    std::string createError;
    std::unique_ptr<platform::CaptureStream> stream =
        capture().createStream(filter, configuration, output, createError);
    // The prefix separates a refusal to create the stream from an error of its start or run, which
    // is returned word for word for tests to compare.
    if (!stream) return {std::nullopt, "create: " + createError};
    // Held by shared pointer and captured by value: if the wait times out and this function
    // returns, a late completion still has a live object to write to.
    auto started = std::make_shared<StreamOutcome>();
    stream->start([started](std::optional<std::string> e) { started->set(e); });
    // Two layers: the outer optional is empty if the completion never came, the inner one is empty
    // if it came without an error. `**start` is therefore the error text.
    const std::optional<std::optional<std::string>> start = started->wait();
    if (!start) return {std::nullopt, "the start never completed"};
    Taken taken;
    if (*start) {
      taken.error = **start;
    } else if (output.waitFor([&] { return !output.frames_.empty() || !output.errors_.empty(); })) {
      // Both fields can be filled when an error follows right after a frame. Callers that need the
      // picture test `image` and print `error`.
      if (!output.frames().empty()) taken.image = output.frames().front();
      if (!output.errors().empty()) taken.error = output.errors().front();
    } else {
      taken.error = "no frame arrived";
    }
    // Stopping is done after a failed start as well, and its completion is expected even then. The
    // check is not a fatal one, as this function returns a value.
    auto stopped = std::make_shared<StreamOutcome>();
    stream->stop([stopped](std::optional<std::string> e) { stopped->set(e); });
    EXPECT_TRUE(stopped->wait().has_value()) << "the stop never completed";
    return taken;
  }

  // The order matters. Members are destroyed from the last to the first, so the capture service
  // and the window server go before the connection they were built on, and the connection before
  // the desktop it talks to.
  TestDesktop desktop_;
  std::unique_ptr<x11::Connection> x_;
  std::unique_ptr<platform::WindowServer> windowServer_;
  std::unique_ptr<platform::ScreenCapture> capture_;
};

// Takes `by` pixels off each of the four sides: 150x100 at (100, 111) inset by 2 is 146x96 at
// (102, 113). An area narrower than twice `by` turns negative, and coloursIn then finds nothing.
x11::PixelArea inset(const x11::PixelArea& a, int by) {
  return x11::PixelArea{a.x + by, a.y + by, a.width - 2 * by, a.height - 2 * by};
}

TEST_F(ScreenCaptureTest, ADisplayFrameShowsTheProbeAtItsRectangleAndTheWallpaperElsewhere) {
  setWallpaper(kWallpaper);
  const Probe probe = launchProbe(kRed, "200x150+300+200", "Red");
  const Taken taken = takeFrame(ContentFilter::ofDisplay(mainDisplay(), {}));
  ASSERT_TRUE(taken.image) << taken.error;
  ASSERT_EQ(taken.image->width, kWidth);
  ASSERT_EQ(taken.image->height, kHeight);
  EXPECT_TRUE(allAlphaOpaque(*taken.image));
  // No inset is needed: the frame is taken at full size, so nothing is blended, and the window
  // manager's decoration lies outside the client rectangle.
  EXPECT_EQ(coloursIn(*taken.image, probe.client), std::vector<std::uint32_t>{kRed});
  // Well away from the probe and its frame: the wallpaper, in every corner.
  for (const auto& [x, y] : std::vector<std::pair<int, int>>{
           {5, 5}, {kWidth - 5, 5}, {5, kHeight - 5}, {kWidth - 5, kHeight - 5}}) {
    EXPECT_EQ(hex(rgbAt(*taken.image, x, y)), hex(kWallpaper)) << x << "," << y;
  }
}

TEST_F(ScreenCaptureTest, AScaledFrameHasTheConfiguredSizeWithTheProbeWhereItShrankTo) {
  setWallpaper(kWallpaper);
  const Probe probe = launchProbe(kGreen, "300x200+200+200", "Green");
  const Taken taken =
      takeFrame(ContentFilter::ofDisplay(mainDisplay(), {}), kWidth / 2, kHeight / 2);
  ASSERT_TRUE(taken.image) << taken.error;
  EXPECT_EQ(taken.image->width, kWidth / 2);
  EXPECT_EQ(taken.image->height, kHeight / 2);
  // Halving is integer division: a client at y 223 gives 111 where the true edge falls at 111.5,
  // and scaling may mix colours along that edge. The inset of two pixels keeps the comparison
  // clear of both.
  const x11::PixelArea half{probe.client.x / 2, probe.client.y / 2, probe.client.width / 2,
                            probe.client.height / 2};
  EXPECT_EQ(coloursIn(*taken.image, inset(half, 2)), std::vector<std::uint32_t>{kGreen});
  EXPECT_EQ(hex(rgbAt(*taken.image, 3, 3)), hex(kWallpaper));
}

TEST_F(ScreenCaptureTest, AWindowFrameIsTheWholeClientEvenWhereAnotherWindowCoversIt) {
  // Both probes run before the capture service starts keeping window images,
  // as when the helper starts on a busy desktop.
  const Probe below = launchProbe(kRed, "300x200+100+100", "Below");
  const Probe above = launchProbe(kGreen, "300x200+200+150", "Above");
  // Checks the set-up before the claim: if the upper probe did not hide this corner of the lower
  // one, an ordinary screen read would pass the test too.
  ASSERT_EQ(rootPixel(below.client.x + below.client.width - 10,
                      below.client.y + below.client.height - 10),
            kGreen)
      << "the upper probe does not cover the lower one";

  // The configured size equals the client's, so no scaling can blend colours and each pixel must
  // be exactly the probe's.
  const Taken covered =
      takeFrame(ContentFilter::ofWindow(below.window), below.client.width, below.client.height);
  ASSERT_TRUE(covered.image) << covered.error;
  EXPECT_EQ(covered.image->width, below.client.width);
  EXPECT_EQ(covered.image->height, below.client.height);
  EXPECT_EQ(coloursIn(*covered.image, {0, 0, covered.image->width, covered.image->height}),
            std::vector<std::uint32_t>{kRed});

  const Taken top =
      takeFrame(ContentFilter::ofWindow(above.window), above.client.width, above.client.height);
  ASSERT_TRUE(top.image) << top.error;
  EXPECT_EQ(coloursIn(*top.image, {0, 0, top.image->width, top.image->height}),
            std::vector<std::uint32_t>{kGreen});
}

// One combination of windows to leave out. Without a wallpaper no root pixmap is published by the
// test, and black is expected where nothing else lies beneath.
struct ExclusionCase {
  const char* name;
  bool excludeUpper;
  bool excludeLower;
  bool wallpaper;
};

// gtest finds this by the argument's namespace, so it must stay beside the struct. Without it a
// failing case would be printed as raw bytes.
void PrintTo(const ExclusionCase& c, std::ostream* os) { *os << c.name; }

class ExclusionTest : public ScreenCaptureTest,
                      public ::testing::WithParamInterface<ExclusionCase> {};

// Lower probe (red) at 100,100 300x200; upper probe (green) at 250,200 300x200:
// they overlap in the lower probe's bottom right corner.
TEST_P(ExclusionTest, AnExcludedWindowIsReplacedByWhatLiesBeneathIt) {
  const ExclusionCase c = GetParam();
  if (c.wallpaper) setWallpaper(kWallpaper);
  const Probe lower = launchProbe(kRed, "300x200+100+100", "Lower");
  const Probe upper = launchProbe(kGreen, "300x200+250+200", "Upper");
  capture();  // keeps window images from here on, as the helper's service does from its start

  std::vector<platform::WindowId> excluded;
  if (c.excludeUpper) excluded.push_back(upper.window);
  if (c.excludeLower) excluded.push_back(lower.window);
  const Taken taken = takeFrame(ContentFilter::ofDisplay(mainDisplay(), excluded));
  ASSERT_TRUE(taken.image) << taken.error;
  const Image& image = *taken.image;
  const std::uint32_t beneath = c.wallpaper ? kWallpaper : kBlack;

  // By the geometry asked for, the lower client spans x 100 to 400 and y 100 to 300, the upper x
  // 250 to 550 and y 200 to 400, so they share 150x100 at (250, 200). The real rectangles are used
  // since frames shift the clients.
  const x11::PixelArea overlap = lower.client.intersection(upper.client);
  ASSERT_FALSE(overlap.empty());
  // The full-height strip left of the overlap: 150x200 at (100, 100) by the numbers asked for. No
  // part of the upper client reaches into it.
  const x11::PixelArea lowerAlone{lower.client.x, lower.client.y, overlap.x - lower.client.x,
                                  lower.client.height};
  // The full-height strip right of the overlap: it starts at x 400 and is 250 + 300 - 250 - 150 =
  // 150 wide, clear of the lower client.
  const x11::PixelArea upperAlone{overlap.x + overlap.width, upper.client.y,
                                  upper.client.x + upper.client.width - overlap.x - overlap.width,
                                  upper.client.height};
  const std::uint32_t lowerShows = c.excludeLower ? beneath : kRed;
  const std::uint32_t upperShows = c.excludeUpper ? beneath : kGreen;
  // The topmost window that is not excluded wins. With the upper one out the overlap turns red,
  // with the lower one out it stays green, and with both out it shows what lies beneath.
  const std::uint32_t overlapShows = !c.excludeUpper ? kGreen : (!c.excludeLower ? kRed : beneath);
  // Inset: the other probe's frame border may touch an area's edge.
  EXPECT_EQ(coloursIn(image, inset(lowerAlone, 3)), std::vector<std::uint32_t>{lowerShows})
      << c.name;
  EXPECT_EQ(coloursIn(image, inset(upperAlone, 3)), std::vector<std::uint32_t>{upperShows})
      << c.name;
  EXPECT_EQ(coloursIn(image, inset(overlap, 3)), std::vector<std::uint32_t>{overlapShows})
      << c.name;
  // Not even the frame of an excluded window shows: its title bar sits just above its client.
  if (c.excludeUpper) {
    // Four rows starting eight pixels above the client, 192 to 195 if the client begins at y 200.
    // Taken over the strip right of the overlap, so the lower probe cannot be what shows there.
    const x11::PixelArea titleBar{upperAlone.x + 4, upper.client.y - 8, upperAlone.width - 8, 4};
    EXPECT_EQ(coloursIn(image, titleBar), std::vector<std::uint32_t>{beneath}) << c.name;
  }
}

// The last argument turns each case's name into part of the test's name, so names must be unique
// and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExclusionTest,
    ::testing::Values(ExclusionCase{"UpperOverLower", true, false, true},
                      ExclusionCase{"LowerUnderUpper", false, true, true},
                      ExclusionCase{"Both", true, true, true},
                      ExclusionCase{"NoWallpaperShowsBlack", true, false, false}),
    [](const ::testing::TestParamInfo<ExclusionCase>& param) { return param.param.name; });

TEST_F(ScreenCaptureTest, AWindowThatIsGoneOrHiddenGivesAClearError) {
  const Probe gone = launchProbe(kRed, "200x100+50+50", "Gone");
  const xcb_window_t goneWindow = gone.window;
  gone.program->signal(SIGKILL);
  ASSERT_TRUE(gone.program->waitForExit().has_value());
  xcb_connection_t* c = x_->get();
  // The process being gone does not mean its window is: the server destroys it when it notices the
  // closed connection. A null reply to the geometry request is the sign that the id no longer
  // names a window.
  ASSERT_TRUE(eventually([&] {
    x11::Reply<xcb_get_geometry_reply_t> g(
        xcb_get_geometry_reply(c, xcb_get_geometry(c, goneWindow), nullptr));
    return g == nullptr;
  }));
  const Taken taken = takeFrame(ContentFilter::ofWindow(goneWindow), 200, 100);
  EXPECT_FALSE(taken.image);
  EXPECT_EQ(taken.error, "The window " + std::to_string(goneWindow) + " no longer exists");

  const Probe hidden = launchProbe(kGreen, "200x100+50+200", "Hidden");
  xcb_unmap_window(c, hidden.window);
  sync();
  ASSERT_TRUE(eventually([&] {
    x11::Reply<xcb_get_window_attributes_reply_t> a(
        xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, hidden.window), nullptr));
    // Compares against viewable rather than unmapped, as a mapped window inside an unmapped parent
    // is off screen too. Unlike the killed probe, this window still exists, which is why a
    // different error is expected.
    return a && a->map_state != XCB_MAP_STATE_VIEWABLE;
  }));
  EXPECT_EQ(takeFrame(ContentFilter::ofWindow(hidden.window), 200, 100).error,
            "The window " + std::to_string(hidden.window) + " is not on screen");
}

TEST_F(ScreenCaptureTest, AStreamWhoseWindowVanishesStopsWithAnError) {
  const Probe probe = launchProbe(kRed, "200x100+50+50", "Vanishing");
  Collector output;
  StreamConfiguration configuration;
  configuration.width = probe.client.width;
  configuration.height = probe.client.height;
  // A short interval, so that the two frames waited for come quickly and the loss of the window is
  // met soon.
  configuration.minimumFrameIntervalSeconds = 0.02;
  std::string error;
  std::unique_ptr<platform::CaptureStream> stream =
      capture().createStream(ContentFilter::ofWindow(probe.window), configuration, output, error);
  ASSERT_NE(stream, nullptr) << error;
  auto started = std::make_shared<StreamOutcome>();
  stream->start([started](std::optional<std::string> e) { started->set(e); });
  // Equal to kSucceeded means that the completion came and carried no error. A timeout compares
  // unequal, because then the outer optional is empty.
  ASSERT_EQ(started->wait(), kSucceeded);
  EXPECT_NE(started->thread(), std::this_thread::get_id());
  // Frames keep coming while the window lives.
  ASSERT_TRUE(output.waitFor([&] { return output.frames_.size() >= 2; }));
  EXPECT_NE(output.threads().front(), std::this_thread::get_id());

  probe.program->signal(SIGKILL);
  ASSERT_TRUE(output.waitFor([&] { return !output.errors_.empty(); }));
  // The whole list is compared, so a second error already delivered by then would fail the test as
  // well.
  EXPECT_EQ(output.errors(), std::vector<std::string>{"The window " + std::to_string(probe.window) +
                                                      " no longer exists"});

  // The stream has already ended by itself, yet stop must still call its completion. The frame
  // count is read after that completion, since a frame may arrive up to that point.
  auto stopped = std::make_shared<StreamOutcome>();
  stream->stop([stopped](std::optional<std::string> e) { stopped->set(e); });
  ASSERT_TRUE(stopped->wait().has_value());
  const std::size_t frames = output.frames().size();
  std::this_thread::sleep_for(100ms);  // a stopped stream stays quiet
  EXPECT_EQ(output.frames().size(), frames);
  EXPECT_EQ(stopped->count(), 1U);
  EXPECT_EQ(started->count(), 1U);
}

TEST_F(ScreenCaptureTest, StreamsRefuseBadConfigurationsAndUnknownDisplaysAndASecondStart) {
  Collector output;
  std::string error;
  StreamConfiguration tooLarge;
  tooLarge.width = 20000;
  EXPECT_EQ(
      capture().createStream(ContentFilter::ofDisplay(mainDisplay(), {}), tooLarge, output, error),
      nullptr);
  EXPECT_EQ(error, "The stream configuration has an invalid size");
  StreamConfiguration fine;
  // The desktop has a single display, so an id far from the main one names none. The refusal comes
  // from createStream itself, before any start.
  EXPECT_EQ(capture().createStream(ContentFilter::ofDisplay(mainDisplay() + 1000, {}), fine, output,
                                   error),
            nullptr);
  EXPECT_EQ(error, "No display with id " + std::to_string(mainDisplay() + 1000));

  std::unique_ptr<platform::CaptureStream> stream =
      capture().createStream(ContentFilter::ofDisplay(mainDisplay(), {}), fine, output, error);
  ASSERT_NE(stream, nullptr);
  auto first = std::make_shared<StreamOutcome>();
  auto second = std::make_shared<StreamOutcome>();
  // Both starts are issued without waiting between them. The second must be refused through its
  // own completion and must not disturb the first, which goes on to deliver a frame.
  stream->start([first](std::optional<std::string> e) { first->set(e); });
  stream->start([second](std::optional<std::string> e) { second->set(e); });
  EXPECT_EQ(first->wait(), kSucceeded);
  EXPECT_EQ(second->wait(),
            std::optional<std::optional<std::string>>("The stream is already running"));
  ASSERT_TRUE(output.waitFor([&] { return !output.frames_.empty(); }));
  EXPECT_EQ(output.frames().front().width, 1);  // as configured: scaled down to one pixel
}

TEST_F(ScreenCaptureTest, ShareableContentListsTheDisplayAndTheProbesWithTheirPidsAndTitles) {
  const Probe one = launchProbe(kRed, "200x100+50+50", "Probe One");
  const Probe two = launchProbe(kGreen, "200x100+300+300", "Probe Two");
  Outcome<platform::ShareableContentResult> outcome;
  capture().shareableContent(
      [&outcome](platform::ShareableContentResult r) { outcome.set(std::move(r)); });
  const std::optional<platform::ShareableContentResult> result = outcome.wait();
  ASSERT_TRUE(result && result->content)
      << (result && result->errorDescription ? *result->errorDescription : "");
  EXPECT_NE(outcome.thread(), std::this_thread::get_id());
  // Gives a mistaken second completion time to arrive before the count is checked.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(outcome.count(), 1U);

  const platform::ShareableContent& content = *result->content;
  ASSERT_EQ(content.displays.size(), 1U);
  EXPECT_EQ(content.displays[0].id, mainDisplay());
  EXPECT_EQ(content.displays[0].frame, Rect::make(0, 0, kWidth, kHeight));
  EXPECT_EQ(content.displays[0].width, kWidth);
  EXPECT_EQ(content.displays[0].height, kHeight);
  for (const Probe* p : {&one, &two}) {
    const auto found =
        std::find_if(content.windows.begin(), content.windows.end(),
                     [&](const platform::ShareableWindow& w) { return w.id == p->window; });
    ASSERT_NE(found, content.windows.end()) << p->window;
    EXPECT_EQ(found->ownerPid, p->program->pid());
    EXPECT_EQ(found->title, p == &one ? "Probe One" : "Probe Two");
    EXPECT_TRUE(found->onScreen);
    // The listed frame is the client's rectangle in root coordinates, without the window manager's
    // decoration.
    EXPECT_EQ(found->frame,
              Rect::make(p->client.x, p->client.y, p->client.width, p->client.height));
  }
}

TEST_F(ScreenCaptureTest, WhereWindowImagesAreMissingExcludedWindowsAreRefusedNeverShown) {
  setWallpaper(kWallpaper);
  const Probe probe = launchProbe(kRed, "200x100+50+50", "Excluded");
  x11::PixelReader reader(*x_);
  // The scene is built by hand, not through capture(), because the service would start keeping
  // window images and the refusals below would not occur. Passing false stands for a display
  // without the extension, whatever this server offers.
  x11::CaptureScene scene(*x_, reader, /*composite=*/false);
  const x11::PixelArea all{0, 0, kWidth, kHeight};
  const x11::SceneImage refused = scene.display(all, {probe.window});
  EXPECT_FALSE(refused.image);
  EXPECT_EQ(refused.error,
            "The excluded windows cannot be left out of captures on this display: it has no "
            "Composite extension");
  // Away from the excluded window the screen as it is still serves.
  const x11::SceneImage elsewhere =
      scene.display(x11::PixelArea{400, 300, 100, 100}, {probe.window});
  ASSERT_TRUE(elsewhere.image) << elsewhere.error;
  // Coordinates count from the corner of the captured area, not of the screen. The area at (400,
  // 300) is well away from the probe, which was asked for at (50, 50) with 200x100, so nothing has
  // to be painted over.
  EXPECT_EQ(coloursIn(*elsewhere.image, {0, 0, 100, 100}), std::vector<std::uint32_t>{kWallpaper});
  EXPECT_EQ(scene.window(probe.window).error,
            "Window capture needs the X Composite extension, which this display does not offer");

  // With Composite but windows whose images the server does not keep (nobody
  // redirected them, as when a compositor unredirects one), a window to paint
  // in place of the excluded one cannot be had: refused as well.
  launchProbe(kGreen, "200x100+400+50", "Other");
  x11::CaptureScene unredirected(*x_, reader, /*composite=*/true);
  const x11::SceneImage noImage = unredirected.display(all, {probe.window});
  EXPECT_FALSE(noImage.image);
  EXPECT_EQ(noImage.error,
            "The excluded windows cannot be left out of captures on this display: the image of a "
            "window is not available");
  // The server answers BadMatch when asked for the stored image of a window that is not
  // redirected, and that name is carried into the message.
  EXPECT_EQ(unredirected.window(probe.window).error,
            "The window " + std::to_string(probe.window) +
                " cannot be captured: the display keeps no image of it (BadMatch)");
}

TEST_F(ScreenCaptureTest, SharedMemoryAndCoreRequestsReadTheSamePixels) {
  setWallpaper(kWallpaper);
  // A window of our own that no window manager decorates, so that nothing in
  // the area changes between the two reads (a frame repaints when it gains focus).
  xcb_connection_t* c = x_->get();
  const xcb_window_t window = xcb_generate_id(c);
  // The values must stand in the order of their mask bits, lowest first: the background pixel,
  // then override-redirect, where 1 keeps the window manager away.
  const std::uint32_t values[] = {kRed, 1};
  xcb_create_window(c, XCB_COPY_FROM_PARENT, window, x_->root(), 50, 50, 200, 100, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, x_->screen()->root_visual,
                    XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
  xcb_map_window(c, window);
  ASSERT_TRUE(eventually([&] { return rootPixel(100, 100) == kRed; }));
  const std::optional<x11::PixelFormat> format =
      x11::pixelFormat(*x_, x_->screen()->root_depth, x_->screen()->root_visual);
  ASSERT_TRUE(format);
  // Held by pointer so that the test can destroy it halfway and watch its segment go. `shared`
  // must not be used after that reset.
  auto reader = std::make_unique<x11::PixelReader>(*x_);
  x11::PixelReader& shared = *reader;
  x11::PixelReader core(*x_, x11::PixelReader::Transport::coreRequestsOnly);
  // The area starts ten pixels above and to the left of the window, so the window's corner at (50,
  // 50) is (10, 10) in the picture and the first ten rows are wallpaper.
  const x11::PixelArea area{40, 40, 300, 200};
  std::string error;
  const std::optional<Image> a = shared.read(x_->root(), area, *format, error);
  ASSERT_TRUE(a) << error;
  EXPECT_TRUE(shared.sharedMemory()) << "this server should reach our segments";
  // The kept segment is already marked for removal while in use.
  const std::vector<unsigned> segments = segmentPermissionsCreatedBy(::getpid());
  ASSERT_EQ(segments.size(), 1U);
  // A segment marked while still attached is removed by the kernel at the last detach, so it does
  // not stay behind even if the process dies.
  EXPECT_NE(segments[0] & kSegmentMarkedForRemoval, 0U);
  const std::optional<Image> b = core.read(x_->root(), area, *format, error);
  ASSERT_TRUE(b) << error;
  EXPECT_FALSE(core.sharedMemory());
  // Compared as a plain truth value so that a mismatch does not make gtest print two buffers of
  // 300 * 200 * 4 = 240000 bytes.
  EXPECT_TRUE(a->rgba == b->rgba);
  EXPECT_EQ(coloursIn(*a, {0, 0, 300, 10}), std::vector<std::uint32_t>{kWallpaper});
  EXPECT_EQ(coloursIn(*a, {10, 10, 200, 100}), std::vector<std::uint32_t>{kRed});
  // A smaller read after a larger one reuses the kept segment and still reads right.
  const std::optional<Image> small = shared.read(x_->root(), {100, 100, 3, 2}, *format, error);
  ASSERT_TRUE(small) << error;
  EXPECT_EQ(coloursIn(*small, {0, 0, 3, 2}), std::vector<std::uint32_t>{kRed});
  // An area outside the drawable is the server's refusal, not a picture.
  EXPECT_FALSE(shared.read(x_->root(), x11::PixelArea{kWidth - 10, 0, 20, 20}, *format, error));
  EXPECT_EQ(error, "BadMatch");

  // Once the reader is gone and the server has let go, no segment of ours is left.
  reader.reset();
  sync();
  // Polled, because the segment stays in the table until the server has detached as well.
  EXPECT_TRUE(eventually([] { return segmentPermissionsCreatedBy(::getpid()).empty(); }));
}

// A lent read is the server's own BGRX bytes of the same pixels a converted
// read gives, untouched while it is held (a read meanwhile takes a segment of
// its own); once it is let go the kept segment goes when it has lain idle.
TEST_F(ScreenCaptureTest, ALentReadIsTheServersOwnPixelsAndItsSegmentGoesOnceIdle) {
  xcb_connection_t* c = x_->get();
  const xcb_window_t window = xcb_generate_id(c);
  const std::uint32_t values[] = {kRed, 1};
  xcb_create_window(c, XCB_COPY_FROM_PARENT, window, x_->root(), 50, 50, 200, 100, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, x_->screen()->root_visual,
                    XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
  xcb_map_window(c, window);
  ASSERT_TRUE(eventually([&] { return rootPixel(100, 100) == kRed; }));
  const std::optional<x11::PixelFormat> format =
      x11::pixelFormat(*x_, x_->screen()->root_depth, x_->screen()->root_visual);
  ASSERT_TRUE(format);
  x11::PixelReader reader(*x_);
  const x11::PixelArea area{40, 40, 300, 200};
  std::string error;
  std::optional<Image> lent = reader.readLent(x_->root(), area, *format, error);
  ASSERT_TRUE(lent) << error;
  ASSERT_TRUE(lent->lentBgrx) << "a 24-bit little-endian display lends its pixels";
  // A lent image carries no converted pixels, so rgbAt and coloursIn cannot be used on it. The
  // test compares it byte by byte with a converted read instead.
  EXPECT_TRUE(lent->rgba.empty());
  // 300 pixels need at least 1200 bytes a row. The server may pad rows, so the loop steps by
  // `lentStride` and not by the width.
  EXPECT_GE(lent->lentStride, static_cast<std::size_t>(area.width) * 4);

  // Read meanwhile, into a segment of its own: the lent pixels stay as they were.
  const std::optional<Image> converted = reader.read(x_->root(), area, *format, error);
  ASSERT_TRUE(converted) << error;
  int differing = 0;
  for (int y = 0; y < area.height; ++y) {
    for (int x = 0; x < area.width; ++x) {
      const std::uint8_t* bgrx = lent->lentBgrx.get() + y * lent->lentStride + x * 4;
      const std::uint8_t* rgba = converted->rgba.data() + (y * area.width + x) * 4;
      // Lent bytes run blue, green, red, unused; converted ones red, green, blue, alpha. The
      // fourth byte is left out since its content means nothing in this layout. Differences are
      // counted so that a failure prints one line, not up to 60000.
      if (bgrx[0] != rgba[2] || bgrx[1] != rgba[1] || bgrx[2] != rgba[0]) ++differing;
    }
  }
  EXPECT_EQ(differing, 0);
  EXPECT_EQ(coloursIn(*converted, {10, 10, 200, 100}), std::vector<std::uint32_t>{kRed});

  // The other read's segment goes as soon as the server lets go of it; the kept one stays lent.
  ASSERT_TRUE(eventually([] { return segmentPermissionsCreatedBy(::getpid()).size() == 1; }));
  lent.reset();
  // No call on the reader is made while waiting: the idle segment has to go by itself.
  EXPECT_TRUE(eventually([] { return segmentPermissionsCreatedBy(::getpid()).empty(); }));
  // And a read after that attaches a new one.
  EXPECT_TRUE(reader.readLent(x_->root(), area, *format, error)) << error;
}

// Pixel layouts a server may send, each converted to RGBA.
TEST(PixelConversion, EveryLayoutBecomesRgbaWithItsAlpha) {
  struct Case {
    const char* name;
    x11::PixelFormat format;
    std::vector<std::uint8_t> bytes;  // one pixel
    std::vector<std::uint8_t> rgba;
  };
  // A default PixelFormat is taken as the common layout, and the variants below change just the
  // fields that differ from it.
  x11::PixelFormat bgrx;  // 24-bit TrueColor on a little-endian server
  x11::PixelFormat argb = bgrx;
  argb.depth = 32;
  argb.alphaMask = 0xff000000;
  x11::PixelFormat bigEndian = bgrx;
  bigEndian.mostSignificantByteFirst = true;
  // After depth, bits per pixel, row padding in bits and byte order come the masks for red, green,
  // blue and alpha. A zero alpha mask means the layout has none, and the converter must then write
  // 255.
  x11::PixelFormat rgb565{16, 16, 32, false, 0xf800, 0x07e0, 0x001f, 0};
  x11::PixelFormat packed24{24, 24, 32, false, 0xff0000, 0x00ff00, 0x0000ff, 0};
  // The 0x99 bytes are filler that must not turn up as alpha. For pure red the bytes 00 f8 make
  // 0xf800, whose five red bits are all set: 31 must widen to 255, not to the 248 that a plain
  // shift would give.
  const std::vector<Case> cases = {
      {"BGRX", bgrx, {0x30, 0x20, 0x10, 0x99}, {0x10, 0x20, 0x30, 255}},
      {"ARGB keeps alpha", argb, {0x30, 0x20, 0x10, 0x80}, {0x10, 0x20, 0x30, 0x80}},
      {"XRGB big-endian", bigEndian, {0x99, 0x10, 0x20, 0x30}, {0x10, 0x20, 0x30, 255}},
      {"RGB565 white", rgb565, {0xff, 0xff}, {255, 255, 255, 255}},
      {"RGB565 pure red", rgb565, {0x00, 0xf8}, {255, 0, 0, 255}},
      {"packed 24-bit", packed24, {0x30, 0x20, 0x10}, {0x10, 0x20, 0x30, 255}},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> out(4);
    x11::convertToRgba(c.bytes.data(), c.bytes.size(), 1, 1, c.format, out.data());
    EXPECT_EQ(out, c.rgba) << c.name;
  }
  // Rows are padded to the server's scanline unit: the second row starts after the padding.
  const std::vector<std::uint8_t> twoRows = {0x30, 0x20, 0x10, 0, 0, 0, 0, 0, 0x03, 0x02, 0x01, 0};
  // With a row length of 8 and one pixel a row, the second pixel starts at byte 8 (03 02 01), not
  // at byte 3. The output has no padding, so it takes two pixels of four bytes.
  std::vector<std::uint8_t> out(8);
  x11::PixelFormat padded = packed24;
  x11::convertToRgba(twoRows.data(), 8, 1, 2, padded, out.data());
  EXPECT_EQ(out, (std::vector<std::uint8_t>{0x10, 0x20, 0x30, 255, 0x01, 0x02, 0x03, 255}));
  EXPECT_EQ(packed24.stride(3), 12U);  // 9 bytes padded to 32 bits
  // Three pixels of two bytes make 6, padded to the next multiple of four.
  EXPECT_EQ(rgb565.stride(3), 8U);
}

// Display frames taken by several threads at once still never show an
// excluded window: one frame's hold on the server must not end another's.
TEST_F(ScreenCaptureTest, FramesTakenAtOnceNeverShowAnExcludedWindowMappedMeanwhile) {
  setWallpaper(kWallpaper);
  // The frames use a connection of their own. A server grab holds back other clients but not the
  // one that took it, so the window must be toggled from a different connection for the hold to
  // matter.
  std::unique_ptr<x11::Connection> shared = desktop_.connect();
  ASSERT_NE(shared, nullptr);
  x11::PixelReader reader(*shared);
  x11::CaptureScene scene(*shared, reader, x11::redirectTopLevelWindows(*shared));

  // A window the server paints itself (its background) the moment it is mapped.
  xcb_connection_t* c = x_->get();
  const xcb_window_t secret = xcb_generate_id(c);
  const std::uint32_t values[] = {kRed, 1};
  // The area begins at the root's origin and matches the window exactly, so the same rectangle
  // serves as screen area and as picture coordinates.
  const x11::PixelArea area{0, 0, 200, 150};
  xcb_create_window(c, XCB_COPY_FROM_PARENT, secret, x_->root(), 0, 0, 200, 150, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, x_->screen()->root_visual,
                    XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
  // The window must exist on the server before another connection names it as excluded, as order
  // is kept within one connection but not between two.
  sync();

  std::atomic<bool> done{false};
  std::atomic<int> shown{0};
  std::atomic<int> frames{0};
  // Both threads run this on the same scene and reader. A refused frame is skipped, since refusing
  // hides the window too, and either thread's sighting ends both loops early.
  auto takeFrames = [&] {
    for (int i = 0; i < 400 && shown.load() == 0; ++i) {
      const x11::SceneImage frame = scene.display(area, {secret});
      if (!frame.image) continue;
      ++frames;
      const std::vector<std::uint32_t> colours = coloursIn(*frame.image, area);
      if (std::find(colours.begin(), colours.end(), kRed) != colours.end()) ++shown;
    }
  };
  // Each map and unmap is followed by a round trip, so the window really alternates on the server
  // and requests do not pile up unseen.
  std::thread toggler([&] {
    while (!done.load()) {
      xcb_map_window(c, secret);
      sync();
      xcb_unmap_window(c, secret);
      sync();
    }
  });
  std::thread first(takeFrames), second(takeFrames);
  // The frame takers are joined before the flag is set, so the window keeps flipping until the
  // last frame is taken.
  first.join();
  second.join();
  done = true;
  toggler.join();
  // Without this, a run in which every frame was refused would pass without having looked at a
  // single picture.
  EXPECT_GT(frames.load(), 0);
  EXPECT_EQ(shown.load(), 0) << "an excluded window showed in a frame";
}

}  // namespace
}  // namespace torvix::testing
