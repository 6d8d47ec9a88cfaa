// element.toggle, element.select, clipboard.read and clipboard.write end to end
// on the desktop of interactions.json: the state each leaves behind, read back
// from the desktop, which path did it, and every refusal leaving it untouched.
#include <gtest/gtest.h>

#include <string>

#include "e2e/element_desktop.hpp"

namespace torvix::testing {
namespace {

ElementDesktop interactions() { return ElementDesktop("interactions.json"); }

json::object sel(std::string_view identifier, std::string_view role) {
  return ElementDesktop::selector(identifier, role);
}

json::object toggleParams(std::string_view identifier, bool state, json::object extra = {}) {
  extra["selector"] = sel(identifier, "AXCheckBox");
  extra["state"] = state;
  return extra;
}

bool selected(ElementDesktop& desktop, std::string_view id) {
  return desktop.node(id).at("attributes").at("AXSelected").as_bool();
}

TEST(ElementToggleTest, PressesThroughAccessibilityAndReadsTheStateBack) {
  ElementDesktop desktop = interactions();
  const json::object r = desktop.result("element.toggle", toggleParams("wrap", true));
  EXPECT_EQ(r.at("interaction"), json::value("ax"));
  EXPECT_EQ(r.at("changed"), json::value(true));
  EXPECT_EQ(r.at("state"), json::value(true));
  EXPECT_EQ(r.at("verification"), (json::object{{"scope", "value"}, {"matched", true}}));
  EXPECT_EQ(desktop.storedValue("wrap"), json::value(true));
  EXPECT_TRUE(desktop.posted().empty());

  // Already on: nothing is done, and the answer says so.
  const json::object again = desktop.result("element.toggle", toggleParams("wrap", true));
  EXPECT_EQ(again.at("changed"), json::value(false));
  EXPECT_EQ(again.at("interaction"), json::value("none"));
  EXPECT_EQ(desktop.pressed("wrap"), 1);
}

TEST(ElementToggleTest, ASwitchWithoutAPressActionIsClicked) {
  ElementDesktop desktop = interactions();
  const json::object r = desktop.result("element.toggle", toggleParams("dark", false));
  EXPECT_EQ(r.at("interaction"), json::value("physical"));
  EXPECT_EQ(desktop.storedValue("dark"), json::value(0));
  const json::array posted = desktop.posted();
  ASSERT_EQ(posted.size(), 3u);
  EXPECT_EQ(posted[1].at("x"), json::value(270));

  const json::object error =
      desktop.failure("element.toggle", toggleParams("dark", true, {{"interactionMode", "ax"}}));
  EXPECT_EQ(errorCode(error), "unsupported_interaction_mode");
  EXPECT_EQ(errorMessage(error), "The element has no accessibility AXPress action");
  EXPECT_EQ(error.at("details").at("dispatch"), json::value("none"));
  EXPECT_EQ(error.at("details").at("axError"), json::value(-25206));
}

TEST(ElementToggleTest, AToggleThatDoesNotChangeFailsAfterDispatch) {
  ElementDesktop desktop = interactions();
  const json::object error = desktop.failure("element.toggle", toggleParams("locked", true));
  EXPECT_EQ(errorCode(error), "verification_failed");
  EXPECT_EQ(errorMessage(error), "The element is not in the requested state after the toggle");
  EXPECT_EQ(error.at("details"), (json::object{{"dispatch", "dispatched"}, {"state", false}}));
  EXPECT_EQ(desktop.pressed("locked"), 1);
}

TEST(ElementToggleTest, Refusals) {
  ElementDesktop desktop = interactions();
  desktop.result(
      "capture.exclusions.replace",
      {{"ownerGeneration", "8c1f2c1e-6a0b-4d55-9d8e-2f7f1a5e0b11"},
       {"supervisor", {{"processId", 777}, {"processStartedAt", "2025-10-09T08:53:20Z"}}},
       {"windows", json::array{json::object{{"windowId", "9000"}}}}});
  expectErrors(desktop, "element.toggle",
               {{"no state",
                 {{"selector", sel("wrap", "AXCheckBox")}},
                 "invalid_params",
                 "state is required"},
                {"state type",
                 {{"selector", sel("wrap", "AXCheckBox")}, {"state", 1}},
                 "invalid_params",
                 "state must be a boolean"},
                {"mode", toggleParams("wrap", true, {{"interactionMode", "mouse"}}),
                 "unsupported_interaction_mode", "interactionMode must be auto, ax or physical"},
                {"disabled", toggleParams("offCheck", true), "element_not_actionable",
                 "The element is disabled"},
                {"no state to read",
                 {{"selector", sel("label", "AXStaticText")}, {"state", true}},
                 "element_not_actionable",
                 "The element has no on or off state"},
                {"excluded", toggleParams("coveredCheck", true), "element_not_actionable",
                 "The click point is covered by an excluded Torvix window"}});
  EXPECT_TRUE(desktop.posted().empty());
  EXPECT_EQ(desktop.storedValue("coveredCheck"), json::value(0));
}

TEST(ElementSelectTest, SelectsAListItemByTextThroughAccessibility) {
  ElementDesktop desktop = interactions();
  const json::object r =
      desktop.result("element.select", {{"selector", sel("fruits", "AXList")}, {"item", " Pear "}});
  EXPECT_EQ(r.at("interaction"), json::value("ax"));
  EXPECT_EQ(r.at("index"), json::value(1));
  EXPECT_EQ(r.at("changed"), json::value(true));
  EXPECT_EQ(r.at("verification"), (json::object{{"scope", "selection"}, {"matched", true}}));
  EXPECT_TRUE(selected(desktop, "pear"));
  EXPECT_FALSE(selected(desktop, "apple"));
  EXPECT_TRUE(desktop.posted().empty());

  const json::object again =
      desktop.result("element.select", {{"selector", sel("fruits", "AXList")}, {"index", 1}});
  EXPECT_EQ(again.at("changed"), json::value(false));
}

TEST(ElementSelectTest, ItemsThatTakeOnlyClicksAreClickedAndFoundByTheirCellsText) {
  ElementDesktop desktop = interactions();
  const json::object r =
      desktop.result("element.select", {{"selector", sel("colours", "AXList")}, {"item", "Blue"}});
  EXPECT_EQ(r.at("interaction"), json::value("physical"));
  EXPECT_TRUE(selected(desktop, "blue"));
  EXPECT_EQ(desktop.posted().size(), 3u);

  const json::object error = desktop.failure(
      "element.select",
      {{"selector", sel("colours", "AXList")}, {"item", "Red"}, {"interactionMode", "ax"}});
  EXPECT_EQ(errorCode(error), "unsupported_interaction_mode");
  EXPECT_EQ(errorMessage(error), "The item cannot be selected through accessibility");
  EXPECT_FALSE(selected(desktop, "red"));
}

TEST(ElementSelectTest, TabsAndPopUpMenus) {
  ElementDesktop desktop = interactions();
  desktop.result("element.select", {{"selector", sel("tabs", "AXTabGroup")}, {"item", "Advanced"}});
  EXPECT_EQ(desktop.storedValue("tab-advanced"), json::value(1));
  EXPECT_EQ(desktop.storedValue("tab-general"), json::value(0));

  // The pop-up's items sit in its menu; pressing one makes it the pop-up's value.
  const json::object r =
      desktop.result("element.select", {{"selector", sel("size", "AXPopUpButton")}, {"index", 2}});
  EXPECT_EQ(r.at("item").at("title"), json::value("Large"));
  EXPECT_EQ(desktop.storedValue("size"), json::value("Large"));
}

TEST(ElementSelectTest, Refusals) {
  ElementDesktop desktop = interactions();
  const json::object fruits = sel("fruits", "AXList");
  expectErrors(
      desktop, "element.select",
      {{"neither", {{"selector", fruits}}, "invalid_params", "item or index is required"},
       {"both",
        {{"selector", fruits}, {"item", "Pear"}, {"index", 0}},
        "invalid_params",
        "item and index cannot both be given"},
       {"empty item", {{"selector", fruits}, {"item", ""}}, "invalid_params", "item is required"},
       {"negative index",
        {{"selector", fruits}, {"index", -1}},
        "invalid_params",
        "index must be between 0 and 9999"},
       {"unknown text",
        {{"selector", fruits}, {"item", "Kiwi"}},
        "element_not_found",
        "The element has no item with that text"},
       {"index past the end",
        {{"selector", fruits}, {"index", 3}},
        "element_not_found",
        "The element has no item at index 3"},
       {"secure field",
        {{"selector", sel("secret", "AXTextField")}, {"index", 0}},
        "element_not_actionable",
        "The element is a secure field"}});
  EXPECT_TRUE(selected(desktop, "apple"));
}

TEST(ClipboardTest, WritesReadsBackAndReads) {
  ElementDesktop desktop = interactions();
  EXPECT_EQ(desktop.result("clipboard.read"), (json::object{{"text", "copied"}, {"length", 6}}));
  const json::object written =
      desktop.result("clipboard.write", {{"text", "na\u00efve \U0001F600"}});
  EXPECT_EQ(written, (json::object{{"length", 7},
                                   {"verification", {{"scope", "value"}, {"matched", true}}}}));
  EXPECT_EQ(desktop.state().at("state").at("system").at("clipboard"),
            json::value("na\u00efve \U0001F600"));
  EXPECT_EQ(desktop.result("clipboard.read").at("text"), json::value("na\u00efve \U0001F600"));
  // The empty text is a text; no text at all reads as null.
  desktop.result("clipboard.write", {{"text", ""}});
  EXPECT_EQ(desktop.result("clipboard.read").at("text"), json::value(""));
  desktop.setSystem({{"clipboard", nullptr}});
  EXPECT_EQ(desktop.result("clipboard.read"), (json::object{{"text", nullptr}, {"length", 0}}));
  // What went through the clipboard never reaches the log.
  EXPECT_EQ(desktop.logText().find("na\u00efve"), std::string::npos);
  EXPECT_EQ(desktop.logText().find("copied"), std::string::npos);
}

TEST(ClipboardTest, Refusals) {
  ElementDesktop desktop = interactions();
  expectErrors(desktop, "clipboard.write",
               {{"no text", {}, "invalid_params", "text is required"},
                {"number", {{"text", 5}}, "invalid_params", "text is required"},
                {"too large",
                 {{"text", std::string(256 * 1024 + 1, 'x')}},
                 "invalid_params",
                 "text must be at most 262144 bytes of UTF-8"}});
  desktop.setSystem({{"secureInput", true}});
  expectErrors(desktop, "clipboard.read",
               {{"secure input",
                 {},
                 "secure_input_active",
                 "Another application holds secure keyboard input"}});
  desktop.setSystem({{"secureInput", false}, {"clipboardAvailable", false}});
  expectErrors(desktop, "clipboard.read",
               {{"unreachable", {}, "clipboard_unavailable", "The clipboard cannot be reached"}});
  const json::object error = desktop.failure("clipboard.write", {{"text", "x"}});
  EXPECT_EQ(errorCode(error), "clipboard_unavailable");
  EXPECT_EQ(error.at("details").at("dispatch"), json::value("unknown"));
  EXPECT_EQ(desktop.state().at("state").at("system").at("clipboard"), json::value("copied"));
}

}  // namespace
}  // namespace torvix::testing
