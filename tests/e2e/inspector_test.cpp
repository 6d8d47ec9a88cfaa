// torvixctl inspect from the outside, as the page (or anyone else on this
// machine) would reach it: the address it prints, who is turned away, the API's
// answers and errors, one request at a time, and the events socket.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "e2e/torvixctl_harness.hpp"

#ifndef TORVIXCTL_BINARY
#error "TORVIXCTL_BINARY must name the built torvixctl"
#endif

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace fs = std::filesystem;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

// Only guards against a hang; nothing asserts on how long anything takes.
constexpr auto hangGuard = std::chrono::seconds(60);

// `torvixctl --sim --sim-control ... inspect --port 0` in a scratch TMPDIR,
// with the address it printed. With `keptSession`, plain `torvixctl inspect`
// with TORVIXCTL_SESSION set to that folder instead.
class Inspector {
 public:
  // The steps have to keep this order: the scratch folder must exist before TMPDIR can name it,
  // and the pipe before the child gets its writing end. The constructor returns once readAddress()
  // has found the address, so a test can send its first request straight away.
  explicit Inspector(std::optional<std::string> keptSession = std::nullopt) {
    // mkdtemp overwrites the six X's in place, so it needs a writable string, and the same string
    // then holds the real folder name.
    std::string pattern = "/tmp/tvx-insp-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    scratch_ = pattern;
    control_ = (scratch_ / "sim-control.sock").string();
    std::vector<std::string> env;
    // Inherited copies of these variables are dropped and not merely overridden. If the tests run
    // with TMPDIR=/var/tmp, that entry is skipped here and the scratch folder is appended below,
    // which leaves a single TMPDIR for the child to find.
    for (char** entry = environ; *entry != nullptr; ++entry) {
      std::string text(*entry);
      if (!text.starts_with("TMPDIR=") && !text.starts_with("TORVIX_AUTOMATION_") &&
          !text.starts_with("TORVIXCTL_SESSION="))
        env.push_back(text);
    }
    env.push_back("TMPDIR=" + scratch_.string());
    std::vector<std::string> argv{TORVIXCTL_BINARY};
    if (keptSession) {
      env.push_back("TORVIXCTL_SESSION=" + *keptSession);
    } else {
      argv.insert(argv.end(), {"--sim", "--sim-control", control_});
    }
    // Port 0 leaves the choice of a port to the system, so tests can run side by side; the number
    // chosen has to be read back from the output.
    argv.insert(argv.end(), {"inspect", "--port", "0"});
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    const int spawned = torvixctl_test::spawnAsFromATerminal(pid_, argv, env, {-1, out[1], -1});
    // The parent's writing end must be closed before anything is read. While it stays open, read()
    // cannot report end of file when torvixctl exits, and a failed start would show up only after
    // the whole hang guard. It is closed ahead of the spawn check so that a failed spawn releases
    // it too.
    close(out[1]);
    stdout_ = out[0];
    if (spawned != 0) throw std::runtime_error("cannot start torvixctl");
    readAddress();
  }

  ~Inspector() {
    // waitForExit() sets pid_ to -1, so a child already reaped is not signalled here, when its
    // number might belong to another process. One that is still running is killed and then reaped,
    // so it does not remain a zombie.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (stdout_ >= 0) close(stdout_);
    // The overload with an error_code does not throw on a file system error, which matters inside
    // a destructor.
    std::error_code ignored;
    fs::remove_all(scratch_, ignored);
  }

  unsigned short port() const { return port_; }
  const std::string& token() const { return token_; }
  // path("api/call") gives "/<token>/api/call", and path("") gives "/<token>/", the address of the
  // page itself.
  std::string path(const std::string& inner) const { return "/" + token_ + "/" + inner; }
  // Scheme, host and port with no slash at the end, the form a browser uses in an Origin header.
  // host() is the same without the scheme, for the Host header.
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  const std::string& controlSocket() const { return control_; }

  // Ctrl-C, as at a terminal: the exit status.
  int interrupt() {
    kill(pid_, SIGINT);
    return waitForExit();
  }

