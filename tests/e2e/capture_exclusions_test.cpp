// capture.exclusions.replace, .verify and .clear over the helper's socket, on
// a simulated desktop where the test process is the desktop application:
//
//   Torvix (the test process, "parent")  windows 9000, 9001
//   Notes  (701, started 2025-10-09T08:53:20Z)  window 4242
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "posix/posix_system.hpp"
#include "support/helper_process.hpp"
#include "torvix/core/iso8601.hpp"
#include "torvix/core/json.hpp"

namespace torvix::testing {
namespace {

// Drives capture.exclusions.replace, verify and clear through a helper process started for each
// test, and compares the JSON answers. SetUp writes the scenario, launches the helper on it and
// connects one client. Requests go through call(), and result() or error() then check the ok flag
// and unwrap the answer. Which generation holds the exclusions is state inside the helper, so the
// order of calls within a test matters, while nothing carries over to the next test. Malformed
// replace requests form a table, each row of which runs as a test of its own.
constexpr const char* kScenario = R"({
  "applications": [
    {"pid": "parent", "bundleId": "net.torvix.desktop", "name": "Torvix",
     "windows": [{"number": 9000, "name": "Torvix", "bounds": {"x": 0, "y": 0, "width": 400, "height": 300}},
                 {"number": 9001, "name": "Settings", "bounds": {"x": 0, "y": 400, "width": 200, "height": 100}}]},
    {"pid": 701, "bundleId": "com.example.notes", "name": "Notes", "startedAtMs": 1760000000000,
     "windows": [{"number": 4242, "name": "Doc", "bounds": {"x": 500, "y": 0, "width": 400, "height": 300}}]}
  ]
})";

// kA and kALower are one UUID in two letter cases: requests mostly send the upper-case form, and
// the answer to replace must carry the lower-case one. kB differs in value and plays the competing
// generation.
constexpr const char* kA = "3F2B8C1E-9A4D-4E2B-8F7A-0C1D2E3F4A5B";
constexpr const char* kALower = "3f2b8c1e-9a4d-4e2b-8f7a-0c1d2e3f4a5b";
constexpr const char* kB = "00112233-4455-6677-8899-aabbccddeeff";

// Order, duplicates and malformed ids pass through untouched, so tests can send "nine" or the same
// id twice. An empty vector gives an empty array.
json::array windowList(const std::vector<std::string>& ids) {
  json::array out;
  for (const std::string& id : ids) out.push_back(json::object{{"windowId", id}});
  return out;
}

// The test process as the supervisor, with its real start time.
json::object us() {
  // The scenario's "parent" application is this process, so the start time has to be the real one:
  // a made-up time would fail the helper's start check before any window is looked at.
  platform::PosixSystem system;
  const std::optional<std::int64_t> started = system.processStartMilliseconds(::getpid());
  // Throws because the ASSERT macros only work in functions returning void; GoogleTest reports the
  // exception as a failure of the calling test.
  if (!started) throw std::runtime_error("cannot read this process's start time");
  const std::string at = Iso8601::writeMilliseconds(
      std::chrono::system_clock::time_point(std::chrono::milliseconds(*started)));
  return json::object{{"processId", ::getpid()}, {"processStartedAt", at}};
}

// The default equals the scenario's startedAtMs of 1760000000000. Cases pass another text to shift
// the time or break its format while the pid stays valid.
json::object notes(const char* startedAt = "2025-10-09T08:53:20Z") {
  return json::object{{"processId", 701}, {"processStartedAt", startedAt}};
}

