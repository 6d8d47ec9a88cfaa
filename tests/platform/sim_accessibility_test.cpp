// The accessibility service of the simulated desktop, through the platform
// interface: result codes, derived attributes, hit testing and changes.
#include <gtest/gtest.h>

#include "platform/sim_fixture.hpp"

namespace torvix::platform::sim {
namespace {

using testing::control;
using testing::load;

// notes
//  └ window 100 "Doc" (id doc)
//     ├ group (no frame)
//     │  └ button "Save" (id save)          frame 110,110 80x30
//     │     └ static text "Save" (id label)  frame 115,115 40x20
//     ├ text field (id field)               trim filter
//     ├ secure field (id secret)            value "hunter2"
//     └ odd (id odd)                        errors, null title, actionResults
constexpr const char* kTree = R"({
  "applications": [
    {"pid": 501, "bundleId": "com.example.notes", "name": "Notes", "active": true,
     "windows": [
       {"number": 100, "name": "Doc", "bounds": {"x": 100, "y": 100, "width": 400, "height": 300},
        "ax": {"id": "doc", "children": [
          {"role": "AXGroup", "children": [
            {"id": "save", "role": "AXButton", "title": "Save", "enabled": true, "actions": ["AXPress"],
             "frame": {"x": 110, "y": 110, "width": 80, "height": 30},
             "children": [{"id": "label", "role": "AXStaticText", "value": "Save",
                           "frame": {"x": 115, "y": 115, "width": 40, "height": 20}}]}]},
          {"id": "field", "role": "AXTextField", "value": "", "valueFilter": "trim", "focused": false,
           "settable": ["AXValue", "AXFocused"], "frame": {"x": 110, "y": 200, "width": 200, "height": 24}},
          {"id": "secret", "role": "AXTextField", "subrole": "AXSecureTextField", "value": "hunter2"},
          {"id": "odd", "role": "AXButton", "title": null, "errors": {"AXDescription": -25204},
           "actions": ["AXPress"], "actionResults": {"AXPress": -25200},
           "attributes": {"AXRoleDescription": "odd button", "AXHelp": {"x": 1, "y": 2}}}]}},
       {"number": 101, "name": "Palette", "bounds": {"x": 600, "y": 100, "width": 100, "height": 100},
        "ax": {"id": "palette", "children": [{"id": "tool", "role": "AXButton"}]}}]},
    {"pid": 502, "bundleId": "com.example.slow", "name": "Slow", "axTimeout": true,
     "windows": [{"number": 200, "bounds": {"x": 0, "y": 600, "width": 50, "height": 50}, "ax": {"id": "slow"}}]}
  ]})";

// Gives each test a freshly loaded tree, so a test may remove nodes, withdraw trust or move focus
// without touching the others. Elements are addressed by the ids in kTree.
class SimAccessibilityTest : public ::testing::Test {
 protected:
  std::unique_ptr<SimDesktop> desktop = load(kTree);
  // Bound to the service inside desktop, so desktop has to be declared first and must outlive it.
  Accessibility& ax = desktop->desktop().accessibility;

  Element el(const char* id) { return desktop->element(id); }
  // Returns the error and the value together. Tests that dereference a typed accessor, such as
  // string() or point(), rely on the attribute having that type.
  AttributeResult read(const char* id, const char* attribute) {
    return ax.copyAttributeValue(el(id), attribute);
  }
};

TEST_F(SimAccessibilityTest, ResultCodes) {
  struct Case {
    const char* id;
    const char* attribute;
    AXError expected;
  };
  // Each row has its cause in the tree. The button has no subrole, which is unsupported, while the
  // odd title is present but null, which is noValue. The description carries the forced code
  // -25204, and application 502 has axTimeout, so even the role of its window cannot be read.
  for (const Case& c : {Case{"save", "AXTitle", AXError::success},
                        Case{"save", "AXSubrole", AXError::attributeUnsupported},
                        Case{"odd", "AXTitle", AXError::noValue},
                        Case{"odd", "AXDescription", AXError::cannotComplete},
                        Case{"slow", "AXRole", AXError::cannotComplete},
                        Case{"doc", "AXNothing", AXError::attributeUnsupported}}) {
    EXPECT_EQ(read(c.id, c.attribute).error, c.expected) << c.id << " " << c.attribute;
  }
  // The field lists no actions, so a press is unsupported. The odd button does list AXPress but is
  // given the result -25200, so there the action exists and fails.
  EXPECT_EQ(ax.performAction(el("field"), "AXPress"), AXError::actionUnsupported);
  EXPECT_EQ(ax.performAction(el("odd"), "AXPress"), AXError::failure);

  // The handle is taken before the removal, because the test needs one that outlives its node.
  const Element save = el("save");
  ASSERT_EQ(control(*desktop, R"({"op":"remove","node":"save"})").at("ok"), true);
  EXPECT_EQ(ax.copyAttributeValue(save, "AXRole").error, AXError::invalidUIElement);
  // The rest of the tree stays readable; removing the button invalidates its own handle and not
  // the window's.
  EXPECT_EQ(ax.copyAttributeValue(el("doc"), "AXRole").error, AXError::success);

  // Has to come last: once trust is gone, the calls below are refused whatever their element, and
  // the codes above could no longer be told apart.
  ASSERT_EQ(control(*desktop, R"({"op":"update","system":{"trusted":false}})").at("ok"), true);
  EXPECT_EQ(ax.copyAttributeValue(el("doc"), "AXRole").error, AXError::apiDisabled);
  EXPECT_EQ(ax.performAction(el("doc"), "AXRaise"), AXError::apiDisabled);
  EXPECT_EQ(ax.setMessagingTimeout(el("doc"), 1.0), AXError::apiDisabled);
  EXPECT_EQ(ax.copyElementAtPosition(ax.createSystemWide(), 120, 120).error, AXError::apiDisabled);
  EXPECT_FALSE(ax.isProcessTrusted());
}

