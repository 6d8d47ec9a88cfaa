// Element and window snapshots, window numbers from the window list, and the
// selector synthesised for an element, on the simulated desktop.
#include "ax/snapshots.hpp"

#include <gtest/gtest.h>

#include <string>

#include "ax/ax_access.hpp"
#include "helper/sim_context.hpp"

namespace torvix {
namespace {

using platform::Element;
using testing::SimContext;

// Notes (501):
//
//   11 "Doc"  (0,0 800x600)
//   ├── field    AXTextField "Name", value "Ada", placeholder
//   ├── check    AXCheckBox value 1        ├── toggle   AXCheckBox value true
//   ├── pw       AXTextField/AXSecureTextField with everything a field can show
//   ├── anon     no role                   ├── bare     AXStaticText, no enabled/focused
//   ├── OK, OK   two AXButtons alike       ├── Cancel   AXButton
//   ├── web      AXWebArea
//   │   ├── AXGroup (anonymous) ── AXLink "Docs"
//   │   └── AXGroup "Nav"       ── AXLink "Home"
//   ├── L1 ── L2 ── ... ── L64 "deep64"     (chains of AXGroups, added in code)
//   └── M1 ── M2 ── ... ── M65 "deep65"
//   12 "Left" and 13 "Right": the same frame (100,100 400x300)
//   14 and 15: the same frame (500,500 50x50), no names in the window list
constexpr const char* kScenario = R"({
  "applications": [
    {"pid": 501, "bundleId": "com.example.notes", "name": "Notes", "bundlePath": "/Applications/Notes.app",
     "active": true, "focusedWindow": 11,
     "windows": [
       {"number": 11, "name": "Doc", "bounds": {"x": 0, "y": 0, "width": 800, "height": 600},
        "ax": {"identifier": "doc-window", "children": [
          {"role": "AXTextField", "identifier": "field", "title": "Name", "value": "Ada",
           "placeholder": "Your name", "enabled": true, "focused": false,
           "frame": {"x": 10, "y": 20, "width": 200, "height": 24}},
          {"role": "AXCheckBox", "identifier": "check", "value": 1, "enabled": false},
          {"role": "AXCheckBox", "identifier": "toggle", "value": true},
          {"role": "AXTextField", "subrole": "AXSecureTextField", "identifier": "pw", "title": "Password",
           "description": "Your password", "domId": "pw-dom", "value": "hunter2", "placeholder": "secret",
           "frame": {"x": 10, "y": 60, "width": 200, "height": 24}},
          {"identifier": "anon", "title": "Nameless"},
          {"role": "AXStaticText", "identifier": "bare"},
          {"role": "AXButton", "title": "OK"},
          {"role": "AXButton", "title": "OK"},
          {"role": "AXButton", "title": "Cancel"},
          {"role": "AXWebArea", "identifier": "web", "children": [
            {"role": "AXGroup", "children": [{"role": "AXLink", "title": "Docs"}]},
            {"role": "AXGroup", "title": "Nav", "children": [{"role": "AXLink", "title": "Home"}]}
          ]}
        ]}},
       {"number": 12, "name": "Left", "bounds": {"x": 100, "y": 100, "width": 400, "height": 300}, "ax": {}},
       {"number": 13, "name": "Right", "bounds": {"x": 100, "y": 100, "width": 400, "height": 300}, "ax": {}},
       {"number": 14, "bounds": {"x": 500, "y": 500, "width": 50, "height": 50}, "ax": {"title": "Same"}},
       {"number": 15, "bounds": {"x": 500, "y": 500, "width": 50, "height": 50}, "ax": {"title": "Same"}}
     ]}
  ]
})";

// Each test gets a fixture of its own, and with it a new simulated desktop, so a test may turn on
// secure input or change window layers without affecting the next one.
class Snapshots : public ::testing::Test {
 protected:
  // The two group chains are appended after the children listed in kScenario, so the positions
  // child() relies on stay as written there: 0 is the field, 9 the web area, and the chains follow
  // at 10 and 11.
  SimContext sim{testing::withNestedGroupChains(kScenario)};
  // Binds to a member of sim, so it has to be declared after it.
  HelperContext& ctx = sim.context;