  // Call this once for each Inspector: it reaps the child and leaves pid_ at -1, which waitpid
  // would take to mean any child. It waits without a limit. A death by signal is reported as a
  // shell does it, so SIGINT (2) gives 128 + 2 = 130, the same value as a plain exit with status
  // 130.
  int waitForExit() {
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // What torvixctl left in its TMPDIR (the control socket is the test's).
  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(scratch_)) {
      if (entry.path() != control_) names.push_back(entry.path().filename().string());
    }
    return names;
  }

 private:
  // Output may arrive in pieces, so it is collected in printed_ and the whole text is searched
  // again after each read. The pattern asks for the slash after the 64 hex digits, so an address
  // cut off in the middle does not match yet.
  void readAddress() {
    const std::regex address(R"(http://127\.0\.0\.1:(\d+)/([0-9a-f]{64})/)");
    const auto deadline = Clock::now() + hangGuard;
    while (Clock::now() < deadline) {
      std::smatch match;
      if (std::regex_search(printed_, match, address)) {
        port_ = static_cast<unsigned short>(std::stoi(match[1]));
        token_ = match[2];
        return;
      }
      pollfd watched{stdout_, POLLIN, 0};
      // Waiting at most a second at a time lets the loop look at the deadline again even when
      // torvixctl prints nothing.
      if (poll(&watched, 1, 1000) <= 0) continue;
      char buffer[4096];
      ssize_t n = read(stdout_, buffer, sizeof buffer);
      // End of file means that nobody holds the writing end any more, so no address can follow;
      // the error below then shows what was printed instead of waiting for the deadline.
      if (n <= 0) break;
      printed_.append(buffer, static_cast<std::size_t>(n));
    }
    throw std::runtime_error("torvixctl printed no address: " + printed_);
  }

  fs::path scratch_;
  std::string control_;
  pid_t pid_ = -1;
  int stdout_ = -1;
  std::string printed_;
  unsigned short port_ = 0;
  std::string token_;
};

struct Reply {
  unsigned status = 0;
  std::string contentType;
  std::string location;
  std::string body;
  // A body that is not a JSON object is recorded as a test failure and yields an empty object.
  // Callers that go through errorCode() then see "", while at() on the empty object throws and
  // ends the test.
  boost::json::object json() const {
    boost::json::error_code error;
    auto value = boost::json::parse(body, error);
    if (error || !value.is_object()) {
      ADD_FAILURE() << "not a JSON object: " << body;
      return {};
    }
    return value.as_object();
  }
};

struct Headers {
  std::optional<std::string> host;  // nothing: the inspector's own
  // When empty, no Origin header is sent, as when an address is typed into a browser.
  std::optional<std::string> origin;
};

// Opens a connection of its own for each request and blocks until the whole response is in.
// Connection and protocol errors are thrown, and so fail the test; an HTTP error status is an
// ordinary Reply.
Reply send(const Inspector& inspector, http::verb verb, const std::string& target,
           const std::string& body = "", const Headers& headers = {}) {
  net::io_context io;
  tcp::socket socket(io);
  socket.connect({net::ip::address_v4::loopback(), inspector.port()});
  // Beast writes the version as major times ten plus minor, so 11 is HTTP/1.1.
  http::request<http::string_body> request{verb, target, 11};
  request.set(http::field::host, headers.host.value_or(inspector.host()));
  if (headers.origin) request.set(http::field::origin, *headers.origin);
  if (!body.empty()) {
    request.set(http::field::content_type, "application/json");
    request.body() = body;
  }
  // Derives Content-Length from the body, so it must come after the body is set; otherwise the
  // server would not know how much to read.
  request.prepare_payload();
  http::write(socket, request);
  beast::flat_buffer buffer;
  http::response<http::string_body> response;
  http::read(socket, buffer, response);
  return {response.result_int(), std::string(response[http::field::content_type]),
          std::string(response[http::field::location]), response.body()};
}

// Posts as the inspector's own page would, with its own origin. The status tells what the
// inspector made of the call; whether the helper succeeded is found in "ok" inside "answer".
Reply callApi(const Inspector& inspector, const std::string& body) {
  return send(inspector, http::verb::post, inspector.path("api/call"), body,
              {std::nullopt, inspector.origin()});
}

