// Control requests, in-process and over the control socket: every op does
// what it says, and a bad request answers with an error and changes nothing.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "platform/sim_fixture.hpp"

namespace torvix::platform::sim {
namespace {

using testing::control;
using testing::state;

// Gives each test a new desktop built from minimal.json, so a change made by one test can't reach
// another. The tests rely on what that fixture holds: application 501, window 100 and the elements
// main-window, ok and field.
class SimControlTest : public ::testing::Test {
 protected:
  std::unique_ptr<SimDesktop> desktop = testing::loadFixture("minimal.json");
  // Bound through desktop, so it must stay declared after it: members are initialised in
  // declaration order.
  Accessibility& ax = desktop->desktop().accessibility;

  // Sends a request that must succeed and returns the answer for further checks. A refusal is
  // recorded with the request and the whole answer, and the test goes on, because EXPECT doesn't
  // return.
  json::value ok(std::string_view request) {
    json::object answer = control(*desktop, request);
    EXPECT_EQ(answer.at("ok"), true) << request << " -> " << boost::json::serialize(answer);
    return answer;
  }
};

TEST_F(SimControlTest, UpdateInsertRemove) {
  ok(R"({"op":"update","node":"ok","set":{"enabled":false,"title":"Fine"}})");
  EXPECT_FALSE(ax.copyAttributeValue(desktop->element("ok"), "AXEnabled").value.isTrue());
  EXPECT_EQ(*ax.copyAttributeValue(desktop->element("ok"), "AXTitle").value.string(), "Fine");
  ok(R"({"op":"update","node":"ok","unset":["title"]})");
  EXPECT_EQ(ax.copyAttributeValue(desktop->element("ok"), "AXTitle").error,
            AXError::attributeUnsupported);

  // Index 0 puts the new element in front of the window's two children, which makes three with the
  // new one first.
  ok(R"({"op":"insert","parent":"main-window","index":0,"node":{"id":"new","role":"AXCheckBox","value":1}})");
  const AXArray children =
      *ax.copyAttributeValue(desktop->element("main-window"), "AXChildren").value.array();
  ASSERT_EQ(children.size(), 3u);
  EXPECT_EQ(*children[0].element(), desktop->element("new"));

  // The handle is taken before the removal because the id finds nothing afterwards. A handle kept
  // across the removal can still be passed to a call, which answers invalidUIElement.
  const Element field = desktop->element("field");
  ok(R"({"op":"remove","node":"field"})");
  EXPECT_EQ(ax.copyAttributeValue(field, "AXRole").error, AXError::invalidUIElement);
  EXPECT_FALSE(desktop->element("field"));

  ok(R"({"op":"update","window":100,"set":{"name":"Renamed","onScreen":false}})");
  EXPECT_EQ(desktop->desktop().windowServer.copyWindowList(kWindowListOptionAll)->front().name,
            "Renamed");
  // After this, reading an element of the application answers cannotComplete, so the checks that
  // need attribute values have to come first.
  ok(R"({"op":"update","app":501,"set":{"axTimeout":true}})");
  EXPECT_EQ(ax.copyAttributeValue(desktop->element("ok"), "AXRole").error, AXError::cannotComplete);
  ok(R"({"op":"update","system":{"secureInput":true}})");
  EXPECT_TRUE(desktop->desktop().windowServer.isSecureEventInputEnabled());
}

TEST_F(SimControlTest, AddAppAndQuit) {
  const json::value added =
      ok(R"({"op":"addApp","app":{"bundleId":"com.example.new","name":"New","active":true,
      "windows":[{"bounds":{"x":0,"y":0,"width":10,"height":10},"ax":{"id":"new-window"}}]}})");
  // The request gives neither a pid nor a window number, so the desktop chooses the next ones: 502
  // after 501, and 101 after window 100.
  const Pid pid = static_cast<Pid>(added.at("pid").as_int64());
  EXPECT_EQ(pid, 502);
  EXPECT_EQ(added.at("windows").at(0), 101);
  Workspace& workspace = desktop->desktop().workspace;
  EXPECT_EQ(workspace.frontmostApplication()->pid, pid);
  EXPECT_TRUE(desktop->element("new-window"));

  ok(R"({"op":"quit","pid":502})");
  // Quitting keeps the application's record, marked as terminated, while its elements go away. A
  // second quit is an error, not a silent success.
  EXPECT_TRUE(workspace.runningApplication(pid)->terminated);
  EXPECT_FALSE(desktop->element("new-window"));
  EXPECT_EQ(control(*desktop, R"({"op":"quit","pid":502})").at("error"),
            "pid: the application has already terminated");
}