  // Window 11, because windows() keeps the application's order and 11 is listed first. With at(),
  // a missing window throws instead of reading past the end.
  Element doc() { return sim.windows(501).at(0); }
  // Takes a direct child of the document window by its position from 0. The two OK buttons and
  // Cancel, at 6, 7 and 8, carry no identifier that sim.element could find them by.
  Element child(std::size_t i) { return AX::elements(ctx, doc(), "AXChildren").at(i); }
  // The path part of the selector for `e` relative to the document window, outermost segment first
  // and the element itself last. It goes through the JSON form, so a property that is not set has
  // to be missing there too.
  json::array pathOf(const Element& e) {
    return AX::selector(ctx, e, doc(), "com.example.notes").json().at("path").as_array();
  }
};

TEST_F(Snapshots, AClearFieldShowsWhatItHolds) {
  const json::object shot = AX::snapshot(ctx, sim.element(501, "field"), true);
  EXPECT_EQ(shot.at("role"), "AXTextField");
  EXPECT_EQ(shot.at("identifier"), "field");
  EXPECT_EQ(shot.at("title"), "Name");
  // The scenario gives this field no description. It still appears, as an empty string, whereas an
  // absent subrole or domId leaves its key out, as checked below.
  EXPECT_EQ(shot.at("description"), "");
  EXPECT_EQ(shot.at("value"), "Ada");
  EXPECT_EQ(shot.at("placeholder"), "Your name");
  EXPECT_EQ(shot.at("enabled"), true);
  EXPECT_EQ(shot.at("focused"), false);
  // Written as doubles because Boost.JSON does not treat an integer and a double as equal, even
  // when both mean 10.
  EXPECT_EQ(shot.at("frame"),
            (json::object{{"x", 10.0}, {"y", 20.0}, {"width", 200.0}, {"height", 24.0}}));
  EXPECT_EQ(shot.at("application"), (json::object{{"pid", 501},
                                                  {"name", "Notes"},
                                                  {"bundleId", "com.example.notes"},
                                                  {"bundlePath", "/Applications/Notes.app"}}));
  // The window number comes out as a string, so comparing it with the integer 11 would fail.
  EXPECT_EQ(shot.at("window"), (json::object{{"title", "Doc"}, {"windowId", "11"}}));
  EXPECT_EQ(shot.at("isSecure"), false);
  EXPECT_FALSE(shot.contains("subrole"));
  EXPECT_FALSE(shot.contains("domId"));
  EXPECT_FALSE(shot.contains("redacted"));

  const json::object& selector = shot.at("selector").as_object();
  EXPECT_EQ(selector.at("bundleId"), "com.example.notes");
  EXPECT_EQ(selector.at("window"),
            (json::object{{"role", "AXWindow"}, {"identifier", "doc-window"}, {"title", "Doc"}}));
  // One segment, as the field is a direct child of the window, which has its own entry above.
  // Value, placeholder and frame are not part of a segment.
  EXPECT_EQ(selector.at("path"),
            (json::array{json::object{
                {"role", "AXTextField"}, {"identifier", "field"}, {"title", "Name"}}}));

  // With the last argument false the value is not reported as null or empty; its key is missing.
  EXPECT_FALSE(AX::snapshot(ctx, sim.element(501, "field"), false).contains("value"));
}

TEST_F(Snapshots, NumbersStayNumbersAndBooleansStayBooleans) {
  const json::object check = AX::snapshot(ctx, sim.element(501, "check"), true);
  // The type is checked apart from the number, since an unsigned 1 would also pass the comparison
  // on the next line.
  EXPECT_TRUE(check.at("value").is_int64());
  EXPECT_EQ(check.at("value"), 1);
  EXPECT_EQ(check.at("enabled"), false);
  EXPECT_EQ(AX::snapshot(ctx, sim.element(501, "toggle"), true).at("value"), true);

  // Without the attributes: enabled unless told otherwise, unfocused.
  const json::object bare = AX::snapshot(ctx, sim.element(501, "bare"), true);
  EXPECT_EQ(bare.at("enabled"), true);
  EXPECT_EQ(bare.at("focused"), false);
  // The value was asked for, but the element has none, so the key is left out.
  EXPECT_FALSE(bare.contains("value"));
  EXPECT_FALSE(bare.contains("frame"));
}