// GoogleTest builds a new fixture object for each test, so each one has its own directory, helper
// process and connection.
class CaptureExclusions : public ::testing::Test {
 protected:
  void SetUp() override {
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the helper is started on it.
    std::ofstream(dir.file("scenario.json")) << kScenario;
    // The first variable selects the simulated platform and its scenario file, the second names
    // the socket that control() uses to change the desktop while the helper runs.
    helper.emplace(HelperProcess::standardArguments(dir.file("h.sock")),
                   HelperProcess::Environment{
                       {"TORVIX_AUTOMATION_PLATFORM", "sim:" + dir.file("scenario.json")},
                       {"TORVIX_AUTOMATION_SIM_CONTROL", dir.file("control.sock")}});
    // Connecting has to wait until the helper has made its socket. A fatal failure in SetUp keeps
    // the test body from running, so no test uses an empty client.
    ASSERT_TRUE(helper->waitForSocket(dir.file("h.sock"), 10s)) << helper->stderrText();
    client.emplace(dir.file("h.sock"));
  }

  // The counter is raised before use, giving the ids "1", "2", "3" and so on, so no two requests
  // on this connection share an id.
  json::object call(std::string_view method, json::object params) {
    return client->call(method, std::move(params), std::to_string(++requests));
  }
  json::object replace(std::string_view generation, json::object supervisor, json::array windows) {
    return call("capture.exclusions.replace", {{"ownerGeneration", generation},
                                               {"supervisor", std::move(supervisor)},
                                               {"windows", std::move(windows)}});
  }
  json::object verify(std::string_view generation) {
    return call("capture.exclusions.verify", {{"ownerGeneration", generation}});
  }
  json::object clear(std::string_view generation) {
    return call("capture.exclusions.clear", {{"ownerGeneration", generation}});
  }
  // Opens a separate connection for each request and waits for its answer, so the simulated
  // desktop has acknowledged the change before the test sends its next call.
  void control(const json::object& request) {
    LineClient controller(dir.file("control.sock"));
    ASSERT_TRUE(controller.sendLine(boost::json::serialize(request)));
    EXPECT_EQ(controller.readObject().at("ok"), true);
  }

  // A missing result becomes JSON null, so a whole-value comparison fails with a readable message.
  // Calling at() on that null throws instead, which also fails the test.
  static json::value result(const json::object& answer) {
    EXPECT_EQ(answer.at("ok"), true) << json::value(answer);
    const json::value* r = answer.if_contains("result");
    return r ? *r : json::value();
  }
  // The error as {code, message[, details]}.
  static json::value error(const json::object& answer) {
    EXPECT_EQ(answer.at("ok"), false) << json::value(answer);
    const json::value* e = answer.if_contains("error");
    return e ? *e : json::value();
  }
  // Details are added only when given, because two JSON objects are equal only with the same keys.
  // An expectation built without details therefore also demands that the answer has none.
  static json::value failure(std::string_view code, std::string_view message,
                             json::object details = {}) {
    json::object e{{"code", code}, {"message", message}};
    if (!details.empty()) e["details"] = std::move(details);
    return e;
  }

  // Members are destroyed in reverse order, so the client goes first, then the helper, and the
  // directory holding their sockets and scenario last. Keep dir declared before the other two.
  TempDir dir;
  std::optional<HelperProcess> helper;
  std::optional<LineClient> client;
  int requests = 0;
};

TEST_F(CaptureExclusions, ReplaceVerifyAndClearRoundTrip) {
  // Three entries go in and two come back: the repeated 9001 is collapsed, and the answer does not
  // follow the order of the request.
  EXPECT_EQ(result(replace(kA, us(), windowList({"9001", "9000", "9001"}))),
            (json::object{{"ownerGeneration", kALower}, {"windows", json::array{"9000", "9001"}}}));
  // Either letter case names the same generation.
  EXPECT_EQ(result(verify(kALower)),
            (json::object{{"verified", true}, {"windows", json::array{"9000", "9001"}}}));
  EXPECT_EQ(result(verify(kA)),
            (json::object{{"verified", true}, {"windows", json::array{"9000", "9001"}}}));
  // A clear by the owner gives the generation up. The verify after it must report an owner
  // mismatch, not the invalidated state that a failed replace leaves.
  EXPECT_EQ(result(clear(kA)), (json::object{{"cleared", true}}));
  EXPECT_EQ(error(verify(kA)), failure("capture_exclusion_owner_mismatch",
                                       "The owner generation does not hold the exclusions"));
  // Nothing held: any generation may clear.
  EXPECT_EQ(result(clear(kB)), (json::object{{"cleared", true}}));
}