TEST_F(SimAccessibilityTest, DerivedAttributes) {
  // The window's node states neither role nor title. The role follows from being the root of a
  // window, and the title is the window's name.
  EXPECT_EQ(*read("doc", "AXRole").value.string(), "AXWindow");
  EXPECT_EQ(*read("doc", "AXTitle").value.string(), "Doc");
  // AXWindow climbs past the group to the enclosing window, whereas AXParent below stops at the
  // next element up.
  EXPECT_EQ(*read("save", "AXWindow").value.element(), el("doc"));
  EXPECT_EQ(*read("label", "AXParent").value.element(), el("save"));
  const Element app = ax.createApplication(501);
  // The parent of a window is its application, and it equals a handle made separately from the
  // pid.
  EXPECT_EQ(*read("doc", "AXParent").value.element(), app);
  EXPECT_EQ(*ax.copyAttributeValue(app, "AXRole").value.string(), "AXApplication");
  EXPECT_EQ(*ax.copyAttributeValue(app, "AXTitle").value.string(), "Notes");
  const AXArray windows = *ax.copyAttributeValue(app, "AXWindows").value.array();
  // The size is asserted before indexing; the order matches the scenario, 100 before 101.
  ASSERT_EQ(windows.size(), 2u);
  EXPECT_EQ(*windows[0].element(), el("doc"));
  EXPECT_EQ(*windows[1].element(), el("palette"));
  EXPECT_EQ(*ax.copyAttributeValue(app, "AXFocusedWindow").value.element(), el("doc"));

  // A window's focus and main state follow the application's.
  EXPECT_TRUE(read("doc", "AXFocused").value.isTrue());
  EXPECT_TRUE(read("doc", "AXMain").value.isTrue());
  EXPECT_FALSE(read("palette", "AXMain").value.isTrue());
  // Booleans travel as numbers carrying a flag. The scenario says nothing about AXMinimized, so
  // this also shows that a window supplies it by itself.
  EXPECT_TRUE(read("palette", "AXMinimized").value.number()->isBoolean);

  // Position and size are two halves of one frame, 110,110 and 80x30. The window's node has no
  // frame, so its 400x300 comes from the window bounds.
  EXPECT_EQ(*read("save", "AXPosition").value.point(), (Point{110, 110}));
  EXPECT_EQ(*read("save", "AXSize").value.size(), (Size{80, 30}));
  EXPECT_EQ(*read("doc", "AXSize").value.size(), (Size{400, 300}));
  EXPECT_TRUE(read("save", "AXEnabled").value.number()->isBoolean);
  // A secure field gives one bullet per character instead of its text: "hunter2" has seven
  // characters, so seven bullets.
  EXPECT_EQ(*read("secret", "AXValue").value.string(),
            "\u2022\u2022\u2022\u2022\u2022\u2022\u2022");
  EXPECT_EQ(*read("odd", "AXRoleDescription").value.string(), "odd button");
  // An object with x and y in the scenario turns into a point value.
  EXPECT_EQ(*read("odd", "AXHelp").value.point(), (Point{1, 2}));

  const Element systemWide = ax.createSystemWide();
  EXPECT_EQ(*ax.copyAttributeValue(systemWide, "AXFocusedApplication").value.element(), app);
  // The text field starts with focused false and nothing else claims focus, so there is no element
  // to return.
  EXPECT_EQ(ax.copyAttributeValue(systemWide, "AXFocusedUIElement").error, AXError::noValue);
  // The label states no pid; it is that of the application owning the tree.
  EXPECT_EQ(ax.getPid(el("label")).pid, 501);
}

