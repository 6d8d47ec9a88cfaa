// torvix-soak: one client sends a long mix of requests (health, find, tree,
// click, input, keys, capture) to the real helper on the built-in simulated
// desktop while a recording runs and the user's own input is injected, then
// disconnects and reconnects, several times. The helper's resident memory is
// sampled throughout and must not grow once warmed up; every line must be
// whole and every request and input event accounted for. Then the trouble
// cases: reconnecting at once, a client gone with slow requests still queued,
// and the helper out of descriptors while a client connects.
//
//   torvix-soak                       a million requests over four connections
//   torvix-soak --requests 20000      a quick check
//   torvix-soak --sessions 2 --in-flight 8
//   torvix-soak --requests 50000 --mix find,click   only some of the requests
//
// Exit status 0 when every check held, 1 when one did not, 64 for bad usage.
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "resident_memory.hpp"
#include "soak_client.hpp"
#include "support/helper_process.hpp"
#include "trouble_cases.hpp"

namespace {

using namespace torvix;
using namespace std::chrono_literals;

struct Options {
  std::vector<soak::RequestShare> mix{std::begin(soak::kRequestKinds),
                                      std::end(soak::kRequestKinds)};
  std::int64_t requests = 1000000;
  int sessions = 4;
  int inFlight = 4;
  std::int64_t samples = 200;
};

constexpr const char* kUsage =
    "usage: torvix-soak [--requests N] [--sessions N] [--in-flight N] [--samples N]\n"
    "                   [--mix health,find,tree,click,input,keys,capture]\n";

// "find,click" as the shares of the mix; nothing when a name is unknown.
std::optional<std::vector<soak::RequestShare>> parseMix(std::string_view text) {
  std::vector<soak::RequestShare> mix;
  while (!text.empty()) {
    const std::string_view name = text.substr(0, text.find(','));
    text.remove_prefix(std::min(text.size(), name.size() + 1));
    const auto* found =
        std::find_if(std::begin(soak::kRequestKinds), std::end(soak::kRequestKinds),
                     [&](const soak::RequestShare& share) { return share.name == name; });
    if (found == std::end(soak::kRequestKinds)) return std::nullopt;
    mix.push_back(*found);
  }
  if (mix.empty()) return std::nullopt;
  return mix;
}

std::optional<Options> parseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    if (i + 1 >= argc) return std::nullopt;
    if (name == "--mix") {
      std::optional<std::vector<soak::RequestShare>> mix = parseMix(argv[++i]);
      if (!mix) return std::nullopt;
      options.mix = std::move(*mix);
      continue;
    }
    char* end = nullptr;
    const long long value = std::strtoll(argv[++i], &end, 10);
    if (end == nullptr || *end != '\0' || value < 1) return std::nullopt;
    if (name == "--requests") {
      options.requests = value;
    } else if (name == "--sessions") {
      options.sessions = static_cast<int>(std::min<long long>(value, 1000));
    } else if (name == "--in-flight") {
      options.inFlight = static_cast<int>(std::min<long long>(value, 64));
    } else if (name == "--samples") {
      options.samples = value;
    } else {
      return std::nullopt;
    }
  }
  return options;
}

// Samples the helper's memory as answers come in and says how far the run is.
class Observer {
 public:
  Observer(pid_t helper, const Options& options)
      : helper_(helper), total_(options.requests),
        sampleEvery_(std::max<std::int64_t>(1, options.requests / options.samples)),
        reportEvery_(std::max<std::int64_t>(1, options.requests / 10)) {}

  void answered(std::int64_t count) {
    if (count % sampleEvery_ != 0 || count == lastSampled_) return;
    lastSampled_ = count;
    const std::optional<std::int64_t> kib = soak::residentKib(helper_);
    if (!kib) return;
    samples_.push_back({count, *kib});
    if (count % reportEvery_ < sampleEvery_) {
      std::printf("  %9lld of %lld answered, resident %.1f MiB\n", static_cast<long long>(count),
                  static_cast<long long>(total_), static_cast<double>(*kib) / 1024.0);
      std::fflush(stdout);
    }
  }
  const std::vector<soak::MemorySample>& samples() const { return samples_; }