TEST_F(CaptureExclusions, AnEmptyListIsHeldAndVerifies) {
  // An empty list is a valid replace and not a clear: kA becomes the owner, and its verify
  // succeeds with no windows.
  EXPECT_EQ(result(replace(kA, us(), {})),
            (json::object{{"ownerGeneration", kALower}, {"windows", json::array{}}}));
  EXPECT_EQ(result(verify(kA)), (json::object{{"verified", true}, {"windows", json::array{}}}));
  // A new generation takes over a record that holds no windows.
  EXPECT_EQ(result(replace(kB, us(), windowList({"9000"}))).at("windows"), (json::array{"9000"}));
  // kA was replaced by a successful takeover, so it gets the plain mismatch and not
  // capture_exclusion_invalidated.
  EXPECT_EQ(error(verify(kA)).at("code"), "capture_exclusion_owner_mismatch");
}

TEST_F(CaptureExclusions, AnotherGenerationWipesTheRecordAndTheOwnerLearnsOfIt) {
  ASSERT_EQ(result(replace(kA, us(), windowList({"9000"}))).at("windows"), (json::array{"9000"}));
  // The refused request has a side effect: kB gets the mismatch, and the windows kA held are
  // dropped as well. That is why kA's next verify reports invalidated.
  EXPECT_EQ(
      error(replace(kB, us(), windowList({"9001"}))),
      failure("capture_exclusion_owner_mismatch", "Another owner generation holds the exclusions"));
  EXPECT_EQ(error(verify(kA)), failure("capture_exclusion_invalidated",
                                       "The exclusions were cleared by an invalid update"));
  // The windows are gone, so the same request from B now succeeds.
  EXPECT_EQ(result(replace(kB, us(), windowList({"9001"}))).at("windows"), (json::array{"9001"}));
  // kB's successful replace also ends the invalidated state, so kA is now just a generation that
  // holds nothing.
  EXPECT_EQ(error(verify(kA)).at("code"), "capture_exclusion_owner_mismatch");
  EXPECT_EQ(result(verify(kB)).at("verified"), true);
}

TEST_F(CaptureExclusions, TheOwnersOwnFailedReplaceInvalidatesItsRecord) {
  ASSERT_EQ(result(replace(kA, us(), windowList({"9000"}))).at("windows"), (json::array{"9000"}));
  // "nine" fails the windowId check, which comes late enough for the failure to cost the owner its
  // record. The parameter errors in the next test come earlier and cost nothing.
  EXPECT_EQ(error(replace(kA, us(), windowList({"nine"}))).at("code"), "invalid_params");
  EXPECT_EQ(error(verify(kA)).at("code"), "capture_exclusion_invalidated");
  // Only a successful replace, a clear or a new connection leaves that state.
  EXPECT_EQ(result(clear(kA)), (json::object{{"cleared", true}}));
  EXPECT_EQ(error(verify(kA)).at("code"), "capture_exclusion_owner_mismatch");
}

TEST_F(CaptureExclusions, ParameterErrorsBeforeTheLockChangeNothing) {
  ASSERT_EQ(result(replace(kA, us(), windowList({"9000"}))).at("windows"), (json::array{"9000"}));
  // Sent under kB while kA holds a window, so going any further would wipe kA's record. Supervisor
  // and windows are missing too, yet the unknown keys are what is reported, which places that
  // check first.
  EXPECT_EQ(error(call("capture.exclusions.replace",
                       {{"ownerGeneration", kB}, {"extra", 1}, {"more", true}})),
            failure("invalid_params", "Unknown parameters: extra, more"));
  EXPECT_EQ(error(verify("not-a-uuid")),
            failure("invalid_params", "ownerGeneration must be a UUID"));
  EXPECT_EQ(error(clear("")), failure("invalid_params", "ownerGeneration is required"));
  EXPECT_EQ(error(call("capture.exclusions.clear", {})),
            failure("invalid_params", "ownerGeneration is required"));
  // Unlike a foreign replace, a foreign clear is refused without touching the record. The verify
  // that follows shows that window 9000 survived all five errors above it.
  EXPECT_EQ(error(clear(kB)), failure("capture_exclusion_owner_mismatch",
                                      "The owner generation does not hold the exclusions"));
  // Verify and clear ignore keys of their own choosing.
  EXPECT_EQ(result(call("capture.exclusions.verify", {{"ownerGeneration", kA}, {"note", "x"}}))
                .at("windows"),
            (json::array{"9000"}));
}

