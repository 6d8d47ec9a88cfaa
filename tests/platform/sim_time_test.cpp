// The time the simulated desktop plays: what accessibility calls cost, calls
// that hang until their time-out, script steps that change the desktop after
// a number of calls, after desktop time or as a given call arrives, the
// system-wide focus of any application, and windows in any order of layers.
#include <gtest/gtest.h>

#include <string>

#include "platform/sim_fixture.hpp"

namespace torvix::platform::sim {
namespace {

using testing::control;
using testing::state;

// minimal.json with a second application, Other (502), behind App (501).
std::string scenario(std::string_view extraTopLevel = "", std::string_view appExtra = "") {
  // The fixture is edited as text, so its layout matters: it must contain "active": true spelled
  // just like that, inside application 501, and its last ] must close the applications array.
  std::string text = testing::fixtureText("minimal.json");
  const std::string other =
      R"({"pid": 502, "bundleId": "com.example.other", "name": "Other",
          "windows": [{"number": 200, "bounds": {"x": 0, "y": 0, "width": 50, "height": 50},
                       "ax": {"id": "other-window", "children": [
                         {"id": "other-field", "role": "AXTextField", "focused": true}]}}]})";
  const std::size_t apps = text.find("\"active\": true");
  // Goes in front of the active key, so a non-empty appExtra must end with a comma.
  text.insert(apps, std::string(appExtra));
  const std::size_t end = text.rfind(']');
  text.insert(end, "," + other);
  // Added last, because the extra keys may hold a ] of their own, which would mislead the search
  // for the end of the applications. The comma comes from here, so the extra text must not start
  // with one.
  if (!extraTopLevel.empty()) text.insert(text.rfind('}'), "," + std::string(extraTopLevel));
  return text;
}

// Starts without a desktop: a test calls load() with its own scenario before it uses ok(), title()
// or desktopTimeMs().
class SimTimeTest : public ::testing::Test {
 protected:
  // Sets ax again together with the desktop, since the old pointer would refer into the one just
  // replaced.
  void load(const std::string& text) {
    desktop = testing::load(text);
    ax = &desktop->desktop().accessibility;
  }
  json::object ok(std::string_view request) {
    json::object answer = control(*desktop, request);
    EXPECT_EQ(answer.at("ok"), true) << request << " -> " << boost::json::serialize(answer);
    return answer;
  }
  // Reads through accessibility, so a call to this counts for afterCalls and onCall steps and is
  // charged its costMs. ok() and desktopTimeMs() send control requests, which do neither. A failed
  // read returns its error code as text, so that a comparison shows it.
  std::string title(const std::string& id) {
    const AttributeResult r = ax->copyAttributeValue(desktop->element(id), "AXTitle");
    return r.value.string() ? *r.value.string() : "(error " + std::to_string(code(r.error)) + ")";
  }
  double desktopTimeMs() { return state(*desktop).at("desktopTimeMs").to_number<double>(); }

  std::unique_ptr<SimDesktop> desktop;
  Accessibility* ax = nullptr;
};

TEST_F(SimTimeTest, StepsComeAfterCallsOnACallAndAfterDesktopTime) {
  load(scenario(R"("script": [
      {"afterCalls": 2, "change": {"op": "update", "node": "ok", "set": {"title": "second"}}},
      {"onCall": {"node": "field", "name": "AXTitle", "count": 2},
       "change": {"op": "update", "node": "field", "set": {"title": "changed"}}},
      {"afterMs": 150, "change": {"op": "update", "node": "ok", "set": {"title": "late"}}}])"));
  // Counted in calls: 1 reads OK; 2 completes afterCalls and reads second; 3 is the field's first;
  // 4 is on ok again; 5 is the field's second, which completes onCall and reads changed.
  EXPECT_EQ(title("ok"), "OK");
  // The call that completes a count already sees the change.
  EXPECT_EQ(title("ok"), "second");
  EXPECT_EQ(title("field"), "Name");
  EXPECT_EQ(title("ok"), "second") << "calls on other elements do not count";
  EXPECT_EQ(title("field"), "changed");

  // Desktop time passes only through the desktop: sleeping through it here.
  System& system = desktop->desktop().system;
  system.sleepFor(std::chrono::milliseconds(100));
  EXPECT_EQ(title("ok"), "second");
  // 100 and 60 make 160, past the 150 that the step waits for. The log gives the time reached,
  // 160, not the time asked for.
  system.sleepFor(std::chrono::milliseconds(60));
  EXPECT_EQ(title("ok"), "late");
  EXPECT_DOUBLE_EQ(desktopTimeMs(), 160);

  const json::object report = state(*desktop);
  const json::array& log = report.at("script").as_array();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].at("atCall"), 2);
  EXPECT_EQ(log[1].at("answer").at("ok"), true);
  EXPECT_EQ(log[2].at("atMs").to_number<double>(), 160);
  EXPECT_FALSE(report.at("state").as_object().contains("script")) << "nothing left armed";
}

