// What a real desktop does to the helper in time, played by the simulated
// desktop and met through the helper's socket: accessibility calls slow
// enough to run a traversal out of its budget, answers that never come, a
// node that changes between two reads of one request, focus that moves while
// a commit activates its window, secure input switching on in the middle of
// element.input, the system focus in another application than the frontmost
// one, and a window of negative layer in front of an excluded one.
//
// The desktop's script makes each change at a given call or after a count of
// calls, so every case comes at the same step of the request on every run.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "e2e/element_desktop.hpp"
#include "exploration/bound_exploration.hpp"

namespace torvix::testing {
namespace {

// The costs that make a strict re-resolution of a commit outlast its five
// seconds: each read stays under the one-second messaging time-out the helper
// gives its elements, and the six reads of one node's properties add up past
// the budget.
const json::object kSlowProperties{{"AXRole", 900},        {"AXSubrole", 900},
                                   {"AXIdentifier", 900},  {"AXTitle", 900},
                                   {"AXDescription", 900}, {"AXDOMIdentifier", 900}};

json::object schedule(json::object step) {
  return json::object{{"op", "schedule"}, {"steps", json::array{std::move(step)}}};
}
json::object onCall(json::object target, std::string_view name, std::int64_t count,
                    json::object change) {
  target["name"] = name;
  target["count"] = count;
  return json::object{{"onCall", std::move(target)}, {"change", std::move(change)}};
}
const json::object kSystemWide{{"systemWide", true}};
json::object node(std::string_view id) { return json::object{{"node", id}}; }

// Observe, prepare and commit a click on exploration.json's Save button.
class CommitFlow {
 public:
  explicit CommitFlow(ElementDesktop& desktop) : desktop_(desktop) {
    const json::object requested{
        {"bundleId", "com.example.notes"},
        {"window", json::object{{"role", "AXWindow"}, {"title", "Untitled"}}},
        {"path", json::array{json::object{{"role", "AXToolbar"}},
                             json::object{{"role", "AXButton"}, {"identifier", "save"}}}}};
    const json::object observed = desktop.result(
        "element.tree", {{"selector", requested}, {"strict", true}, {"maxDepth", 1}});
    const std::string selector = boost::json::serialize(observed.at("nodes").at(0).at("selector"));
    prepared_ = desktop.result("exploration.prepare",
                               {{"jobId", "job-1"},
                                {"operationId", "op-1"},
                                {"operationType", "mac.element.click"},
                                {"requested", requested},
                                {"selector", selector},
                                {"binding", observed.at("binding")},
                                {"passwordState", "clear"},
                                {"locatorDigest", BoundExploration::digest(selector)},
                                {"valueDigest", std::string(43, 'v')}});
  }

  json::object commitFailure() {
    return desktop_.failure("exploration.commit", {{"preparationId", prepared_.at("preparationId")},
                                                   {"jobId", "job-1"},
                                                   {"operationId", "op-1"},
                                                   {"operationType", "mac.element.click"}});
  }

