// element.hover, element.drag, mouse.move, mouse.click and mouse.scroll end to
// end on the desktop of interactions.json: the events the desktop saw (each
// with the helper's marker), what they did there (a tooltip shown, a drop
// recorded), and every refusal leaving the desktop untouched.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/element_desktop.hpp"
#include "torvix/core/wire.hpp"

namespace torvix::testing {
namespace {

ElementDesktop interactions() { return ElementDesktop("interactions.json"); }

json::object sel(std::string_view identifier, std::string_view role) {
  return ElementDesktop::selector(identifier, role);
}

void excludeTorvixWindow(ElementDesktop& desktop) {
  desktop.result(
      "capture.exclusions.replace",
      {{"ownerGeneration", "8c1f2c1e-6a0b-4d55-9d8e-2f7f1a5e0b11"},
       {"supervisor", {{"processId", 777}, {"processStartedAt", "2025-10-09T08:53:20Z"}}},
       {"windows", json::array{json::object{{"windowId", "9000"}}}}});
}

// The posted events' types in order, after checking each carries the marker.
std::vector<std::string> types(const json::array& posted) {
  std::vector<std::string> out;
  for (const json::value& v : posted) {
    EXPECT_EQ(v.at("userData"), json::value(Wire::eventMarker)) << v;
    out.emplace_back(v.at("type").as_string());
  }
  return out;
}

const json::object kDispatchOnly{{"scope", "dispatchOnly"}, {"dispatched", true}};

// The tooltip shows as a child of the button it explains.
json::object tooltip() {
  return json::object{
      {"bundleId", "com.example.notes"},
      {"path", json::array{json::object{{"role", "AXButton"}, {"identifier", "tip"}},
                           json::object{{"role", "AXHelpTag"}, {"identifier", "tooltip"}}}}};
}

TEST(PointerMethodsTest, HoverMovesThePointerToTheCentreAndWaitsForWhatItShows) {
  ElementDesktop desktop = interactions();
  const json::object r = desktop.result(
      "element.hover",
      {{"selector", sel("tip", "AXButton")}, {"waitFor", tooltip()}, {"waitTimeoutMs", 2000}});
  EXPECT_EQ(r.at("point"), (json::object{{"x", 160}, {"y", 125}}));
  EXPECT_EQ(r.at("interaction"), json::value("physical"));
  EXPECT_EQ(r.at("element").at("identifier"), json::value("tip"));
  EXPECT_EQ(r.at("appeared").at("identifier"), json::value("tooltip"));
  EXPECT_EQ(r.at("verification"), (json::object{{"scope", "waitFor"}, {"matched", true}}));
  EXPECT_EQ(types(desktop.posted()), std::vector<std::string>{"mouseMoved"});
  // Nothing was pressed: a hover is no click.
  EXPECT_EQ(desktop.pressed("tip"), 0);
  // The desktop's own state lists the tooltip as the button's hover child
  // only, so that it loads back as the same desktop.
  const json::object tip = desktop.node("tip");
  EXPECT_TRUE(tip.contains("hoverChildren"));
  EXPECT_TRUE(!tip.contains("children") || tip.at("children").as_array().empty())
      << json::value(tip);

  // The tooltip goes when the pointer leaves.
  desktop.result("mouse.move", {{"x", 700}, {"y", 150}});
  const json::object gone =
      desktop.failure("element.find", {{"selector", tooltip()}, {"timeoutMs", 1}});
  EXPECT_EQ(errorCode(gone), "operation_timeout");
}

TEST(PointerMethodsTest, HoverWithoutAWaitOnlyDispatches) {
  ElementDesktop desktop = interactions();
  const json::object r = desktop.result("element.hover", {{"selector", sel("card", "AXGroup")}});
  EXPECT_EQ(r.at("verification"), kDispatchOnly);
  EXPECT_FALSE(r.contains("appeared"));
  EXPECT_EQ(desktop.state().at("cursor"), (json::object{{"x", 170}, {"y", 230}}));
}

TEST(PointerMethodsTest, AWaitThatTimesOutSaysThePointerMoved) {
  ElementDesktop desktop = interactions();
  const json::object error = desktop.failure(
      "element.hover",
      {{"selector", sel("card", "AXGroup")}, {"waitFor", tooltip()}, {"waitTimeoutMs", 200}});
  EXPECT_EQ(errorCode(error), "operation_timeout");
  EXPECT_EQ(error.at("details").at("lastError"), json::value("element_not_found"));
  EXPECT_EQ(error.at("details").at("dispatch"), json::value("dispatched"));
  EXPECT_EQ(types(desktop.posted()), std::vector<std::string>{"mouseMoved"});
}

TEST(PointerMethodsTest, DragPressesCarriesAndReleasesOverTheTarget) {
  ElementDesktop desktop = interactions();
  const json::object r = desktop.result(
      "element.drag",
      {{"selector", sel("card", "AXGroup")}, {"target", sel("bin", "AXGroup")}, {"steps", 4}});
  EXPECT_EQ(r.at("from"), (json::object{{"x", 170}, {"y", 230}}));
  EXPECT_EQ(r.at("to"), (json::object{{"x", 460}, {"y", 240}}));
  EXPECT_EQ(r.at("target").at("identifier"), json::value("bin"));
  EXPECT_EQ(r.at("verification"), kDispatchOnly);
  const json::array posted = desktop.posted();
  EXPECT_EQ(types(posted),
            (std::vector<std::string>{"mouseMoved", "leftMouseDown", "leftMouseDragged",
                                      "leftMouseDragged", "leftMouseDragged", "leftMouseDragged",
                                      "leftMouseDragged", "leftMouseUp"}));
  // The intermediate moves walk the line from source to target.
  EXPECT_EQ(posted[2].at("x"), json::value(242.5));
  EXPECT_EQ(posted[2].at("y"), json::value(232.5));
  EXPECT_EQ(
      desktop.state().at("drops"),
      (json::array{json::object{{"source", "card"}, {"target", "bin"}, {"x", 460}, {"y", 240}}}));
}

TEST(PointerMethodsTest, DragToAPointWithModifiers) {
  ElementDesktop desktop = interactions();
  const json::object r = desktop.result("element.drag", {{"selector", sel("card", "AXGroup")},
                                                         {"to", {{"x", 450}, {"y", 230}}},
                                                         {"steps", 1},
                                                         {"modifiers", json::array{"option"}}});
  EXPECT_EQ(r.at("target"), json::value(nullptr));
  const json::array posted = desktop.posted();
  EXPECT_EQ(types(posted).front(), "mouseMoved");
  EXPECT_EQ(types(posted)[1], "flagsChanged");
  EXPECT_EQ(types(posted).back(), "flagsChanged");
  EXPECT_EQ(posted.back().at("flags"), json::value(0));
  for (const json::value& e : posted) {
    if (e.at("type") == json::value("leftMouseDown")) {
      EXPECT_EQ(e.at("flags"), json::value(0x80000));
    }
  }
  EXPECT_EQ(desktop.state().at("drops").as_array().size(), 1u);
}

TEST(PointerMethodsTest, DragRefusals) {
  ElementDesktop desktop = interactions();
  excludeTorvixWindow(desktop);
  const json::object card = sel("card", "AXGroup");
  expectErrors(
      desktop, "element.drag",
      {{"no target", {{"selector", card}}, "invalid_params", "target or to is required"},
       {"both",
        {{"selector", card}, {"target", sel("bin", "AXGroup")}, {"to", {{"x", 1}, {"y", 1}}}},
        "invalid_params",
        "target and to cannot both be given"},
       {"bad point",
        {{"selector", card}, {"to", {{"x", "1"}, {"y", 1}}}},
        "invalid_params",
        "to must be an object with the numbers x and y"},
       {"steps",
        {{"selector", card}, {"to", {{"x", 1}, {"y", 1}}}, {"steps", 0}},
        "invalid_params",
        "steps must be between 1 and 100"},
       {"healing",
        {{"selector", card}, {"heal", true}},
        "invalid_params",
        "Healing controls are not supported by the macOS helper yet"},
       {"excluded target",
        {{"selector", card}, {"target", sel("coveredBin", "AXGroup")}},
        "element_not_actionable",
        "The drag path is covered by an excluded Torvix window"},
       // The straight line from the card to this point crosses Torvix's window.
       {"excluded on the way",
        {{"selector", card}, {"to", {{"x", 850}, {"y", 650}}}, {"steps", 20}},
        "element_not_actionable",
        "The drag path is covered by an excluded Torvix window"},
       {"off every display",
        {{"selector", card}, {"to", {{"x", 5000}, {"y", 10}}}},
        "point_not_actionable",
        "The point is on no display"}});
  EXPECT_TRUE(desktop.posted().empty());
  EXPECT_TRUE(desktop.state().at("drops").as_array().empty());
}

TEST(PointerMethodsTest, MouseMoveClickAndScrollAtAPoint) {
  ElementDesktop desktop = interactions();
  EXPECT_EQ(desktop.result("mouse.move", {{"x", 300}, {"y", 40.5}}),
            (json::object{{"point", {{"x", 300}, {"y", 40.5}}}, {"verification", kDispatchOnly}}));

  desktop.clearPosted();
  const json::object click = desktop.result(
      "mouse.click",
      {{"x", 160}, {"y", 125}, {"clickCount", 2}, {"modifiers", json::array{"cmd", "Shift"}}});
  EXPECT_EQ(click.at("clickCount"), json::value(2));
  json::array posted = desktop.posted();
  EXPECT_EQ(types(posted),
            (std::vector<std::string>{"mouseMoved", "flagsChanged", "leftMouseDown", "leftMouseUp",
                                      "leftMouseDown", "leftMouseUp", "flagsChanged"}));
  EXPECT_EQ(posted[1].at("flags"), json::value(0x120000));
  EXPECT_EQ(posted[4].at("clickState"), json::value(2));
  EXPECT_EQ(desktop.pressed("tip"), 2);  // two presses on the button under the point

  desktop.clearPosted();
  desktop.result("mouse.click", {{"x", 160}, {"y", 125}, {"button", "middle"}});
  EXPECT_EQ(types(desktop.posted()),
            (std::vector<std::string>{"mouseMoved", "otherMouseDown", "otherMouseUp"}));

  desktop.clearPosted();
  const json::object scrolled =
      desktop.result("mouse.scroll", {{"x", 200}, {"y", 400}, {"deltaY", 3}, {"deltaX", -1}});
  EXPECT_EQ(scrolled.at("unit"), json::value("line"));
  posted = desktop.posted();
  ASSERT_EQ(types(posted), (std::vector<std::string>{"mouseMoved", "scrollWheel"}));
  // Down the content is a negative wheel delta on the platform; a line is 10 points.
  EXPECT_EQ(posted[1].at("scrollDeltaY"), json::value(-30));
  EXPECT_EQ(posted[1].at("scrollDeltaX"), json::value(10));

  desktop.clearPosted();
  desktop.result("mouse.scroll", {{"x", 200}, {"y", 400}, {"deltaY", -25}, {"unit", "point"}});
  EXPECT_EQ(desktop.posted()[1].at("scrollDeltaY"), json::value(25));
}

TEST(PointerMethodsTest, MouseRefusals) {
  ElementDesktop desktop = interactions();
  excludeTorvixWindow(desktop);
  expectErrors(
      desktop, "mouse.move",
      {{"no x", {{"y", 1}}, "invalid_params", "x is required"},
       {"string y", {{"x", 1}, {"y", "1"}}, "invalid_params", "y must be a number"},
       {"boolean x", {{"x", true}, {"y", 1}}, "invalid_params", "x must be a number"},
       {"off screen", {{"x", -5}, {"y", 1}}, "point_not_actionable", "The point is on no display"},
       {"excluded",
        {{"x", 650}, {"y", 550}},
        "point_not_actionable",
        "The point is covered by an excluded Torvix window"},
       {"delay",
        {{"x", 1}, {"y", 1}, {"postDelayMs", -1}},
        "invalid_params",
        "postDelayMs must be between 0 and 60000"}});
  expectErrors(desktop, "mouse.click",
               {{"button",
                 {{"x", 1}, {"y", 1}, {"button", "back"}},
                 "invalid_params",
                 "button must be left, right or middle"},
                {"count",
                 {{"x", 1}, {"y", 1}, {"clickCount", 4}},
                 "invalid_params",
                 "clickCount must be between 1 and 3"},
                {"modifiers shape",
                 {{"x", 1}, {"y", 1}, {"modifiers", "cmd"}},
                 "invalid_params",
                 "modifiers must be an array of modifier names"},
                {"modifier name",
                 {{"x", 1}, {"y", 1}, {"modifiers", json::array{"cmd", "hyper"}}},
                 "invalid_params",
                 "Unknown modifier name: hyper"},
                {"excluded",
                 {{"x", 650}, {"y", 550}},
                 "point_not_actionable",
                 "The point is covered by an excluded Torvix window"}});
  expectErrors(
      desktop, "mouse.scroll",
      {{"nothing", {{"x", 1}, {"y", 1}}, "invalid_params", "deltaX or deltaY must not be 0"},
       {"unit",
        {{"x", 1}, {"y", 1}, {"deltaY", 1}, {"unit", "page"}},
        "invalid_params",
        "unit must be line or point"},
       {"lines",
        {{"x", 1}, {"y", 1}, {"deltaY", 101}},
        "invalid_params",
        "deltaY must be between -100 and 100"},
       {"points",
        {{"x", 1}, {"y", 1}, {"deltaX", 1.5}, {"unit", "point"}},
        "invalid_params",
        "deltaX must be an integer"},
       {"excluded",
        {{"x", 650}, {"y", 550}, {"deltaY", 1}},
        "point_not_actionable",
        "The point is covered by an excluded Torvix window"}});
  EXPECT_TRUE(desktop.posted().empty());
}

TEST(PointerMethodsTest, HoverRefusalsSendNothing) {
  ElementDesktop desktop = interactions();
  excludeTorvixWindow(desktop);
  desktop.update("card", {{"frame", {{"x", 120}, {"y", 200}, {"width", 0}, {"height", 60}}}});
  expectErrors(desktop, "element.hover",
               {{"no selector", {}, "invalid_params", "selector is required"},
                {"wait timeout",
                 {{"selector", sel("tip", "AXButton")}, {"waitTimeoutMs", 0}},
                 "invalid_params",
                 "waitTimeoutMs must be between 1 and 300000"},
                {"no frame",
                 {{"selector", sel("card", "AXGroup")}},
                 "element_not_actionable",
                 "The element has no visible frame to hover over"},
                {"excluded",
                 {{"selector", sel("coveredBin", "AXGroup")}},
                 "element_not_actionable",
                 "The hover point is covered by an excluded Torvix window"}});
  EXPECT_TRUE(desktop.posted().empty());
}

// Every event the pointer methods post carries the marker, so a running
// recording reports none of them as the user's input.
TEST(PointerMethodsTest, ARecordingLeavesThePointerMethodsInputOut) {
  ElementDesktop desktop = interactions();
  desktop.result("recording.start", {{"captureMouseMove", true}});
  desktop.result("element.hover", {{"selector", sel("tip", "AXButton")}});
  desktop.result("element.drag",
                 {{"selector", sel("card", "AXGroup")}, {"target", sel("bin", "AXGroup")}});
  desktop.result("mouse.click", {{"x", 160}, {"y", 125}, {"modifiers", json::array{"shift"}}});
  desktop.result("mouse.scroll", {{"x", 160}, {"y", 125}, {"deltaY", 2}});
  desktop.result("element.toggle", {{"selector", sel("dark", "AXCheckBox")}, {"state", false}});
  EXPECT_GT(desktop.posted().size(), 15u);
  const json::object stopped = desktop.result("recording.stop");
  EXPECT_EQ(stopped.at("events"), json::value(0)) << json::value(stopped);
}

TEST(PointerMethodsTest, WithoutAccessibilityTrustNothingIsSent) {
  ElementDesktop desktop = interactions();
  desktop.setSystem({{"trusted", false}});
  const json::object error = desktop.failure("mouse.click", {{"x", 10}, {"y", 10}});
  EXPECT_EQ(errorCode(error), "permission_denied");
  EXPECT_EQ(error.at("details").at("dispatch"), json::value("none"));
  EXPECT_TRUE(desktop.posted().empty());
}

}  // namespace
}  // namespace torvix::testing