TEST_F(SimControlTest, BadRequestsAnswerAnErrorAndChangeNothing) {
  // Taken once and compared once after the loop. The cases share this desktop, so each refused
  // request must leave it as the next case expects to find it.
  const json::value before = state(*desktop).at("state");
  struct Case {
    const char* request;
    const char* error;
  };
  // Several cases put a valid part before a bad one, such as hidden before pid, so a request has
  // to be checked as a whole before it is applied. The error's path points at the bad part:
  // events[1].type is in the second event. Index 9 is refused because main-window has two
  // children, which leaves 0 to 2 as places to insert.
  for (
      const Case& c : {
          Case{R"([])", "request: must be a JSON object"},
          Case{R"({})", "op: is required"},
          Case{R"({"op":"dance"})", R"(op: unknown op "dance")"},
          Case{R"({"op":"state","extra":1})", "extra: unknown key"},
          // The valid key before the bad one must not have been applied.
          Case{R"({"op":"update","node":"ok","set":{"title":"Changed","enabled":"no"}})",
               "set.enabled: must be true or false"},
          Case{R"({"op":"update","node":"nope","set":{"title":"x"}})",
               R"(node: no element has the id "nope")"},
          Case{R"({"op":"update","node":"ok","app":501,"set":{}})",
               "update: give exactly one of node, app, window or system"},
          Case{R"({"op":"update","node":"ok","set":{"id":"field"}})",
               R"(set.id: element id "field" is already in use)"},
          Case{R"({"op":"update","app":501,"set":{"hidden":true,"pid":3}})",
               "set.pid: cannot be changed"},
          Case{R"({"op":"update","window":100,"set":{"name":"x","bounds":{"x":0}}})",
               "set.bounds.y: is required"},
          Case{R"({"op":"update","system":{"trusted":false,"tap":"sometimes"}})",
               R"(system.tap: must be "ok" or "fails")"},
          Case{R"({"op":"insert","parent":"main-window","index":9,"node":{}})",
               "index: must be between 0 and 2"},
          Case{R"({"op":"insert","parent":"main-window","node":{"id":"ok"}})",
               R"(node: element id "ok" is already in use)"},
          Case{R"({"op":"addApp","app":{"pid":501}})", "app.pid: pid 501 is already in use"},
          Case{
              R"({"op":"userInput","events":[{"type":"keyDown","unicode":"x"},{"type":"keyDance"}]})",
              "events[1].type: is not an event type"},
      }) {
    // The helper parses the text before the desktop sees it, so the cases must be valid JSON. Text
    // that isn't JSON is tried over the socket below.
    json::object answer = control(*desktop, c.request);
    EXPECT_EQ(answer.at("ok"), false) << c.request;
    EXPECT_EQ(answer.at("error"), c.error) << c.request;
  }
  EXPECT_EQ(state(*desktop).at("state"), before);
}

TEST(SimControlSocket, ServesRequestsEndToEnd) {
  const std::string dir =
      std::filesystem::temp_directory_path() / ("torvix-sim-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = dir + "/control.sock";
  DesktopOptions options = testing::simOptions();
  options.simControlSocket = path;
  {
    std::unique_ptr<DesktopBackend> backend = makeSimDesktop(options);
    EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // One write carries three requests, one to a line. The broken one in the middle must get its
    // own error without ending the connection, so that the state request after it is still
    // answered.
    const std::string requests =
        "{\"op\":\"update\",\"node\":\"save\",\"set\":{\"enabled\":false}}\n"
        "not json\n"
        "{\"op\":\"state\"}\n";
    ASSERT_EQ(::write(fd, requests.data(), requests.size()), static_cast<ssize_t>(requests.size()));
    std::string received;
    char buffer[65536];
    // A stream socket keeps no message boundaries: one read may bring part of an answer or
    // several, so the loop counts newlines until three answers are complete.
    while (std::count(received.begin(), received.end(), '\n') < 3) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      // Zero means the other end closed the connection and -1 a failed read. Stopping here keeps a
      // negative count from reaching append.
      ASSERT_GT(n, 0);
      received.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    std::vector<json::value> answers;
    std::size_t start = 0;
    for (std::size_t nl; (nl = received.find('\n', start)) != std::string::npos; start = nl + 1)
      answers.push_back(boost::json::parse(received.substr(start, nl - start)));
    ASSERT_EQ(answers.size(), 3u);
    EXPECT_EQ(answers[0].at("ok"), true);
    EXPECT_EQ(answers[1].at("ok"), false);
    EXPECT_EQ(answers[2].at("ok"), true);
    // The demo's Save button, now disabled.
    const json::value& notes = answers[2].at("state").at("applications").at(0);
    // The path leads to the first child of the window's first child. It shows that the update on
    // the first line took effect before the state was reported.
    EXPECT_EQ(
        notes.at("windows").at(0).at("ax").at("children").at(0).at("children").at(0).at("enabled"),
        false);
  }
  EXPECT_FALSE(std::filesystem::exists(path));  // removed with the desktop
  // A file that is not a socket is never replaced.
  { std::ofstream(path) << "keep"; }
  EXPECT_THROW(makeSimDesktop(options), DesktopError);
  EXPECT_TRUE(std::filesystem::exists(path));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace torvix::platform::sim