TEST_F(Snapshots, ASecureFieldIsRedactedWithItsIdentifiersKept) {
  // The value is requested here as well; redaction has to win over that request.
  const json::object shot = AX::snapshot(ctx, sim.element(501, "pw"), true);
  EXPECT_EQ(shot.at("role"), "AXTextField");
  EXPECT_EQ(shot.at("subrole"), "AXSecureTextField");
  EXPECT_EQ(shot.at("identifier"), "pw");
  EXPECT_EQ(shot.at("domId"), "pw-dom");
  // Redaction treats the texts differently: the title becomes a marker, the description is
  // emptied, and value and placeholder lose their keys. A reader can therefore rely on title and
  // description being present.
  EXPECT_EQ(shot.at("title"), "<redacted>");
  EXPECT_EQ(shot.at("description"), "");
  EXPECT_FALSE(shot.contains("value"));
  EXPECT_FALSE(shot.contains("placeholder"));
  EXPECT_EQ(shot.at("isSecure"), true);
  EXPECT_EQ(shot.at("redacted"), true);
  // Still findable again: the selector keeps only what identifies the field.
  EXPECT_EQ(shot.at("selector").at("path"),
            (json::array{json::object{{"role", "AXTextField"},
                                      {"subrole", "AXSecureTextField"},
                                      {"identifier", "pw"},
                                      {"domId", "pw-dom"}}}));
  // Searching the serialized text catches a leak under any key or nesting depth, including the
  // selector and the window. The search is case-sensitive, so the role name and isSecure do not
  // match the words looked for.
  const std::string text = boost::json::serialize(shot);
  for (const char* secret : {"hunter2", "Password", "Your password", "secret"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
}

TEST_F(Snapshots, AnElementWithoutRoleIsRedactedAsUnknown) {
  // The element has an ordinary title, but without a role it is handled like a secure field: the
  // title is hidden and isSecure is true.
  const json::object shot = AX::snapshot(ctx, sim.element(501, "anon"), true);
  EXPECT_EQ(shot.at("role"), "AXUnknown");
  EXPECT_EQ(shot.at("title"), "<redacted>");
  EXPECT_EQ(shot.at("isSecure"), true);
  EXPECT_EQ(shot.at("redacted"), true);
}

TEST_F(Snapshots, SecureInputRedactsEverySnapshotAndWindowTitle) {
  // This switches the state of the whole desktop, not of one element. The field read next is the
  // one an earlier test sees in clear.
  sim.setSystem({{"secureInput", true}});
  const json::object shot = AX::snapshot(ctx, sim.element(501, "field"), true);
  EXPECT_EQ(shot.at("title"), "<redacted>");
  EXPECT_FALSE(shot.contains("value"));
  // The window is found by its frame alone; its title is not compared.
  EXPECT_EQ(shot.at("window"),
            (json::object{{"title", "<redacted>"}, {"windowId", "11"}, {"isSecure", true}}));
}

TEST_F(Snapshots, TwoWindowsOfOneFrameAreToldApartByTitle) {
  // Positions 1 to 4 are windows 12 to 15. The first two share a frame but have different names in
  // the window list; the last two share a frame and the accessibility title "Same", with no name
  // in the list to compare it to.
  const std::vector<Element> windows = sim.windows(501);
  EXPECT_EQ(AX::windowSummary(ctx, windows[1], "AXWindow", std::nullopt).at("windowId"), "12");
  // Entry 12 matches Right's frame too, but 13 matches frame and title.
  EXPECT_EQ(AX::windowSummary(ctx, windows[2], "AXWindow", std::nullopt).at("windowId"), "13");
  // No usable title: the first entry with the frame wins the tie.
  EXPECT_EQ(AX::windowSummary(ctx, windows[3], "AXWindow", std::nullopt).at("windowId"), "14");
  // Window 15 is reported as 14 too: its own entry matches no better than the earlier one. A
  // windowId found by frame alone need not be unique.
  EXPECT_EQ(AX::windowSummary(ctx, windows[4], "AXWindow", std::nullopt).at("windowId"), "14");
}

TEST_F(Snapshots, AWindowSummaryWithoutAnyMatchHasNoWindowId) {
  // Only entries at layer 0 are candidates; the others match neither frame nor title.
  sim.control({{"op", "update"}, {"window", 12}, {"set", {{"layer", 3}}}});
  // Both entries have to leave layer 0. With 13 alone moved, entry 12 would still match by frame
  // and the summary would say "12".
  sim.control({{"op", "update"}, {"window", 13}, {"set", {{"layer", 3}}}});
  const json::object summary =
      AX::windowSummary(ctx, sim.windows(501).at(2), "AXWindow", std::nullopt);
  // Comparing the whole object proves that windowId is missing, not empty, and that the title is
  // kept without a match.
  EXPECT_EQ(summary, (json::object{{"title", "Right"}}));
}

TEST_F(Snapshots, WindowSnapshotDescribesTheWindowItself) {
  // Filled in by hand with a pid and a name and no bundle identifier or path, which is why the
  // application object expected below has just two keys.
  platform::RunningApplication notes;
  notes.pid = 501;
  notes.localizedName = "Notes";
  const json::object shot = AX::windowSnapshot(ctx, doc(), notes);
  EXPECT_EQ(shot.at("title"), "Doc");
  EXPECT_EQ(shot.at("windowId"), "11");
  EXPECT_EQ(shot.at("role"), "AXWindow");
  EXPECT_EQ(shot.at("frame"),
            (json::object{{"x", 0.0}, {"y", 0.0}, {"width", 800.0}, {"height", 600.0}}));
  // The scenario marks the application active and names 11 as its focused window; window 12,
  // checked at the end, is not main.
  EXPECT_EQ(shot.at("main"), true);
  EXPECT_EQ(shot.at("focused"), true);
  EXPECT_EQ(shot.at("minimized"), false);
  EXPECT_EQ(shot.at("application"), (json::object{{"pid", 501}, {"name", "Notes"}}));
  // Without an application the key is left out, not set to null.
  EXPECT_FALSE(AX::windowSnapshot(ctx, doc(), std::nullopt).contains("application"));
  EXPECT_EQ(AX::windowSnapshot(ctx, sim.windows(501).at(1), std::nullopt).at("main"), false);
}

TEST_F(Snapshots, SiblingIndexOnlyWhereNothingElseTellsSiblingsApart) {
  // Children 6 and 7 have the same role and title and no identifier, so an index is needed. It
  // counts from 0 among the siblings that look alike: the second OK gets 1, not its position 7
  // among all children.
  EXPECT_EQ(
      pathOf(child(6)),
      (json::array{json::object{{"role", "AXButton"}, {"title", "OK"}, {"siblingIndex", 0}}}));
  EXPECT_EQ(
      pathOf(child(7)),
      (json::array{json::object{{"role", "AXButton"}, {"title", "OK"}, {"siblingIndex", 1}}}));
  // Cancel is the third button, but its title already sets it apart, so no index is added.
  EXPECT_EQ(pathOf(child(8)),
            (json::array{json::object{{"role", "AXButton"}, {"title", "Cancel"}}}));
}

TEST_F(Snapshots, WhatALookupFoundChangesNothingOfTheSnapshot) {
  // The second OK is a demanding choice: its selector needs siblingIndex 1, so a path or
  // application wrongly taken over would show up in the comparison.
  const Element ok = child(7);
  const std::optional<platform::RunningApplication> notes =
      ctx.desktop.workspace.runningApplication(501);
  // Has to stop the test here, since `notes` is dereferenced further down.
  ASSERT_TRUE(notes);
  const json::object plain = AX::snapshot(ctx, ok, true);
  // The extra arguments hand over what a lookup already knows: the elements leading to this one,
  // here just the button itself, and its application. The result must equal the one worked out
  // without them.
  EXPECT_EQ(AX::snapshot(ctx, ok, true, {ok}, notes), plain);
  // A path that does not lead to the element, and another process's
  // application, are not taken for its own.
  platform::RunningApplication other = *notes;
  other.pid = 999;
  other.bundleIdentifier = "com.example.other";
  // This path ends at the window instead of the button, and the application has pid 999 instead of
  // 501. Both have to be ignored.
  EXPECT_EQ(AX::snapshot(ctx, ok, true, {child(8), doc()}, other), plain);
}

TEST_F(Snapshots, BelowAWebAreaAnonymousGroupsAreLeftOut) {
  const Element web = sim.element(501, "web");
  // Group 0 has neither title nor identifier, group 1 is titled "Nav"; each holds one link.
  const std::vector<Element> groups = AX::elements(ctx, web, "AXChildren");
  const Element docs = AX::elements(ctx, groups.at(0), "AXChildren").at(0);
  const Element home = AX::elements(ctx, groups.at(1), "AXChildren").at(0);
  const json::object webSegment{{"role", "AXWebArea"}, {"identifier", "web"}};
  // The link lies three levels below the window, yet the path has two segments because the
  // untitled group is skipped.
  EXPECT_EQ(pathOf(docs),
            (json::array{webSegment, json::object{{"role", "AXLink"}, {"title", "Docs"}}}));
  // The title is enough to keep the group, so this path has all three levels.
  EXPECT_EQ(pathOf(home),
            (json::array{webSegment, json::object{{"role", "AXGroup"}, {"title", "Nav"}},
                         json::object{{"role", "AXLink"}, {"title", "Home"}}}));
}

TEST_F(Snapshots, SelectorPathsReachSixtyFourLevels) {
  const json::array full = pathOf(sim.element(501, "deep64"));
  // An assertion that ends the test, because front() and back() must not be called on an empty
  // array.
  ASSERT_EQ(full.size(), 64u);
  EXPECT_EQ(full.front().at("title"), "L1");
  EXPECT_EQ(full.back().at("identifier"), "deep64");

  const json::array cut = pathOf(sim.element(501, "deep65"));
  // The chain has 65 levels and the path keeps the 64 nearest the element. The cut is made at the
  // window's end, so M1 is dropped and the target stays last.
  ASSERT_EQ(cut.size(), 64u);
  // The 63rd ancestor of the element, standing as a child of the window.
  EXPECT_EQ(cut.front().at("title"), "M2");
  EXPECT_EQ(cut.back().at("identifier"), "deep65");
}

TEST_F(Snapshots, TheWindowItselfHasAnEmptyPath) {
  // Element and window are the same here, so the window segment alone has to identify it.
  const MacSelector s = AX::selector(ctx, doc(), doc(), "com.example.notes");
  EXPECT_TRUE(s.path.empty());
  EXPECT_EQ(s.window,
            (SelectorSegment{.role = "AXWindow", .identifier = "doc-window", .title = "Doc"}));
}

TEST_F(Snapshots, ASecureWindowIsNamedByItsPlaceAmongItsKind) {
  sim.setSystem({{"secureInput", true}});
  const MacSelector s =
      AX::selector(ctx, sim.windows(501).at(2), sim.windows(501).at(2), "com.example.notes");
  // Secure input withholds the title and window 13 has no identifier, so its position among the
  // AXWindow elements is used, counted from 0: 11 is 0, 12 is 1, 13 is 2.
  EXPECT_EQ(s.window, (SelectorSegment{.role = "AXWindow", .siblingIndex = 2}));
  // The document window's identifier already singles it out.
  const MacSelector first = AX::selector(ctx, doc(), doc(), "com.example.notes");
  // The title "Doc", present in the test above, is gone here, and no index replaces it.
  EXPECT_EQ(first.window, (SelectorSegment{.role = "AXWindow", .identifier = "doc-window"}));
}

}  // namespace
}  // namespace torvix