TEST_F(SimAccessibilityTest, HitTestingFindsTheDeepestFramedElement) {
  const Element systemWide = ax.createSystemWide();
  struct Case {
    float x, y;
    const char* id;
  };
  // The group has no frame, so it never is the hit; the label inside the
  // button is deeper than the button.
  for (const Case& c : {Case{120, 120, "label"}, Case{180, 135, "save"}, Case{400, 350, "doc"},
                        Case{650, 150, "palette"}}) {
    // The point 180,135 lies in the button, which spans 110 to 190 by 110 to 140, but right of the
    // label, which ends at x 155, so the button wins. The palette's child has no frame, so 650,150
    // falls to the window itself.
    const ElementResult hit = ax.copyElementAtPosition(systemWide, c.x, c.y);
    ASSERT_EQ(hit.error, AXError::success) << c.id;
    EXPECT_EQ(hit.element, el(c.id)) << c.id;
  }
  // No window covers this point, which is noValue rather than a failure.
  EXPECT_EQ(ax.copyElementAtPosition(systemWide, 1300, 800).error, AXError::noValue);
  // This point lies in window 200, whose application times out, so the hit test fails with that
  // application's error.
  EXPECT_EQ(ax.copyElementAtPosition(systemWide, 10, 610).error, AXError::cannotComplete);
  // Through an application only its windows count.
  EXPECT_EQ(ax.copyElementAtPosition(ax.createApplication(502), 120, 120).error,
            AXError::cannotComplete);
}

TEST_F(SimAccessibilityTest, SettingValuesFocusAndMain) {
  // Whether an attribute can be written follows the node's settable list. The button has none, so
  // the write below is refused as well.
  EXPECT_TRUE(ax.isAttributeSettable(el("field"), "AXValue").settable);
  EXPECT_FALSE(ax.isAttributeSettable(el("save"), "AXValue").settable);
  EXPECT_EQ(ax.setAttributeValue(el("save"), "AXValue", AXValue("x")),
            AXError::attributeUnsupported);

  // The trim filter changes the text on its way in, yet the write reports success. A caller learns
  // what was stored by reading it back.
  EXPECT_EQ(ax.setAttributeValue(el("field"), "AXValue", AXValue("  padded  ")), AXError::success);
  EXPECT_EQ(*read("field", "AXValue").value.string(), "padded");

  EXPECT_EQ(ax.setAttributeValue(el("field"), "AXFocused", AXValue::boolean(true)),
            AXError::success);
  EXPECT_TRUE(read("field", "AXFocused").value.isTrue());
  // Focusing the field also changes the system-wide answer, which was noValue in the untouched
  // tree.
  EXPECT_EQ(*ax.copyAttributeValue(ax.createSystemWide(), "AXFocusedUIElement").value.element(),
            el("field"));

  // AXMain on the palette makes it the main and focused window; AXRaise
  // brings it to the front of the window list.
  EXPECT_EQ(ax.setAttributeValue(el("palette"), "AXMain", AXValue::boolean(true)),
            AXError::success);
  EXPECT_TRUE(read("palette", "AXMain").value.isTrue());
  // Making one window main takes that state from the other one of the application.
  EXPECT_FALSE(read("doc", "AXMain").value.isTrue());
  EXPECT_EQ(ax.performAction(el("doc"), "AXRaise"), AXError::success);
  // The front of the list is the frontmost window, so 100 here shows that the raise took effect.
  EXPECT_EQ(desktop->desktop().windowServer.copyWindowList(kWindowListOptionAll)->front().number,
            100);

  EXPECT_EQ(ax.performAction(el("save"), "AXPress"), AXError::success);
  EXPECT_EQ(ax.performAction(el("save"), "AXPress"), AXError::success);
  // Presses are tallied per element id, so the second press adds to the count instead of replacing
  // it.
  EXPECT_EQ(testing::state(*desktop).at("pressed").at("save"), 2);
}

TEST_F(SimAccessibilityTest, MessagingTimeoutsAreRecorded) {
  EXPECT_EQ(ax.setMessagingTimeout(el("save"), 1.0), AXError::success);
  EXPECT_EQ(ax.setMessagingTimeout(ax.createApplication(501), 0.25), AXError::success);
  // A negative timeout is rejected and leaves the earlier value alone: the state below still holds
  // 1.0 for the button.
  EXPECT_EQ(ax.setMessagingTimeout(el("save"), -1), AXError::illegalArgument);
  const json::value timeouts = testing::state(*desktop).at("timeouts");
  EXPECT_EQ(timeouts.at("save"), 1.0);
  // Elements are keyed by their id, applications by app: and the pid. The system-wide element has
  // no key because no timeout was set on it here.
  EXPECT_EQ(timeouts.at("app:501"), 0.25);
  EXPECT_FALSE(timeouts.as_object().contains("systemWide"));
}

}  // namespace
}  // namespace torvix::platform::sim