 private:
  ElementDesktop& desktop_;
  json::object prepared_;
};

void expectRefusal(const json::object& error, std::string_view code, std::string_view message) {
  EXPECT_EQ(errorCode(error), code);
  EXPECT_EQ(errorMessage(error), message);
  EXPECT_EQ(error.at("details").at("dispatch"), json::value("none"));
}

TEST(DesktopTimeTest, ACommitsStrictResolutionRunsOutOfItsTimeBudget) {
  // The toolbar, the first candidate of the path's first level, takes 5.4
  // seconds to read: the deadline passes before the next candidate is read.
  ElementDesktop desktop("exploration.json");
  CommitFlow flow(desktop);
  desktop.update("toolbar", {{"costMs", kSlowProperties}});
  expectRefusal(flow.commitFailure(), "traversal_truncated",
                "Accessibility traversal exceeded its time budget");
  EXPECT_EQ(desktop.pressed("save"), 0);
}

TEST(DesktopTimeTest, AStrictResolutionStartedAfterItsDeadlineCountsNoNode) {
  // Reading the application's second window outlasts the budget, so the path
  // resolution that follows starts late: its first count fails.
  ElementDesktop desktop("exploration.json");
  CommitFlow flow(desktop);
  desktop.update("drafts", {{"costMs", kSlowProperties}});
  const json::object error = flow.commitFailure();
  expectRefusal(error, "traversal_truncated",
                "Accessibility traversal exceeded its node or time budget");
  EXPECT_EQ(error.at("details").at("visitedNodes"), json::value(1));
  EXPECT_EQ(desktop.pressed("save"), 0);
}

TEST(DesktopTimeTest, FocusThatMovesDuringACommitsActivation) {
  // A focus sample reads the system's focused application twice; the Chat
  // application (503) takes the system focus at the chosen read.
  const json::object toChat{{"op", "focus"}, {"app", 503}};
  const struct {
    const char* name;
    std::optional<json::object> step;
    std::optional<json::object> appSet;
    std::string message;
  } cases[] = {
      {"lost at the second sample", onCall(kSystemWide, "AXFocusedApplication", 3, toChat),
       std::nullopt, "Focus moved away from the approved window during activation"},
      {"lost after two samples, before dispatch",
       onCall(kSystemWide, "AXFocusedApplication", 5, toChat), std::nullopt,
       "Focus left the approved window before dispatch"},
      // Each sample reads the focused window once; 230 ms of it and the first
      // sample's 50 ms wait fill the 250 ms in which the focus must settle.
      {"seen once, then the settling time is over", std::nullopt,
       json::object{{"costMs", json::object{{"AXFocusedWindow", 230}}}},
       "Focus on the approved window did not settle before dispatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ElementDesktop desktop("exploration.json");
    CommitFlow flow(desktop);
    if (c.step) desktop.control(schedule(*c.step));
    if (c.appSet) desktop.control({{"op", "update"}, {"app", 501}, {"set", *c.appSet}});
    expectRefusal(flow.commitFailure(), "exploration_focus_failed", c.message);
    EXPECT_EQ(desktop.pressed("save"), 0);
  }
}

TEST(DesktopTimeTest, ANodeThatChangesBetweenTwoReadsOfOneRequest) {
  // element.tree reads Save's title while resolving the path, again among its
  // level's candidates, and a third time for its own segment: the title
  // changes as that third read arrives.
  ElementDesktop desktop;
  desktop.control(
      schedule(onCall(node("save"), "AXTitle", 3,
                      {{"op", "update"}, {"node", "save"}, {"set", {{"title", "Saved"}}}})));
  const json::object error = desktop.failure(
      "element.tree", {{"selector", ElementDesktop::selector("save")}, {"strict", true}});
  expectRefusal(error, "element_not_found", "The accessibility node changed during inspection");
}

TEST(DesktopTimeTest, SecureInputSwitchingOnBetweenTwoStepsOfElementInput) {
  // The field's value cannot be set through accessibility, so element.input
  // asks, then types; secure input comes on as it asks.
  ElementDesktop desktop;
  desktop.control(schedule(onCall(node("typed"), "AXValue", 1,
                                  {{"op", "update"}, {"system", {{"secureInput", true}}}})));
  const json::object error = desktop.failure(
      "element.input",
      {{"selector", ElementDesktop::selector("typed", "AXTextField")}, {"text", "xyz"}});
  expectRefusal(error, "secure_input_active", "Another application holds secure keyboard input");
  EXPECT_TRUE(desktop.posted().empty()) << "no key went out";
}

TEST(DesktopTimeTest, AnAnswerThatNeverComesTimesOut) {
  ElementDesktop desktop;
  desktop.update("save", {{"hangs", json::array{"AXTitle"}}});
  const json::object error = desktop.failure(
      "element.find", {{"selector", ElementDesktop::selector("save")}, {"timeoutMs", 1}});
  expectRefusal(error, "ax_timeout",
                "The application did not answer accessibility queries in time");
  EXPECT_EQ(error.at("details").at("pid"), json::value(501));
}

TEST(DesktopTimeTest, AChangeAfterDesktopTimeMeetsAWaitAtTheSamePollOnEveryRun) {
  // Desktop time is what the helper slept through the desktop: its poll
  // sleeps 100 ms between looks, so the button is enabled during the third
  // sleep and found at the fourth look, however fast the machine runs.
  ElementDesktop desktop;
  desktop.control(schedule(
      {{"afterMs", 250},
       {"change", {{"op", "update"}, {"node", "disabled"}, {"set", {{"enabled", true}}}}}}));
  const json::object r =
      desktop.result("element.wait", {{"selector", ElementDesktop::selector("disabled")},
                                      {"state", "enabled"},
                                      {"timeoutMs", 2000}});
  EXPECT_EQ(r.at("state"), json::value("enabled"));
  const json::object s = desktop.state();
  ASSERT_EQ(s.at("script").as_array().size(), 1u);
  EXPECT_EQ(s.at("script").at(0).at("atMs").to_number<double>(), 300);
  EXPECT_EQ(s.at("desktopTimeMs").to_number<double>(), 300);
}

TEST(DesktopTimeTest, AWindowOfNegativeLayerInFrontOfAnExcludedWindowLeavesItExcluded) {
  // A shade over the covered button, listed in front of the Torvix window.
  auto withShade = [](std::int64_t layer) {
    return [layer](json::object& scenario) {
      scenario["system"] = json::object{{"windowOrder", "zOrder"}};
      scenario["windows"] = json::array{
          json::object{{"number", 9100},
                       {"owner", 888},
                       {"layer", layer},
                       {"bounds", {{"x", 560}, {"y", 480}, {"width", 300}, {"height", 200}}}}};
      scenario["zOrder"] = json::array{9100, 9000, 4242, 4243};
    };
  };
  const json::object exclude{
      {"ownerGeneration", "8c1f2c1e-6a0b-4d55-9d8e-2f7f1a5e0b11"},
      {"supervisor", {{"processId", 777}, {"processStartedAt", "2025-10-09T08:53:20Z"}}},
      {"windows", json::array{json::object{{"windowId", "9000"}}}}};
  const json::object click{{"selector", ElementDesktop::selector("covered")},
                           {"interactionMode", "physical"}};

  ElementDesktop below("elements.json", withShade(-1));
  below.result("capture.exclusions.replace", exclude);
  const json::object error = below.failure("element.click", click);
  expectRefusal(error, "element_not_actionable",
                "The click point is covered by an excluded Torvix window");
  EXPECT_TRUE(below.posted().empty());

  // The same shade at layer 0 is what the point is over: not excluded.
  ElementDesktop above("elements.json", withShade(0));
  above.result("capture.exclusions.replace", exclude);
  (void)above.result("element.click", click);
  EXPECT_FALSE(above.posted().empty());
}

}  // namespace
}  // namespace torvix::testing
