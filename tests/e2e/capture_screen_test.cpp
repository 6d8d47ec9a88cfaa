// screen.capture end to end on the simulated desktop of capture-desktop.json.
// Every image returned is decoded, and its size and a few pixels checked.
//
//   display 1 (main) 1440x900 pt, #102030     display 7, 1920x1080 pt at x 1440, #204060
//   ┌──────────────────────────────────┐┌───────────────────────────────────────────┐
//   │  ┌4242 Notes #3366cc────┐  ┌4244──┐││ ┌4243 Palette #33cc66┐                     │
//   │  │ [save] 120,110 80x30 │  │ ┌5100┤││ └────────────────────┘                     │
//   │  │ 100,100 600x400      │  │ │Chrome                                           │
//   │  └──────────────────────┘  └─┴────┘│                                           │
//   │              ┌9000 Torvix #ff00ff┐ ││                                           │
//   │              │ 800,600 300x200   │ ││                                           │
//   └──────────────┴───────────────────┴─┘└───────────────────────────────────────────┘
//   backing scale 2: every point is 2x2 pixels.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "e2e/capture_desktop.hpp"

namespace torvix::testing {
namespace {

// Requests screen.capture for displays, regions, windows and elements of a simulated desktop and
// decodes the returned bytes, so that the reported size and format are checked against the picture
// itself. Successful captures mostly go through expectImage(), which sends one request, compares
// its metadata and probes single pixels. Tests on the fixture get a new desktop each, so
// exclusions set by one do not reach another. The file, memory and platform tests build their own
// desktops because they need a special working directory, umask, memory limit or scenario.
constexpr const char* kFixture = "capture-desktop.json";
// Colours are 0xRRGGBB, the layout near() splits into channels, and must match the fixture file,
// since the expected pixels are compared with them.
constexpr std::uint32_t kMainBackground = 0x102030;
constexpr std::uint32_t kSecondBackground = 0x204060;
constexpr std::uint32_t kNotes = 0x3366CC;
constexpr std::uint32_t kPalette = 0x33CC66;
constexpr std::uint32_t kTorvix = 0xFF00FF;

// Always yields doubles. Positions are points in the coordinates shared by both displays, so x
// 1490 lies on the second one.
json::object rect(double x, double y, double w, double h) {
  return json::object{{"x", x}, {"y", y}, {"width", w}, {"height", h}};
}

// The identifier picks the button inside Notes: the default has a usable frame, while "ghost" and
// "flat" lead to the two refusals for elements without a visible frame.
json::object saveButtonSelector(std::string_view identifier = "save") {
  return json::object{
      {"version", 1},
      {"platform", "macos"},
      {"bundleId", "com.example.notes"},
      {"path", json::array{json::object{{"role", "AXButton"}, {"identifier", identifier}}}}};
}

// A pixel the test expects: at (x, y) in image pixels, within `tolerance`.
struct Pixel {
  // Counted from the image's own top left corner. With a region at 650,450 and scale 2, pixel
  // 150,150 is the desktop point 725,525, just outside the Notes window that ends at 700,500.
  int x, y;
  std::uint32_t rgb;
};

// Width and height are pixels, bounds are points. The format is the one expected back, which can
// differ from the one in params: under the recording profile a request for png yields jpeg.
struct ImageCase {
  const char* name;
  json::object params;
  std::string format;
  int width, height;
  json::object bounds;
  std::vector<Pixel> pixels;
};

class ScreenCaptureTest : public ::testing::Test {
 protected:
  CaptureDesktop desktop{kFixture};