// One row of the refusal table. The error is compared whole, so a row without details also
// requires the answer to have none.
struct ReplaceCase {
  // Becomes the end of the test's name, so it must be unique in the table and hold only letters,
  // digits and underscores.
  const char* name;
  std::function<json::object()> params;
  json::value error;
};

// Inherits SetUp, so each row meets a new helper with no exclusions held.
class CaptureExclusionsReplace : public CaptureExclusions,
                                 public ::testing::WithParamInterface<ReplaceCase> {};

TEST_P(CaptureExclusionsReplace, RefusesWithTheFirstFailingCheck) {
  EXPECT_EQ(error(call("capture.exclusions.replace", GetParam().params())), GetParam().error);
}

// Builds a replace request that is valid except for what the caller spoils. The generation is a
// JSON value and not a string so that a row can send 42.
json::object with(json::value supervisor, json::value windows, json::value generation = kA) {
  json::object p{{"ownerGeneration", std::move(generation)}, {"supervisor", std::move(supervisor)}};
  // Null windows leave the key out, while a null supervisor is sent as null. The "noWindows" and
  // "noSupervisor" rows rely on this difference.
  if (!windows.is_null()) p["windows"] = std::move(windows);
  return p;
}

const json::value kRequired =
    json::object{{"code", "invalid_params"},
                 {"message", "supervisor.processId and supervisor.processStartedAt are required"}};
// Also the answer for an unreadable date and for a pid that does not exist, so a client cannot
// tell these cases apart by the error.
const json::value kStartMismatch =
    json::object{{"code", "capture_exclusion_process_start_mismatch"},
                 {"message", "The supervisor process start time does not match"}};
const json::value kWindowsShape = json::object{
    {"code", "invalid_params"}, {"message", "windows must be an array of at most 64 objects"}};
const json::value kWindowId = json::object{
    {"code", "invalid_params"}, {"message", "windowId must be a decimal CGWindowID string"}};

// The limit of 64 counts entries as sent, before duplicates are collapsed: 65 copies of one id are
// refused, and 64 copies are accepted as a single window.
json::array repeated(std::size_t n) { return windowList(std::vector<std::string>(n, "4242")); }

