#include "trouble_cases.hpp"

#include <dirent.h>
#include <sys/resource.h>

#include <cstdlib>
#include <optional>
#include <set>
#include <thread>

#include "support/helper_process.hpp"
#include "torvix/core/json.hpp"

namespace torvix::soak {
namespace {

using namespace std::chrono_literals;
using testing::LineClient;

// "ok", the error code of a failure line, or "no answer".
std::string outcome(const std::optional<json::object>& answer) {
  if (!answer) return "no answer";
  const json::value* ok = answer->if_contains("ok");
  if (ok != nullptr && ok->is_bool() && ok->as_bool()) return "ok";
  const json::value* error = answer->if_contains("error");
  if (error != nullptr && error->is_object() && error->as_object().contains("code") &&
      error->as_object().at("code").is_string()) {
    return std::string(error->as_object().at("code").as_string());
  }
  return "a malformed answer";
}

// Accessibility presses the simulated desktop has seen so far.
std::optional<std::int64_t> pressesSoFar(const std::string& control) {
  LineClient desktop(control);
  if (!desktop.sendLine(R"({"op":"state"})")) return std::nullopt;
  const json::object state = desktop.readObject(10s);
  const json::value* performed = state.if_contains("performed");
  if (performed == nullptr || !performed->is_array()) return std::nullopt;
  std::int64_t presses = 0;
  for (const json::value& entry : performed->as_array()) {
    if (entry.is_object() && entry.as_object().if_contains("action") != nullptr &&
        entry.as_object().at("action") == "AXPress")
      ++presses;
  }
  return presses;
}

// The lowest descriptor number the process does not use.
std::optional<int> lowestFreeDescriptor(pid_t pid) {
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  DIR* listing = ::opendir(folder.c_str());
  if (listing == nullptr) return std::nullopt;
  std::set<int> used;
  while (const dirent* entry = ::readdir(listing)) {
    char* end = nullptr;
    const long number = std::strtol(entry->d_name, &end, 10);
    if (end != entry->d_name && *end == '\0') used.insert(static_cast<int>(number));
  }
  ::closedir(listing);
  int free = 0;
  while (used.contains(free)) ++free;
  return free;
}

}  // namespace

CaseResult reconnectAtOnce(const std::string& socket, int rounds) {
  CaseResult result{"reconnect at once", "", {}};
  int served = 0;
  for (int round = 0; round < rounds; ++round) {
    LineClient client(socket);
    const std::string answer = outcome(client.tryCall("health"));
    if (answer == "ok") {
      ++served;
    } else if (result.faults.size() < 10) {
      result.faults.push_back("round " + std::to_string(round) + ": " + answer);
    }
  }
  result.summary = std::to_string(served) + " of " + std::to_string(rounds) + " served";
  return result;
}

CaseResult orphanedRequests(const std::string& socket, const std::string& control) {
  CaseResult result{"orphaned requests", "", {}};
  constexpr int burst = 20;
  const json::object save{
      {"bundleId", "com.example.notes"},
      {"path", json::array{json::object{{"role", "AXToolbar"}},
                           json::object{{"role", "AXButton"}, {"title", "Save"}}}}};
  const std::optional<std::int64_t> before = pressesSoFar(control);
  {
    LineClient client(socket);
    std::string lines;
    for (int i = 0; i < burst; ++i) {
      lines += boost::json::serialize(
          json::object{{"id", std::to_string(i)},
                       {"method", "element.click"},
                       {"params", {{"selector", save}, {"postDelayMs", 250}}}});
      lines += '\n';
    }
    if (!client.send(lines) || outcome(client.tryCall("health", {}, "h")) == "no answer") {
      result.faults.push_back("the first click was never answered");
    }
  }
  // The next client comes at once, while the last click may still run.
  LineClient next(socket);
  const std::string answer = outcome(next.tryCall("health"));
  if (answer != "ok") result.faults.push_back("the next client got " + answer);
  const std::optional<std::int64_t> after = pressesSoFar(control);
  if (!before || !after) {
    result.faults.push_back("the desktop's presses could not be read");
    return result;
  }
  // The answered one, and at most one more that started before the close.
  const std::int64_t presses = *after - *before;
  result.summary = std::to_string(presses) + " of " + std::to_string(burst) + " clicks pressed";
  if (presses > 2) result.faults.push_back(result.summary + " after the client had gone");
  return result;
}

CaseResult descriptorLimit(const std::string& socket, pid_t helper) {
  CaseResult result{"descriptor limit", "", {}};
  const std::optional<int> free = lowestFreeDescriptor(helper);
  rlimit saved{};
  if (!free || ::prlimit(helper, RLIMIT_NOFILE, nullptr, &saved) != 0) {
    result.faults.push_back("the helper's descriptors could not be read");
    return result;
  }
  rlimit none = saved;
  none.rlim_cur = static_cast<rlim_t>(*free);
  if (::prlimit(helper, RLIMIT_NOFILE, &none, nullptr) != 0) {
    result.faults.push_back("the helper's descriptor limit could not be lowered");
    return result;
  }
  LineClient client(socket);
  // Long enough for several failed accepts and pauses.
  std::this_thread::sleep_for(300ms);
  (void)::prlimit(helper, RLIMIT_NOFILE, &saved, nullptr);
  const std::string answer = outcome(client.tryCall("health"));
  result.summary = "the client that waited got " + answer;
  if (answer != "ok") result.faults.push_back(result.summary);
  return result;
}

}  // namespace torvix::soak