  void expectImage(const ImageCase& c) {
    SCOPED_TRACE(c.name);
    const json::object r = desktop.result("screen.capture", c.params);
    EXPECT_EQ(r.at("format"), json::value(c.format));
    EXPECT_EQ(r.at("width"), json::value(c.width));
    EXPECT_EQ(r.at("height"), json::value(c.height));
    // The expected bounds hold doubles, and Boost.JSON does not treat a double as equal to an
    // integer of the same value, so they pass through asRead before the comparison.
    EXPECT_EQ(r.at("bounds"), asRead(c.bounds));
    EXPECT_EQ(r.at("backend"), json::value("ScreenCaptureKit"));
    const std::optional<DecodedImage> image = imageOf(r);
    // The assertion leaves only this function, so a loop over cases goes on with the next one.
    ASSERT_TRUE(image) << "data does not decode as " << c.format;
    EXPECT_EQ(image->width, c.width);
    EXPECT_EQ(image->height, c.height);
    // The reported count is that of the encoded image file, so the Base64 text has to be decoded
    // before measuring.
    EXPECT_EQ(r.at("bytes"), json::value(fromBase64(r.at("data").as_string())->size()));
    // PNG is lossless and must match exactly; JPEG may be off by up to 12 on each channel.
    const int tolerance = c.format == "png" ? 0 : 12;
    // Probed pixels must lie inside the expected size, because at() computes an index without
    // checking it.
    for (const Pixel& p : c.pixels) {
      const auto got = image->at(p.x, p.y);
      EXPECT_TRUE(image->near(p.x, p.y, p.rgb, tolerance))
          << "pixel " << p.x << "," << p.y << " is " << got.r << "," << got.g << "," << got.b;
    }
  }
};

TEST_F(ScreenCaptureTest, NoParametersGiveAPngOfTheMainDisplayAtTheBackingScale) {
  const json::object r = desktop.result("screen.capture");
  // A request without a target means the screen, and the path key is absent because no file was
  // asked for.
  EXPECT_EQ(r.at("target"), json::value("screen"));
  EXPECT_FALSE(r.contains("path"));
  // Sends the request a second time for the full check. 1440x900 points at scale 2 give 2880x1800
  // pixels, and pixel 1900,1400 is point 950,700 inside the Torvix window.
  expectImage({"defaults",
               {},
               "png",
               2880,
               1800,
               rect(0, 0, 1440, 900),
               {{20, 20, kMainBackground},
                {800, 600, kNotes},
                {1900, 1400, kTorvix},
                // window edges land on the backing-scale grid: 100 pt is pixel 200
                {199, 400, kMainBackground},
                {200, 400, kNotes}}});
}

TEST_F(ScreenCaptureTest, DisplaysRegionsFormatsAndTheRecordingProfile) {
  // Pixels follow from (point - origin) x 2. On display 7, pixel 320,200 is 160,100 points in,
  // which is 1600,100 on the desktop and inside the Palette window. The recording profile halves
  // 3840x2160 to 1920x1080, so the same spot is then at 160,100. The region at 1340,800 is cut to
  // 100x100 points for the image, yet its bounds come back as asked. In the fractional case the
  // height runs from 21.5 to 61.5, widened to 21 to 62, hence 41.
  const ImageCase cases[] = {
      {"the second display by id",
       {{"displayId", 7}},
       "png",
       3840,
       2160,
       rect(1440, 0, 1920, 1080),
       {{20, 20, kSecondBackground}, {320, 200, kPalette}}},
      {"a 3840x2160 frame under the recording profile",
       {{"displayId", 7}, {"encodingProfile", "recording"}, {"imageFormat", "png"}},
       "jpeg",
       1920,
       1080,
       rect(1440, 0, 1920, 1080),
       {{20, 20, kSecondBackground}, {160, 100, kPalette}}},
      {"a display id given as text is ignored",
       {{"displayId", "7"}},
       "png",
       2880,
       1800,
       rect(0, 0, 1440, 900),
       {{800, 600, kNotes}}},
      {"jpeg",
       {{"imageFormat", "jpeg"}},
       "jpeg",
       2880,
       1800,
       rect(0, 0, 1440, 900),
       {{20, 20, kMainBackground}, {800, 600, kNotes}}},
      // 200x200 pt asked at 1340,800: only 100x100 pt of it lies on the main display.
      {"a region partly outside the display",
       {{"region", rect(1340, 800, 200, 200)}},
       "png",
       200,
       200,
       rect(1340, 800, 200, 200),
       {{10, 10, kMainBackground}, {199, 199, kMainBackground}}},
      {"a region on the second display",
       {{"displayId", 7}, {"region", rect(1490, 40, 100, 50)}},
       "png",
       200,
       100,
       rect(1490, 40, 100, 50),
       {{5, 5, kSecondBackground}, {150, 60, kPalette}}},
      // 10.25 .. 30.75 pt is 20.5 .. 61.5 px: rounded outwards to 20 .. 62.
      {"fractional regions round outwards",
       {{"region", rect(10.25, 10.75, 20.5, 20)}},
       "png",
       42,
       41,
       rect(10.25, 10.75, 20.5, 20),
       {}},
      {"a region over a window",
       {{"region", rect(650, 450, 100, 100)}},
       "png",
       200,
       200,
       rect(650, 450, 100, 100),
       {{20, 20, kNotes}, {150, 150, kMainBackground}}},
      // The simulated pointer rests at the centre of the main display, 720,450.
      {"the cursor is drawn when asked",
       {{"includeCursor", true}, {"region", rect(710, 440, 20, 20)}},
       "png",
       40,
       40,
       rect(710, 440, 20, 20),
       {{24, 24, 0x000000}, {4, 4, kMainBackground}}},
      {"and not otherwise",
       {{"region", rect(710, 440, 20, 20)}},
       "png",
       40,
       40,
       rect(710, 440, 20, 20),
       {{24, 24, kMainBackground}}},
  };
  // The cursor rows differ only in includeCursor. The pointer at 720,450 is pixel 20,20 of that
  // region, so 24,24 falls on the drawn pointer and shows plain background without it.
  for (const ImageCase& c : cases) expectImage(c);
}

TEST_F(ScreenCaptureTest, WindowsAreCapturedAloneAtTheirOwnSize) {
  // The two opposite corners carry the window's colour, so no strip of desktop surrounds it and
  // nothing is cut off. The size is 600x400 points doubled.
  expectImage({"a window on the main display",
               {{"target", "window"}, {"windowId", "4242"}},
               "png",
               1200,
               800,
               rect(100, 100, 600, 400),
               {{0, 0, kNotes}, {1199, 799, kNotes}, {600, 400, kNotes}}});
  // No displayId is given: the window id alone is enough to find a window on the second display.
  expectImage({"a window on the second display",
               {{"target", "window"}, {"windowId", "4243"}},
               "png",
               400,
               200,
               rect(1500, 50, 200, 100),
               {{0, 0, kPalette}, {399, 199, kPalette}}});
  // Chrome's window lies partly over 4244: a window capture shows 4244 alone.
  expectImage({"a covered window",
               {{"target", "window"}, {"windowId", "4244"}},
               "png",
               600,
               600,
               rect(1000, 150, 300, 300),
               {{300, 200, 0x99CC33}}});
}

TEST_F(ScreenCaptureTest, ElementsAreCutFromTheirDisplay) {
  // The frame of 80x30 points becomes 160x60 pixels. Both corners show the colour of the Notes
  // window around the button.
  expectImage({"the save button",
               {{"target", "element"}, {"selector", saveButtonSelector()}},
               "png",
               160,
               60,
               rect(120, 110, 80, 30),
               {{0, 0, kNotes}, {159, 59, kNotes}}});
}

TEST_F(ScreenCaptureTest, AnElementCaptureExplainsAndHealsItsLookup) {
  // These selectors match on title and leave out version and platform, which saveButtonSelector()
  // sends; the helper accepts both forms.
  const auto titled = [](const char* title) {
    return json::object{
        {"bundleId", "com.example.notes"},
        {"path", json::array{json::object{{"role", "AXButton"}, {"title", title}}}}};
  };
  // With explain set, the failure says which step of the path found nothing. Segments count from
  // 0, and this path has just one.
  const json::object missing = desktop.failure(
      "screen.capture",
      {{"target", "element"}, {"selector", titled("Nothing like it")}, {"explain", true}});
  EXPECT_EQ(missing.at("code"), "element_not_found");
  EXPECT_EQ(missing.at("details").at("explanation").at("segment"), 0);

  // No button is titled "Sav", so an exact lookup would fail. With repair set to "report" the near
  // match is used and the answer lists what was changed.
  const json::object healed = desktop.result(
      "screen.capture", {{"target", "element"}, {"selector", titled("Sav")}, {"repair", "report"}});
  // The bounds show that the capture really used the healed element and did not merely report it.
  EXPECT_EQ(healed.at("bounds"), asRead(rect(120, 110, 80, 30)));  // the Save button's
  EXPECT_EQ(healed.at("healing").at("changes"),
            (json::array{json::object{
                {"segment", 0}, {"field", "title"}, {"from", "Sav"}, {"to", "Save"}}}));
}

TEST_F(ScreenCaptureTest, ExcludedWindowsAreLeftOutOfDisplaysAndRefusedAsWindows) {
  // Before the exclusion the Torvix window is an ordinary window.
  expectImage({"before",
               {{"target", "window"}, {"windowId", "9000"}},
               "png",
               600,
               400,
               rect(800, 600, 300, 200),
               {{300, 200, kTorvix}}});
  // Done after the first capture on the same desktop, so the exclusion is the only thing that
  // changes between the two halves of the test.
  desktop.excludeTorvixWindows();
  // Pixel 1900,1400 has the Torvix colour in the default capture. With the window excluded the
  // background behind it shows, not a hole or a black box.
  expectImage({"the display without it",
               {},
               "png",
               2880,
               1800,
               rect(0, 0, 1440, 900),
               {{1900, 1400, kMainBackground}, {800, 600, kNotes}}});
  // This region lies wholly inside the Torvix window at 800,600 to 1100,800, so without the
  // exclusion it would hold nothing but that window's colour.
  expectImage({"a region over it",
               {{"region", rect(850, 650, 100, 100)}},
               "png",
               200,
               200,
               rect(850, 650, 100, 100),
               {{100, 100, kMainBackground}}});
  // Naming the excluded window directly is an error and not an empty image, and dispatch "none"
  // comes with it.
  const json::object error =
      desktop.failure("screen.capture", {{"target", "window"}, {"windowId", "9000"}});
  EXPECT_EQ(error.at("code"), json::value("capture_unavailable"));
  EXPECT_EQ(error.at("message"), json::value("The window is an excluded Torvix window"));
  EXPECT_EQ(error.at("details"), json::value(json::object{{"dispatch", "none"}}));
}

TEST_F(ScreenCaptureTest, ParameterAndTargetErrorsInTheirOrder) {
  struct Case {
    const char* name;
    json::object params;
    const char* code;
    const char* message;
    // True where the request is well formed but cannot be carried out; the error then has the
    // details {"dispatch": "none"}. Plain parameter errors must have no details key.
    bool refusal;
  };
  // The first two rows each hold two bad values and so fix the order of checks: target before
  // imageFormat, imageFormat before encodingProfile. The NUL row passes the length 9 because a
  // string built from the bare literal would end after "x.png" and be a valid path. Window id
  // 4294967296 fails as a parameter, whereas 4294967295 fits in 32 bits and fails only in the
  // search. The last region starts at 1500, beyond the main display's right edge at 1440.
  const Case cases[] = {
      {"unknown target",
       {{"target", "desktop"}, {"imageFormat", "gif"}},
       "invalid_params",
       "target must be screen, window or element",
       false},
      {"unknown format",
       {{"imageFormat", "gif"}, {"encodingProfile", "fast"}},
       "invalid_params",
       "imageFormat must be png or jpeg",
       false},
      {"unknown profile",
       {{"encodingProfile", "fast"}},
       "invalid_params",
       "encodingProfile must be recording",
       false},
      {"returnData of the wrong type",
       {{"returnData", 1}},
       "invalid_params",
       "returnData must be a boolean",
       false},
      {"an empty path", {{"path", ""}}, "invalid_params", "path must not be empty", false},
      {"a path holding a NUL",
       {{"path", std::string("x.png\0.sh", 9)}},
       "invalid_params",
       "path must not contain a NUL character",
       false},
      {"no window id", {{"target", "window"}}, "invalid_params", "windowId is required", false},
      {"a window id with letters",
       {{"target", "window"}, {"windowId", "42ab"}},
       "invalid_params",
       "windowId is required",
       false},
      {"a window id beyond 32 bits",
       {{"target", "window"}, {"windowId", "4294967296"}},
       "invalid_params",
       "windowId is required",
       false},
      {"a window not on screen",
       {{"target", "window"}, {"windowId", "4294967295"}},
       "window_not_found",
       "The window is not on screen",
       true},
      {"no selector", {{"target", "element"}}, "invalid_params", "selector is required", false},
      {"an element without a frame",
       {{"target", "element"}, {"selector", saveButtonSelector("ghost")}},
       "element_not_actionable",
       "The element has no visible frame",
       true},
      {"an element with a flat frame",
       {{"target", "element"}, {"selector", saveButtonSelector("flat")}},
       "element_not_actionable",
       "The element has no visible frame",
       true},
      {"no such display",
       {{"displayId", 0}},
       "capture_unavailable",
       "The display is not available",
       true},
      {"a fractional display id",
       {{"displayId", 7.5}},
       "capture_unavailable",
       "The display is not available",
       true},
      {"a region of width 0",
       {{"region", rect(0, 0, 0, 10)}},
       "invalid_params",
       "region needs x, y, width and height",
       false},
      {"a region without y",
       {{"region", json::object{{"x", 0}, {"width", 10}, {"height", 10}}}},
       "invalid_params",
       "region needs x, y, width and height",
       false},
      {"a region with a boolean",
       {{"region", json::object{{"x", true}, {"y", 0}, {"width", 10}, {"height", 10}}}},
       "invalid_params",
       "region needs x, y, width and height",
       false},
      {"a region wholly outside the display",
       {{"region", rect(1500, 0, 100, 100)}},
       "capture_unavailable",
       "The requested region is outside the display",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const json::object error = desktop.failure("screen.capture", c.params);
    EXPECT_EQ(error.at("code"), json::value(c.code));
    EXPECT_EQ(error.at("message"), json::value(c.message));
    if (c.refusal) {
      EXPECT_EQ(error.at("details"), json::value(json::object{{"dispatch", "none"}}));
    } else {
      // Checks that the key is absent, so even an empty details object would fail.
      EXPECT_FALSE(error.contains("details"));
    }
  }
}

TEST_F(ScreenCaptureTest, WithoutDataOnlyTheDescriptiveKeysComeBack) {
  const json::object r = desktop.result("screen.capture", {{"returnData", false}});
  // Collected in the order of the answer, so the comparison fixes the order of the keys as well as
  // the set. Neither data nor path may appear.
  std::vector<std::string> keys;
  for (const auto& member : r) keys.emplace_back(member.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"width", "height", "format", "bytes", "target",
                                            "backend", "bounds"}));
}

TEST(ScreenCaptureFileTest, PathsAreWrittenWholeWithTheirFoldersAndMatchTheData) {
  // Declared before the desktop so that it is destroyed after it: the helper runs inside this
  // directory.
  TempDir workingDirectory;
  CaptureDesktop desktop(kFixture, {}, workingDirectory.path());

  // An absolute path in folders that do not exist yet.
  const std::string nested = desktop.dir().file("shots/today/main.png");
  const json::object png = desktop.result("screen.capture", {{"path", nested}});
  EXPECT_EQ(png.at("path"), json::value(nested));
  // The file must hold the same bytes as the inline data, not a second encoding of the screen.
  EXPECT_EQ(readFile(nested), *fromBase64(png.at("data").as_string()));

  // The same file again, now a JPEG of a window and without inline data: the
  // old file is replaced, and no temporary file is left beside it.
  const json::object jpeg = desktop.result("screen.capture", {{"path", nested},
                                                              {"imageFormat", "jpeg"},
                                                              {"target", "window"},
                                                              {"windowId", "4242"},
                                                              {"returnData", false}});
  EXPECT_FALSE(jpeg.contains("data"));
  // Decoded as JPEG although the file is called main.png: imageFormat decides the content, and the
  // extension has no say.
  const std::optional<DecodedImage> written = decodeJpeg(readFile(nested));
  ASSERT_TRUE(written);
  EXPECT_EQ(written->width, 1200);
  EXPECT_EQ(jpeg.at("bytes"), json::value(readFile(nested).size()));
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(desktop.dir().file("shots/today"))) {
    names.push_back(entry.path().filename().string());
  }
  // Comparing the whole listing catches a leftover temporary file under whatever name it has.
  EXPECT_EQ(names, std::vector<std::string>{"main.png"});

