// One client at a time over the real helper's socket: framing, limits, parse
// failures, the busy check and peer verification.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "support/helper_process.hpp"

namespace torvix {
namespace {

using namespace std::chrono_literals;
using testing::HelperProcess;
using testing::LineClient;
using testing::TempDir;

constexpr std::size_t mebibyte = 1048576;

class HelperConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(helper.waitForSocket(socket())); }
  std::string socket() const { return dir.file("h.sock"); }

  TempDir dir;
  HelperProcess helper{HelperProcess::standardArguments(dir.file("h.sock"))};
};

json::object parse(const std::optional<std::string>& line) {
  if (!line) throw std::runtime_error("no line");
  return boost::json::parse(*line).as_object();
}

json::object failure(const json::value& id, const char* code, const char* message) {
  return json::object{{"id", id}, {"ok", false}, {"error", {{"code", code}, {"message", message}}}};
}

// A health request padded with a string parameter to exactly `size` bytes.
std::string paddedRequest(std::size_t size) {
  const std::string head = R"({"id":"big","method":"health","params":{"pad":")";
  const std::string tail = R"("}})";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

TEST_F(HelperConnectionTest, AnswersHealthAndCapabilities) {
  LineClient client(socket());
  const json::object health = client.call("health", {}, "h");
  EXPECT_EQ(health.at("id"), "h");
  EXPECT_EQ(health.at("result").at("pid"), helper.pid());
  EXPECT_EQ(health.at("result").at("service"), "torvix-macos-automation-provider");
  const json::object capabilities = client.call("capabilities").at("result").as_object();
  // The 31 first, then what goes beyond them; a name leaves `deferred` once it
  // is offered, so the two lists together keep every name.
  EXPECT_GE(capabilities.at("methods").as_array().size(), 31u);
  EXPECT_EQ(capabilities.at("methods").as_array().at(30), "recording.stop");
  EXPECT_EQ(
      capabilities.at("methods").as_array().size() + capabilities.at("deferred").as_array().size(),
      46u);
  // Nothing is granted on the none desktop.
  EXPECT_EQ(capabilities.at("permissions"), (json::object{{"accessibility", "denied"},
                                                          {"inputMonitoring", "denied"},
                                                          {"screenRecording", "denied"}}));
  EXPECT_EQ(capabilities.at("screenshot").at("available"), false);
  for (const json::value& name : capabilities.at("deferred").as_array())
    EXPECT_EQ(client.call(name.as_string()).at("error").at("code"), "method_not_found") << name;
}

TEST_F(HelperConnectionTest, FramesLinesAsSent) {
  LineClient client(socket());
  // Blank lines and lone carriage returns get no answer; CRLF ends a line; a
  // carriage return inside a line is JSON white space and stays.
  ASSERT_TRUE(client.send(
      "\n\r\n\n{\"id\":\"a\",\r\"method\":\"health\"}\r\n{\"id\":\"b\",\"method\":\"health\"}\n"));
  EXPECT_EQ(parse(client.readLine()).at("id"), "a");
  EXPECT_EQ(parse(client.readLine()).at("id"), "b");
  // One request in many pieces is answered once, when complete.
  const std::string request = R"({"id":"c","method":"health"})";
  for (char byte : request) ASSERT_TRUE(client.send(std::string(1, byte)));
  EXPECT_EQ(client.readLine(200ms), std::nullopt);
  ASSERT_TRUE(client.send("\n"));
  EXPECT_EQ(parse(client.readLine()).at("id"), "c");
  EXPECT_EQ(client.readLine(200ms), std::nullopt);
}

