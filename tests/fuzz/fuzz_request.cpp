// Request lines, read and dispatched against the built-in simulated desktop in
// this process. One input is up to eight lines, answered in order on a fresh
// desktop, as one connection would be. Every line gets exactly one answer line
// for its id; no handler error other than a ProviderError reaches the
// dispatcher; event lines are whole; and no log line quotes text a request
// carried.
//
// Nothing real is touched: the desktop is simulated, image files the helper
// would write are only counted, and time is virtual, so a wait costs no real time
// (after a few sleeps within one request the clock leaps past any timeout).
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "context/helper_context.hpp"
#include "dispatch/dispatcher.hpp"
#include "fuzz_support.hpp"
#include "runtime/log.hpp"
#include "sim/sim_desktop.hpp"
#include "support/forwarding_system.hpp"
#include "torvix/core/framing.hpp"
#include "torvix/core/text.hpp"

namespace {

using namespace torvix;

constexpr std::size_t kMaxLines = 8;
// Sleeps one request may take before the clock leaps forward by more than
// the longest timeout any method accepts.
constexpr int kSleepsBeforeLeap = 4;
constexpr std::chrono::seconds kLeap{1000};

// The simulated desktop's System with virtual time, the log kept, prompt
// markers in a folder of this process, and captured images counted, not written.
class FuzzSystem final : public torvix::testing::ForwardingSystem {
 public:
  FuzzSystem(platform::System& inner, std::string folder)
      : ForwardingSystem(inner), folder_(std::move(folder)), wallStart_(inner.now()),
        uptimeStart_(inner.uptimeSeconds()) {}

  std::string temporaryDirectory() override { return folder_; }
  std::string currentDirectory() override { return folder_; }
  std::string resolvingSymlinks(const std::string& path) override { return path; }

  std::chrono::system_clock::time_point now() override {
    return wallStart_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(elapsed());
  }
  double uptimeSeconds() override { return uptimeStart_ + elapsed().count(); }
  void sleepFor(std::chrono::duration<double> seconds) override {
    std::lock_guard hold(mutex_);
    virtual_ += std::max(seconds, std::chrono::duration<double>(0));
    if (++sleepsThisRequest_ > kSleepsBeforeLeap) virtual_ += kLeap;
  }

  void log(platform::LogLevel, std::string_view message) override {
    std::lock_guard hold(mutex_);
    lines_.emplace_back(message);
  }
  std::optional<std::string> createPrivateDirectory(const std::string& path) override {
    TORVIX_FUZZ_CHECK(path.starts_with(folder_));
    return platform::System::createPrivateDirectory(path);
  }
  int createExclusiveFile(const std::string& path, mode_t mode) override {
    TORVIX_FUZZ_CHECK(path.starts_with(folder_));
    return platform::System::createExclusiveFile(path, mode);
  }
  void writeFileAtomically(const std::string& path, std::span<const std::uint8_t> bytes) override {
    TORVIX_FUZZ_CHECK(path.starts_with("/"));
    std::lock_guard hold(mutex_);
    written_ += bytes.size();
  }

  // A new request: its sleeps count afresh, and its log lines are new.
  void beginRequest() {
    std::lock_guard hold(mutex_);
    sleepsThisRequest_ = 0;
    lines_.clear();
  }
  std::vector<std::string> logLines() {
    std::lock_guard hold(mutex_);
    return lines_;
  }

 private:
  std::chrono::duration<double> elapsed() {
    std::lock_guard hold(mutex_);
    return virtual_;
  }

