/*
 * Calls a Dispatcher directly and checks the lines it gives back: one answer string from handle(),
 * event lines through the sink passed with the request, and log lines collected by the test
 * helper's system. Handlers registered inside a test raise chosen errors or send events, so the
 * shape of an answer can be checked apart from the real methods. The built-in health and
 * capabilities replies are compared key by key and by size, so an added, dropped or reordered
 * entry shows up here. The dispatcher works on the helper's context rather than on a snapshot of
 * it, which lets tests change the fake window server or a hook between two calls and expect the
 * next reply to follow.
 */
#include "dispatch/dispatcher.hpp"
#include "runtime/type_name.hpp"

#include <gtest/gtest.h>

#include <unistd.h>
#include <algorithm>

#include <chrono>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "helper_test_support.hpp"
#include "torvix/core/iso8601.hpp"
#include "torvix/core/key_codes.hpp"
#include "torvix/core/provider_error.hpp"

namespace torvix {
namespace {

// Each answer or event has to be one line that ends in a newline. The parser accepts trailing
// white space, so the newline stays on, and as_object throws if the line holds another kind of
// value.
json::object parseLine(const std::string& line) {
  EXPECT_FALSE(line.empty());
  EXPECT_EQ(line.back(), '\n');
  return boost::json::parse(line).as_object();
}

// The id is fixed, so a test can tell that an answer carries the request's own id by looking for
// "req-7".
Request request(std::string method, json::object params = {}) {
  return Request{"req-7", std::move(method), std::move(params)};
}

namespace app {
// Sits in a namespace of its own so that its type name has qualifiers to drop, and carries a text
// that must appear neither in the answer nor in the log.
struct LaunchFault : std::runtime_error {
  LaunchFault() : std::runtime_error("secret text from /Users/someone") {}
};
}  // namespace app

// Every test gets a new helper and dispatcher, so handlers registered in one test do not reach
// another.
class DispatcherTest : public ::testing::Test {
 protected:
  // For requests whose events do not matter: the sink drops them and only the answer is parsed.
  json::object answer(const Request& r) {
    return parseLine(dispatcher.handle(r, [](std::string) {}));
  }