// Works on the inspector's own error bodies and on a helper's answer alike, since both keep the
// code under "error". It returns "" when there is no error object, so comparing with an expected
// code fails instead of throwing.
std::string errorCode(const boost::json::object& object) {
  const auto* error = object.if_contains("error");
  if (!error || !error->is_object()) return "";
  return std::string(error->as_object().at("code").as_string());
}

// One request to the simulated desktop's control socket.
boost::json::object control(const std::string& path, const boost::json::object& request) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The structure starts zeroed and the copy stops one byte short of the end, so the path stays
  // null-terminated. A scratch path such as /tmp/tvx-insp-XXXXXX/sim-control.sock has 37
  // characters and fits easily.
  path.copy(address.sun_path, sizeof address.sun_path - 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    ADD_FAILURE() << "cannot connect to the control socket";
    return {};
  }
  std::string line = boost::json::serialize(request) + "\n";
  EXPECT_EQ(write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  std::string answer;
  char buffer[65536];
  // A stream socket may deliver the answer in several parts; the newline marks its end.
  while (answer.find('\n') == std::string::npos) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  close(fd);
  // The final newline is whitespace to the parser. If the connection closed without an answer,
  // parse throws here and the test fails.
  return boost::json::parse(answer).as_object();
}

// GoogleTest builds a new fixture for each test, so each one gets its own torvixctl, token and
// scratch folder, and a test that kills the helper or ends the inspector does not disturb the
// next.
class InspectorTest : public ::testing::Test {
 protected:
  Inspector inspector;
};

TEST_F(InspectorTest, PrintsItsAddressAndServesThePageOnlyWithTheToken) {
  EXPECT_NE(inspector.port(), 0);
  auto page = send(inspector, http::verb::get, inspector.path(""));
  EXPECT_EQ(page.status, 200u);
  EXPECT_EQ(page.contentType, "text/html; charset=utf-8");
  EXPECT_NE(page.body.find("inspector.js"), std::string::npos);
  auto script = send(inspector, http::verb::get, inspector.path("inspector.js"));
  EXPECT_EQ(script.status, 200u);
  EXPECT_EQ(script.contentType, "text/javascript; charset=utf-8");

  // The token without its slash redirects to the form with one. Relative names in a page resolve
  // against its last slash, so the slash keeps them below the token.
  auto bare = send(inspector, http::verb::get, "/" + inspector.token());
  EXPECT_EQ(bare.status, 302u);
  EXPECT_EQ(bare.location, inspector.path(""));
  EXPECT_EQ(send(inspector, http::verb::get, inspector.path("nothing.html")).status, 404u);

  std::string wrong = inspector.token();
  // Keeps the length and stays within hex digits, yet is certain to differ: a final '0' becomes
  // '1', and anything else becomes '0'.
  wrong.back() = wrong.back() == '0' ? '1' : '0';
  const std::string port = std::to_string(inspector.port());
  struct Case {
    const char* what;
    std::string target;
    Headers headers;
  };
  // The first six cases have a wrong or misplaced token and no foreign header. The other five
  // carry the right token, so there it must be the Origin or Host header that gets them refused.
  // "/api/call" is a GET here and still gives 403, not the 405 that a GET with the token gets, so
  // the token is checked before the method.
  const std::vector<Case> refused{
      {"no token", "/", {}},
      {"no token, the page's file", "/inspector.js", {}},
      {"a token that differs in its last digit", "/" + wrong + "/", {}},
      {"a prefix of the token", "/" + inspector.token().substr(0, 32) + "/", {}},
      {"the token in the query instead", "/?token=" + inspector.token(), {}},
      {"the API without the token", "/api/call", {}},
      {"another site's page", inspector.path(""), {std::nullopt, "http://evil.example"}},
      {"another port of this machine", inspector.path(""), {std::nullopt, "http://127.0.0.1:1"}},
      {"a page served over https", inspector.path(""), {std::nullopt, "https://127.0.0.1:" + port}},
      {"a null origin (a sandboxed frame, a file)", inspector.path(""), {std::nullopt, "null"}},
      {"a rebound host name", inspector.path(""), {"evil.example:" + port, std::nullopt}},
  };
  for (const auto& c : refused) {
    auto reply = send(inspector, http::verb::get, c.target, "", c.headers);
    EXPECT_EQ(reply.status, 403u) << c.what;
    EXPECT_EQ(errorCode(reply.json()), "forbidden") << c.what;
  }
  // The API refuses another origin before it reads the body, so nothing is sent.
  auto foreign =
      send(inspector, http::verb::post, inspector.path("api/call"),
           R"({"method":"element.click","params":{}})", {std::nullopt, "http://evil.example"});
  EXPECT_EQ(foreign.status, 403u);
}