  // A relative path starts at the helper's working directory.
  const json::object relative =
      desktop.result("screen.capture", {{"path", "out/relative.png"}, {"returnData", false}});
  const std::string expected = workingDirectory.path() + "/out/relative.png";
  // The answer gives the full path and not the relative one sent, so a client need not know the
  // helper's working directory.
  EXPECT_EQ(relative.at("path"), json::value(expected));
  EXPECT_TRUE(decodePng(readFile(expected)));
}

// A screenshot may show anything on the screen: whatever the umask, only its
// owner may read the file, or list the folders made for it.
TEST(ScreenCaptureFileTest, FilesAndTheFoldersMadeForThemAreTheOwnersOnly) {
  // A child process inherits the umask when it starts, so it is set before the desktop is built
  // and put back right after. With 022 the usual creation modes would give 0644 and 0755, so the
  // 0600 and 0700 below have to come from the helper.
  const mode_t previous = ::umask(022);
  CaptureDesktop desktop(kFixture);
  ::umask(previous);
  const std::string file = desktop.dir().file("made/for/it.png");
  (void)desktop.result("screen.capture", {{"path", file}, {"returnData", false}});
  // The mask keeps the permission bits together with setuid, setgid and sticky, and drops the file
  // type that st_mode also carries.
  const auto mode = [](const std::string& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
  };
  EXPECT_EQ(mode(file), 0600u);
  // Both levels are checked, since the helper had to create each of the two folders.
  EXPECT_EQ(mode(desktop.dir().file("made/for")), 0700u);
  EXPECT_EQ(mode(desktop.dir().file("made")), 0700u);
}

