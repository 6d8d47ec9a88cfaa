#include "runtime/server.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "dispatch/dispatcher.hpp"
#include "helper_test_support.hpp"
#include "runtime/peer_authenticator.hpp"
#include "support/helper_process.hpp"
#include "torvix/core/provider_error.hpp"

namespace torvix {
namespace {

using namespace std::chrono_literals;

// An in-process server whose only allowed peer is this test process.
class ServerTest : public ::testing::Test {
 protected:
  std::string path() const { return dir.file("h.sock"); }

  testing::TempDir dir;
  testing::TestHelper helper;
  PeerAuthenticator authenticator{::getpid(), helper.context.desktop.codeSigning,
                                  helper.context.desktop.system};
  Dispatcher dispatcher{helper.context};
  std::atomic<int> shutdowns{0};
  // What clean-up steps record; declared before the server, which runs them
  // until it is destroyed.
  std::mutex mutex;
  std::vector<std::string> steps;
  std::condition_variable released;
  bool release = false;  // guarded by mutex
  EventSink kept;
  std::optional<Server> server;

  void startServer() {
    server.emplace(path(), authenticator, dispatcher.requestHandler(), helper.context.log,
                   [this] { ++shutdowns; });
  }
  // Clean-up steps run on the connection thread until the server is
  // destroyed, after the test body has returned: they may only reach the
  // fixture, never a local of the body.
  void record(std::string step) {
    std::lock_guard lock(mutex);
    steps.push_back(std::move(step));
  }
};

TEST_F(ServerTest, ListenFailuresNameTheirCause) {
  const std::string fits = dir.path() + "/" + std::string(103 - dir.path().size() - 1, 'a');
  ASSERT_EQ(fits.size(), 103u);
  const std::string existing = dir.file("stale");
  std::ofstream(existing) << "x";
  struct Case {
    std::string path;
    std::optional<std::string> message;
  };
  const Case cases[] = {
      {fits + "b", "Socket path does not fit sun_path"},
      {fits, std::nullopt},
      {existing, "bind() failed: " + std::to_string(EADDRINUSE)},
      {dir.file("missing/h.sock"), "bind() failed: " + std::to_string(ENOENT)},
      {"", "bind() failed: " + std::to_string(ENOENT)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Server subject(c.path, authenticator, dispatcher.requestHandler(), helper.context.log, [] {});
    try {
      subject.listen();
      EXPECT_FALSE(c.message) << "listened";
    } catch (const ProviderError& error) {
      EXPECT_EQ(error.code(), "internal_error");
      EXPECT_EQ(error.message(), c.message.value_or("(listened)"));
    }
  }
  // A stale file is never removed to make room.
  EXPECT_TRUE(testing::fileExists(existing));
}

TEST_F(ServerTest, SocketFileIsForTheOwnerOnly) {
  ::umask(0);
  startServer();
  server->listen();
  ::umask(022);
  struct stat info {};
  ASSERT_EQ(::stat(path().c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(ServerTest, ConnectionCleanupRunsInOrderBeforeTheNextClientIsServed) {
  startServer();
  server->addConnectionCleanup([this] {
    record("exploration");
    std::this_thread::sleep_for(100ms);
  });
  server->addConnectionCleanup([this] { record("recording"); });
  server->addConnectionCleanup([] { throw std::runtime_error("boom"); });
  server->addConnectionCleanup([this] { record("exclusions"); });
  server->listen();
  server->start();
  {
    testing::LineClient first(path());
    EXPECT_EQ(first.call("health").at("ok"), true);
    // A second client while the first is connected is turned away.
    testing::LineClient second(path());
    EXPECT_EQ(second.readObject().at("error").at("code"), "connection_busy");
    EXPECT_EQ(first.call("health").at("ok"), true);
  }
  ASSERT_TRUE(testing::eventually([&] {
    std::lock_guard lock(mutex);
    return !steps.empty();
  }));
  // One arriving while the clean-up runs waits for it and is then served,
  // on a clean slate.
  testing::LineClient early(path());
  EXPECT_EQ(early.call("health").at("ok"), true);
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(steps, (std::vector<std::string>{"exploration", "recording", "exclusions"}));
  }
  // A failing step is logged by type and does not keep the slot taken.
  const std::vector<std::string> lines = helper.system.lines();
  EXPECT_NE(
      std::find(lines.begin(), lines.end(), "error: Connection clean-up failed: runtime_error"),
      lines.end());
}

// Requests are started one at a time; the ones a client sent before it hung
// up are not started once it has gone. A client that only ended its sending
// side still gets every answer.
TEST_F(ServerTest, NothingMoreIsStartedForAClientThatHasGone) {
  dispatcher.registerHandler("test.slow", [this](const Params&, const EventSink&) {
    std::unique_lock lock(mutex);
    steps.push_back("started");
    released.wait(lock, [&] { return release; });
    return json::object{};
  });
  startServer();
  server->addConnectionCleanup([this] { record("ended"); });
  server->listen();
  server->start();
  std::string burst;
  for (int i = 0; i < 5; ++i)
    burst += R"({"id":"s","method":"test.slow","params":{}})"
             "\n";
  {
    testing::LineClient client(path());
    ASSERT_TRUE(client.send(burst));
    ASSERT_TRUE(testing::eventually([&] {
      std::lock_guard lock(mutex);
      return !steps.empty();
    }));
  }
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  released.notify_all();
  ASSERT_TRUE(testing::eventually([&] {
    std::lock_guard lock(mutex);
    return !steps.empty() && steps.back() == "ended";
  }));
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(steps, (std::vector<std::string>{"started", "ended"}));
    steps.clear();
  }

  testing::LineClient halfClosed(path());
  ASSERT_TRUE(halfClosed.send(burst));
  ASSERT_EQ(::shutdown(halfClosed.fd(), SHUT_WR), 0);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(halfClosed.readObject().at("ok"), true) << i;
}

// Out of descriptors for a moment: the helper waits it out and accepts the
// connection that waited.
TEST_F(ServerTest, AcceptingOutlastsRunningOutOfDescriptors) {
  startServer();
  server->listen();
  server->start();
  const int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  {
    // No descriptor at or above the lowest free one can be had.
    const int lowestFree = ::dup(0);
    ASSERT_GE(lowestFree, 0);
    ::close(lowestFree);
    rlimit none = saved;
    none.rlim_cur = static_cast<rlim_t>(lowestFree);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path().c_str(), sizeof address.sun_path - 1);
  const int connected =
      ::connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  const bool failed = testing::eventually([&] {
    const std::vector<std::string> lines = helper.system.lines();
    return std::find(lines.begin(), lines.end(),
                     "error: Accepting a connection failed: 24; trying again") != lines.end();
  });
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_EQ(connected, 0);
  EXPECT_TRUE(failed);

  const std::string request = R"({"id":"1","method":"health","params":{}})"
                              "\n";
  ASSERT_EQ(::send(client, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  pollfd readable{client, POLLIN, 0};
  ASSERT_EQ(::poll(&readable, 1, 5000), 1) << "the waiting connection was never accepted";
  char reply[4096];
  const ssize_t n = ::read(client, reply, sizeof reply);
  ::close(client);
  ASSERT_GT(n, 0);
  EXPECT_NE(std::string(reply, static_cast<std::size_t>(n)).find(R"("ok":true)"),
            std::string::npos);
}

TEST_F(ServerTest, AnEventSinkKeptPastItsConnectionWritesNothing) {
  dispatcher.registerHandler("test.keep", [this](const Params&, const EventSink& events) {
    kept = events;
    return json::object{};
  });
  startServer();
  server->listen();
  server->start();
  {
    testing::LineClient first(path());
    EXPECT_EQ(first.call("test.keep").at("ok"), true);
    kept(json::object{{"n", 1}}, "capture");
    EXPECT_EQ(first.readObject().at("event"), "capture");
  }
  // The next client may well get the same descriptor number.
  const std::unique_ptr<testing::LineClient> second = testing::connectAsClient(path());
  ASSERT_TRUE(second);
  kept(json::object{{"n", 2}}, "capture");
  EXPECT_EQ(second->readLine(200ms), std::nullopt);
}

TEST_F(ServerTest, ShutdownIsReportedAfterItsAnswer) {
  startServer();
  server->listen();
  server->start();
  testing::LineClient client(path());
  EXPECT_EQ(client.call("health").at("ok"), true);
  EXPECT_EQ(shutdowns.load(), 0);
  const json::object answer = client.call("shutdown", {}, "bye");
  EXPECT_EQ(answer,
            (json::object{{"id", "bye"}, {"ok", true}, {"result", {{"shuttingDown", true}}}}));
  ASSERT_TRUE(testing::eventually([&] { return shutdowns.load() == 1; }));
  // Reading goes on after shutdown.
  EXPECT_EQ(client.call("health").at("ok"), true);
}

TEST_F(ServerTest, DestructionEndsTheConnectionAndItsCleanup) {
  startServer();
  server->addConnectionCleanup([this] { steps.push_back("cleaned"); });
  server->listen();
  server->start();
  testing::LineClient client(path());
  EXPECT_EQ(client.call("health").at("ok"), true);
  server.reset();
  EXPECT_EQ(steps, (std::vector<std::string>{"cleaned"}));
  EXPECT_TRUE(client.waitForClose());
}

}  // namespace
}  // namespace torvix
