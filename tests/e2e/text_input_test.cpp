// element.input end to end on the desktop of elements.json: the accessibility
// and the physical path, what the field holds afterwards, the keyboard events
// posted, and the four shapes of the verification.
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

json::object inputParams(std::string_view identifier, json::value text, json::object extra = {}) {
  extra["selector"] = ElementDesktop::selector(identifier, "AXTextField");
  extra["text"] = std::move(text);
  return extra;
}

// A posted keyboard event as "<type> <keyCode> <flags> [<unicode>]", after
// checking that it carries the marker.
std::vector<std::string> keyEvents(const json::array& posted) {
  std::vector<std::string> out;
  for (const json::value& v : posted) {
    const json::object& e = v.as_object();
    EXPECT_EQ(e.at("userData"), json::value(Wire::eventMarker)) << v;
    std::string line = std::string(e.at("type").as_string());
    if (e.contains("keyCode")) {
      line += " " + std::to_string(e.at("keyCode").as_int64()) + " " +
              std::to_string(e.at("flags").as_int64());
      if (const json::value* unicode = e.if_contains("unicode"))
        line += " [" + std::string(unicode->as_string()) + "]";
    }
    out.push_back(line);
  }
  return out;
}

const std::vector<std::string> kClearField{"keyDown 0 1048576", "keyUp 0 1048576", "keyDown 51 0",
                                           "keyUp 51 0"};

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const json::object kMatched{{"scope", "value"}, {"matched", true}};
const json::object kLengthMatched{{"scope", "value"}, {"lengthMatched", true}};

TEST(TextInputTest, SetsASettableValueThroughAccessibility) {
  ElementDesktop desktop;
  const json::object r = desktop.result("element.input", inputParams("name", "hello"));
  EXPECT_EQ(r.at("interaction"), json::value("ax"));
  EXPECT_EQ(r.at("verification"), kMatched);
  EXPECT_EQ(r.at("element").as_object().at("identifier"), json::value("name"));
  EXPECT_FALSE(r.at("element").as_object().contains("value"));
  EXPECT_EQ(desktop.storedValue("name"), json::value("hello"));
  EXPECT_TRUE(desktop.posted().empty());

  desktop.result("element.input", inputParams("name", " world", {{"mode", "append"}}));
  EXPECT_EQ(desktop.storedValue("name"), json::value("hello world"));
}