TEST_F(InspectorTest, PassesHelperAnswersThroughAsTheyAre) {
  auto health = callApi(inspector, R"({"method":"health"})");
  ASSERT_EQ(health.status, 200u) << health.body;
  auto object = health.json();
  const auto& request = object.at("request").as_object();
  EXPECT_EQ(request.at("method"), "health");
  // The call had no params; the request sent on has an empty object in their place.
  EXPECT_EQ(request.at("params"), boost::json::object{});
  // The page may not choose an id, so the one in the answer is compared with the one in the
  // request that the inspector reports having sent.
  EXPECT_EQ(object.at("answer").at("id"), request.at("id"));
  EXPECT_EQ(object.at("answer").at("ok"), true);
  EXPECT_EQ(object.at("answer").at("result").at("service"), "torvix-macos-automation-provider");

  // The helper's own failure is an answer like any other: 200, untouched.
  auto missing = callApi(
      inspector,
      R"({"method":"element.find","params":{"selector":{"bundleId":"com.example.none"},"timeoutMs":1}})");
  ASSERT_EQ(missing.status, 200u) << missing.body;
  // json() returns by value and answer below refers into the result, so the object needs a name to
  // stay alive.
  const auto missingObject = missing.json();
  const auto& answer = missingObject.at("answer").as_object();
  EXPECT_EQ(answer.at("ok"), false);
  EXPECT_EQ(errorCode(answer), "target_app_not_running");
  EXPECT_EQ(answer.at("error").at("details").at("dispatch"), "none");
  // Byte for byte as the helper wrote it, numbers included.
  auto window =
      callApi(inspector,
              R"({"method":"window.get","params":{"selector":{"bundleId":"com.example.notes"}}})");
  // The raw text is searched because parsing would hide a rewritten number: 120 and 1.2E2 mean the
  // same value but are different bytes.
  EXPECT_NE(window.body.find(R"("frame":{"x":120,"y":80)"), std::string::npos) << window.body;
}

TEST_F(InspectorTest, RefusesCallsThePageDoesNotMakeWithClearErrors) {
  struct Case {
    const char* body;
    unsigned status;
    const char* code;
    const char* message;
  };
  const Case cases[] = {
      {"not json", 400, "invalid_request", "The request body is not valid JSON"},
      {"[1]", 400, "invalid_request", "The request body must be a JSON object"},
      {R"({"params":{}})", 400, "invalid_request", "method must be a non-empty string"},
      {R"({"method":""})", 400, "invalid_request", "method must be a non-empty string"},
      {R"({"method":"health","params":[]})", 400, "invalid_request",
       "params must be a JSON object"},
      {R"({"method":"health","id":"7"})", 400, "invalid_request",
       "Unknown member id: a call has only method and params"},
      {R"({"method":"shutdown"})", 400, "method_not_allowed",
       "The inspector does not send shutdown"},
      {R"({"method":"app.launch","params":{"bundleId":"com.example.notes"}})", 400,
       "method_not_allowed", "The inspector does not send app.launch"},
      {R"({"method":"screen.capture","params":{"path":"/tmp/x.png"}})", 400, "invalid_request",
       "The inspector writes no files: screen.capture without path"},
  };
  for (const auto& c : cases) {
    auto reply = callApi(inspector, c.body);
    EXPECT_EQ(reply.status, c.status) << c.body;
    auto object = reply.json();
    EXPECT_EQ(errorCode(object), c.code) << c.body;
    // at() throws when the member is absent, so this stops first and names the case that failed.
    ASSERT_TRUE(object.contains("error")) << c.body;
    auto message = std::string(object.at("error").at("message").as_string());
    // The table holds how a message begins; what follows it, such as details of a parse error, is
    // left open.
    EXPECT_TRUE(message.starts_with(c.message)) << c.body << ": " << message;
  }
  // These two GETs have the token but no Origin header, and they get past the origin check: the
  // answers are about the method and the missing WebSocket upgrade, not 403.
  auto get = send(inspector, http::verb::get, inspector.path("api/call"));
  EXPECT_EQ(get.status, 405u);
  auto notSocket = send(inspector, http::verb::get, inspector.path("api/events"));
  EXPECT_EQ(notSocket.status, 400u);
  // Still in service after all that.
  EXPECT_EQ(callApi(inspector, R"({"method":"health"})").status, 200u);
}