TEST_F(SimTimeTest, PendingStepsAreWrittenBackAsTheyStandAndAStepThatNoLongerAppliesIsLogged) {
  load(scenario(R"("script": [
      {"afterCalls": 3, "change": {"op": "remove", "node": "field"}},
      {"onCall": {"app": 501, "name": "AXWindows"}, "change": {"op": "remove", "node": "field"}},
      {"afterMs": 1000, "change": {"op": "quit", "pid": 502}}])"));
  (void)title("ok");
  desktop->desktop().system.sleepFor(std::chrono::milliseconds(1));
  // One title call and 1 ms have gone by, so 2 calls of 3 and 999 ms of 1000 are left. The onCall
  // step has had no match and shows its default count of 1.
  const json::array pending = state(*desktop).at("state").at("script").as_array();
  ASSERT_EQ(pending.size(), 3u);
  EXPECT_EQ(pending[0].at("afterCalls"), 2);
  EXPECT_EQ(pending[1].at("onCall").at("count"), 1);
  EXPECT_EQ(pending[2].at("afterMs"), 999);

  // The written state loads as the same desktop, script included.
  auto again = testing::load(boost::json::serialize(state(*desktop).at("state")));
  EXPECT_EQ(state(*again).at("state"), state(*desktop).at("state"));

  (void)ax->copyAttributeValue(ax->createApplication(501), "AXWindows");
  (void)title("ok");
  (void)title("ok");
  // AXWindows was call 2, and its step removed the field. The next title was call 3, which ran the
  // afterCalls step on a node that had gone, so that step is logged with an error. The third step
  // still waits for its 1000 ms and has no entry.
  const json::array log = state(*desktop).at("script").as_array();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].at("answer").at("ok"), true);
  EXPECT_EQ(log[1].at("answer").at("error"), "node: no element has the id \"field\"");
}

TEST_F(SimTimeTest, CallsCostTimeAndHangUntilTheirTimeOut) {
  load(scenario("", R"("costMs": {"AXTitle": 5}, "hangs": ["AXDescription"], )"));
  ok(R"({"op":"update","node":"ok","set":{"costMs":{"AXTitle":20,"*":1},"hangs":["AXValue"]}})");
  const Element button = desktop->element("ok");

  // The application's cost and the node's add up; other names cost the node's "*".
  EXPECT_EQ(title("ok"), "OK");
  // 5 from the application and 20 from the node make 25. AXRole is named in neither, so it costs
  // the node's * value of 1, which gives 26.
  EXPECT_DOUBLE_EQ(desktopTimeMs(), 25);
  EXPECT_EQ(ax->copyAttributeValue(button, "AXRole").error, AXError::success);
  EXPECT_DOUBLE_EQ(desktopTimeMs(), 26);

  // A hang, or a cost as long as the time-out, waits the element's time-out
  // (else the system-wide one), then answers that the call could not complete.
  ASSERT_EQ(ax->setMessagingTimeout(button, 0.03), AXError::success);
  // Time-outs are set in seconds: 0.03 makes the hang wait 30 ms, from 26 to 56. The field has no
  // time-out of its own and takes the system-wide 0.04, from 56 to 96.
  EXPECT_EQ(ax->copyAttributeValue(button, "AXValue").error, AXError::cannotComplete);
  EXPECT_DOUBLE_EQ(desktopTimeMs(), 56);
  ASSERT_EQ(ax->setMessagingTimeout(ax->createSystemWide(), 0.04), AXError::success);
  EXPECT_EQ(ax->copyAttributeValue(desktop->element("field"), "AXDescription").error,
            AXError::cannotComplete);
  EXPECT_DOUBLE_EQ(desktopTimeMs(), 96);
  // A plain number is a cost for whatever name is called. At 30 it equals the button's time-out,
  // which is enough to time out, and the press isn't carried out.
  ok(R"({"op":"update","node":"ok","set":{"costMs":30}})");
  EXPECT_EQ(ax->performAction(button, "AXPress"), AXError::cannotComplete);
  EXPECT_EQ(state(*desktop).at("pressed").as_object().size(), 0u) << "a timed-out call did nothing";
  ok(R"({"op":"update","node":"ok","unset":["costMs","hangs"]})");
  EXPECT_EQ(ax->performAction(button, "AXPress"), AXError::success);
}

TEST_F(SimTimeTest, TheSystemWideFocusBelongsToAnyApplication) {
  load(scenario(R"("systemFocus": 502)"));
  const Element systemWide = ax->createSystemWide();
  auto focusedPid = [&] {
    const AttributeResult r = ax->copyAttributeValue(systemWide, "AXFocusedApplication");
    return r.value.element() ? ax->getPid(*r.value.element()).pid : 0;
  };
  EXPECT_EQ(focusedPid(), 502);
  // The system-wide focus and the frontmost application are separate: 502 holds the first while
  // 501 stays in front.
  EXPECT_EQ(desktop->desktop().workspace.frontmostApplication()->pid, 501);
  EXPECT_EQ(*ax->copyAttributeValue(systemWide, "AXFocusedUIElement").value.element(),
            desktop->element("other-field"));

  // null gives up the chosen application, and the focus follows the frontmost one again.
  ok(R"({"op":"focus","app":null})");
  EXPECT_EQ(focusedPid(), 501);
  ok(R"({"op":"focus","app":502,"element":"other-window"})");
  EXPECT_EQ(*ax->copyAttributeValue(systemWide, "AXFocusedUIElement").value.element(),
            desktop->element("other-window"));
  EXPECT_EQ(state(*desktop).at("state").at("systemFocus"), 502);
  ok(R"({"op":"quit","pid":502})");
  EXPECT_EQ(focusedPid(), 501) << "the focus goes back to the frontmost application";
}