// Rows follow the order of the checks: generation, supervisor, start time, shape of the list, id
// format, then the windows themselves. A row keeps everything checked earlier valid, so its own
// defect is the first one found; a new row must do the same.
INSTANTIATE_TEST_SUITE_P(
    Cases, CaptureExclusionsReplace,
    ::testing::Values(
        ReplaceCase{
            "noGeneration",
            [] {
              // Written out by hand because with() puts an ownerGeneration in every request.
              return json::object{{"supervisor", notes()}, {"windows", json::array{}}};
            },
            json::object{{"code", "invalid_params"}, {"message", "ownerGeneration is required"}}},
        ReplaceCase{"generationNotAString", [] { return with(notes(), json::array{}, 42); },
                    json::object{{"code", "invalid_params"},
                                 {"message", "ownerGeneration must be a string"}}},
        ReplaceCase{
            "generationNotAUuid",
            [] { return with(notes(), json::array{}, json::value(std::string("{") + kA + "}")); },
            json::object{{"code", "invalid_params"},
                         {"message", "ownerGeneration must be a UUID"}}},
        ReplaceCase{
            "supervisorNotAnObject", [] { return with("701", json::array{}); },
            json::object{{"code", "invalid_params"}, {"message", "supervisor must be an object"}}},
        ReplaceCase{"noSupervisor", [] { return with(nullptr, json::array{}); }, kRequired},
        ReplaceCase{"emptySupervisor", [] { return with(json::object{}, json::array{}); },
                    kRequired},
        ReplaceCase{"pidAsText",
                    [] {
                      return with(
                          {{"processId", "701"}, {"processStartedAt", "2025-10-09T08:53:20Z"}},
                          json::array{});
                    },
                    kRequired},
        ReplaceCase{"pidFraction",
                    [] {
                      // A fraction must be refused and not cut down to 701, which would name a
                      // running process.
                      return with(
                          {{"processId", 701.5}, {"processStartedAt", "2025-10-09T08:53:20Z"}},
                          json::array{});
                    },
                    kRequired},
        ReplaceCase{"pidBeyond32Bits",
                    [] {
                      // The value is 4294967997, whose low 32 bits are 701. Narrowing it before
                      // the range check would turn it into the valid pid of Notes.
                      return with({{"processId", 4294967296LL + 701},
                                   {"processStartedAt", "2025-10-09T08:53:20Z"}},
                                  json::array{});
                    },
                    kRequired},
        ReplaceCase{"pidAsBoolean",
                    [] {
                      return with(
                          {{"processId", true}, {"processStartedAt", "2025-10-09T08:53:20Z"}},
                          json::array{});
                    },
                    kRequired},
        ReplaceCase{
            "startAsNumber",
            [] {
              // 1760000000 is the right start time in seconds, so the row fails for its type
              // alone.
              return with({{"processId", 701}, {"processStartedAt", 1760000000}}, json::array{});
            },
            kRequired},
        ReplaceCase{"startNotADate", [] { return with(notes("yesterday"), json::array{}); },
                    kStartMismatch},
        ReplaceCase{"startTwoSecondsLate",
                    [] { return with(notes("2025-10-09T08:53:22.000Z"), json::array{}); },
                    kStartMismatch},
        ReplaceCase{"startTwoSecondsEarly",
                    [] { return with(notes("2025-10-09T08:53:18Z"), json::array{}); },
                    kStartMismatch},
        ReplaceCase{"noSuchProcess",
                    [] {
                      return with(
                          {{"processId", 999999}, {"processStartedAt", "2025-10-09T08:53:20Z"}},
                          json::array{});
                    },
                    kStartMismatch},
        ReplaceCase{"noWindows", [] { return with(notes(), nullptr); }, kWindowsShape},
        ReplaceCase{"windowsNotAnArray",
                    [] {
                      return with(notes(), json::object{{"windowId", "4242"}});
                    },
                    kWindowsShape},
        ReplaceCase{"windowNotAnObject", [] { return with(notes(), json::array{"4242"}); },
                    kWindowsShape},
        ReplaceCase{"sixtyFiveWindows", [] { return with(notes(), repeated(65)); }, kWindowsShape},
        ReplaceCase{"windowIdAsNumber",
                    [] {
                      // Window 4242 exists and belongs to 701; only the JSON number in place of a
                      // string is wrong.
                      return with(notes(), json::array{json::object{{"windowId", 4242}}});
                    },
                    kWindowId},
        ReplaceCase{"windowIdEmpty", [] { return with(notes(), windowList({""})); }, kWindowId},
        ReplaceCase{"windowIdMissing", [] { return with(notes(), json::array{json::object{}}); },
                    kWindowId},
        ReplaceCase{"windowIdNotDigits", [] { return with(notes(), windowList({"42a"})); },
                    kWindowId},
        ReplaceCase{"windowIdSigned", [] { return with(notes(), windowList({"+4242"})); },
                    kWindowId},
        ReplaceCase{"windowIdTooLarge", [] { return with(notes(), windowList({"4294967296"})); },
                    kWindowId},
        ReplaceCase{"windowUnknown",
                    [] {
                      // 4294967295 is the largest 32-bit value, so it passes the format check that
                      // 4294967296 fails and is refused only when the window is looked up. The
                      // details name this id, not the valid one before it.
                      return with(notes(), windowList({"4242", "4294967295"}));
                    },
                    json::object{{"code", "capture_exclusion_window_unavailable"},
                                 {"message", "A window to exclude does not exist"},
                                 {"details", {{"windowId", "4294967295"}}}}},
        ReplaceCase{"windowOfAnotherProcess",
                    [] {
                      // Leading zeros are accepted, so "0009000" means window 9000, which belongs
                      // to Torvix and not to process 701. The details repeat the id exactly as it
                      // was sent.
                      return with(notes(), windowList({"4242", "0009000"}));
                    },
                    json::object{{"code", "capture_exclusion_window_owner_mismatch"},
                                 {"message", "A window to exclude belongs to another process"},
                                 {"details", {{"windowId", "0009000"}}}}}),
    [](const ::testing::TestParamInfo<ReplaceCase>& param) {
      return std::string(param.param.name);
    });

