// recording.start and recording.stop over the helper's socket, with the
// user's own input, permission changes, secure input and tap-disabled notices
// injected through the simulated desktop's control socket:
//
//   +--------------------------------------------------------- 1200 x 800
//   |  Notes 501 "Untitled" 4242 (frontmost)     Torvix ("parent") 9000  |
//   |   [Save]              (120,120)             [Record]               |
//   |   +--------------+    body (120,170)                               |
//   |   |              |    focused                                      |
//   |   +--------------+                                                 |
//   |   [password    ]      (120,400)                                    |
//   |                                                  empty (1000,700)  |
//   +--------------------------------------------------------------------+
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/capture_desktop.hpp"
#include "posix/posix_system.hpp"
#include "support/helper_process.hpp"
#include "torvix/core/iso8601.hpp"
#include "torvix/core/json.hpp"
#include "torvix/core/key_codes.hpp"
#include "torvix/core/wire.hpp"

namespace torvix::testing {
namespace {

constexpr const char* kGeneration = "5d0c7a52-1b3e-4f6a-9c2d-7e8f9a0b1c2d";
// Events that may wait for processing before further ones are dropped.
constexpr std::int64_t kBacklog = 1024;

json::object userEvent(std::string_view type, double x = 0, double y = 0) {
  return json::object{{"type", type}, {"x", x}, {"y", y}};
}
json::object key(std::string_view type, std::int64_t keyCode, std::int64_t flags = 0) {
  return json::object{{"type", type}, {"keyCode", keyCode}, {"flags", flags}};
}
json::object with(json::object event, const json::object& extra) {
  for (const auto& entry : extra) event[entry.key()] = entry.value();
  return event;
}

const json::object& payloadOf(const json::object& line) { return line.at("payload").as_object(); }
std::string eventName(const json::object& line) {
  return std::string(line.at("event").as_string());
}
std::int64_t sequenceOf(const json::object& line) {
  return payloadOf(line).at("sequence").to_number<std::int64_t>();
}

// A helper on the recording desktop with one client and the control socket.
// call() reads up to the answer to its own request and keeps every event
// line met on the way; nextEvent() hands them out in arrival order. Every
// line must be one whole JSON object: an answer or an event envelope.
class RecordingSession : public ::testing::Test {
 protected:
  void SetUp() override { launch(); }

  void launch(const std::function<void(json::object&)>& edit = {}) {
    json::object scenario = readFixture("recording-desktop.json");
    if (edit) edit(scenario);
    std::ofstream(dir.file("scenario.json")) << json::value(scenario);
    helper.emplace(HelperProcess::standardArguments(dir.file("h.sock")),
                   HelperProcess::Environment{
                       {"TORVIX_AUTOMATION_PLATFORM", "sim:" + dir.file("scenario.json")},
                       {"TORVIX_AUTOMATION_SIM_CONTROL", dir.file("control.sock")}});
    ASSERT_TRUE(helper->waitForSocket(dir.file("h.sock"), 10s)) << helper->stderrText();
    client.emplace(dir.file("h.sock"));
  }

  json::object line(std::chrono::milliseconds timeout = 5s) {
    const std::optional<std::string> text = client->readLine(timeout);
    if (!text) throw std::runtime_error("no line from the helper");
    const json::value parsed = boost::json::parse(*text);
    if (!parsed.is_object()) throw std::runtime_error("not an object: " + *text);
    const json::object& object = parsed.as_object();
    const bool isEvent = object.size() == 2 && object.contains("event") &&
                         object.contains("payload") && object.at("payload").is_object();
    const bool isAnswer = object.contains("id") && object.contains("ok");
    if (isEvent == isAnswer) throw std::runtime_error("neither an event nor an answer: " + *text);
    return object;
  }

  json::object call(std::string_view method, json::object params = {}) {
    const std::string id = std::to_string(++requests);
    const json::object request{{"id", id}, {"method", method}, {"params", std::move(params)}};
    if (!client->sendLine(boost::json::serialize(request))) throw std::runtime_error("send failed");
    for (;;) {
      json::object next = line(10s);
      if (next.contains("event")) {
        pending.push_back(std::move(next));
        continue;
      }
      if (next.at("id") != json::value(id)) throw std::runtime_error("answer to another request");
      return next;
    }
  }
  json::object result(std::string_view method, json::object params = {}) {
    json::object answer = call(method, std::move(params));
    if (answer.at("ok") != json::value(true))
      throw std::runtime_error("failed: " + boost::json::serialize(answer));
    return answer.at("result").as_object();
  }
  json::object error(std::string_view method, json::object params = {}) {
    json::object answer = call(method, std::move(params));
    if (answer.at("ok") != json::value(false))
      throw std::runtime_error("succeeded: " + boost::json::serialize(answer));
    return answer.at("error").as_object();
  }

