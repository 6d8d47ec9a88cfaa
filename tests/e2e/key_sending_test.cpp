// keyboard.sendKeys end to end on the desktop of elements.json: the chords
// posted (key codes, exact flags, the marker), the optional focusing of a
// target first, and the refusals that send nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/element_desktop.hpp"
#include "torvix/core/wire.hpp"

namespace torvix::testing {
namespace {

std::string code(const json::object& error) { return errorCode(error); }
std::string message(const json::object& error) { return errorMessage(error); }

// "<type> <keyCode> <flags>" for each posted event, after checking the marker.
std::vector<std::string> chords(const json::array& posted) {
  std::vector<std::string> out;
  for (const json::value& v : posted) {
    const json::object& e = v.as_object();
    EXPECT_EQ(e.at("userData"), json::value(Wire::eventMarker)) << v;
    EXPECT_FALSE(e.contains("unicode")) << v;
    out.push_back(std::string(e.at("type").as_string()) + " " +
                  std::to_string(e.at("keyCode").as_int64()) + " " +
                  std::to_string(e.at("flags").as_int64()));
  }
  return out;
}

const json::object kDispatched{{"scope", "dispatchOnly"}, {"dispatched", true}};

TEST(KeySendingTest, PostsEachChordWithExactlyItsModifiers) {
  ElementDesktop desktop;
  const json::object one = desktop.result("keyboard.sendKeys", {{"keys", "cmd+shift+z"}});
  EXPECT_EQ(one, (json::object{{"sent", 1}, {"verification", kDispatched}}));
  // 0x120000: command and shift.
  EXPECT_EQ(chords(desktop.posted()),
            (std::vector<std::string>{"keyDown 6 1179648", "keyUp 6 1179648"}));

  desktop.clearPosted();
  const json::object two =
      desktop.result("keyboard.sendKeys", {{"keys", json::array{"Z", "Opt + Enter"}}});
  EXPECT_EQ(two.at("sent"), json::value(2));
  EXPECT_EQ(chords(desktop.posted()),
            (std::vector<std::string>{"keyDown 6 0", "keyUp 6 0", "keyDown 36 524288",
                                      "keyUp 36 524288"}));
}

TEST(KeySendingTest, SixtyFourChordsAreTheMost) {
  ElementDesktop desktop;
  json::array keys;
  for (int i = 0; i < 64; ++i) keys.push_back("tab");
  EXPECT_EQ(desktop.result("keyboard.sendKeys", {{"keys", keys}}).at("sent"), json::value(64));
  EXPECT_EQ(desktop.posted().size(), 128U);
}

TEST(KeySendingTest, WithASelectorActivatesAndFocusesTheTargetFirst) {
  ElementDesktop desktop;
  const json::object r = desktop.result(
      "keyboard.sendKeys",
      {{"keys", "backspace"},
       {"selector", ElementDesktop::selector("display", "AXTextField", "com.example.calc")}});
  EXPECT_EQ(r.at("sent"), json::value(1));
  json::object state = desktop.state();
  bool calculatorActive = false;
  for (const json::value& app : state["state"].as_object().at("applications").as_array()) {
    if (app.as_object().at("pid") == json::value(502))
      calculatorActive = app.as_object().at("active").as_bool();
  }
  EXPECT_TRUE(calculatorActive);
  // Activated ignoring other applications, so it takes with another in front.
  EXPECT_EQ(state["activations"], (json::array{json::object{{"pid", 502}, {"options", 2}}}));
  // The chord reached the focused display: backspace removed its one character.
  EXPECT_EQ(desktop.storedValue("calc-display"), json::value(""));
}

// An application that moves its focus a while after saying yes (a browser
// does it in another process): the chords wait until the target has it, and
// do not land in the field that had it before.
TEST(KeySendingTest, WaitsForAFocusTheApplicationMovesLate) {
  ElementDesktop desktop("elements.json", [](json::object& scenario) {
    json::object& calc = scenario.at("applications").at(1).as_object();
    json::array& children = calc.at("windows").at(0).at("ax").as_object().at("children").as_array();
    json::object& display = children.at(0).as_object();
    display["setsIgnored"] = json::array{"AXFocused"};
    children.push_back(
        json::object{{"id", "calc-memo"},
                     {"role", "AXTextField"},
                     {"identifier", "memo"},
                     {"value", "memo"},
                     {"focused", true},
                     {"frame", {{"x", 960}, {"y", 160}, {"width", 280}, {"height", 40}}}});
    // The display takes the focus only as it is next asked whether it has it.
    scenario["script"] = json::array{json::object{
        {"onCall", {{"node", "calc-display"}, {"name", "AXFocused"}, {"count", 2}}},
        {"change", {{"op", "update"}, {"node", "calc-display"}, {"set", {{"focused", true}}}}}}};
  });
  desktop.result(
      "keyboard.sendKeys",
      {{"keys", "backspace"},
       {"selector", ElementDesktop::selector("display", "AXTextField", "com.example.calc")}});
  EXPECT_EQ(desktop.storedValue("calc-display"), json::value(""));
  EXPECT_EQ(desktop.storedValue("calc-memo"), json::value("memo"));
}

TEST(KeySendingTest, RefusalsAndErrorsSendNothing) {
  json::array tooMany;
  for (int i = 0; i < 65; ++i) tooMany.push_back("a");
  const std::string shape = "keys must be a chord string or a non-empty array of at most 64 chords";
  ElementDesktop desktop;
  expectErrors(
      desktop, "keyboard.sendKeys",
      {{"keys absent", {}, "invalid_params", shape},
       {"empty array", {{"keys", json::array{}}}, "invalid_params", shape},
       {"65 chords", {{"keys", tooMany}}, "invalid_params", shape},
       {"a number among them",
        {{"keys", json::array{"a", 5}}},
        "invalid_params",
        "keys must be strings"},
       // The chord is parsed before timeoutMs and before the selector is looked at.
       {"bad chord before bad timeout",
        {{"keys", "cmd+foo"}, {"timeoutMs", 0}, {"selector", ElementDesktop::selector("nothing")}},
        "invalid_params",
        "Unknown key name in cmd+foo: foo"},
       {"bad timeout",
        {{"keys", "a"}, {"timeoutMs", 0}},
        "invalid_params",
        "timeoutMs must be between 1 and 300000"},
       {"bad post delay",
        {{"keys", "a"}, {"postDelayMs", -1}},
        "invalid_params",
        "postDelayMs must be between 0 and 60000"},
       {"target never appears",
        {{"keys", "a"}, {"timeoutMs", 200}, {"selector", ElementDesktop::selector("nothing")}},
        "operation_timeout",
        "The condition was not met within 200 ms"}});
  EXPECT_TRUE(desktop.posted().empty());
}

TEST(KeySendingTest, SecureInputIsRefusedBeforeTheTrustCheck) {
  ElementDesktop desktop;
  desktop.setSystem({{"secureInput", true}, {"trusted", false}});
  const json::object error = desktop.failure("keyboard.sendKeys", {{"keys", "cmd+v"}});
  EXPECT_EQ(code(error), "secure_input_active");
  EXPECT_EQ(message(error), "Another application holds secure keyboard input");
  EXPECT_EQ(error.at("details"), (json::object{{"dispatch", "none"}}));
  EXPECT_TRUE(desktop.posted().empty());
  // No accessibility check was made, so nobody was prompted.
  EXPECT_FALSE(desktop.state()["prompts"].as_object().contains("accessibility"));

  desktop.setSystem({{"secureInput", false}});
  EXPECT_EQ(code(desktop.failure("keyboard.sendKeys", {{"keys", "cmd+v"}})), "permission_denied");
  EXPECT_TRUE(desktop.posted().empty());
}

}  // namespace
}  // namespace torvix::testing