TEST_F(SimTimeTest, WindowsInTheZOrderWhateverTheirLayer) {
  load(scenario(R"("windows": [{"number": 300, "owner": 900, "layer": -1,
                                "bounds": {"x": 0, "y": 0, "width": 10, "height": 10}},
                               {"number": 301, "owner": 900, "layer": 24,
                                "bounds": {"x": 0, "y": 0, "width": 10, "height": 10}}],
                   "zOrder": [300, 100, 200, 301])"));
  auto order = [&] {
    std::vector<WindowId> numbers;
    const std::optional<std::vector<WindowInfo>> list =
        desktop->desktop().windowServer.copyWindowList(0);
    for (const WindowInfo& w : *list) numbers.push_back(*w.number);
    return numbers;
  };
  // 301 on layer 24 comes first and 300 on layer -1 last, although zOrder has them the other way
  // round. 100 and 200 lie between them in their zOrder.
  EXPECT_EQ(order(), (std::vector<WindowId>{301, 100, 200, 300})) << "by layer first";
  ok(R"({"op":"update","system":{"windowOrder":"zOrder"}})");
  EXPECT_EQ(order(), (std::vector<WindowId>{300, 100, 200, 301}));
  // Names two of the four windows. They move to the front in the order given, and the others, 300
  // and 100, follow as they stood.
  ok(R"({"op":"reorder","zOrder":[200, 301]})");
  EXPECT_EQ(order(), (std::vector<WindowId>{200, 301, 300, 100}));
}

TEST_F(SimTimeTest, BadTimeKeysAreRefusedWithTheirPath) {
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {scenario("", R"("costMs": -1, )"),
       "applications[0].costMs: must be a number of milliseconds between 0 and 600000"},
      {scenario("", R"("costMs": {"": 3}, )"),
       "applications[0].costMs: attribute and action names must not be empty"},
      {scenario("", R"("hangs": "AXTitle", )"), "applications[0].hangs: must be an array of names"},
      {scenario(R"("systemFocus": 999)"),
       "systemFocus: must name a running listed application, or be null"},
      {scenario(R"("system": {"windowOrder": "random"})"),
       "system.windowOrder: must be \"layer\" or \"zOrder\""},
      {scenario(R"("script": [{"change": {"op": "remove", "node": "ok"}}])"),
       "script[0]: give exactly one of afterCalls, afterMs or onCall"},
      {scenario(R"("script": [{"afterCalls": 0, "change": {"op": "remove", "node": "ok"}}])"),
       "script[0].afterCalls: must be a count between 1 and 1000000000"},
      {scenario(
           R"("script": [{"onCall": {"name": "AXRole"}, "change": {"op": "remove", "node": "ok"}}])"),
       "script[0].onCall: give exactly one of node, app or systemWide"},
      {scenario(R"("script": [{"afterMs": 5, "change": {"op": "state"}}])"),
       "script[0].change.op: must be a change: update, insert, remove, addApp, quit, userInput, "
       "tapDisabled, focus or reorder"},
      {scenario(R"("script": [{"afterMs": 5, "change": {"op": "remove", "node": "nope"}}])"),
       "script[0].change.node: no element has the id \"nope\""},
  };
  for (const auto& c : cases) {
    try {
      testing::load(c.text);
      // ADD_FAILURE lets the loop go on to the next case, where FAIL would leave the test.
      ADD_FAILURE() << "loaded: " << c.error;
    } catch (const DesktopError& e) {
      // Steps are checked when the script is loaded: one that removes a node unknown from the
      // start is refused, while a step whose target goes away later loads and is logged when it
      // fails.
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
  load(scenario());
  // The first step is valid and the second is not. If the first had been armed, the single title
  // call below would have run it and put an entry in the log, so an empty log shows that it wasn't
  // kept.
  const json::object refused = control(
      *desktop, R"({"op":"schedule","steps":[{"afterCalls":1,"change":{"op":"quit","pid":502}},
                                             {"afterCalls":1,"change":{"op":"quit","pid":7}}]})");
  EXPECT_EQ(refused.at("error"), "steps[1].change.pid: no application has the pid 7");
  (void)title("ok");
  EXPECT_TRUE(state(*desktop).at("script").as_array().empty()) << "a refused schedule arms nothing";
}

}  // namespace
}  // namespace torvix::platform::sim