TEST(ScreenCaptureFileTest, AFolderInTheWayIsAnInternalErrorAndLeavesNothing) {
  CaptureDesktop desktop(kFixture);
  // A directory already has the target's name, so the image cannot be put in place there.
  std::filesystem::create_directories(desktop.dir().file("taken.png"));
  const json::object error =
      desktop.failure("screen.capture", {{"path", desktop.dir().file("taken.png")}});
  EXPECT_EQ(error.at("code"), json::value("internal_error"));
  // Counts the entries of the target's own folder: a temporary file left by the failed write would
  // make it four.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator(desktop.dir().path()))
    ++entries;
  EXPECT_EQ(entries, 3u) << "scenario.json, h.sock and the folder only";
}

// The address and thread sanitizers reserve address space far beyond any
// tight limit.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// Clang reports sanitizers through __has_feature. The test sits in an #if of its own because a
// preprocessor without that feature could not parse the call.
constexpr bool kSanitizer = true;
#else
constexpr bool kSanitizer = false;
#endif
#else
constexpr bool kSanitizer = false;
#endif

// The first number in statm is the total virtual size in pages: 50000 pages of 4096 bytes are
// 204800000 bytes. If the file cannot be read, pages stays 0 and so does the result.
std::size_t addressSpaceOf(pid_t pid) {
  std::size_t pages = 0;
  std::ifstream("/proc/" + std::to_string(pid) + "/statm") >> pages;
  return pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// A display whose frame does not fit in the memory the helper has left (a
// 6000 x 6000 point display is 576 MB of pixels at scale 2): the capture
// fails with a clear error on the desktop's own stream thread, and the helper
// lives on.
TEST(ScreenCaptureMemoryTest, AFrameTooLargeForTheMemoryLeftFailsAndTheHelperLivesOn) {
  if (kSanitizer) GTEST_SKIP() << "the sanitizer reserves address space beyond any limit";
  // The scenario's displays are replaced by a single large one: 12000 x 12000 pixels at 4 bytes
  // each are 576000000 bytes.
  CaptureDesktop desktop(kFixture, [](json::object& scenario) {
    scenario["displays"] =
        json::array{json::object{{"id", 1},
                                 {"frame", {{"x", 0}, {"y", 0}, {"width", 6000}, {"height", 6000}}},
                                 {"main", true}}};
  });
  const pid_t helper = desktop.helperPid();
  rlimit saved{};
  // With a null new limit prlimit only reads, which keeps the helper's own values for the end of
  // the test.
  ASSERT_EQ(::prlimit(helper, RLIMIT_AS, nullptr, &saved), 0);
  // Only the soft limit is lowered in this copy. The hard limit stays, so the soft one can be
  // raised again without privileges.
  rlimit tight = saved;
  // Room for a thread and its arena, not for the frame.
  tight.rlim_cur = addressSpaceOf(helper) + (256u << 20);
  // Applied once the helper is running, since the limit is its present size plus 256 MiB. That is
  // 268435456 bytes, less than half of what the frame needs.
  ASSERT_EQ(::prlimit(helper, RLIMIT_AS, &tight, nullptr), 0);

  const json::object error = desktop.failure("screen.capture", {{"returnData", false}});
  EXPECT_EQ(error.at("code"), json::value("capture_unavailable"));
  EXPECT_EQ(error.at("message"), json::value("The frame does not fit in memory"))
      << desktop.helperStderr();
  // An answer to a further request shows that the failed allocation did not end the process.
  EXPECT_EQ(desktop.call("health").at("ok"), json::value(true));
  ASSERT_EQ(::prlimit(helper, RLIMIT_AS, &saved, nullptr), 0);
}

// Each case runs on a desktop whose platform misbehaves in one way; none of
// them may leave a file behind.
TEST(ScreenCapturePlatformTest, PermissionAndStreamFailuresAreReported) {
  struct Case {
    const char* name;
    // Names the field under "system" in the scenario that is overwritten with value for this row.
    const char* key;
    json::value value;
    const char* code;
    const char* message;
    json::object details;
  };
  // In values such as "startFails:The stream was refused", the part before the colon selects the
  // failure and the rest is the message the client must receive unchanged. "noFrame" and "timeout"
  // carry no text, so there the expected messages are the helper's own.
  const Case cases[] = {
      {"no Screen Recording permission", "screenCaptureAccess", false, "permission_denied",
       "Screen Recording permission is required",
       json::object{{"permission", "screenRecording"},
                    {"recommendedAction",
                     "Allow Torvix in System Settings > Privacy & Security > Screen Recording."},
                    {"dispatch", "none"}}},
      {"shareable content fails",
       "shareableContent",
       "fails:The window server is busy",
       "capture_unavailable",
       "The window server is busy",
       {}},
      {"the stream does not start",
       "capture",
       "startFails:The stream was refused",
       "capture_unavailable",
       "The stream was refused",
       {}},
      {"the stream stops with an error",
       "capture",
       "streamError:The display was disconnected",
       "capture_unavailable",
       "The display was disconnected",
       {}},
      {"no complete frame",
       "capture",
       "noFrame",
       "capture_unavailable",
       "No complete frame arrived",
       {}},
      {"shareable content never answers",
       "shareableContent",
       "timeout",
       "capture_unavailable",
       "Shareable content is unavailable",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row needs a desktop of its own, because the fault is part of the scenario the desktop
    // is built from.
    CaptureDesktop desktop(kFixture,
                           [&](json::object& s) { s["system"].as_object()[c.key] = c.value; });
    // A path is requested in each row so that a file created before the failure would be noticed
    // at the end.
    const std::string path = desktop.dir().file("never.png");
    const json::object error = desktop.failure("screen.capture", {{"path", path}});
    EXPECT_EQ(error.at("code"), json::value(c.code));
    EXPECT_EQ(error.at("message"), json::value(c.message));
    if (c.details.empty()) {
      EXPECT_FALSE(error.contains("details"));
    } else {
      EXPECT_EQ(error.at("details"), json::value(c.details));
    }
    EXPECT_FALSE(fileExists(path));
  }
}

TEST(ScreenCapturePlatformTest, WithoutAMainScreenFramesAreTakenAtScaleTwo) {
  // A null backingScale stands for having no main screen. The 200x100 point window still comes out
  // as 400x200 pixels, so the fallback is 2 and not 1.
  CaptureDesktop desktop(
      kFixture, [](json::object& s) { s["system"].as_object()["backingScale"] = nullptr; });
  const json::object r =
      desktop.result("screen.capture", {{"target", "window"}, {"windowId", "4243"}});
  EXPECT_EQ(r.at("width"), json::value(400));
  EXPECT_EQ(r.at("height"), json::value(200));
}

TEST(ScreenCapturePlatformTest, TheMainScreensScaleAppliesToEveryDisplay) {
  // At scale 1 a pixel is a point, so display 7 gives 1920x1080 and the Palette window is probed
  // at 160,100, where the default scale needs 320,200.
  CaptureDesktop desktop(kFixture,
                         [](json::object& s) { s["system"].as_object()["backingScale"] = 1.0; });
  const json::object r = desktop.result("screen.capture", {{"displayId", 7}});
  EXPECT_EQ(r.at("width"), json::value(1920));
  const std::optional<DecodedImage> image = imageOf(r);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->height, 1080);
  EXPECT_TRUE(image->near(160, 100, kPalette, 0));
}

}  // namespace
}  // namespace torvix::testing
