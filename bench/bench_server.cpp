// The socket server's cost: a `health` round trip to the real helper against
// the floor of the same bytes through a bare Unix-socket echo in another
// process, measured in the same run; `health` dispatched in-process; the time
// from starting the binary to a socket that accepts; and the helper's idle
// resident memory.
//
//   bench_server                        all of it
//   bench_server --benchmark_filter=RoundTrip
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>

#include "context/helper_context.hpp"
#include "dispatch/dispatcher.hpp"
#include "none/none_desktop.hpp"
#include "runtime/log.hpp"
#include "support/helper_process.hpp"

namespace {

using torvix::testing::HelperProcess;
using torvix::testing::LineClient;
using torvix::testing::TempDir;
using namespace std::chrono_literals;

const std::string healthRequest = R"({"id":"bench-1","method":"health","params":{}})";

// The real helper on the none desktop, with one connected client. Logging to
// stderr is off, as in production.
struct RunningHelper {
  RunningHelper()
      : helper(HelperProcess::standardArguments(dir.file("h.sock")),
               {{"TORVIX_AUTOMATION_LOG", std::nullopt}}) {
    if (!torvix::testing::eventually([&] {
          const int fd = torvix::testing::connectUnix(dir.file("h.sock"));
          if (fd < 0) return false;
          ::close(fd);
          return true;
        })) {
      throw std::runtime_error("helper did not listen");
    }
    // The probe connection above took the slot for a moment; wait for it to free.
    torvix::testing::eventually([&] {
      client = std::make_unique<LineClient>(dir.file("h.sock"));
      client->sendLine(healthRequest);
      const std::optional<std::string> line = client->readLine();
      response = line.value_or("");
      return response.find("\"ok\":true") != std::string::npos;
    });
  }

  TempDir dir;
  HelperProcess helper;
  std::unique_ptr<LineClient> client;
  std::string response;  // one health answer, for the echo floor
};

// A child process that answers every line it reads with `reply` plus a
// newline: the same bytes each way as a health round trip, with no parsing,
// dispatch or encoding.
struct EchoServer {
  explicit EchoServer(const std::string& reply) {
    const std::string path = dir.file("echo.sock");
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 1) != 0) {
      throw std::runtime_error("echo listen failed");
    }
    pid = ::fork();
    if (pid == 0) {
      serve(listener, reply + "\n");
      ::_exit(0);
    }
    ::close(listener);
    client = std::make_unique<LineClient>(path);
  }
  ~EchoServer() {
    client.reset();
    ::waitpid(pid, nullptr, 0);
  }

  static void serve(int listener, const std::string& reply) {
    const int fd = ::accept(listener, nullptr, nullptr);
    std::string pending;
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) return;
      pending.append(buffer, static_cast<std::size_t>(n));
      for (std::size_t newline; (newline = pending.find('\n')) != std::string::npos;) {
        pending.erase(0, newline + 1);
        std::size_t written = 0;
        while (written < reply.size()) {
          const ssize_t w =
              ::send(fd, reply.data() + written, reply.size() - written, MSG_NOSIGNAL);
          if (w <= 0) return;
          written += static_cast<std::size_t>(w);
        }
      }
    }
  }

  TempDir dir;
  pid_t pid = -1;
  std::unique_ptr<LineClient> client;
};

void roundTrip(benchmark::State& state, LineClient& client) {
  for (auto _ : state) {
    client.sendLine(healthRequest);
    std::optional<std::string> line = client.readLine();
    if (!line) {
      state.SkipWithError("no answer");
      return;
    }
    benchmark::DoNotOptimize(line);
  }
}

void BM_HealthRoundTrip(benchmark::State& state) {
  RunningHelper running;
  roundTrip(state, *running.client);
}
BENCHMARK(BM_HealthRoundTrip)->Unit(benchmark::kMicrosecond);

void BM_EchoFloor(benchmark::State& state) {
  std::string reply;
  {
    RunningHelper running;
    reply = running.response;
  }
  EchoServer echo(reply);
  roundTrip(state, *echo.client);
}
BENCHMARK(BM_EchoFloor)->Unit(benchmark::kMicrosecond);

// Both round trips in one loop, alternating, so that load on the machine hits
// them alike; the counters are the mean of each and their ratio.
void BM_HealthOverEchoFloor(benchmark::State& state) {
  RunningHelper running;
  EchoServer echo(running.response);
  double health = 0;
  double floor = 0;
  const auto once = [](LineClient& client) {
    const auto start = std::chrono::steady_clock::now();
    client.sendLine(healthRequest);
    benchmark::DoNotOptimize(client.readLine());
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
        .count();
  };
  for (auto _ : state) {
    health += once(*running.client);
    floor += once(*echo.client);
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["health_us"] = health / n;
  state.counters["echo_us"] = floor / n;
  state.counters["ratio"] = health / floor;
}
BENCHMARK(BM_HealthOverEchoFloor)->Unit(benchmark::kMicrosecond);

void BM_HealthDispatchInProcess(benchmark::State& state) {
  std::unique_ptr<torvix::platform::DesktopBackend> backend = torvix::platform::makeNoneDesktop();
  const torvix::platform::Desktop desktop = backend->desktop();
  const torvix::Log log(desktop.system, false);
  torvix::HelperContext context(desktop, log);
  torvix::Dispatcher dispatcher(context);
  const torvix::Request request{"bench-1", "health", {}};
  const std::function<void(std::string)> events = [](std::string) {};
  for (auto _ : state) {
    std::string line = dispatcher.handle(request, events);
    benchmark::DoNotOptimize(line);
  }
}
BENCHMARK(BM_HealthDispatchInProcess)->Unit(benchmark::kMicrosecond);

// From fork/exec to the first connection the socket accepts.
void BM_StartToListening(benchmark::State& state) {
  for (auto _ : state) {
    TempDir dir;
    const std::string socket = dir.file("h.sock");
    const auto start = std::chrono::steady_clock::now();
    HelperProcess helper(HelperProcess::standardArguments(socket),
                         {{"TORVIX_AUTOMATION_LOG", std::nullopt}});
    int fd = -1;
    while ((fd = torvix::testing::connectUnix(socket)) < 0) {
      if (std::chrono::steady_clock::now() - start > 5s) {
        state.SkipWithError("helper did not listen");
        return;
      }
      std::this_thread::sleep_for(50us);
    }
    const auto listening = std::chrono::steady_clock::now();
    ::close(fd);
    state.SetIterationTime(std::chrono::duration<double>(listening - start).count());
    helper.signal(SIGTERM);
    helper.waitForExit();
  }
}
BENCHMARK(BM_StartToListening)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

// Resident memory of a helper that has started and served one health request.
void BM_IdleResidentMemory(benchmark::State& state) {
  for (auto _ : state) {
    RunningHelper running;
    std::this_thread::sleep_for(200ms);
    std::ifstream status("/proc/" + std::to_string(running.helper.pid()) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("VmRSS:", 0) == 0) state.counters["rss_kB"] = std::stod(line.substr(6));
    }
  }
}
BENCHMARK(BM_IdleResidentMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