  // Declared before the dispatcher because members are built in this order: the dispatcher's
  // initializer takes helper.context, which must exist by then and go away after it.
  testing::TestHelper helper;
  Dispatcher dispatcher{helper.context};
};

TEST_F(DispatcherTest, UnknownMethodsAreNotFound) {
  // Names are matched exactly, including case: "Element.toggle" fails although "element.toggle" is
  // offered. "window.close" is listed as deferred, which counts as unknown here, and the empty
  // name gives a message that ends after "Unknown method ".
  for (const char* method : {"nope", "Health", "HEALTH", "Element.toggle", "Window.owned",
                             "healing", "window.close", ""}) {
    const json::object line = answer(request(method));
    EXPECT_EQ(line.at("id"), "req-7");
    EXPECT_EQ(line.at("ok"), false);
    // Comparing the whole error object also proves that it has no details key.
    EXPECT_EQ(line.at("error"),
              (json::object{{"code", "method_not_found"},
                            {"message", std::string("Unknown method ") + method}}));
  }
}

TEST_F(DispatcherTest, ProviderErrorsPassThroughUnchanged) {
  // The error is built with one detail, visited, and arrives with two: refused() adds "dispatch":
  // "none", which tells the caller that nothing was sent to the target.
  dispatcher.registerHandler("test.refuse", [](const Params&, const EventSink&) -> json::object {
    throw ProviderError::refused("element_not_found", "No element matched",
                                 json::object{{"visited", 3}});
  });
  const json::object line = answer(request("test.refuse"));
  EXPECT_EQ(line.at("ok"), false);
  EXPECT_EQ(line.at("error"),
            (json::object{{"code", "element_not_found"},
                          {"message", "No element matched"},
                          {"details", json::object{{"visited", 3}, {"dispatch", "none"}}}}));
  // A ProviderError is an expected outcome and leaves no log line, unlike the errors in the next
  // test.
  EXPECT_TRUE(helper.system.lines().empty());
}

TEST_F(DispatcherTest, OtherErrorsAreInternalAndLoggedByTypeOnly) {
  dispatcher.registerHandler("test.std", [](const Params&, const EventSink&) -> json::object {
    throw std::out_of_range("index 12 of a secret");
  });
  dispatcher.registerHandler("test.nested", [](const Params&, const EventSink&) -> json::object {
    throw app::LaunchFault();
  });
  // An int has no std::exception base and no what(), so this case needs a handler for anything
  // thrown, and one that can still name the type.
  dispatcher.registerHandler("test.int",
                             [](const Params&, const EventSink&) -> json::object { throw 42; });
  // The log line names the method and the bare type. The texts "index 12 of a secret" and the one
  // in LaunchFault must not show up in it.
  const std::pair<const char*, const char*> cases[] = {
      {"test.std", "error: test.std failed: out_of_range"},
      {"test.nested", "error: test.nested failed: LaunchFault"},
      {"test.int", "error: test.int failed: int"},
  };
  for (const auto& [method, logLine] : cases) {
    const json::object line = answer(request(method));
    EXPECT_EQ(line.at("id"), "req-7");
    // The caller gets the same answer for all three, so neither the type nor the text of the error
    // leaves the process this way.
    EXPECT_EQ(line.at("error"), (json::object{{"code", "internal_error"},
                                              {"message", "The helper failed unexpectedly"}}));
    EXPECT_EQ(helper.system.lines().back(), logLine);
  }
  // Three failed requests give exactly three lines, so no failure is logged twice.
  EXPECT_EQ(helper.system.lines().size(), 3u);
}

TEST_F(DispatcherTest, HandlerGetsParamsAndAKeepableEventSink) {
  EventSink kept;
  // Copies the sink out of the handler, to be called again once handle() has returned. The sink
  // therefore must not refer to anything that lives only as long as the request.
  dispatcher.registerHandler("test.echo", [&kept](const Params& params, const EventSink& events) {
    kept = events;
    events(json::object{{"n", 1}}, "capture");
    return json::object{{"got", params.raw()}};
  });
  // Collects what the sink writes. The lambda below refers to it, and the copied sink still writes
  // to it after the request.
  std::vector<std::string> lines;
  const std::string response = dispatcher.handle(
      request("test.echo", {{"a", "b"}}), [&lines](std::string line) { lines.push_back(line); });
  // The handler's return value becomes "result", with the params handed through unchanged. The
  // event sent meanwhile is not part of this string; it went to the sink.
  EXPECT_EQ(parseLine(response),
            (json::object{{"id", "req-7"}, {"ok", true}, {"result", {{"got", {{"a", "b"}}}}}}));
  // The sink outlives the request, as a recording's does.
  kept(json::object{{"n", 2}}, "capture.gap");
  // Fatal on a wrong count, because the next two checks index into the list.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(parseLine(lines[0]), (json::object{{"event", "capture"}, {"payload", {{"n", 1}}}}));
  EXPECT_EQ(parseLine(lines[1]), (json::object{{"event", "capture.gap"}, {"payload", {{"n", 2}}}}));
}

TEST_F(DispatcherTest, ShutdownOnlyAnswers) {
  // The params mean nothing to this method and do not make it fail. The process carries on after
  // the answer, or the rest of the tests would not run.
  const json::object line = answer(request("shutdown", {{"force", true}, {"x", json::array{1}}}));
  EXPECT_EQ(line,
            (json::object{{"id", "req-7"}, {"ok", true}, {"result", {{"shuttingDown", true}}}}));
}

TEST_F(DispatcherTest, RegisteringANameTwiceIsRefused) {
  // A new dispatcher already has "health", so a single registration is enough to collide.
  // Replacing the handler silently would hide a built-in method.
  EXPECT_THROW(dispatcher.registerHandler(
                   "health", [](const Params&, const EventSink&) { return json::object{}; }),
               std::logic_error);
}

TEST_F(DispatcherTest, HealthReportsTheProcess) {
  // Taken before a new helper and dispatcher are built, so that the reported start time lies close
  // to it.
  const auto before = std::chrono::system_clock::now();
  testing::TestHelper other;
  const Dispatcher fresh(other.context);
  const json::object health = fresh.health();
  EXPECT_EQ(health.at("service"), "torvix-macos-automation-provider");
  EXPECT_EQ(health.at("version"), "0.1.0");
  EXPECT_EQ(health.at("pid"), ::getpid());
  EXPECT_EQ(health.at("bundleId"), "net.torvix.desktop.automation");
  EXPECT_TRUE(std::regex_match(std::string(health.at("osVersion").as_string()),
                               std::regex(R"(\d+\.\d+\.\d+)")));
  EXPECT_EQ(health.at("arch"), "x64");
  const std::string startedAt(health.at("startedAt").as_string());
  EXPECT_TRUE(std::regex_match(startedAt, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")))
      << startedAt;
  // startedAt has whole seconds, so both times are cut to seconds before they are compared. A
  // start at 11.1 against a reading at 10.9 becomes 11 against 10, a difference of 1, which the
  // limit of 2 allows.
  const auto parsed = Iso8601::parseWithoutFractionalSeconds(startedAt);
  ASSERT_TRUE(parsed);
  EXPECT_LE(std::chrono::abs(
                std::chrono::duration_cast<std::chrono::seconds>(parsed->time_since_epoch()) -
                std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch())),
            std::chrono::seconds(2));
  EXPECT_EQ(health.at("session"),
            (json::object{{"consoleUserActive", false}, {"screenLocked", false}}));
  EXPECT_EQ(health.at("recording"), (json::object{{"active", false}}));
  // Beyond the specified nine: the system's name and the desktop, here the
  // one with nothing on it that the test asked for.
  EXPECT_EQ(health.at("osName"), "Linux");
  EXPECT_EQ(health.at("desktop"),
            (json::object{{"name", "none"},
                          {"reason", "requested"},
                          {"message", "TORVIX_AUTOMATION_PLATFORM=none asked for no desktop"}}));
  // Nine specified entries plus osName and desktop make eleven; a new entry in health has to be
  // counted here too.
  EXPECT_EQ(health.size(), 11u);
}

TEST_F(DispatcherTest, HealthReadsTheSessionAndTheRecordingHook) {
  // The session is what the window server reports; the two flags are what health should make of
  // it.
  struct Case {
    std::optional<platform::SessionInfo> session;
    bool console;
    bool locked;
  };
  // Missing information counts as false, one flag at a time: with the console state unknown and
  // the screen locked, locked is still true. With no session at all both are false.
  const Case cases[] = {
      {platform::SessionInfo{true, false}, true, false},
      {platform::SessionInfo{false, true}, false, true},
      {platform::SessionInfo{std::nullopt, true}, false, true},
      {platform::SessionInfo{}, false, false},
      {std::nullopt, false, false},
  };
  for (const Case& c : cases) {
    // The same dispatcher answers every case, so the session has to be read anew on each call.
    helper.windowServer.session = c.session;
    EXPECT_EQ(dispatcher.health().at("session"),
              (json::object{{"consoleUserActive", c.console}, {"screenLocked", c.locked}}));
  }
  bool recording = true;
  // Set after the dispatcher was built, so the dispatcher must look the hook up in the context
  // when asked. The flag is captured by reference, and changing it below must change the next
  // reply.
  helper.context.recordingActive = [&recording] { return recording; };
  EXPECT_EQ(dispatcher.health().at("recording"), (json::object{{"active", true}}));
  recording = false;
  EXPECT_EQ(dispatcher.health().at("recording"), (json::object{{"active", false}}));
}

TEST_F(DispatcherTest, CapabilitiesListMethodsAndDeferredInOrder) {
  const json::object capabilities = dispatcher.capabilities();
  const json::array methods{"health",
                            "capabilities",
                            "shutdown",
                            "permissions.request",
                            "app.launch",
                            "app.attach",
                            "app.close",
                            "window.get",
                            "window.activate",
                            "window.wait",
                            "element.inspectPoint",
                            "element.inspectFocus",
                            "element.find",
                            "element.findAll",
                            "element.tree",
                            "element.wait",
                            "element.getDetails",
                            "element.click",
                            "element.input",
                            "keyboard.sendKeys",
                            "exploration.prepare",
                            "exploration.commit",
                            "exploration.picture",
                            "screen.capture",
                            "capture.targets",
                            "capture.targetAtPoint",
                            "capture.exclusions.replace",
                            "capture.exclusions.verify",
                            "capture.exclusions.clear",
                            "recording.start",
                            "recording.stop"};
  // Guards the list above against an entry lost in editing.
  EXPECT_EQ(methods.size(), 31u);
  // The specified names first, in their order; then those beyond the set.
  json::array offered = methods;
  // Array comparison depends on order, so these twelve must follow the 31 in exactly this
  // sequence, 43 names in all.
  for (const char* added :
       {"element.hover", "element.drag", "mouse.move", "mouse.click", "mouse.scroll",
        "element.toggle", "element.select", "clipboard.read", "clipboard.write", "window.waitGone",
        "window.setState", "window.owned"})
    offered.emplace_back(added);
  EXPECT_EQ(capabilities.at("methods"), offered);
  // What is still deferred keeps its order; nothing offered is listed as deferred.
  const json::array deferred{"window.describe", "window.dismiss", "window.close"};
  EXPECT_EQ(capabilities.at("deferred"), deferred);
  // A method that moves from deferred to offered has to leave the deferred list.
  for (const json::value& name : capabilities.at("methods").as_array())
    EXPECT_EQ(std::find(deferred.begin(), deferred.end(), name), deferred.end()) << name;
  const json::array additions{"snapshot.selectorWithoutWindowTitle",
                              "app.launch.windowsWithoutAccessibility",
                              "window.windowsWithoutAccessibility"};
  EXPECT_EQ(capabilities.at("additions"), additions);
}

// The advertised list and the handlers come from one table: every advertised
// method is served, nothing unadvertised is, and nothing deferred is.
TEST_F(DispatcherTest, TheAdvertisedMethodsAreExactlyTheHandledOnes) {
  const json::object capabilities = dispatcher.capabilities();
  std::vector<std::string> advertised;
  for (const json::value& name : capabilities.at("methods").as_array())
    advertised.emplace_back(name.as_string());
  // Sorting puts equal names side by side, which adjacent_find needs to see a duplicate, and gives
  // the order in which handledMethods() is expected to return its names.
  std::sort(advertised.begin(), advertised.end());
  EXPECT_EQ(std::adjacent_find(advertised.begin(), advertised.end()), advertised.end())
      << "a name twice";
  EXPECT_EQ(dispatcher.handledMethods(), advertised);
  for (const json::value& name : capabilities.at("deferred").as_array()) {
    EXPECT_FALSE(dispatcher.hasHandler(name.as_string())) << name;
  }
}

TEST_F(DispatcherTest, CapabilitiesDescribeTheHelper) {
  const json::object c = dispatcher.capabilities();
  // Nine of the fourteen entries are checked in this test; methods, deferred, additions,
  // exploration and permissions have tests of their own.
  EXPECT_EQ(c.size(), 14u);
  EXPECT_EQ(c.at("desktop"), dispatcher.health().at("desktop"));
  const json::array& modifiers = c.at("keyboard").at("modifiers").as_array();
  EXPECT_NE(std::find(modifiers.begin(), modifiers.end(), json::value("super")), modifiers.end());
  EXPECT_EQ(c.at("keyboard").at("keys").as_array().size(), KeyCodes::named().size());
  EXPECT_EQ(c.at("protocol"), (json::object{{"name", "torvix.macos.jsonl"}, {"version", 1}}));
  // Boost.JSON turns a braced list into an object only if each element is a pair that starts with
  // a string; otherwise it is an array. So softProperties is an object of weights, while
  // hardProperties and operators are arrays whose order counts.
  EXPECT_EQ(
      c.at("selector"),
      (json::object{
          {"version", 1},
          {"platform", "macos"},
          {"hardProperties", {"role", "subrole", "identifier"}},
          {"softProperties", {{"domId", 4}, {"title", 3}, {"description", 2}, {"siblingIndex", 1}}},
          {"operators", {"equals", "equalsIgnoringCase", "contains", "containsIgnoringCase"}},
          {"descendantSegments", true},
          {"explainedFailures", true},
          {"healing",
           {{"available", true},
            {"parameter", "repair"},
            {"modes", {"report", "act"}},
            {"methods",
             {"element.find", "element.click", "element.input", "element.wait",
              "element.getDetails", "keyboard.sendKeys", "window.get", "window.activate",
              "window.wait", "element.hover", "element.drag", "element.toggle", "element.select",
              "window.setState", "screen.capture"}}}}}));
  EXPECT_EQ(c.at("interactionModes"), (json::array{"auto", "ax", "physical"}));
  EXPECT_EQ(c.at("recording"), (json::object{{"available", true},
                                             {"keyboard", true},
                                             {"mouse", true},
                                             {"mouseMoveOptional", true},
                                             {"secureContentRedacted", true},
                                             {"selfInjectedInputIgnored", true},
                                             {"listenOnlyEventTap", true},
                                             {"overflowDropCounts", true}}));
  EXPECT_EQ(c.at("captureExclusions"), (json::object{{"available", true},
                                                     {"eventTargetFiltering", true},
                                                     {"screenshotFiltering", true}}));
  // Targets, formats and the recording profile are listed even when no backend is available, as in
  // this fixture.
  EXPECT_EQ(c.at("screenshot"), (json::object{{"available", false},
                                              {"backend", "none"},
                                              {"targets", {"screen", "window", "element"}},
                                              {"formats", {"png", "jpeg"}},
                                              {"encodingProfiles",
                                               {{"recording",
                                                 {{"format", "jpeg"},
                                                  {"maximumLongSide", 1920},
                                                  {"maximumBytes", 1572864},
                                                  {"quality", 80}}}}}}));
  EXPECT_EQ(c.at("secureInput"), (json::object{{"active", false}}));
  // c was taken before the change and stays as it was, so a new call is needed to see the flag.
  helper.windowServer.secureInput = true;
  EXPECT_EQ(dispatcher.capabilities().at("secureInput"), (json::object{{"active", true}}));
}

TEST_F(DispatcherTest, ExplorationGenerationIsAnUpperCaseUuidFixedPerDispatcher) {
  const json::object exploration = dispatcher.capabilities().at("exploration").as_object();
  const std::string generation(exploration.at("helperGeneration").as_string());
  // The pattern asks for a version 4 UUID: a 4 opens the third group and 8, 9, A or B the fourth.
  // Lower-case digits do not match.
  EXPECT_TRUE(std::regex_match(
      generation,
      std::regex("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}")))
      << generation;
  EXPECT_EQ(exploration, (json::object{{"version", 1},
                                       {"strictTree", true},
                                       {"approvalLifetimeMillis", true},
                                       {"helperGeneration", generation}}));
  // Reading the capabilities again must not make a new generation, while another dispatcher in the
  // same process must have its own.
  EXPECT_EQ(dispatcher.capabilities().at("exploration").at("helperGeneration").as_string(),
            generation);
  testing::TestHelper other;
  EXPECT_NE(Dispatcher(other.context).explorationGeneration(), generation);
}

TEST_F(DispatcherTest, PermissionsComeFromTheHookOrThePlatform) {
  // Without a hook the three states come from the platform, which denies them all in this fixture.
  helper.context.permissionStates = nullptr;
  EXPECT_EQ(dispatcher.capabilities().at("permissions"),
            (json::object{{"accessibility", "denied"},
                          {"inputMonitoring", "denied"},
                          {"screenRecording", "denied"}}));
  // The hook's object replaces the platform's answer and is not merged with it, so the two other
  // names disappear.
  helper.context.permissionStates = [] { return json::object{{"accessibility", "granted"}}; };
  EXPECT_EQ(dispatcher.capabilities().at("permissions"),
            (json::object{{"accessibility", "granted"}}));
}

TEST(UnqualifiedTypeNameTest, DropsNamespacesAndEnclosingClasses) {
  EXPECT_EQ(unqualifiedTypeName(typeid(std::out_of_range)), "out_of_range");
  EXPECT_EQ(unqualifiedTypeName(typeid(app::LaunchFault)), "LaunchFault");
  EXPECT_EQ(unqualifiedTypeName(typeid(int)), "int");
  // Only the start is compared, because the spelling of the template arguments varies. Cutting at
  // the last "::" of the full name would start inside those arguments and fail here.
  EXPECT_EQ(unqualifiedTypeName(typeid(std::vector<app::LaunchFault>)).rfind("vector<", 0), 0u);
}

}  // namespace
}  // namespace torvix