// typed holds "abc"; its value cannot be set through accessibility unless a
// case says so, and setting its focus takes, so there is no focusing click.
TEST(TextInputTest, PhysicalModesReplaceAppendAndClear) {
  struct Case {
    const char* name;
    json::object params;
    std::string text;
    std::string stored;
    std::vector<std::string> events;
    bool valueSettable = false;
  };
  const Case cases[] = {
      // 20 code units: one key pair of 16, one of 4.
      {"replace",
       {},
       "abcdefghijklmnopqrst",
       "abcdefghijklmnopqrst",
       concat(kClearField, {"keyDown 0 0 [abcdefghijklmnop]", "keyUp 0 0 [abcdefghijklmnop]",
                            "keyDown 0 0 [qrst]", "keyUp 0 0 [qrst]"})},
      {"append types at the caret",
       {{"mode", "append"}},
       "def",
       "abcdef",
       {"keyDown 0 0 [def]", "keyUp 0 0 [def]"}},
      {"empty text clears", {}, "", "", kClearField},
      {"physical even when settable",
       {{"interactionMode", "physical"}},
       "é!",
       "é!",
       concat(kClearField, {"keyDown 0 0 [é!]", "keyUp 0 0 [é!]"}),
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ElementDesktop desktop;
    if (c.valueSettable)
      desktop.update("typed", {{"settable", json::array{"AXFocused", "AXValue"}}});
    const json::object r =
        desktop.result("element.input", inputParams("typed", json::value(c.text), c.params));
    EXPECT_EQ(r.at("interaction"), json::value("physical"));
    EXPECT_EQ(r.at("verification"), kMatched);
    EXPECT_EQ(desktop.storedValue("typed"), json::value(c.stored));
    EXPECT_EQ(keyEvents(desktop.posted()), c.events);
  }
}

TEST(TextInputTest, ClicksToFocusWhenFocusDoesNotTake) {
  ElementDesktop desktop;
  // trimmed: frame 120,220 200x24; AXFocused is not settable. It also trims
  // what it holds, so the exact check never succeeds and the normalised one
  // decides after the full wait.
  const json::object r = desktop.result("element.input", inputParams("trimmed", "  padded  "));
  EXPECT_EQ(r.at("interaction"), json::value("physical"));
  EXPECT_EQ(r.at("verification"), kMatched);
  EXPECT_EQ(desktop.storedValue("trimmed"), json::value("  padded  "));
  EXPECT_EQ(keyEvents(desktop.posted()),
            concat({"mouseMoved", "leftMouseDown", "leftMouseUp"},
                   concat(kClearField, {"keyDown 0 0 [  padded  ]", "keyUp 0 0 [  padded  ]"})));
  const json::array mouse = eventsOfType(desktop.posted(), "leftMouseDown");
  EXPECT_EQ(mouse.front().as_object().at("x").to_number<double>(), 220);
  EXPECT_EQ(mouse.front().as_object().at("y").to_number<double>(), 232);
}

TEST(TextInputTest, AValueThatDiffersOnlyByATrailingNewlinePassesAfterTheWait) {
  ElementDesktop desktop;
  const auto started = std::chrono::steady_clock::now();
  const json::object r = desktop.result(
      "element.input",
      {{"selector", ElementDesktop::selector("notes", "AXTextArea")}, {"text", "hello"}});
  // The exact match never comes, so the check reads until its deadline.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1400ms);
  EXPECT_EQ(r.at("interaction"), json::value("ax"));
  EXPECT_EQ(r.at("verification"), kMatched);
}

TEST(TextInputTest, SecureFieldsAreComparedByLengthOnly) {
  ElementDesktop desktop;
  const json::object r = desktop.result("element.input", inputParams("password", "hunter2"));
  EXPECT_EQ(r.at("interaction"), json::value("ax"));
  EXPECT_EQ(r.at("verification"), kLengthMatched);
  EXPECT_EQ(desktop.storedValue("password"), json::value("hunter2"));
  EXPECT_EQ(boost::json::serialize(r).find("hunter2"), std::string::npos);

  // A field that grows by a newline after input no longer has the length asked for.
  desktop.update("password", {{"valueFilter", "appendNewline"}});
  const json::object error = desktop.failure("element.input", inputParams("password", "hunter3"));
  EXPECT_EQ(code(error), "verification_failed");
  EXPECT_EQ(message(error), "The secure field has a different length after input");
  EXPECT_EQ(error.at("details"), (json::object{{"dispatch", "dispatched"}}));
}

TEST(TextInputTest, UnderSecureInputEveryFieldIsComparedByLength) {
  ElementDesktop desktop;
  desktop.setSystem({{"secureInput", true}});
  EXPECT_EQ(desktop.result("element.input", inputParams("name", "plain")).at("verification"),
            kLengthMatched);
  // Typing goes ahead too: secure was decided while secure input was on.
  const json::object typed = desktop.result("element.input", inputParams("typed", "xyz"));
  EXPECT_EQ(typed.at("interaction"), json::value("physical"));
  EXPECT_EQ(typed.at("verification"), kLengthMatched);
  EXPECT_EQ(desktop.storedValue("typed"), json::value("xyz"));
}

TEST(TextInputTest, AnUnreadableValueIsReportedAsDispatchOnly) {
  ElementDesktop desktop;
  const json::object r = desktop.result("element.input", inputParams("opaque", "text"));
  EXPECT_EQ(r.at("interaction"), json::value("ax"));
  EXPECT_EQ(r.at("verification"), (json::object{{"scope", "dispatchOnly"}}));

  desktop.update("password", {{"errors", {{"AXValue", -25212}}}});
  EXPECT_EQ(desktop.result("element.input", inputParams("password", "pw")).at("verification"),
            (json::object{{"scope", "dispatchOnly"}, {"lengthMatched", false}}));
}

TEST(TextInputTest, ARefusedValueFailsInAxModeAndIsTypedInAuto) {
  ElementDesktop desktop;
  const json::object error =
      desktop.failure("element.input", inputParams("refuses", "x", {{"interactionMode", "ax"}}));
  EXPECT_EQ(code(error), "verification_failed");
  EXPECT_EQ(message(error), "The application refused the new value");
  EXPECT_EQ(error.at("details"), (json::object{{"dispatch", "unknown"}, {"axError", -25200}}));
  EXPECT_TRUE(desktop.posted().empty());

  const json::object r = desktop.result("element.input", inputParams("refuses", "typed instead"));
  EXPECT_EQ(r.at("interaction"), json::value("physical"));
  EXPECT_EQ(desktop.storedValue("refuses"), json::value("typed instead"));
}

// A field that answers success to a set and keeps its text (as web fields
// do) is typed into in auto mode, once: the text is there one time, not the
// old beside the new. In ax mode the check fails as the field stands.
TEST(TextInputTest, ASetThatChangedNothingIsTypedInsteadInAuto) {
  ElementDesktop desktop;
  desktop.update(
      "refuses",
      {{"setResults", json::object{}}, {"setsIgnored", json::array{"AXValue"}}, {"value", "old"}});
  const json::object error =
      desktop.failure("element.input", inputParams("refuses", "new", {{"interactionMode", "ax"}}));
  EXPECT_EQ(code(error), "verification_failed") << json::value(error);
  EXPECT_EQ(desktop.storedValue("refuses"), json::value("old"));
  EXPECT_TRUE(desktop.posted().empty());

  const json::object r = desktop.result("element.input", inputParams("refuses", "new"));
  EXPECT_EQ(r.at("interaction"), json::value("physical"));
  EXPECT_EQ(r.at("verification"), kMatched);
  EXPECT_EQ(desktop.storedValue("refuses"), json::value("new"));
  // Appended, the text is typed at the end of the field (cmd+end after the
  // focusing click), not where the caret happens to be.
  desktop.clearPosted();
  const json::object appended =
      desktop.result("element.input", inputParams("refuses", "er", {{"mode", "append"}}));
  EXPECT_EQ(appended.at("interaction"), json::value("physical"));
  EXPECT_EQ(desktop.storedValue("refuses"), json::value("newer"));
  EXPECT_EQ(
      keyEvents(desktop.posted()),
      (std::vector<std::string>{"mouseMoved", "leftMouseDown", "leftMouseUp", "keyDown 119 1048576",
                                "keyUp 119 1048576", "keyDown 0 0 [er]", "keyUp 0 0 [er]"}));
}

TEST(TextInputTest, TextThatDidNotArriveFailsWithBothLengths) {
  ElementDesktop desktop;
  // stale can neither take focus nor be clicked, so the keys land nowhere.
  const json::object error = desktop.failure("element.input", inputParams("stale", "brand new"));
  EXPECT_EQ(code(error), "verification_failed");
  EXPECT_EQ(message(error), "The field does not contain the requested text after input");
  EXPECT_EQ(error.at("details"),
            (json::object{{"dispatch", "dispatched"}, {"actualLength", 3}, {"expectedLength", 9}}));
}

TEST(TextInputTest, AFocusingClickUnderAnExcludedWindowIsRefused) {
  ElementDesktop desktop;
  desktop.result(
      "capture.exclusions.replace",
      {{"ownerGeneration", "8c1f2c1e-6a0b-4d55-9d8e-2f7f1a5e0b11"},
       {"supervisor", {{"processId", 777}, {"processStartedAt", "2025-10-09T08:53:20Z"}}},
       {"windows", json::array{json::object{{"windowId", "9000"}}}}});
  expectErrors(desktop, "element.input",
               {{"behind the Torvix window", inputParams("behind", "x"), "element_not_actionable",
                 "The click point is covered by an excluded Torvix window"}});
  EXPECT_TRUE(desktop.posted().empty());

  // A field there that takes focus without a click is typed into as usual.
  desktop.update("behind", {{"focused", false}, {"settable", json::array{"AXFocused"}}});
  EXPECT_EQ(desktop.result("element.input", inputParams("behind", "x")).at("interaction"),
            json::value("physical"));
  EXPECT_EQ(desktop.storedValue("behind"), json::value("x"));
}

TEST(TextInputTest, RefusalsAndParameterErrorsSendNothing) {
  ElementDesktop desktop;
  expectErrors(
      desktop, "element.input",
      {{"ax on a field that cannot be set", inputParams("typed", "x", {{"interactionMode", "ax"}}),
        "unsupported_interaction_mode", "The element value cannot be set through accessibility"},
       {"text a number", inputParams("name", 5), "invalid_params", "text is required"},
       {"text absent",
        {{"selector", ElementDesktop::selector("name", "AXTextField")}},
        "invalid_params",
        "text is required"},
       {"mode prepend", inputParams("name", "x", {{"mode", "prepend"}}), "invalid_params",
        "mode must be replace or append"},
       {"healing first",
        {{"healing", false}},
        "invalid_params",
        "Healing controls are not supported by the macOS helper yet"},
       {"no selector", {{"text", "x"}}, "invalid_params", "selector is required"}});
  EXPECT_TRUE(desktop.posted().empty());
  EXPECT_EQ(desktop.storedValue("typed"), json::value("abc"));
  EXPECT_EQ(desktop.storedValue("name"), json::value(""));
}

TEST(TextInputTest, NeverLogsTheText) {
  ElementDesktop desktop;
  desktop.result("element.input", inputParams("name", "sesame-4711"));
  desktop.result("element.input", inputParams("typed", "sesame-4712"));
  desktop.failure("element.input", inputParams("stale", "sesame-4713"));
  EXPECT_EQ(desktop.logText().find("sesame"), std::string::npos) << desktop.logText();
}

}  // namespace
}  // namespace torvix::testing
