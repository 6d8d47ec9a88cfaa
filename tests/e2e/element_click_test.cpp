// element.click end to end on the desktop of elements.json: which path clicks,
// what the desktop saw (presses, accessibility actions, posted mouse events),
// and every refusal leaving the desktop untouched.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "e2e/element_desktop.hpp"
#include "torvix/core/wire.hpp"

namespace torvix::testing {
namespace {

std::string code(const json::object& error) { return errorCode(error); }
std::string message(const json::object& error) { return errorMessage(error); }

// The defaulted equality compares the coordinates exactly, with no tolerance. That holds for these
// tests because the expected points are whole numbers: a frame at 260,110 of 60x40 has its centre
// at 260 + 60/2 = 290 and 110 + 40/2 = 130.
struct Posted {
  std::string type;
  double x;
  double y;
  std::int64_t button;
  std::int64_t clickState;
  friend bool operator==(const Posted&, const Posted&) = default;
};

// GoogleTest finds this operator by argument-dependent lookup and uses it when two event lists
// differ, so a failure prints readable events instead of raw bytes.
std::ostream& operator<<(std::ostream& out, const Posted& p) {
  return out << p.type << "(" << p.x << "," << p.y << " button " << p.button << " state "
             << p.clickState << ")";
}

// The posted mouse events, after checking that each carries the marker.
std::vector<Posted> mouseEvents(const json::array& posted) {
  std::vector<Posted> out;
  for (const json::value& v : posted) {
    const json::object& e = v.as_object();
    // EXPECT, not ASSERT: an ASSERT returns without a value and so cannot be used in a function
    // that returns a vector. A wrong marker is recorded as a failure and the remaining events are
    // still converted.
    EXPECT_EQ(e.at("userData"), json::value(Wire::eventMarker)) << v;
    // A missing field or one of the wrong kind throws here and fails the test. Coordinates go
    // through to_number because JSON may carry them as integers or as doubles.
    out.push_back(Posted{std::string(e.at("type").as_string()), e.at("x").to_number<double>(),
                         e.at("y").to_number<double>(), e.at("button").as_int64(),
                         e.at("clickState").as_int64()});
  }
  return out;
}

// The selector is written last, so it replaces any selector already in `extra`. The role is the
// default AXButton, so this serves buttons only.
json::object clickParams(std::string_view identifier, json::object extra = {}) {
  extra["selector"] = ElementDesktop::selector(identifier);
  return extra;
}

// Returns a copy on purpose: the state is a temporary that ends with this statement, and a
// reference into it would dangle.
json::array performed(ElementDesktop& desktop) { return desktop.state()["performed"].as_array(); }

// Compared as a whole object, so an additional member in the helper's verification fails the test
// just as a missing one does.
const json::object kDispatchOnly{{"scope", "dispatchOnly"}, {"dispatched", true}};

TEST(ElementClickTest, DefaultsPressThroughAccessibilityWithoutMouseEvents) {
  ElementDesktop desktop;
  const json::object r = desktop.result("element.click", clickParams("save"));
  EXPECT_EQ(r.at("interaction"), json::value("ax"));
  EXPECT_EQ(r.at("verification"), kDispatchOnly);
  const json::object& element = r.at("element").as_object();
  EXPECT_EQ(element.at("identifier"), json::value("save"));
  EXPECT_FALSE(element.contains("value"));
  EXPECT_EQ(desktop.pressed("save"), 1);
  // Equality with the full list also proves that the action was performed once and that no other
  // action was tried before it.
  EXPECT_EQ(performed(desktop),
            (json::array{json::object{{"node", "save"}, {"action", "AXPress"}}}));
  EXPECT_TRUE(desktop.posted().empty());
}

TEST(ElementClickTest, RightButtonThroughAccessibilityShowsTheMenu) {
  ElementDesktop desktop;
  const json::object r = desktop.result(
      "element.click", clickParams("more", {{"button", "right"}, {"interactionMode", "ax"}}));
  EXPECT_EQ(r.at("interaction"), json::value("ax"));
  EXPECT_EQ(performed(desktop),
            (json::array{json::object{{"node", "more"}, {"action", "AXShowMenu"}}}));
  EXPECT_TRUE(desktop.posted().empty());

  // With the mode fixed to "ax" there is no fall-back to the mouse: Save lacks the menu action, so
  // the request is refused and the posted list stays empty.
  const json::object error = desktop.failure(
      "element.click", clickParams("save", {{"button", "right"}, {"interactionMode", "ax"}}));
  EXPECT_EQ(code(error), "unsupported_interaction_mode");
  EXPECT_EQ(message(error), "The element has no accessibility AXShowMenu action");
  EXPECT_EQ(error.at("details"), (json::object{{"axError", -25206}, {"dispatch", "none"}}));
  EXPECT_TRUE(desktop.posted().empty());
}

TEST(ElementClickTest, PhysicalClicksPostMarkedEventsAtTheFrameCentre) {
  // stuck: frame 260,110 60x40, its press action fails.
  const Posted move{"mouseMoved", 290, 130, 0, 0};
  struct Case {
    const char* name;
    json::object params;
    std::vector<Posted> events;
  };
  // Each case expects one move, then a down and up pair per click, with clickState counting the
  // clicks: a double click is down 1, up 1, down 2, up 2. The move has state 0. Right-button
  // events carry button 1, and so does the move before them.
  const Case cases[] = {
      {"auto falls back when the press fails",
       {},
       {move, {"leftMouseDown", 290, 130, 0, 1}, {"leftMouseUp", 290, 130, 0, 1}}},
      {"auto double click",
       {{"clickCount", 2}},
       {move,
        {"leftMouseDown", 290, 130, 0, 1},
        {"leftMouseUp", 290, 130, 0, 1},
        {"leftMouseDown", 290, 130, 0, 2},
        {"leftMouseUp", 290, 130, 0, 2}}},
      {"physical right click",
       {{"interactionMode", "physical"}, {"button", "right"}},
       {{"mouseMoved", 290, 130, 1, 0},
        {"rightMouseDown", 290, 130, 1, 1},
        {"rightMouseUp", 290, 130, 1, 1}}},
      {"physical triple click",
       {{"interactionMode", "physical"}, {"clickCount", 3}},
       {move,
        {"leftMouseDown", 290, 130, 0, 1},
        {"leftMouseUp", 290, 130, 0, 1},
        {"leftMouseDown", 290, 130, 0, 2},
        {"leftMouseUp", 290, 130, 0, 2},
        {"leftMouseDown", 290, 130, 0, 3},
        {"leftMouseUp", 290, 130, 0, 3}}},
  };
  ElementDesktop desktop;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One desktop serves all the cases and its list of posted events keeps growing, so it is
    // emptied before each request. Otherwise the second case would also see the three events of
    // the first.
    desktop.clearPosted();
    const json::object r = desktop.result("element.click", clickParams("stuck", c.params));
    EXPECT_EQ(r.at("interaction"), json::value("physical"));
    EXPECT_EQ(r.at("verification"), kDispatchOnly);
    EXPECT_EQ(mouseEvents(desktop.posted()), c.events);
  }
}

TEST(ElementClickTest, APhysicalPressReachesTheButton) {
  ElementDesktop desktop;
  desktop.result("element.click", clickParams("save", {{"interactionMode", "physical"}}));
  // The two counters differ: `pressed` also rises when posted mouse events hit the button, while
  // `performed` lists accessibility actions only. One press with an empty list therefore shows
  // that the click arrived by mouse.
  EXPECT_EQ(desktop.pressed("save"), 1);
  EXPECT_TRUE(performed(desktop).empty());
}

TEST(ElementClickTest, RefusalsSendNothing) {
  ElementDesktop desktop;
  expectErrors(
      desktop, "element.click",
      {{"disabled, even physically", clickParams("disabled", {{"interactionMode", "physical"}}),
        "element_not_actionable", "The element is disabled"},
       // The flat button has no usable frame; the double-click refusal comes first.
       {"ax double click", clickParams("flat", {{"interactionMode", "ax"}, {"clickCount", 2}}),
        "unsupported_interaction_mode", "Accessibility actions cannot double-click"},
       {"ax press fails", clickParams("stuck", {{"interactionMode", "ax"}}),
        "unsupported_interaction_mode", "The element has no accessibility AXPress action"},
       {"zero height", clickParams("flat", {{"interactionMode", "physical"}}),
        "element_not_actionable", "The element has no visible frame to click"},
       {"button middle", clickParams("save", {{"button", "middle"}}), "invalid_params",
        "button must be left or right"},
       {"clickCount 0", clickParams("save", {{"clickCount", 0}}), "invalid_params",
        "clickCount must be between 1 and 3"},
       {"clickCount 4", clickParams("save", {{"clickCount", 4}}), "invalid_params",
        "clickCount must be between 1 and 3"},
       {"interactionMode mouse", clickParams("save", {{"interactionMode", "mouse"}}),
        "unsupported_interaction_mode", "interactionMode must be auto, ax or physical"},
       {"healing", clickParams("save", {{"healingMode", "auto"}}), "invalid_params",
        "Healing controls are not supported by the macOS helper yet"}});
  // Checked once after all the cases, which share this desktop and never clear it, so an event
  // posted by any one of them would still be here.
  EXPECT_TRUE(desktop.posted().empty());
  EXPECT_EQ(desktop.pressed("disabled"), 0);
}

TEST(ElementClickTest, APointUnderAnExcludedWindowIsNotClicked) {
  ElementDesktop desktop;
  // The exclusion must be in place before the click. `result` throws if the helper refuses it, so
  // the click below cannot run against a desktop without exclusions.
  desktop.result(
      "capture.exclusions.replace",
      {{"ownerGeneration", "8c1f2c1e-6a0b-4d55-9d8e-2f7f1a5e0b11"},
       {"supervisor", {{"processId", 777}, {"processStartedAt", "2025-10-09T08:53:20Z"}}},
       {"windows", json::array{json::object{{"windowId", "9000"}}}}});
  const json::object error =
      desktop.failure("element.click", clickParams("covered", {{"interactionMode", "physical"}}));
  EXPECT_EQ(code(error), "element_not_actionable");
  EXPECT_EQ(message(error), "The click point is covered by an excluded Torvix window");
  EXPECT_TRUE(desktop.posted().empty());

  // The accessibility path does not go through the point, so it still works.
  EXPECT_EQ(desktop.result("element.click", clickParams("covered")).at("interaction"),
            json::value("ax"));
}

TEST(ElementClickTest, WaitsThePostDelayAndSwallowsAFailingFinalSnapshot) {
  ElementDesktop desktop;
  // The final snapshot reads AXFocused, which neither the lookup nor the click needs.
  desktop.update("save", {{"errors", {{"AXFocused", -25204}}}});
  // Taken before the request is sent, so the measured time includes the round trip. Only the lower
  // bound of 500 ms can be checked.
  const auto started = std::chrono::steady_clock::now();
  const json::object r =
      desktop.result("element.click", clickParams("save", {{"postDelayMs", 500}}));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 500ms);
  // The click had already happened when the snapshot failed, so the request still succeeds and
  // only the element is null. An error here could lead a caller to click a second time.
  EXPECT_EQ(r.at("element"), json::value(nullptr));
  EXPECT_EQ(r.at("interaction"), json::value("ax"));
  EXPECT_EQ(desktop.pressed("save"), 1);
}

TEST(ElementClickTest, AnElementThatNeverAppearsTimesOutWithoutInput) {
  ElementDesktop desktop;
  // The default mode may fall back to the mouse, but only for an element that was found; here the
  // lookup uses up its 200 ms and no event may follow.
  const json::object error =
      desktop.failure("element.click", clickParams("nothing", {{"timeoutMs", 200}}));
  EXPECT_EQ(code(error), "operation_timeout");
  EXPECT_TRUE(desktop.posted().empty());
}

}  // namespace
}  // namespace torvix::testing