  const std::string folder_;
  const std::chrono::system_clock::time_point wallStart_;
  const double uptimeStart_;
  std::mutex mutex_;
  std::chrono::duration<double> virtual_{0};
  int sleepsThisRequest_ = 0;
  std::vector<std::string> lines_;
  std::size_t written_ = 0;
};

// A folder of this fuzzing process for prompt markers, removed at exit.
class MarkerFolder {
 public:
  MarkerFolder() {
    std::string pattern = "/tmp/tvx-fuzz-XXXXXX";
    TORVIX_FUZZ_CHECK(::mkdtemp(pattern.data()) != nullptr);
    path_ = pattern;
  }
  ~MarkerFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

const std::string& markerFolder() {
  static const MarkerFolder folder;
  return folder.path();
}

// Event lines written while requests run, from any thread.
class EventLines {
 public:
  void add(std::string line) {
    std::lock_guard hold(mutex_);
    lines_.push_back(std::move(line));
  }
  std::vector<std::string> take() {
    std::lock_guard hold(mutex_);
    return std::exchange(lines_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// One encoded line: a single JSON object of valid UTF-8 with exactly one
// newline, at its end.
json::object checkedLine(const std::string& line) {
  TORVIX_FUZZ_CHECK(!line.empty() && line.back() == '\n');
  TORVIX_FUZZ_CHECK(std::count(line.begin(), line.end(), '\n') == 1);
  TORVIX_FUZZ_CHECK(text::isValidUtf8(line));
  boost::json::error_code ec;
  json::value value = boost::json::parse(std::string_view(line).substr(0, line.size() - 1), ec);
  TORVIX_FUZZ_CHECK(!ec && value.is_object());
  return std::move(value.get_object());
}

// TORVIX_FUZZ_ECHO=1 prints every answer line, to see what a seed reaches.
bool echoAnswers() {
  static const bool echo = std::getenv("TORVIX_FUZZ_ECHO") != nullptr;
  return echo;
}

void checkAnswer(const std::string& line, const std::optional<std::string>& id,
                 FuzzSystem& system) {
  if (echoAnswers()) std::fprintf(stderr, "%s", line.c_str());
  const json::object answer = checkedLine(line);
  TORVIX_FUZZ_CHECK(answer.size() == 3);
  if (id) {
    TORVIX_FUZZ_CHECK(answer.at("id") == json::value(*id));
  } else {
    TORVIX_FUZZ_CHECK(answer.at("id").is_null());
  }
  const json::value& ok = answer.at("ok");
  TORVIX_FUZZ_CHECK(ok.is_bool());
  if (ok.get_bool()) {
    TORVIX_FUZZ_CHECK(answer.at("result").is_object());
    return;
  }
  const json::object& error = answer.at("error").as_object();
  const json::string& code = error.at("code").as_string();
  TORVIX_FUZZ_CHECK(!code.empty() && std::all_of(code.begin(), code.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || c == '_';
  }));
  TORVIX_FUZZ_CHECK(error.at("message").is_string());
  if (code == "internal_error") {
    // Only a fault inside the helper answers this; the log names its type.
    for (const std::string& logged : system.logLines())
      std::fprintf(stderr, "log: %s\n", logged.c_str());
    std::fprintf(stderr, "an internal error answered: %s\n", line.c_str());
    std::abort();
  }
}

void checkEvents(EventLines& events) {
  for (const std::string& line : events.take()) {
    const json::object event = checkedLine(line);
    TORVIX_FUZZ_CHECK(event.at("event").is_string() && event.at("payload").is_object());
  }
}

// Strings of a request long enough that a log line quoting one cannot be a
// coincidence.
void collectQuotable(const json::value& value, std::vector<std::string>& out) {
  if (value.is_string()) {
    if (value.get_string().size() >= 12) out.emplace_back(value.get_string());
  } else if (value.is_array()) {
    for (const json::value& item : value.get_array()) collectQuotable(item, out);
  } else if (value.is_object()) {
    for (const auto& member : value.get_object()) collectQuotable(member.value(), out);
  }
}

void checkLogQuotesNothing(const Request& request, FuzzSystem& system) {
  std::vector<std::string> quotable;
  for (const auto& member : request.params) collectQuotable(member.value(), quotable);
  for (const std::string& logged : system.logLines()) {
    for (const std::string& text : quotable) {
      if (logged.find(text) != std::string::npos) {
        std::fprintf(stderr, "log line \"%s\" quotes request text \"%s\"\n", logged.c_str(),
                     text.c_str());
        std::abort();
      }
    }
  }
}

// The built-in demo desktop drawn at a quarter of a pixel per point: the
// same windows and elements, but frames small enough that capturing and
// encoding them does not dominate the run.
const std::string& desktopScenario() {
  static const std::string text = [] {
    json::value scenario =
        boost::json::parse(platform::sim::demoScenario(), {}, {.allow_comments = true});
    scenario.at("system").as_object()["backingScale"] = 0.25;
    return boost::json::serialize(scenario);
  }();
  return text;
}

// One helper on a fresh desktop, as a process has it.
struct Helper {
  Helper()
      : sim(platform::sim::SimDesktop::fromText(desktopScenario(), options())),
        system(sim->desktop().system, markerFolder()), log(system, false),
        context(withSystem(sim->desktop(), system), log), dispatcher(context) {
    context.launchScope = "1-0";
  }

  static platform::DesktopOptions options() {
    platform::DesktopOptions o;
    o.platform = "sim";
    o.parentPid = ::getppid();
    return o;
  }
  static platform::Desktop withSystem(platform::Desktop d, platform::System& s) {
    return platform::Desktop{
        d.accessibility, d.workspace, d.windowServer, d.screenCapture, d.events,
        d.codeSigning,   s,           d.facts,        d.clipboard};
  }

  std::unique_ptr<platform::sim::SimDesktop> sim;
  FuzzSystem system;
  Log log;
  HelperContext context;
  Dispatcher dispatcher;
};

void serveLine(Helper& helper, EventLines& events, std::string_view line) {
  helper.system.beginRequest();
  Framing::ParseResult parsed = Framing::parse(line);
  if (const ParseFailure* failure = std::get_if<ParseFailure>(&parsed)) {
    checkAnswer(Framing::failure(failure->id, failure->error), failure->id, helper.system);
    return;
  }
  const Request& request = std::get<Request>(parsed);
  const std::function<void(std::string)> sink = [&events](std::string event) {
    events.add(std::move(event));
  };
  checkAnswer(helper.dispatcher.handle(request, sink), request.id, helper.system);
  checkEvents(events);
  checkLogQuotesNothing(request, helper.system);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = fuzz::asText(data, size);
  EventLines events;
  {
    Helper helper;
    for (std::size_t n = 0; n < kMaxLines && !input.empty(); ++n) {
      const std::size_t newline = input.find('\n');
      serveLine(helper, events, input.substr(0, newline));
      input.remove_prefix(newline == std::string_view::npos ? input.size() : newline + 1);
    }
  }
  // Whatever a recording wrote while it finished.
  checkEvents(events);
  return 0;
}