TEST_F(CaptureExclusions, StartTimesWithinTwoSecondsInEveryFormPass) {
  // Against a start of 08:53:20 the second and third texts are 1.9 seconds late and early, and
  // 10:53:20+02:00 is the same instant. Exactly two seconds is refused in the table above, so the
  // limit itself is excluded.
  for (const char* at :
       {"2025-10-09T08:53:20Z", "2025-10-09T08:53:21.900Z", "2025-10-09T08:53:18.1Z",
        "2025-10-09T10:53:20.000+02:00", "2025-10-09T08:53:20.999999Z"}) {
    EXPECT_EQ(result(replace(kA, notes(at), windowList({"4242"}))).at("windows"),
              (json::array{"4242"}))
        << at;
  }
}

TEST_F(CaptureExclusions, SixtyFourEntriesPassTheShapeCheck) {
  EXPECT_EQ(result(replace(kA, notes(), repeated(64))).at("windows"), (json::array{"4242"}));
}

TEST_F(CaptureExclusions, VerifyNoticesAnExcludedWindowThatWentAway) {
  ASSERT_EQ(result(replace(kA, notes(), windowList({"4242"}))).at("windows"),
            (json::array{"4242"}));
  // Quitting Notes takes window 4242 off the desktop while the helper still holds it as excluded.
  control({{"op", "quit"}, {"pid", 701}});
  EXPECT_EQ(error(verify(kA)),
            failure("capture_exclusion_window_unavailable", "An excluded window no longer exists",
                    {{"windowId", "4242"}}));
  // Verification changes nothing, also when it fails.
  EXPECT_EQ(error(verify(kA)).at("code"), "capture_exclusion_window_unavailable");
}

TEST_F(CaptureExclusions, TheNextClientStartsWithNoExclusions) {
  ASSERT_EQ(result(replace(kA, us(), windowList({"9000"}))).at("windows"), (json::array{"9000"}));
  // Destroying the client closes the connection, which should end kA's hold without any clear
  // being sent.
  client.reset();
  std::optional<LineClient> next;
  ASSERT_TRUE(eventually([&] {
    try {
      // On a retry, emplace destroys the previous client before making the new one, so a failed
      // attempt does not keep the helper occupied.
      next.emplace(dir.file("h.sock"));
      const json::object answer =
          next->call("capture.exclusions.verify", {{"ownerGeneration", kA}});
      // While the old connection is still being cleaned up the helper is busy.
      if (answer.contains("error") && answer.at("error").at("code") == "connection_busy")
        return false;
      // Returning true after the check stops the polling, so a wrong code fails at once and does
      // not run into the time limit.
      EXPECT_EQ(error(answer).at("code"), "capture_exclusion_owner_mismatch");
      return true;
    } catch (const std::exception&) {
      // A connection refused or dropped during the changeover is expected and only means another
      // try.
      return false;
    }
  }));
}

}  // namespace
}  // namespace torvix::testing