TEST_F(HelperConnectionTest, ParseFailuresKeepTheConnection) {
  LineClient client(socket());
  const std::pair<const char*, json::object> cases[] = {
      {"[1,2]", failure(nullptr, "invalid_json", "Request is not a JSON object")},
      {"{\"id\":5,\"method\":\"health\"}",
       failure(nullptr, "invalid_request",
               "Request id must be a non-empty string of at most 128 characters")},
      {"{\"id\":\"m\"}", failure("m", "invalid_request", "Request method is required")},
      {"{\"id\":\"p\",\"method\":\"health\",\"params\":[]}",
       failure("p", "invalid_params", "params must be an object")},
      {"{\"id\":\"u\",\"method\":\"Health\"}",
       failure("u", "method_not_found", "Unknown method Health")},
  };
  for (const auto& [line, expected] : cases) {
    ASSERT_TRUE(client.sendLine(line));
    EXPECT_EQ(parse(client.readLine()), expected) << line;
  }
  EXPECT_EQ(client.call("health").at("ok"), true);
}

TEST_F(HelperConnectionTest, LineOfExactlyOneMebibyteIsServed) {
  LineClient client(socket());
  ASSERT_TRUE(client.sendLine(paddedRequest(mebibyte)));
  const json::object answer = parse(client.readLine(10s));
  EXPECT_EQ(answer.at("id"), "big");
  EXPECT_EQ(answer.at("ok"), true);
}

TEST_F(HelperConnectionTest, LongerLinesEndTheConnection) {
  const json::object tooLarge = failure(nullptr, "request_too_large", "Request line exceeds 1 MiB");
  {
    LineClient client(socket());
    ASSERT_TRUE(client.sendLine(R"({"id":"first","method":"health"})"
                                "\n" +
                                paddedRequest(mebibyte + 1)));
    EXPECT_EQ(parse(client.readLine(10s)).at("id"), "first");
    EXPECT_EQ(parse(client.readLine(10s)), tooLarge);
    EXPECT_TRUE(client.waitForClose());
  }
  {
    // Without any newline the answer comes as soon as the bytes are in.
    LineClient client(socket());
    ASSERT_TRUE(client.send(std::string(mebibyte + 1, ' ')));
    EXPECT_EQ(parse(client.readLine(10s)), tooLarge);
    EXPECT_TRUE(client.waitForClose());
  }
  LineClient next(socket());
  EXPECT_EQ(next.call("health").at("ok"), true);
}

TEST_F(HelperConnectionTest, OneClientAtATime) {
  LineClient first(socket());
  EXPECT_EQ(first.call("health").at("ok"), true);
  {
    LineClient second(socket());
    EXPECT_EQ(parse(second.readLine()),
              failure(nullptr, "connection_busy", "Another client is connected"));
    EXPECT_TRUE(second.waitForClose());
  }
  EXPECT_EQ(first.call("health").at("ok"), true);
  first.close();
  // The slot frees once the helper has seen the end of the first connection.
  EXPECT_TRUE(testing::connectAsClient(socket()));
  EXPECT_FALSE(helper.stderrText().find("error: ") != std::string::npos);
}

TEST_F(HelperConnectionTest, OnlyTheParentProcessMayConnect) {
  const std::string socketPath = socket();
  const std::string answer = testing::inChildProcess([&socketPath] {
    LineClient client(socketPath);
    std::optional<std::string> line = client.readLine();
    return line.value_or("") + (client.waitForClose() ? "|closed" : "|open");
  });
  EXPECT_EQ(
      answer,
      R"({"id":null,"ok":false,"error":{"code":"unauthorized","message":"Peer is not the launching process"}}|closed)");
  EXPECT_TRUE(helper.waitForStderr("error: Rejected a connection: unauthorized\n"));
  // A rejected peer does not count as a client: the parent still gets in.
  LineClient client(socket());
  EXPECT_EQ(client.call("health").at("ok"), true);
}

TEST_F(HelperConnectionTest, BusyIsCheckedBeforeThePeer) {
  LineClient first(socket());
  EXPECT_EQ(first.call("health").at("ok"), true);
  const std::string socketPath = socket();
  const std::string answer = testing::inChildProcess(
      [&socketPath] { return LineClient(socketPath).readLine().value_or(""); });
  EXPECT_EQ(parse(answer), failure(nullptr, "connection_busy", "Another client is connected"));
  EXPECT_EQ(helper.stderrText().find("Rejected"), std::string::npos);
}

