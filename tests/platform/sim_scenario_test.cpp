// Loading scenarios: every bad scenario ends with one line naming the key and
// what is wrong; good ones load, and the state report loads back to itself.
#include <gtest/gtest.h>

#include "platform/sim_fixture.hpp"
#include "posix/posix_system.hpp"

namespace torvix::platform::sim {
namespace {

using testing::load;

// One refused scenario and the complete message it must give. Both members point at string
// literals, which live as long as the program.
struct BadScenario {
  const char* scenario;
  const char* message;
};

// A window with an accessibility tree, for the cases that need one.
#define WIN(AX) \
  R"({"number": 4, "bounds": {"x": 0, "y": 0, "width": 10, "height": 10}, "ax": )" AX "}"

// Runs its test once per BadScenario, so one wrong message doesn't hide the others.
class BadScenarioTest : public ::testing::TestWithParam<BadScenario> {};

TEST_P(BadScenarioTest, FailsWithOneLineNamingTheKey) {
  try {
    load(GetParam().scenario);
    // Reached when the load throws nothing. It names the scenario, because the parameter's number
    // alone would say little.
    FAIL() << "loaded: " << GetParam().scenario;
  } catch (const DesktopError& e) {
    // The whole message is compared, so the path, the reason and the lack of a second line are all
    // fixed. An exception of another type isn't caught here, and GoogleTest counts it as a
    // failure.
    EXPECT_EQ(std::string(e.what()), GetParam().message);
  }
}

// Paths name keys with dots and array places with numbers from 0. For a pid or window number used
// twice the message points at the second use, as applications[1].pid does for pid 7; a repeated
// element id is reported at the window's ax instead. WIN gives its windows the number 4, so two of
// them clash, and focusedWindow 4 is refused when that window's ax is null, because it must be
// accessible. startFails: with nothing after the colon is refused, so the description is required.
INSTANTIATE_TEST_SUITE_P(
    Validation, BadScenarioTest,
    ::testing::Values(
        BadScenario{"[]", "scenario: must be a JSON object"},
        BadScenario{R"({"sytem": {}})", "sytem: unknown key"},
        // A key with control characters in it is named on one line, escaped.
        BadScenario{"{\"sys\\ntem\\u0001\": {}}", "sys\\ntem\\u0001: unknown key"},
        // A number beyond the range of a double is no number the desktop can hold.
        BadScenario{
            R"({"displays": [{"id": 1, "frame": {"x": 0, "y": 0, "width": 1e400, "height": 5}}]})",
            "displays[0].frame.width: must be a finite number"},
        BadScenario{R"({"system": {"trusted": "yes"}})", "system.trusted: must be true or false"},
        BadScenario{R"({"system": {"tap": "maybe"}})", R"(system.tap: must be "ok" or "fails")"},
        BadScenario{
            R"({"system": {"capture": "startFails:"}})",
            R"(system.capture: must be "ok", "noFrame", "startFails:<description>" or "streamError:<description>")"},
        BadScenario{R"({"system": {"session": {"locked": true}}})",
                    "system.session.locked: unknown key"},
        BadScenario{R"({"system": {"osVersion": "14.x"}})",
                    "system.osVersion: must be a version written major.minor.patch"},
        BadScenario{R"({"displays": [{"id": 1}]})", "displays[0].frame: is required"},
        BadScenario{
            R"({"displays": [{"id": 1, "frame": {"x": 0, "y": 0, "width": -1, "height": 5}}]})",
            "displays[0].frame.width: must not be negative"},
        BadScenario{
            R"({"applications": [{"windows": [)" WIN(R"({"children": [{"role": 5}]})") R"(]}]})",
            "applications[0].windows[0].ax.children[0].role: must be a string or null"},
        BadScenario{R"({"applications": [{"windows": [)" WIN(
                        R"({"children": [{"colour": "red"}]})") R"(]}]})",
                    "applications[0].windows[0].ax.children[0].colour: unknown key"},
        BadScenario{R"({"applications": [{"windows": [)" WIN(
                        R"({"attributes": {"AXRole": "x"}})") R"(]}]})",
                    "applications[0].windows[0].ax.attributes.AXRole: this attribute has a key of "
                    "its own or is "
                    "derived; it cannot be given here"},
        BadScenario{
            R"({"applications": [{"windows": [)" WIN(R"({"errors": {"AXTitle": 0}})") R"(]}]})",
            "applications[0].windows[0].ax.errors.AXTitle: must be a non-zero result code"},
        BadScenario{
            R"({"applications": [{"windows": [)" WIN(R"({"valueFilter": "upper"})") R"(]}]})",
            R"(applications[0].windows[0].ax.valueFilter: must be "none", "trim" or "appendNewline")"},
        BadScenario{R"({"applications": [{"windows": [)" WIN(
                        R"({"id": "a", "children": [{"id": "a"}]})") R"(]}]})",
                    R"(applications[0].windows[0].ax: element id "a" is used twice)"},
        BadScenario{
            R"({"applications": [{"pid": 7, "windows": [)" WIN("null") R"(]}, {"pid": 7}]})",
            "applications[1].pid: pid 7 is used twice"},
        BadScenario{R"({"applications": [{"windows": [)" WIN("null") "," WIN("null") R"(]}]})",
                    "applications[0].windows[1].number: window number 4 is used twice"},
        BadScenario{
            R"({"applications": [{"focusedWindow": 4, "windows": [)" WIN("null") R"(]}]})",
            "applications[0].focusedWindow: must name one of the application's accessible windows"},
        BadScenario{
            R"({"applications": [{"focusedElement": "nope"}]})",
            "applications[0].focusedElement: must name an element of the application's windows"},
        BadScenario{R"({"applications": [{"active": true}, {"active": true}]})",
                    "applications[1].active: only one application can be active"},
        BadScenario{
            R"({"applications": [{"pid": "parent", "startedAtMs": 5}]})",
            "applications[0].startedAtMs: the start time of a real process comes from the kernel"},
        BadScenario{R"({"applications": [{"pid": "grandparent"}]})",
                    R"(applications[0].pid: must be a pid, "parent" or "self")"},
        BadScenario{R"({"applications": [{"policy": "background"}]})",
                    R"(applications[0].policy: must be "regular", "accessory" or "prohibited")"},
        BadScenario{R"({"windows": [{"bounds": {"x": 0, "y": 0, "width": 1, "height": 1}}]})",
                    "windows[0].owner: is required"},
        BadScenario{
            R"({"windows": [{"owner": 3, "color": "blue", "bounds": {"x": 0, "y": 0, "width": 1, "height": 1}}]})",
            "windows[0].color: must be a colour written #rrggbb"},
        BadScenario{
            R"({"applications": [{"pid": 3}], "windows": [{"owner": 3, "bounds": {"x": 0, "y": 0, "width": 1, "height": 1}}]})",
            "windows[0].owner: pid 3 is a listed application; list the window there"},
        BadScenario{R"({"installed": [{"path": "/A.app", "windows": [{"number": 3}]}]})",
                    "installed[0].windows[0].number: launched windows get fresh numbers"},
        BadScenario{R"({"installed": [{"bundleId": "x"}]})", "installed[0].path: is required"},
        BadScenario{R"({"zOrder": [9]})", "zOrder[0]: no window has the number 9"},
        BadScenario{R"({"signing": {"peers": [{"team": "T"}]}})",
                    "signing.peers[0].pid: is required"}));

TEST(SimScenario, SyntaxErrorsNameTheLineAndColumn) {
  try {
    load("{\n  \"system\": {,}\n}");
    FAIL();
  } catch (const DesktopError& e) {
    // rfind with position 0 finds the text at the very start or not at all, so this is a prefix
    // check. Whatever follows the column is left open, and is shown if the check fails.
    EXPECT_EQ(std::string(e.what()).rfind("scenario: not valid JSON at line 2, column 14", 0), 0u)
        << e.what();
  }
}

// Comments of both kinds pass, and an object without keys is a complete scenario.
TEST(SimScenario, CommentsAreAllowed) { EXPECT_NO_THROW(load("// a desktop\n{ /* empty */ }")); }

TEST(SimScenario, EveryFixtureAndTheDemoLoad) {
  for (const char* name :
       {"minimal.json", "untrusted.json", "two-windows.json", "web.json", "signing.json"}) {
    EXPECT_NO_THROW(testing::loadFixture(name)) << name;
  }
  auto demo = SimDesktop::demo(testing::simOptions());
  // The elements are looked up by id, so renaming or dropping one of these in the demo breaks this
  // test.
  for (const char* id : {"save", "bold", "notes-text", "search", "password", "web", "link-docs"}) {
    EXPECT_TRUE(demo->element(id)) << id;
  }
}

// The state part of a report is itself a scenario. Writing it out, loading it and asking again
// must give the same state, so a field that the report writes and the loader drops shows as a
// difference. Boost.JSON compares objects without regard to key order.
TEST(SimScenario, StateReportLoadsBackToTheSameDesktop) {
  for (const char* name : {"minimal.json", "two-windows.json", "web.json", "signing.json"}) {
    auto first = testing::loadFixture(name);
    const json::value state = testing::state(*first).at("state");
    auto second = load(boost::json::serialize(state));
    EXPECT_EQ(testing::state(*second).at("state"), state) << name;
  }
  // The demo doesn't come from a fixture file, so the loop above can't cover it and it gets the
  // same round trip here.
  auto demo = SimDesktop::demo(testing::simOptions());
  const json::value state = testing::state(*demo).at("state");
  EXPECT_EQ(testing::state(*load(boost::json::serialize(state))).at("state"), state);
}

// Numbers left out are chosen above the highest one given in the scenario, not above those met so
// far. The first window gets 41 although 40 appears later, in the second application, and that
// application gets pid 701, one above 700. Otherwise an unnumbered window could take a number that
// a later one asks for.
TEST(SimScenario, UnnumberedThingsGetNumbersAboveTheScenarios) {
  auto desktop = load(R"({
    "applications": [
      {"pid": 700, "windows": [{"bounds": {"x": 0, "y": 0, "width": 5, "height": 5}}]},
      {"windows": [{"number": 40, "bounds": {"x": 0, "y": 0, "width": 5, "height": 5}}]}]})");
  const json::value apps = testing::state(*desktop).at("state").at("applications");
  EXPECT_EQ(apps.at(0).at("windows").at(0).at("number"), 41);
  EXPECT_EQ(apps.at(1).at("pid"), 701);
}

// The two names stand for real processes: the test's parent, the same pid that simOptions() passes
// on as parentPid, and the test process itself.
TEST(SimScenario, ParentAndSelfAreTheRealProcesses) {
  auto desktop =
      load(R"({"applications": [{"pid": "parent", "name": "P"}, {"pid": "self", "name": "S"}]})");
  Workspace& workspace = desktop->desktop().workspace;
  // Asserted because the next line dereferences the result.
  ASSERT_TRUE(workspace.runningApplication(static_cast<Pid>(::getppid())));
  EXPECT_EQ(workspace.runningApplication(static_cast<Pid>(::getppid()))->localizedName, "P");
  EXPECT_EQ(workspace.runningApplication(static_cast<Pid>(::getpid()))->localizedName, "S");
  // Their kernel facts stay real.
  System& system = desktop->desktop().system;
  // The start time must equal what PosixSystem reports for the same process. A scenario can't
  // choose it, which is why startedAtMs together with pid parent is refused above.
  EXPECT_EQ(system.processStartMilliseconds(::getpid()),
            PosixSystem().processStartMilliseconds(::getpid()));
}

}  // namespace
}  // namespace torvix::platform::sim
