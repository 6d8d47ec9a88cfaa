// capture.targets and capture.targetAtPoint end to end on the simulated
// desktop of capture-desktop.json (pictured in capture_screen_test.cpp).
//
// Front to back the window list holds 4242 (Notes), 5100 (Chrome, in front of
// Notes' 4244), 4244, 9000 (Torvix), 4243 (Notes, second display), then one
// small window each of Twin two, Twin one, beta, Alpha, Loose (no bundle id),
// Menulet (accessory), Layered (layer 3), Tiny (1x1 pt) and the helper itself.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/capture_desktop.hpp"

namespace torvix::testing {
namespace {

// Each test builds a CaptureDesktop from the JSON fixture, most often as it stands and sometimes
// with a callback that edits the parsed JSON first. It then sends one or more requests through
// result() or failure() and compares the JSON that comes back. No state is shared between tests,
// but within one test excludeTorvixWindows() changes what later requests on that desktop answer,
// so its place in the test matters. The helpers below pick targets and previews out of a listing.
// Previews are decoded and probed at single pixels, while the other members are mostly compared as
// whole objects.
constexpr const char* kFixture = "capture-desktop.json";

// The integer parameters matter: Boost.JSON does not treat an integer and a double as equal, so a
// reply with 1440.0 in place of 1440 fails the comparison.
json::object intRect(std::int64_t x, std::int64_t y, std::int64_t w, std::int64_t h) {
  return json::object{{"x", x}, {"y", y}, {"width", w}, {"height", h}};
}

// Keeps the order of the listing, so comparing the result with a vector checks membership and
// order at once.
std::vector<std::string> ids(const json::array& targets) {
  std::vector<std::string> out;
  for (const json::value& t : targets) out.emplace_back(t.as_object().at("id").as_string());
  return out;
}

// The reference points into the array passed in, so the reply that owns the array must outlive it.
const json::object& byId(const json::array& targets, std::string_view id) {
  for (const json::value& t : targets) {
    if (t.as_object().at("id").as_string() == id) return t.as_object();
  }
  // Throwing lets the helper return a plain reference, and a missing target ends the test with its
  // id in the message.
  throw std::runtime_error("no target " + std::string(id));
}

// Every previewDataUrl of a listing, screens and all-screens included.
std::vector<std::string> allPreviews(const json::object& r) {
  // at() throws when previewDataUrl is absent, so a preview counts as left out only if the member
  // is present with an empty string.
  std::vector<std::string> out{
      std::string(r.at("allScreens").as_object().at("previewDataUrl").as_string())};
  for (const char* list : {"screens", "applications"}) {
    for (const json::value& t : r.at(list).as_array()) {
      out.emplace_back(t.as_object().at("previewDataUrl").as_string());
    }
  }
  return out;
}

TEST(CaptureTargetsTest, ListsDisplaysAllScreensAndRegularApplicationsWithPreviews) {
  CaptureDesktop desktop(kFixture);
  const json::object r = desktop.result("capture.targets");
  EXPECT_EQ(r.at("supported"), json::value(true));
  EXPECT_FALSE(r.contains("previewOmitted"));
  EXPECT_FALSE(r.contains("legacyPrivacySettings"));
  EXPECT_EQ(r.at("permissions").as_object().at("screenRecording"), json::value("granted"));

  const json::array& screens = r.at("screens").as_array();
  ASSERT_EQ(ids(screens), (std::vector<std::string>{"screen-1", "screen-7"}));
  // A copy, because the preview is taken out before the rest is compared.
  json::object main = screens[0].as_object();
  // Decode before the erase below, which removes the string from the copy.
  const std::optional<DecodedImage> mainPreview = previewOf(main.at("previewDataUrl"));
  main.erase("previewDataUrl");
  // Whole-object equality ignores member order but fails on any additional or absent member.
  EXPECT_EQ(main, (json::object{{"kind", "screen"},
                                {"id", "screen-1"},
                                {"label", "Display 1 (main)"},
                                {"bounds", intRect(0, 0, 1440, 900)},
                                {"primary", true},
                                {"deviceName", "display-1"}}));
  // Stops the test here if decoding gave nothing, since the lines below dereference the optional.
  ASSERT_TRUE(mainPreview);
  EXPECT_EQ(mainPreview->width, 360);
  // The 1440x900 pt display is scaled to a width of 360, so the height is 900 * 360 / 1440 = 225.
  EXPECT_EQ(mainPreview->height, 225);
  EXPECT_TRUE(mainPreview->near(100, 75, 0x3366CC, 16));   // Notes at 400,300 pt, a quarter in size
  // The point 950,700 pt inside the Torvix window, divided by four, is 237.5,175.
  EXPECT_TRUE(mainPreview->near(237, 175, 0xFF00FF, 16));  // Torvix, not excluded yet

  const json::object& second = screens[1].as_object();
  EXPECT_EQ(second.at("label"), json::value("Display 2"));
  EXPECT_EQ(second.at("primary"), json::value(false));
  const std::optional<DecodedImage> secondPreview = previewOf(second.at("previewDataUrl"));
  ASSERT_TRUE(secondPreview);
  EXPECT_EQ(secondPreview->width, 360);
  EXPECT_EQ(secondPreview->height, 202);  // 2160 * 360 / 3840 = 202.5, truncated

  // Two displays: the all-screens target has no preview of its own.
  EXPECT_EQ(r.at("allScreens"), json::value(json::object{{"kind", "all_screens"},
                                                         {"id", "all-screens"},
                                                         {"label", "All screens"},
                                                         {"bounds", intRect(0, 0, 3360, 1080)},
                                                         {"previewDataUrl", ""}}));

  // Sorted by label ignoring case (Alpha before beta), equal labels front to
  // back (Twin two lies in front of Twin one). Accessory applications, windows
  // of other layers, tiny windows and the helper's own are not listed.
  const json::array& apps = r.at("applications").as_array();
  // The order follows the label and not the id: application-650 is labelled Loose and so stands
  // between Chrome and Notes, whereas sorting by id would put it first.
  EXPECT_EQ(ids(apps),
            (std::vector<std::string>{
                "application-com.example.alpha", "application-com.example.beta",
                "application-com.google.Chrome", "application-650", "application-com.example.notes",
                "application-net.torvix.desktop", "application-com.example.twin.two",
                "application-com.example.twin.one"}));

  json::object notes = byId(apps, "application-com.example.notes");
  const std::optional<DecodedImage> notesPreview = previewOf(notes.at("previewDataUrl"));
  notes.erase("previewDataUrl");
  // Three windows on two displays become one target. Its zOrder is 0 because its frontmost window,
  // 4242, heads the window list.
  EXPECT_EQ(notes, (json::object{
                       {"kind", "application"},
                       {"id", "application-com.example.notes"},
                       {"label", "Notes"},
                       {"bounds", intRect(100, 100, 600, 400)},  // the largest of its three windows
                       {"browser", false},
                       {"windowCount", 3},
                       {"application", json::object{{"processId", 501},
                                                    {"processName", "Notes"},
                                                    {"hostedWindow", false},
                                                    {"executablePath", "/Applications/Notes.app"},
                                                    {"bundleId", "com.example.notes"}}},
                       {"selector", json::object{{"version", 1},
                                                 {"platform", "macos"},
                                                 {"bundleId", "com.example.notes"},
                                                 {"path", json::array{}}}},
                       {"zOrder", 0}}));
  ASSERT_TRUE(notesPreview);
  EXPECT_EQ(notesPreview->width, 360);
  // The preview has the shape of the 600x400 window: 400 * 360 / 600 = 240.
  EXPECT_EQ(notesPreview->height, 240);
  // The middle of the preview is the middle of the window, 100 + 300 and 100 + 200, which is the
  // point 400,300 probed in the display preview above.
  EXPECT_TRUE(notesPreview->near(180, 120, 0x3366CC, 16));

  const json::object& chrome = byId(apps, "application-com.google.Chrome");
  EXPECT_EQ(chrome.at("browser"), json::value(true));
  // zOrder ranks applications, not windows: Notes counts once, at its frontmost window, so its
  // other windows do not push Chrome further back.
  EXPECT_EQ(chrome.at("zOrder"), json::value(1));

  // Without a bundle id the target id is built from the process id, and both the selector and the
  // bundleId member are left out instead of being sent empty.
  const json::object& loose = byId(apps, "application-650");
  EXPECT_FALSE(loose.contains("selector"));
  EXPECT_EQ(loose.at("application"), json::value(json::object{{"processId", 650},
                                                              {"processName", "Loose"},
                                                              {"hostedWindow", false},
                                                              {"executablePath", "/opt/loose"}}));
  for (const json::value& app : apps) {
    EXPECT_TRUE(previewOf(app.as_object().at("previewDataUrl"))) << app.as_object().at("id");
  }
}

TEST(CaptureTargetsTest, ExcludedWindowsAppearNowhere) {
  CaptureDesktop desktop(kFixture);
  // Must come before the request, since the listing and its previews are to reflect the exclusion.
  desktop.excludeTorvixWindows();
  const json::object r = desktop.result("capture.targets");
  for (const std::string& id : ids(r.at("applications").as_array()))
    EXPECT_NE(id, "application-net.torvix.desktop");
  const std::optional<DecodedImage> preview =
      previewOf(r.at("screens").as_array()[0].as_object().at("previewDataUrl"));
  ASSERT_TRUE(preview);
  // The same pixel shows 0xFF00FF in the listing test above, where nothing is excluded.
  EXPECT_TRUE(preview->near(237, 175, 0x102030, 16))
      << "the Torvix window must not be in the display preview";
}

TEST(CaptureTargetsTest, PreviewsAreLeftEmptyWhenNotWantedOrNotPossible) {
  struct Case {
    const char* name;
    CaptureDesktop::Edit edit;
    json::object params;
    // True only when previews were wanted and the permission alone prevented them. A caller that
    // did not ask for previews is not told that they were omitted.
    bool omittedForPermission;
  };
  const auto system = [](const char* key, json::value value) {
    // Captures by value because the returned callback runs after system() has returned. The key is
    // a bare pointer, so it has to be a string that lives long enough, as the literals below do.
    return [key, value](json::object& s) { s["system"].as_object()[key] = value; };
  };
  // The last two cases break capturing itself while the permission stays as in the fixture. The
  // request must still succeed, with empty previews and no previewOmitted.
  const Case cases[] = {
      {"not wanted", {}, {{"includePreview", false}}, false},
      {"no permission", system("screenCaptureAccess", false), {}, true},
      {"no permission and not wanted",
       system("screenCaptureAccess", false),
       {{"includePreview", false}},
       false},
      {"no shareable content", system("shareableContent", "fails:busy"), {}, false},
      {"every capture fails", system("capture", "startFails:refused"), {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new desktop for each case, so that one case's edit cannot carry over into the next.
    CaptureDesktop desktop(kFixture, c.edit);
    const json::object r = desktop.result("capture.targets", c.params);
    for (const std::string& preview : allPreviews(r)) EXPECT_EQ(preview, "");
    // The same eight applications as in the full listing above.
    EXPECT_EQ(r.at("applications").as_array().size(), 8u)
        << "the listing itself does not depend on previews";
    if (c.omittedForPermission) {
      EXPECT_EQ(r.at("previewOmitted"), json::value("screen_recording_permission"));
      EXPECT_EQ(r.at("permissions").as_object().at("screenRecording"), json::value("denied"));
    } else {
      EXPECT_FALSE(r.contains("previewOmitted"));
    }
  }
}

TEST(CaptureTargetsTest, IncludePreviewMustBeABoolean) {
  CaptureDesktop desktop(kFixture);
  // A string is refused and not read as true, even one that looks like consent.
  const json::object error = desktop.failure("capture.targets", {{"includePreview", "yes"}});
  EXPECT_EQ(error.at("code"), json::value("invalid_params"));
  EXPECT_EQ(error.at("message"), json::value("includePreview must be a boolean"));
}

TEST(CaptureTargetsTest, WithOneDisplayAllScreensSharesItsPreview) {
  // Removes the second display and leaves the main one of 1440x900 pt.
  CaptureDesktop desktop(kFixture, [](json::object& s) { s["displays"].as_array().pop_back(); });
  const json::object r = desktop.result("capture.targets");
  const json::value& screen = r.at("screens").as_array().at(0).as_object().at("previewDataUrl");
  // Needed before the equality below, which two empty strings would also satisfy.
  EXPECT_TRUE(previewOf(screen));
  EXPECT_EQ(r.at("allScreens").as_object().at("previewDataUrl"), screen);
  // With both displays the bounds reach 1440 + 1920 = 3360 across and 1080 down, the height of the
  // taller one. With one display they are simply that display's own.
  EXPECT_EQ(r.at("allScreens").as_object().at("bounds"), json::value(intRect(0, 0, 1440, 900)));
}

TEST(CaptureTargetsTest, AtMostTwelveApplicationPreviewsFrontToBack) {
  CaptureDesktop desktop(kFixture, [](json::object& s) {
    json::array& apps = s["applications"].as_array();
    for (int i = 0; i < 6; ++i) {
      // The number ties the window to its place in the stack, so the same value has to go into the
      // application's window and into zOrder. Each one must be unique.
      const int number = 7000 + i;
      // A bundle id of its own keeps each addition a separate target, and the regular policy gets
      // it listed. Windows 40 pt wide at steps of 45 pt do not overlap one another.
      apps.push_back(json::object{
          {"pid", 900 + i},
          {"bundleId", "com.example.extra" + std::to_string(i)},
          {"name", "Extra " + std::to_string(i)},
          {"policy", "regular"},
          {"windows",
           json::array{json::object{
               {"number", number},
               {"bounds",
                json::object{{"x", 600 + 45 * i}, {"y", 840}, {"width", 40}, {"height", 40}}},
               {"color", "#abcdef"}}}}});
      // Appending puts the window behind all those already there, so the additions are the last in
      // line for a preview.
      s["zOrder"].as_array().push_back(number);
    }
  });
  const json::object r = desktop.result("capture.targets");
  const json::array& apps = r.at("applications").as_array();
  // Eight applications from the fixture plus the six added above.
  ASSERT_EQ(apps.size(), 14u);
  for (const json::value& app : apps) {
    const json::object& t = app.as_object();
    // Ranks start at 0, so rank 11 is the twelfth and last with a preview and rank 12 has none.
    // The rank has to be read from the target because the array is sorted by label.
    const bool front = t.at("zOrder").as_int64() < 12;
    // Comparing the two booleans checks both directions: a preview too many fails just as one too
    // few does.
    EXPECT_EQ(previewOf(t.at("previewDataUrl")).has_value(), front)
        << t.at("id") << " at " << t.at("zOrder");
  }
}

TEST(CaptureTargetsTest, BoundsRoundHalvesAwayFromZeroAndOldSystemsAreFlagged) {
  CaptureDesktop desktop(kFixture, [](json::object& s) {
    // The first test, on the unedited fixture, expects legacyPrivacySettings to be absent; this
    // version makes it appear.
    s["system"].as_object()["osVersion"] = "12.6.0";
    for (json::value& app : s["applications"].as_array()) {
      if (app.as_object()["name"] == "beta") {
        // The negative half tells the rounding rules apart: -20.5 must become -21, where
        // truncation or rounding halves up would give -20. Likewise 840.5 must become 841, where
        // rounding halves to even would give 840.
        app.as_object()["windows"].as_array()[0].as_object()["bounds"] =
            json::object{{"x", -20.5}, {"y", 840.5}, {"width", 40.49}, {"height", 39.5}};
      }
    }
  });
  const json::object r = desktop.result("capture.targets", {{"includePreview", false}});
  EXPECT_EQ(r.at("legacyPrivacySettings"), json::value(true));
  // Each member is rounded by itself. The width 40.49 becomes 40, whereas the distance between the
  // rounded edges, -21 and 20 (from 19.99), would be 41.
  EXPECT_EQ(byId(r.at("applications").as_array(), "application-com.example.beta").at("bounds"),
            json::value(intRect(-21, 841, 40, 40)));
}

TEST(CaptureTargetAtPointTest, NamesTheApplicationOrDisplayUnderAPoint) {
  // One desktop serves all requests of this test, so the exclusion near the end has to stay after
  // the table, which expects the Torvix window to be found.
  CaptureDesktop desktop(kFixture);
  struct Case {
    const char* name;
    double x, y;
    const char* id;  // nullptr: no target
  };
  // Windows that are not listed as applications do not block the point: over the helper's or an
  // accessory's window the answer is the display beneath. The far edge of a display is outside it:
  // the second one starts at 1440 and is 1920 wide, so x = 3360 already misses it.
  const Case cases[] = {
      {"inside Notes' document", 400, 300, "application-com.example.notes"},
      // Chrome lies in front here, but Notes' frontmost window is in front of
      // Chrome's: applications go as a whole in that order.
      {"Chrome over Notes' second window", 1150, 250, "application-com.example.notes"},
      {"the Torvix window", 950, 700, "application-net.torvix.desktop"},
      {"the helper's own window", 510, 850, "screen-1"},
      {"an accessory's window", 330, 850, "screen-1"},
      {"bare main display", 1000, 50, "screen-1"},
      {"bare second display", 2000, 900, "screen-7"},
      {"the far edge of the second display", 3360, 10, nullptr},
      {"above every display", 10, -10, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const json::object r = desktop.result("capture.targetAtPoint", {{"x", c.x}, {"y", c.y}});
    EXPECT_EQ(r.at("supported"), json::value(true));
    if (!c.id) {
      // Hitting nothing is not an error: the reply still says supported and carries an explicit
      // null target.
      EXPECT_TRUE(r.at("target").is_null());
      // Also keeps the null id away from the string comparison below.
      continue;
    }
    const json::object& t = r.at("target").as_object();
    EXPECT_EQ(t.at("id"), json::value(c.id));
    // Members that a listing has, zOrder for applications and deviceName for displays, are left
    // out of this reply.
    EXPECT_FALSE(t.contains("zOrder"));
    EXPECT_FALSE(t.contains("deviceName"));
  }

  // Repeats the bare second display point to compare the whole target, with previewDataUrl present
  // but empty. The coordinates are JSON integers here and doubles in the loop above, and both are
  // accepted.
  const json::object screen = desktop.result("capture.targetAtPoint", {{"x", 2000}, {"y", 900}});
  EXPECT_EQ(screen.at("target"), json::value(json::object{{"kind", "screen"},
                                                          {"id", "screen-7"},
                                                          {"label", "Display 2"},
                                                          {"bounds", intRect(1440, 0, 1920, 1080)},
                                                          {"primary", false},
                                                          {"previewDataUrl", ""}}));

  desktop.excludeTorvixWindows();
  const json::object excluded = desktop.result("capture.targetAtPoint", {{"x", 950}, {"y", 700}});
  // The same point named Torvix in the table. Once its window is excluded, the point falls through
  // to the main display.
  EXPECT_EQ(excluded.at("target").as_object().at("id"), json::value("screen-1"));
}

TEST(CaptureTargetAtPointTest, NeedsBothCoordinatesAsNumbers) {
  CaptureDesktop desktop(kFixture);
  struct Case {
    json::object params;
    const char* message;
  };
  // An explicit null counts as missing and gets the same message as an absent member. A value of
  // another type is named by its coordinate, and neither the string "1" nor true is converted to a
  // number.
  const Case cases[] = {
      {{}, "x and y are required"},
      {{{"x", 1}}, "x and y are required"},
      {{{"y", 1}, {"x", nullptr}}, "x and y are required"},
      {{{"x", "1"}, {"y", 2}}, "x must be a number"},
      {{{"x", 1}, {"y", true}}, "y must be a number"},
  };
  for (const Case& c : cases) {
    const json::object error = desktop.failure("capture.targetAtPoint", c.params);
    EXPECT_EQ(error.at("code"), json::value("invalid_params"));
    // The cases have no names, so the serialized parameters identify the one that failed.
    EXPECT_EQ(error.at("message"), json::value(c.message)) << boost::json::serialize(c.params);
  }
}

}  // namespace
}  // namespace torvix::testing