// A recording keeps writing events until its finish; a client that ended its
// side without reading them must not keep that write, the finish and so the
// client slot stuck for good.
TEST(HelperConnectionEndTest, AClientThatHalfClosesWithoutReadingFreesTheSlot) {
  TempDir dir;
  const std::string socketPath = dir.file("h.sock");
  HelperProcess helper(HelperProcess::standardArguments(socketPath),
                       {{"TORVIX_AUTOMATION_PLATFORM", "sim"},
                        {"TORVIX_AUTOMATION_SIM_CONTROL", dir.file("control.sock")}});
  ASSERT_TRUE(helper.waitForSocket(socketPath, 10s)) << helper.stderrText();
  LineClient client(socketPath);
  const int small = 4096;
  ASSERT_EQ(::setsockopt(client.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  ASSERT_EQ(client.call("recording.start").at("ok"), true);

  // Far more event lines than the two socket buffers hold.
  json::array events;
  for (int i = 0; i < 2000; ++i) {
    for (const char* type : {"keyDown", "keyUp"}) {
      events.push_back({{"type", type},
                        {"keyCode", 0},
                        {"characters", "a"},
                        {"charactersIgnoringModifiers", "a"}});
    }
  }
  const std::string flood =
      boost::json::serialize(json::object{{"op", "userInput"}, {"events", events}});
  for (int i = 0; i < 10; ++i) {
    LineClient controller(dir.file("control.sock"));
    ASSERT_TRUE(controller.sendLine(flood));
    ASSERT_EQ(controller.readObject(30s).at("ok"), true);
  }
  ASSERT_EQ(::shutdown(client.fd(), SHUT_WR), 0);

  const std::unique_ptr<LineClient> next = testing::connectAsClient(socketPath, 15s);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->call("health").at("result").at("recording"), (json::object{{"active", false}}));
}

TEST(HelperPeerUserTest, ThePeerMustRunAsTheSameUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  TempDir dir;
  const std::string socketPath = dir.file("h.sock");
  int go[2];
  int result[2];
  ASSERT_EQ(::pipe(go), 0);
  ASSERT_EQ(::pipe(result), 0);
  // The helper's parent: it waits for the socket, becomes another user, and
  // connects, so only its user differs.
  const pid_t parent = ::fork();
  if (parent == 0) {
    char byte = 0;
    if (::read(go[0], &byte, 1) != 1 || ::setuid(65534) != 0) ::_exit(1);
    LineClient client(socketPath);
    const std::string line = client.readLine().value_or("");
    if (::write(result[1], line.data(), line.size()) < 0) ::_exit(1);
    ::_exit(0);
  }
  ::close(go[0]);
  ::close(result[1]);
  HelperProcess helper(HelperProcess::standardArguments(socketPath, parent));
  ASSERT_TRUE(helper.waitForSocket(socketPath));
  // Open the way to the socket for the other user, for this test only.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0);
  ASSERT_EQ(::chmod(socketPath.c_str(), 0666), 0);
  ASSERT_EQ(::write(go[1], "g", 1), 1);
  std::string answer;
  char buffer[512];
  for (ssize_t n; (n = ::read(result[0], buffer, sizeof buffer)) > 0;)
    answer.append(buffer, static_cast<std::size_t>(n));
  ::close(go[1]);
  ::close(result[0]);
  ::waitpid(parent, nullptr, 0);
  EXPECT_EQ(parse(answer), failure(nullptr, "unauthorized", "Peer runs as another user"));
  // Its parent gone, the helper ends on its own.
  EXPECT_EQ(helper.waitForExit(), 0);
}

}  // namespace
}  // namespace torvix