 private:
  pid_t helper_;
  std::int64_t total_;
  std::int64_t sampleEvery_;
  std::int64_t reportEvery_;
  std::int64_t lastSampled_ = -1;
  std::vector<soak::MemorySample> samples_;
};

bool reportCase(const soak::CaseResult& result) {
  std::printf("%s: %s\n", result.name.c_str(), result.summary.c_str());
  for (const std::string& fault : result.faults) std::printf("  FAULT: %s\n", fault.c_str());
  return result.faults.empty();
}

bool report(int session, const soak::SessionResult& result) {
  std::printf("session %d: %lld answered, %lld input events injected, %lld recorded, %lld gaps\n",
              session, static_cast<long long>(result.answered),
              static_cast<long long>(result.injectedEvents),
              static_cast<long long>(result.captureLines), static_cast<long long>(result.gapLines));
  for (const std::string& fault : result.faults) std::printf("  FAULT: %s\n", fault.c_str());
  return result.faults.empty();
}

int run(const Options& options) {
  testing::TempDir dir;
  const std::string socket = dir.file("h.sock");
  const std::string control = dir.file("control.sock");
  // As in production: nothing copied to standard error.
  testing::HelperProcess helper(testing::HelperProcess::standardArguments(socket),
                                {{"TORVIX_AUTOMATION_PLATFORM", "sim"},
                                 {"TORVIX_AUTOMATION_SIM_CONTROL", control},
                                 {"TORVIX_AUTOMATION_LOG", std::nullopt}});
  if (!helper.waitForSocket(socket, 10s) ||
      !testing::eventually([&] { return testing::fileExists(control); })) {
    std::fprintf(stderr, "torvix-soak: the helper did not start: %s\n",
                 helper.stderrText().c_str());
    return 1;
  }
  std::printf("soak: %lld requests over %d connections, %d in flight, helper pid %d\n",
              static_cast<long long>(options.requests), options.sessions, options.inFlight,
              helper.pid());

  soak::SoakClient client(socket, control);
  Observer observer(helper.pid(), options);
  bool allHeld = true;
  std::int64_t left = options.requests;
  for (int session = 1; session <= options.sessions && left > 0; ++session) {
    soak::SessionPlan plan;
    plan.requests = session == options.sessions ? left : options.requests / options.sessions;
    plan.inFlight = options.inFlight;
    plan.mix = soak::interleave(options.mix);
    left -= plan.requests;
    allHeld =
        report(session, client.runSession(plan, [&](std::int64_t n) { observer.answered(n); })) &&
        allHeld;
  }

  const std::int64_t warmUp = std::max<std::int64_t>(options.requests / 10, 1000);
  const soak::MemoryVerdict memory = soak::judge(observer.samples(), warmUp);
  std::printf("%s: %s\n", memory.flat ? "flat" : "GROWING", memory.summary.c_str());
  allHeld = allHeld && memory.flat;

  allHeld = reportCase(soak::reconnectAtOnce(socket, 300)) && allHeld;
  allHeld = reportCase(soak::orphanedRequests(socket, control)) && allHeld;
  allHeld = reportCase(soak::descriptorLimit(socket, helper.pid())) && allHeld;

  if (!helper.running()) {
    std::printf("FAULT: the helper is no longer running\n");
    return 1;
  }
  helper.signal(SIGTERM);
  const std::optional<int> status = helper.waitForExit(10s);
  if (status != 0) {
    std::printf("FAULT: the helper ended with status %d on SIGTERM\n", status.value_or(-1));
    allHeld = false;
  }
  std::printf("%s\n", allHeld ? "soak passed" : "soak FAILED");
  return allHeld ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<Options> options = parseOptions(argc, argv);
  if (!options) {
    std::fputs(kUsage, stderr);
    return 64;
  }
  try {
    return run(*options);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "torvix-soak: %s\n", error.what());
    return 1;
  }
}