  json::object nextEvent(std::chrono::milliseconds timeout = 5s) {
    if (!pending.empty()) {
      json::object next = std::move(pending.front());
      pending.pop_front();
      return next;
    }
    json::object next = line(timeout);
    if (!next.contains("event"))
      throw std::runtime_error("unexpected answer: " + boost::json::serialize(next));
    return next;
  }
  json::object nextCapture() {
    json::object next = nextEvent();
    EXPECT_EQ(eventName(next), "capture") << json::value(next);
    return json::object(payloadOf(next));
  }

  std::string startRecording(json::object params = {}) {
    return std::string(result("recording.start", std::move(params)).at("recordingId").as_string());
  }
  bool recordingActive() {
    return result("health").at("recording").as_object().at("active").as_bool();
  }

  json::object control(const json::object& request) {
    LineClient controller(dir.file("control.sock"));
    if (!controller.sendLine(boost::json::serialize(request)))
      throw std::runtime_error("control send failed");
    json::object answer = controller.readObject();
    EXPECT_EQ(answer.at("ok"), json::value(true)) << json::value(answer);
    return answer;
  }
  void userInput(json::array events) {
    control(json::object{{"op", "userInput"}, {"events", std::move(events)}});
  }
  void setSystem(json::object keys) {
    control(json::object{{"op", "update"}, {"system", std::move(keys)}});
  }

  // The test process is the desktop application: its window 9000 goes out
  // of recordings.
  void excludeTorvixWindow() {
    platform::PosixSystem system;
    const std::optional<std::int64_t> started = system.processStartMilliseconds(::getpid());
    ASSERT_TRUE(started);
    const std::string at = Iso8601::writeMilliseconds(
        std::chrono::system_clock::time_point(std::chrono::milliseconds(*started)));
    (void)result("capture.exclusions.replace",
                 json::object{{"ownerGeneration", kGeneration},
                              {"supervisor",
                               json::object{{"processId", ::getpid()}, {"processStartedAt", at}}},
                              {"windows", json::array{json::object{{"windowId", "9000"}}}}});
  }