TEST_F(InspectorTest, SendsOneRequestToTheHelperAtATime) {
  // A find that waits for an element that never comes keeps the helper busy
  // until its timeout; health calls meanwhile are refused, not sent.
  auto slowFind = [this] {
    // The async policy forces a separate thread. A deferred call would not run until get(), so the
    // find would never be in flight while the loop below sends its health calls.
    return std::async(std::launch::async, [this] {
      return callApi(
          inspector,
          R"({"method":"element.find","params":{"selector":{"bundleId":"com.example.notes",)"
          R"("path":[{"role":"AXButton","title":"Never"}]},"timeoutMs":2000}})");
    });
  };
  auto slow = slowFind();
  bool refused = false;
  // Which call arrives first is up to the scheduler, so the loop accepts each order. A health call
  // answered with 200 came before the find or after its end, and the loop goes on; one answered
  // with 409 met the find in flight, which is what the test is after.
  while (!refused) {
    if (slow.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
      auto early = slow.get();
      // It came while a health call was in flight: it was the one refused.
      ASSERT_EQ(early.status, 409u) << "the find ended before any call met it in flight";
      slow = slowFind();
      continue;
    }
    auto reply = callApi(inspector, R"({"method":"health"})");
    if (reply.status == 409u) {
      refused = true;
      EXPECT_EQ(errorCode(reply.json()), "busy");
    } else {
      EXPECT_EQ(reply.status, 200u) << reply.body;
    }
  }
  // Waits for the find to run out its 2000 ms. Its own timeout as the answer shows that the
  // refused health calls did not disturb it, and the last call shows that the helper is free
  // again.
  auto first = slow.get();
  ASSERT_EQ(first.status, 200u) << first.body;
  EXPECT_EQ(errorCode(first.json().at("answer").as_object()), "operation_timeout");
  EXPECT_EQ(callApi(inspector, R"({"method":"health"})").status, 200u);
}

TEST_F(InspectorTest, EventSocketCarriesTheRecordingAndTurnsOtherOriginsAway) {
  net::io_context io;
  auto open = [&](const std::string& origin) {
    auto ws = std::make_unique<websocket::stream<tcp::socket>>(io);
    ws->next_layer().connect({net::ip::address_v4::loopback(), inspector.port()});
    // The WebSocket client sends no Origin by itself; the decorator adds one to the upgrade
    // request before it goes out.
    ws->set_option(websocket::stream_base::decorator(
        [origin](websocket::request_type& request) { request.set(http::field::origin, origin); }));
    websocket::response_type response;
    beast::error_code ec;
    // With an error_code a refused upgrade does not throw, and response still holds the HTTP
    // status: 403 when turned away, 101 when the protocol was switched.
    ws->handshake(response, inspector.host(), inspector.path("api/events"), ec);
    return std::make_pair(std::move(ws), response.result_int());
  };
  EXPECT_EQ(open("http://evil.example").second, 403u);
  auto [ws, status] = open(inspector.origin());
  ASSERT_EQ(status, 101u);

  // The socket is already open at this point, so the first event of the recording cannot come
  // before there is a listener.
  auto started = callApi(inspector, R"({"method":"recording.start","params":{}})");
  ASSERT_EQ(started.json().at("answer").at("ok"), true) << started.body;
  // The user clicks Save (at its centre in the demo desktop).
  auto delivered =
      control(inspector.controlSocket(),
              {{"op", "userInput"},
               {"events", boost::json::array{{{"type", "leftMouseDown"}, {"x", 168}, {"y", 130}},
                                             {{"type", "leftMouseUp"}, {"x", 168}, {"y", 130}}}}});
  ASSERT_EQ(delivered.at("ok"), true) << boost::json::serialize(delivered);
  beast::flat_buffer buffer;
  // Blocks until one complete message has arrived. Two events were delivered, and this first
  // message must be the press, with sequence 1; the release is not read.
  ws->read(buffer);
  auto line = boost::json::parse(beast::buffers_to_string(buffer.data())).as_object();
  EXPECT_EQ(line.at("event"), "capture");
  const auto& payload = line.at("payload").as_object();
  EXPECT_EQ(payload.at("action"), "down");
  EXPECT_EQ(payload.at("element").at("identifier"), "save-button");
  EXPECT_EQ(payload.at("sequence"), 1);
}