  TempDir dir;
  std::optional<HelperProcess> helper;
  std::optional<LineClient> client;
  std::deque<json::object> pending;
  int requests = 0;
};

// ---------------------------------------------------------------------------
// Starting and stopping

TEST_F(RecordingSession, StartRefusesBadParametersAndStartsNothing) {
  struct Case {
    json::object params;
    const char* code;
    const char* message;
    bool dispatchNone;
  };
  const Case cases[] = {
      {{{"bogus", 1}, {"alsoBogus", true}},
       "invalid_params",
       "Unknown parameters: alsoBogus, bogus",
       false},
      {{{"captureMouseMove", "yes"}},
       "invalid_params",
       "captureMouseMove must be a boolean",
       false},
      {{{"enrichElements", 1}}, "invalid_params", "enrichElements must be a boolean", false},
      {{{"screenshots", "png"}},
       "invalid_params",
       "The helper takes no recording screenshots; the device host captures them",
       false},
      {{{"screenshots", 3}}, "invalid_params", "screenshots must be a string", false},
      {{{"exclusionOwnerGeneration", "not-a-uuid"}},
       "capture_exclusion_required",
       "Torvix's own windows are not excluded yet",
       true},
      // A well-formed generation that holds no verified exclusions.
      {{{"exclusionOwnerGeneration", kGeneration}},
       "capture_exclusion_required",
       "Torvix's own windows are not excluded yet",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(boost::json::serialize(c.params));
    const json::object e = error("recording.start", c.params);
    EXPECT_EQ(e.at("code"), json::value(c.code));
    EXPECT_EQ(e.at("message"), json::value(c.message));
    if (c.dispatchNone) {
      EXPECT_EQ(e.at("details").as_object().at("dispatch"), json::value("none"));
    } else {
      EXPECT_FALSE(e.contains("details"));
    }
    EXPECT_FALSE(recordingActive());
  }
}

TEST_F(RecordingSession, StartsOnceStopsByIdAndReportsItsCounts) {
  const std::string id = startRecording({{"screenshots", "none"}});
  EXPECT_TRUE(std::regex_match(
      id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")))
      << id;
  EXPECT_TRUE(recordingActive());

  const json::object again = error("recording.start");
  EXPECT_EQ(again.at("code"), json::value("recording_state"));
  EXPECT_EQ(again.at("message"), json::value("A recording session is already active"));
  EXPECT_FALSE(again.contains("details"));

  const json::object wrongId =
      error("recording.stop", {{"recordingId", "00000000-0000-0000-0000-000000000000"}});
  EXPECT_EQ(wrongId.at("code"), json::value("recording_state"));
  EXPECT_EQ(wrongId.at("message"), json::value("No recording session is active"));
  EXPECT_EQ(error("recording.stop", {{"recordingId", 7}}).at("message"),
            json::value("recordingId must be a string"));

  // The first recording survived all of that.
  EXPECT_TRUE(recordingActive());
  userInput({userEvent("leftMouseDown", 1000, 700)});
  EXPECT_EQ(nextCapture().at("sequence"), json::value(1));

  const json::object stopped = result("recording.stop", {{"recordingId", id}});
  EXPECT_EQ(stopped.at("recordingId"), json::value(id));
  EXPECT_EQ(stopped.at("events"), json::value(1));
  EXPECT_EQ(stopped.at("gaps"), json::value(0));
  EXPECT_FALSE(recordingActive());
  EXPECT_EQ(error("recording.stop").at("message"), json::value("No recording session is active"));

  // A new recording numbers from 1 again; stop without an id stops it.
  const std::string second = startRecording();
  EXPECT_NE(second, id);
  userInput({userEvent("leftMouseDown", 1000, 700)});
  EXPECT_EQ(nextCapture().at("sequence"), json::value(1));
  EXPECT_EQ(result("recording.stop").at("recordingId"), json::value(second));
}

TEST_F(RecordingSession, StartNeedsVerifiedExclusionsWhenItNamesTheirGeneration) {
  excludeTorvixWindow();
  std::string upper = kGeneration;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  const std::string id = startRecording({{"exclusionOwnerGeneration", upper}});
  EXPECT_FALSE(id.empty());
}

TEST_F(RecordingSession, StartRefusedWhenTheTapCannotBeCreated) {
  setSystem({{"tap", "fails"}});
  const json::object e = error("recording.start");
  EXPECT_EQ(e.at("code"), json::value("permission_denied"));
  EXPECT_EQ(e.at("message"), json::value("The event tap could not be created"));
  const json::object& details = e.at("details").as_object();
  EXPECT_EQ(details.at("permission"), json::value("inputMonitoring"));
  EXPECT_TRUE(details.at("recommendedAction").is_string());
  EXPECT_EQ(details.at("dispatch"), json::value("none"));
  EXPECT_FALSE(recordingActive());

  setSystem({{"tap", "ok"}});
  EXPECT_FALSE(startRecording().empty());
}

TEST_F(RecordingSession, StartRefusedWithoutInputMonitoring) {
  setSystem({{"listenAccess", false}});
  const json::object e = error("recording.start");
  EXPECT_EQ(e.at("code"), json::value("permission_denied"));
  EXPECT_EQ(e.at("message"), json::value("Recording needs the inputMonitoring permission"));
  EXPECT_FALSE(recordingActive());
}

// ---------------------------------------------------------------------------
// Payloads

// Beyond the specified names: the Super key of a Linux desktop is "super",
// and every name a recording gives a held modifier is also the chord name
// keyboard.sendKeys takes for the same flag, so a recorded chord can be sent
// back as it came (capsLock is a lock, not a key held with the chord).
TEST_F(RecordingSession, ModifierNamesAreTheChordNamesAndSuperHasOne) {
  constexpr std::int64_t kSuper = 0x1000000;
  constexpr std::int64_t kHeld = 0x100000 | 0x40000 | 0x80000 | 0x20000 | 0x800000 | kSuper;
  (void)startRecording({{"enrichElements", false}});
  userInput({key("flagsChanged", 55, kSuper), key("keyDown", 37, kHeld | 0x10000),
             key("flagsChanged", 55, 0)});
  const json::object superDown = nextCapture();
  EXPECT_EQ(superDown.at("modifiers"), (json::array{"super"}));
  EXPECT_EQ(superDown.at("modifierDown"), true);
  const json::object chord = nextCapture();
  EXPECT_EQ(chord.at("modifiers"),
            (json::array{"cmd", "ctrl", "option", "shift", "fn", "capsLock", "super"}));
  EXPECT_EQ(nextCapture().at("modifierDown"), false);

  std::string text;
  for (const json::value& name : chord.at("modifiers").as_array()) {
    if (name != "capsLock") text += std::string(name.as_string()) + "+";
  }
  EXPECT_EQ(KeyCodes::parse(text + "l"), (KeyChord{37, KeyModifiers(kHeld)}));
}

TEST_F(RecordingSession, EachEventKindHasItsPayload) {
  struct Case {
    const char* name;
    json::object input;
    json::object expected;            // keys that must have these values
    std::vector<std::string> absent;  // keys that must not be there
  };
  const std::vector<Case> cases = {
      {"left down",
       with(userEvent("leftMouseDown", 300, 450), {{"clickState", 2}}),
       {{"source", "mouse"},
        {"action", "down"},
        {"button", "left"},
        {"clickCount", 2},
        {"x", 300.0},
        {"y", 450.0}},
       {"scrollDeltaX", "scrollDeltaY", "element", "keyCode"}},
      {"left up", userEvent("leftMouseUp", 300, 450), {{"action", "up"}, {"button", "left"}}, {}},
      {"right down",
       userEvent("rightMouseDown", 310, 450),
       {{"action", "down"}, {"button", "right"}},
       {}},
      {"right up",
       userEvent("rightMouseUp", 310, 450),
       {{"action", "up"}, {"button", "right"}},
       {}},
      {"other down",
       userEvent("otherMouseDown", 320, 450),
       {{"action", "down"}, {"button", "middle"}},
       {}},
      {"other up",
       userEvent("otherMouseUp", 320, 450),
       {{"action", "up"}, {"button", "middle"}},
       {}},
      {"move",
       userEvent("mouseMoved", 330, 451),
       {{"action", "move"}, {"button", "left"}},
       {"element"}},
      {"left drag",
       userEvent("leftMouseDragged", 331, 452),
       {{"action", "drag"}, {"button", "left"}},
       {}},
      {"right drag",
       userEvent("rightMouseDragged", 332, 453),
       {{"action", "drag"}, {"button", "right"}},
       {}},
      {"scroll",
       with(userEvent("scrollWheel", 340, 460), {{"scrollDeltaY", -3.0}, {"scrollDeltaX", 1.5}}),
       {{"action", "scroll"}, {"button", "left"}, {"scrollDeltaY", -3.0}, {"scrollDeltaX", 1.5}},
       {}},
      {"key down",
       with(key("keyDown", 0, 0x100000 | 0x20000),
            {{"characters", "A"}, {"charactersIgnoringModifiers", "a"}}),
       {{"source", "keyboard"},
        {"action", "keyDown"},
        {"keyCode", 0},
        {"modifiers", json::array{"cmd", "shift"}},
        {"characters", "A"},
        {"charactersIgnoringModifiers", "a"},
        {"isSecure", false}},
       {"modifierDown", "x", "button", "element"}},
      {"key up",
       with(key("keyUp", 0), {{"characters", ""}, {"charactersIgnoringModifiers", ""}}),
       {{"action", "keyUp"}, {"modifiers", json::array{}}, {"characters", ""}},
       {}},
      {"right option down",
       key("flagsChanged", 61, 0x80000),
       {{"action", "flagsChanged"}, {"modifierDown", true}, {"modifiers", json::array{"option"}}},
       {"characters", "charactersIgnoringModifiers"}},
      {"right option up",
       key("flagsChanged", 61, 0),
       {{"modifierDown", false}, {"modifiers", json::array{}}},
       {}},
      // The shift key changed while option is held: shift is up.
      {"shift up under option", key("flagsChanged", 56, 0x80000), {{"modifierDown", false}}, {}},
      {"every modifier",
       key("flagsChanged", 57, 0x100000 | 0x40000 | 0x80000 | 0x20000 | 0x800000 | 0x10000),
       {{"modifierDown", true},
        {"modifiers", json::array{"cmd", "ctrl", "option", "shift", "fn", "capsLock"}}},
       {}},
  };
  (void)startRecording({{"captureMouseMove", true}, {"enrichElements", false}});
  json::array inputs;
  for (const Case& c : cases) inputs.push_back(c.input);
  userInput(inputs);

  const std::regex utc("\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}\\.\\d{3}Z");
  std::int64_t sequence = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const json::object payload = nextCapture();
    EXPECT_EQ(payload.at("sequence"), json::value(++sequence));
    EXPECT_EQ(payload.at("platform"), json::value("macos"));
    EXPECT_TRUE(std::regex_match(std::string(payload.at("timestampUtc").as_string()), utc));
    EXPECT_GT(payload.at("eventTimestampNs").to_number<std::int64_t>(), 0);
    for (const auto& entry : c.expected) {
      const json::value* actual = payload.if_contains(entry.key());
      ASSERT_NE(actual, nullptr) << entry.key();
      EXPECT_EQ(*actual, asRead(entry.value())) << entry.key();
    }
    for (const std::string& k : c.absent) EXPECT_FALSE(payload.contains(k)) << k;
  }
}

// Moves and left and right drags are heard only on request; drags of other
// buttons never. A key ends each round, so whatever came before it was heard.
TEST_F(RecordingSession, MovesAndDragsAreRecordedOnlyWhenAskedFor) {
  struct Case {
    bool captureMouseMove;
    std::vector<std::string> actions;
  };
  const Case cases[] = {
      {false, {"keyDown"}},
      {true, {"move", "drag", "drag", "keyDown"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.captureMouseMove ? "with moves" : "without moves");
    (void)startRecording({{"captureMouseMove", c.captureMouseMove}, {"enrichElements", false}});
    userInput({userEvent("mouseMoved", 300, 450), userEvent("leftMouseDragged", 301, 450),
               userEvent("rightMouseDragged", 302, 450), userEvent("otherMouseDragged", 303, 450),
               key("keyDown", 7)});
    std::vector<std::string> actions;
    for (;;) {
      const json::object payload = nextCapture();
      actions.emplace_back(payload.at("action").as_string());
      if (payload.at("source") == json::value("keyboard")) break;
    }
    EXPECT_EQ(actions, c.actions);
    EXPECT_EQ(result("recording.stop").at("events"),
              json::value(static_cast<std::int64_t>(c.actions.size())));
  }
}

TEST_F(RecordingSession, EventsCarryTheElementUnderThePointerOrInFocus) {
  (void)startRecording({{"captureMouseMove", true}});
  userInput({userEvent("leftMouseDown", 140, 130), userEvent("mouseMoved", 141, 131),
             userEvent("leftMouseDown", 1000, 700), key("keyDown", 4)});

  const json::object click = nextCapture();
  EXPECT_EQ(click.at("element").as_object().at("role"), json::value("AXButton"));
  EXPECT_EQ(click.at("element").as_object().at("title"), json::value("Save"));
  EXPECT_EQ(click.at("application").as_object().at("pid"), json::value(501));
  EXPECT_EQ(click.at("window").as_object().at("title"), json::value("Untitled"));
  EXPECT_FALSE(click.contains("inspectionError"));

  const json::object move = nextCapture();
  EXPECT_FALSE(move.contains("element"));
  EXPECT_FALSE(move.contains("inspectionError"));

  const json::object nothing = nextCapture();
  EXPECT_TRUE(nothing.at("element").is_null());
  EXPECT_EQ(nothing.at("inspectionError"), json::value("no_element"));

  const json::object typed = nextCapture();
  EXPECT_EQ(typed.at("element").as_object().at("identifier"), json::value("notes-body"));
  EXPECT_EQ(typed.at("application").as_object().at("pid"), json::value(501));
  EXPECT_FALSE(typed.contains("focusMoved"));
  EXPECT_EQ(typed.at("isSecure"), json::value(false));

  // Nothing focused: the frontmost application stands in.
  control({{"op", "update"}, {"app", 501}, {"set", {{"focusedElement", nullptr}}}});
  userInput({key("keyDown", 5)});
  const json::object unfocused = nextCapture();
  EXPECT_TRUE(unfocused.at("element").is_null());
  EXPECT_EQ(unfocused.at("inspectionError"), json::value("no_focus"));
  EXPECT_EQ(unfocused.at("application").as_object().at("pid"), json::value(501));

  // Accessibility withdrawn mid-recording: still recorded, without elements.
  setSystem({{"trusted", false}});
  userInput({userEvent("leftMouseDown", 140, 130), key("keyDown", 6)});
  for (const char* source : {"mouse", "keyboard"}) {
    const json::object untrusted = nextCapture();
    EXPECT_EQ(untrusted.at("source"), json::value(source));
    EXPECT_TRUE(untrusted.at("element").is_null());
    EXPECT_EQ(untrusted.at("inspectionError"), json::value("accessibility_permission"));
  }
}

TEST_F(RecordingSession, AFocusInAnotherApplicationThanTheFrontmostHasMoved) {
  // Chat holds the system focus while Notes stays frontmost.
  control({{"op", "addApp"},
           {"app",
            {{"pid", 600},
             {"bundleId", "com.example.chat"},
             {"name", "Chat"},
             {"windows", json::array{json::object{
                             {"number", 600},
                             {"bounds", {{"x", 700}, {"y", 400}, {"width", 300}, {"height", 200}}},
                             {"ax",
                              {{"id", "chat-window"},
                               {"children", json::array{json::object{{"id", "chat-input"},
                                                                     {"role", "AXTextField"},
                                                                     {"identifier", "chat-input"},
                                                                     {"value", ""},
                                                                     {"focused", true}}}}}}}}}}}});
  control({{"op", "focus"}, {"app", 600}, {"element", "chat-input"}});
  (void)startRecording();
  userInput({key("keyDown", 4)});
  const json::object moved = nextCapture();
  EXPECT_EQ(moved.at("element").as_object().at("identifier"), json::value("chat-input"));
  EXPECT_EQ(moved.at("application").as_object().at("pid"), json::value(600));
  EXPECT_EQ(moved.at("focusMoved"), json::value(true));

  // The focus back with the frontmost application.
  control({{"op", "focus"}, {"app", nullptr}});
  userInput({key("keyDown", 5)});
  const json::object back = nextCapture();
  EXPECT_EQ(back.at("application").as_object().at("pid"), json::value(501));
  EXPECT_FALSE(back.contains("focusMoved"));
}

TEST_F(RecordingSession, KeysTypedIntoAPasswordFieldAreRedacted) {
  (void)startRecording();
  // The user clicks into the password field, which takes the focus.
  userInput({userEvent("leftMouseDown", 150, 410), userEvent("leftMouseUp", 150, 410),
             with(key("keyDown", 0), {{"characters", "s"}, {"charactersIgnoringModifiers", "s"}})});
  (void)nextCapture();
  (void)nextCapture();
  const json::object secret = nextCapture();
  EXPECT_EQ(secret.at("isSecure"), json::value(true));
  EXPECT_EQ(secret.at("redacted"), json::value(true));
  for (const char* hidden : {"keyCode", "characters", "charactersIgnoringModifiers", "modifiers"}) {
    EXPECT_FALSE(secret.contains(hidden)) << hidden;
  }
  EXPECT_EQ(secret.at("action"), json::value("keyDown"));
  EXPECT_EQ(secret.at("sequence"), json::value(3));
}

// A burst typed into the password field, the focus moved at once and a burst
// typed into the notes: however far processing lags behind, the first burst
// stays private and the second is neither redacted nor attributed to the
// password field. The desktop turns secure input on while the password field
// has focus, as a real one does; that period is reported by a gap.
TEST_F(RecordingSession, KeysKeepThePrivacyOfTheFieldTheyWereTypedInto) {
  setSystem({{"secureInputOnPasswordFocus", true}});
  constexpr int burst = 8;
  for (const bool enrich : {false, true}) {
    SCOPED_TRACE(enrich ? "enriched" : "not enriched");
    (void)startRecording({{"enrichElements", enrich}});
    json::array input{userEvent("leftMouseDown", 150, 410), userEvent("leftMouseUp", 150, 410)};
    for (int i = 0; i < burst; ++i) input.push_back(with(key("keyDown", 0), {{"characters", "p"}}));
    input.push_back(userEvent("leftMouseDown", 150, 200));
    input.push_back(userEvent("leftMouseUp", 150, 200));
    for (int i = 0; i < burst; ++i) input.push_back(with(key("keyDown", 1), {{"characters", "n"}}));
    userInput(std::move(input));

    std::vector<json::object> keys;
    std::int64_t secureGaps = 0;
    while (keys.size() < 2 * burst) {
      const json::object next = nextEvent();
      if (eventName(next) == "capture.gap") {
        EXPECT_EQ(payloadOf(next).at("reason"), json::value("secure_input"));
        ++secureGaps;
      } else if (payloadOf(next).at("source") == json::value("keyboard")) {
        keys.push_back(json::object(payloadOf(next)));
      }
    }
    EXPECT_EQ(secureGaps, 1);
    for (int i = 0; i < burst; ++i) {
      const json::object& secret = keys[i];
      EXPECT_EQ(secret.at("isSecure"), json::value(true)) << i;
      EXPECT_FALSE(secret.contains("characters")) << i;
      EXPECT_FALSE(secret.contains("keyCode")) << i;
    }
    for (int i = burst; i < 2 * burst; ++i) {
      const json::object& plain = keys[i];
      EXPECT_EQ(plain.at("isSecure"), json::value(false)) << i;
      EXPECT_EQ(plain.at("characters"), json::value("n")) << i;
      if (enrich) {
        EXPECT_EQ(plain.at("element").at("identifier"), json::value("notes-body")) << i;
      }
    }
    (void)result("recording.stop");
  }
}

// ---------------------------------------------------------------------------
// What is never recorded

TEST_F(RecordingSession, TheHelpersOwnInputNeverAppears) {
  (void)startRecording();
  control({{"op", "clearPosted"}});
  const json::object save{
      {"bundleId", "com.example.notes"},
      {"path", json::array{json::object{{"role", "AXButton"}, {"identifier", "save-button"}}}}};
  const json::object body{
      {"bundleId", "com.example.notes"},
      {"path", json::array{json::object{{"role", "AXTextArea"}, {"identifier", "notes-body"}}}}};
  (void)result("element.click", {{"selector", save}, {"interactionMode", "physical"}});
  (void)result("element.input",
               {{"selector", body}, {"text", "hi"}, {"interactionMode", "physical"}});
  userInput({with(key("keyDown", 9), {{"userData", Wire::eventMarker}})});
  // The helper did post events, and the tap heard them.
  EXPECT_FALSE(control({{"op", "state"}}).at("posted").as_array().empty());

  userInput({key("keyDown", 7)});
  const json::object first = nextCapture();
  EXPECT_EQ(first.at("keyCode"), json::value(7));
  EXPECT_EQ(first.at("sequence"), json::value(1));
  EXPECT_EQ(result("recording.stop").at("events"), json::value(1));
}

TEST_F(RecordingSession, InputToTheDesktopApplicationsExcludedWindowsIsNotRecorded) {
  excludeTorvixWindow();
  (void)startRecording({{"exclusionOwnerGeneration", kGeneration}});
  userInput({userEvent("leftMouseDown", 850, 150), userEvent("leftMouseUp", 850, 150),
             userEvent("leftMouseDown", 300, 450)});
  const json::object outside = nextCapture();
  EXPECT_EQ(outside.at("x"), json::value(300));
  EXPECT_EQ(outside.at("sequence"), json::value(1));

  // With the desktop application frontmost its keys stay private too. The
  // click on the bare desktop leaves the frontmost application alone and
  // shows, being next in line, that the key before it was dropped.
  control({{"op", "update"}, {"app", ::getpid()}, {"set", {{"active", true}}}});
  userInput({key("keyDown", 1), userEvent("leftMouseDown", 1000, 700)});
  const json::object desktop = nextCapture();
  EXPECT_EQ(desktop.at("source"), json::value("mouse"));
  EXPECT_EQ(desktop.at("sequence"), json::value(2));
  control({{"op", "update"}, {"app", 501}, {"set", {{"active", true}}}});
  userInput({key("keyDown", 2)});
  const json::object typed = nextCapture();
  EXPECT_EQ(typed.at("keyCode"), json::value(2));
  EXPECT_EQ(typed.at("sequence"), json::value(3));
}

// ---------------------------------------------------------------------------
// Gaps

TEST_F(RecordingSession, AFullBacklogTurnsEachRunOfDropsIntoOneGapInOrder) {
  (void)startRecording({{"enrichElements", false}});
  // Far more than the backlog holds, delivered at once while nobody reads:
  // the lines back up in the socket and the processing queue stalls.
  constexpr int total = 3000;
  json::array burst;
  for (int i = 0; i < total; ++i) burst.push_back(userEvent("leftMouseDown", i, 0));
  userInput(std::move(burst));

  std::int64_t captures = 0;
  std::int64_t gaps = 0;
  std::int64_t dropped = 0;
  double lastX = -1;
  std::int64_t firstGap = 0;
  for (std::int64_t line = 1; captures + dropped < total; ++line) {
    const json::object next = nextEvent();
    ASSERT_EQ(sequenceOf(next), line) << "sequence numbers have no holes";
    if (eventName(next) == "capture.gap") {
      EXPECT_EQ(payloadOf(next).at("reason"), json::value("queue_overflow"));
      if (firstGap == 0) firstGap = line;
      ++gaps;
      dropped += payloadOf(next).at("dropped").to_number<std::int64_t>();
    } else {
      const double x = payloadOf(next).at("x").to_number<double>();
      EXPECT_GT(x, lastX) << "captures keep the order of input";
      lastX = x;
      ++captures;
    }
  }
  EXPECT_EQ(captures + dropped, total) << "every event is a capture or counted by a gap";
  EXPECT_GT(gaps, 0);
  EXPECT_LT(gaps, dropped) << "runs of drops share their gap";
  EXPECT_GT(firstGap, kBacklog) << "the backlog filled before the first gap";
  const json::object stopped = result("recording.stop");
  EXPECT_EQ(stopped.at("events"), json::value(captures));
  EXPECT_EQ(stopped.at("gaps"), json::value(gaps));
}

TEST_F(RecordingSession, TapDisabledNoticesBecomeGapsAndTheTapListensAgain) {
  (void)startRecording({{"enrichElements", false}});
  userInput({key("keyDown", 1)});
  control({{"op", "tapDisabled"}, {"reason", "timeout"}});
  EXPECT_EQ(nextCapture().at("sequence"), json::value(1));
  const json::object timeout = nextEvent();
  EXPECT_EQ(eventName(timeout), "capture.gap");
  EXPECT_EQ(payloadOf(timeout).at("reason"), json::value("tap_disabled_by_timeout"));
  EXPECT_EQ(sequenceOf(timeout), 2);

  // The tap was re-enabled at once, so the user's next key is heard.
  userInput({key("keyDown", 2)});
  EXPECT_EQ(nextCapture().at("sequence"), json::value(3));
  control({{"op", "tapDisabled"}, {"reason", "userInput"}});
  const json::object byUser = nextEvent();
  EXPECT_EQ(payloadOf(byUser).at("reason"), json::value("tap_disabled_by_user_input"));
  EXPECT_EQ(sequenceOf(byUser), 4);
  EXPECT_TRUE(std::regex_match(std::string(payloadOf(byUser).at("timestampUtc").as_string()),
                               std::regex("\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}\\.\\d{3}Z")));

  const json::object stopped = result("recording.stop");
  EXPECT_EQ(stopped.at("events"), json::value(2));
  EXPECT_EQ(stopped.at("gaps"), json::value(2));
}

TEST_F(RecordingSession, SecureInputIsReportedOncePerPeriodAndRedactsKeys) {
  (void)startRecording();
  setSystem({{"secureInput", true}});
  const json::object gap = nextEvent(5s);
  EXPECT_EQ(eventName(gap), "capture.gap");
  EXPECT_EQ(payloadOf(gap).at("reason"), json::value("secure_input"));

  // Another watchdog tick passes within the same period: no second gap.
  std::this_thread::sleep_for(2500ms);
  userInput({with(key("keyDown", 0), {{"characters", "x"}})});
  const json::object typed = nextCapture();
  EXPECT_EQ(typed.at("sequence"), json::value(2));
  EXPECT_EQ(typed.at("isSecure"), json::value(true));
  EXPECT_FALSE(typed.contains("characters"));
  EXPECT_FALSE(typed.contains("keyCode"));

  // Secure input goes off for at least one tick; the next period is reported
  // again.
  setSystem({{"secureInput", false}});
  std::this_thread::sleep_for(2500ms);
  setSystem({{"secureInput", true}});
  const json::object again = nextEvent(5s);
  EXPECT_EQ(eventName(again), "capture.gap");
  EXPECT_EQ(payloadOf(again).at("reason"), json::value("secure_input"));
  EXPECT_EQ(sequenceOf(again), 3);
}

// ---------------------------------------------------------------------------
// How a recording ends

TEST_F(RecordingSession, RevokedInputMonitoringEndsTheRecording) {
  const std::string id = startRecording();
  setSystem({{"listenAccess", false}});
  const json::object gap = nextEvent(5s);
  EXPECT_EQ(eventName(gap), "capture.gap");
  EXPECT_EQ(payloadOf(gap).at("reason"), json::value("permission_revoked"));
  EXPECT_EQ(sequenceOf(gap), 1);
  const json::object ended = nextEvent(2s);
  EXPECT_EQ(eventName(ended), "recording.ended");
  EXPECT_EQ(payloadOf(ended),
            (json::object{{"recordingId", id}, {"reason", "permission_revoked"}}));

  EXPECT_FALSE(recordingActive());
  EXPECT_EQ(error("recording.stop").at("code"), json::value("recording_state"));
  EXPECT_TRUE(pending.empty()) << "nothing follows recording.ended";
  EXPECT_FALSE(client->readLine(300ms)) << "nothing follows recording.ended";
}

TEST_F(RecordingSession, ADisconnectStopsTheRecordingAndTheNextClientStartsAfresh) {
  const std::string first = startRecording();
  client.reset();
  // Input between the two clients belongs to no recording.
  userInput({key("keyDown", 1)});

  // The old connection's clean-up may still be running: retry while busy. A
  // busy helper may close before the request goes out, so a failed send is a
  // retry too.
  ASSERT_TRUE(eventually(
      [&] {
        client.emplace(dir.file("h.sock"));
        const std::optional<json::object> answer = client->tryCall("health");
        return answer && answer->at("ok") == json::value(true);
      },
      5s));
  EXPECT_FALSE(recordingActive());
  const std::string second = startRecording();
  EXPECT_NE(second, first);
  userInput({key("keyDown", 2)});
  const json::object typed = nextCapture();
  EXPECT_EQ(typed.at("keyCode"), json::value(2));
  EXPECT_EQ(typed.at("sequence"), json::value(1));
}

TEST_F(RecordingSession, TheOrderlyExitFinishesARunningRecording) {
  (void)startRecording();
  helper->signal(SIGTERM);
  EXPECT_EQ(helper->waitForExit(), 0);
  EXPECT_FALSE(fileExists(dir.file("h.sock")));
}

TEST_F(RecordingSession, EventLinesNeverLandInsideAnAnswer) {
  (void)startRecording();
  std::thread user([this] {
    for (int round = 0; round < 20; ++round) {
      json::array events;
      for (int i = 0; i < 50; ++i) events.push_back(userEvent("leftMouseDown", 140, 130));
      LineClient controller(dir.file("control.sock"));
      controller.sendLine(
          boost::json::serialize(json::object{{"op", "userInput"}, {"events", std::move(events)}}));
      (void)controller.readLine();
    }
  });
  // Every line is checked whole as it is read; an answer split by an event
  // would not parse.
  for (int i = 0; i < 100; ++i) EXPECT_EQ(call("health").at("ok"), json::value(true));
  user.join();
  // Each of the 1000 clicks comes out as a capture or, when the backlog was
  // full, a gap.
  for (int seen = 0; seen < 1000; ++seen) (void)nextEvent();
  const json::object stopped = result("recording.stop");
  EXPECT_EQ(
      stopped.at("events").to_number<std::int64_t>() + stopped.at("gaps").to_number<std::int64_t>(),
      1000);
  EXPECT_TRUE(pending.empty());
  EXPECT_FALSE(client->readLine(200ms)) << "no line of a stopped recording follows the stop answer";
}

}  // namespace
}  // namespace torvix::testing