TEST_F(InspectorTest, CtrlCShutsTheHelperDownAndLeavesNothingBehind) {
  // An answered call proves that the helper is up before the interrupt, so the test covers ending
  // a running helper and not just an early exit.
  ASSERT_EQ(callApi(inspector, R"({"method":"health"})").status, 200u);
  EXPECT_EQ(inspector.interrupt(), 130);
  EXPECT_TRUE(inspector.leftovers().empty());
}

TEST_F(InspectorTest, EndsWithStatus2WhenTheHelperGoesAway) {
  auto health = callApi(inspector, R"({"method":"health"})");
  ASSERT_EQ(health.status, 200u);
  // This is the helper's own process id, taken from its health answer, not that of torvixctl.
  // Killing it leaves torvixctl to notice the loss and end by itself, since nothing signals it
  // before waitForExit().
  auto pid = health.json().at("answer").at("result").at("pid").as_int64();
  ASSERT_EQ(kill(static_cast<pid_t>(pid), SIGKILL), 0);
  EXPECT_EQ(inspector.waitForExit(), 2);
  EXPECT_TRUE(inspector.leftovers().empty());
}

// `torvixctl start` or `stop` with TORVIXCTL_SESSION set; its exit status.
int keptCommand(const std::string& session, const std::vector<std::string>& args) {
  // The session path and the binary are quoted for the shell, the arguments are not, so pass plain
  // words. {"--sim", "start"} ends the command with: --sim start.
  std::string command = "TORVIXCTL_SESSION='" + session + "' '" TORVIXCTL_BINARY "'";
  for (const auto& arg : args) command += " " + arg;
  int status = std::system((command + " >/dev/null 2>&1").c_str());
  // -1 is no possible exit status, so a command that did not end normally cannot pass for success.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A session folder for `torvixctl start`; whatever is kept there is stopped
// and the folder removed at the end, also when the test fails half-way.
struct KeptSessionFolder {
  KeptSessionFolder() {
    std::string pattern = "/tmp/tvx-kept-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path = pattern;
  }
  ~KeptSessionFolder() {
    // Runs even after a test has stopped the session itself, so its status is ignored. It must
    // precede the removal, as the command works on this folder.
    keptCommand(path, {"stop"});
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  std::string path;
};

TEST(InspectorKept, DrivesTheKeptHelperAndLeavesItRunning) {
  KeptSessionFolder session;
  ASSERT_EQ(keptCommand(session.path, {"--sim", "start"}), 0);
  std::int64_t helperPid = 0;
  {
    // The inner block destroys the Inspector before the helper is checked, so the helper has to
    // outlive the interrupt as well as the removal of the inspector's scratch folder.
    Inspector inspector(session.path);
    auto health = callApi(inspector, R"({"method":"health"})");
    ASSERT_EQ(health.status, 200u) << health.body;
    helperPid = health.json().at("answer").at("result").at("pid").as_int64();
    EXPECT_EQ(inspector.interrupt(), 130);
  }
  // Signal 0 delivers nothing; kill just reports whether the process exists.
  EXPECT_EQ(kill(static_cast<pid_t>(helperPid), 0), 0)
      << "the kept helper did not outlive the inspector";
  EXPECT_EQ(keptCommand(session.path, {"stop"}), 0);
}

}  // namespace
