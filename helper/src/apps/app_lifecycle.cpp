#include "apps/app_lifecycle.hpp"

#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <semaphore>
#include <utility>
#include <vector>

#include "apps/window_methods.hpp"
#include "ax/apps_lookup.hpp"
#include "ax/ax_access.hpp"
#include "ax/poll.hpp"
#include "context/helper_context.hpp"
#include "torvix/core/provider_error.hpp"

namespace torvix {
namespace Apps {

using platform::OpenConfiguration;
using platform::OpenOutcome;
using platform::Pid;

namespace {

constexpr double pollInterval = 0.1;

// A number given under `key`, whatever its JSON spelling; anything else (a
// string, a boolean, null) is no number at all.
std::optional<double> rawNumber(const Params& params, std::string_view key) {
  const json::value* value = params.raw().if_contains(key);
  if (value == nullptr) return std::nullopt;
  switch (value->kind()) {
    case json::kind::int64:
      return static_cast<double>(value->get_int64());
    case json::kind::uint64:
      return static_cast<double>(value->get_uint64());
    case json::kind::double_:
      return value->get_double();
    default:
      return std::nullopt;
  }
}

// The process id a number names: its integer part. Zero, negative and
// out-of-range values name no single process.
std::optional<Pid> processId(double number) {
  const double whole = std::trunc(number);
  if (!(whole >= 1 && whole <= static_cast<double>(std::numeric_limits<Pid>::max()))) {
    return std::nullopt;
  }
  return static_cast<Pid>(whole);
}

// The running application with that process id; nothing when there is none or
// it has ended.
std::optional<RunningApplication> runningWithPid(HelperContext& context, Pid pid) {
  std::optional<RunningApplication> app = context.desktop.workspace.runningApplication(pid);
  if (app && app->terminated) return std::nullopt;
  return app;
}

// `arguments`: absent or null is the empty list; otherwise every member must
// be a string.
std::vector<std::string> argumentsParam(const Params& params) {
  const json::value* value = params.raw().if_contains("arguments");
  if (value == nullptr || value->is_null()) return {};
  if (!value->is_array()) throw ProviderError::invalidParams("arguments must be strings");
  std::vector<std::string> arguments;
  for (const json::value& item : value->get_array()) {
    if (!item.is_string()) throw ProviderError::invalidParams("arguments must be strings");
    arguments.emplace_back(item.get_string());
  }
  return arguments;
}

struct LaunchRequest {
  std::optional<std::string> bundleId;
  std::optional<std::string> path;
  bool reuse = true;
  bool activate = true;
  std::int64_t waitForWindowMs = 5000;
  std::vector<std::string> arguments;
};

LaunchRequest launchRequest(const Params& params) {
  LaunchRequest request;
  request.bundleId = params.string("bundleId");
  request.path = params.path("path");
  if (request.bundleId.has_value() == request.path.has_value()) {
    throw ProviderError::invalidParams("Give exactly one of bundleId or path");
  }
  request.reuse = params.boolean("reuse", true);
  request.activate = params.boolean("activate", true);
  request.waitForWindowMs = params.integer("waitForWindowMs", 5000, 0, 120000);
  request.arguments = argumentsParam(params);
  return request;
}

json::object launchResult(const RunningApplication& application, bool launched) {
  return json::object{{"application", identity(application)}, {"launched", launched}};
}

// The application's location: the workspace's answer for a bundle
// identifier, or the given path, which must name an existing file. A relative
// path starts at the helper's working directory, as a file URL made from it
// would; an empty one names nothing.
std::string applicationLocation(HelperContext& context, const LaunchRequest& request) {
  if (request.bundleId) {
    std::optional<std::string> url = context.desktop.workspace.urlForApplication(*request.bundleId);
    if (!url) {
      throw ProviderError::refused("app_launch_failed",
                                   "No application with this bundle id is installed",
                                   json::object{{"bundleId", *request.bundleId}});
    }
    return std::move(*url);
  }
  std::string path = *request.path;
  if (!path.empty() && path.front() != '/') {
    path = context.desktop.system.currentDirectory() + "/" + path;
  }
  if (path.empty() || !context.desktop.workspace.fileExists(path)) {
    throw ProviderError::refused("app_launch_failed", "The application path does not exist");
  }
  return path;
}

// What the completion hands over. Shared between the waiting handler and the
// completion, so a completion that arrives after the wait gave up still
// writes into live memory.
struct PendingOpen {
  std::binary_semaphore signalled{0};
  OpenOutcome outcome;
};

// The numbers of the application's windows on screen, as the window server
// lists them: what exists whether or not the application is accessible.
json::array windowNumbersOf(HelperContext& context, platform::Pid pid) {
  json::array numbers;
  const std::optional<std::vector<platform::WindowInfo>> list =
      context.desktop.windowServer.copyWindowList(platform::kWindowListOnScreenExcludingDesktop);
  if (!list) return numbers;
  for (const platform::WindowInfo& window : *list) {
    if (window.ownerPid == static_cast<std::int64_t>(pid) && window.number && window.layer == 0)
      numbers.emplace_back(std::to_string(*window.number));
  }
  return numbers;
}

}  // namespace

void waitForWindow(HelperContext& context, const RunningApplication& application,
                   std::int64_t timeoutMs) {
  AX::requireTrusted(context);
  const platform::Element element = AX::applicationElement(context, application.pid);
  try {
    (void)Poll::until(context.desktop.system, timeoutMs, pollInterval,
                      [&]() -> std::optional<bool> {
                        // elements() gives each window its time-out and reads anything but a
                        // list of elements as no windows.
                        if (!AX::elements(context, element, "AXWindows").empty()) return true;
                        return std::nullopt;
                      });
  } catch (ProviderError& error) {
    // The wait is for a window the accessibility tree shows. An application
    // that exposes none (a plain X client) has its windows all the same:
    // say so, and which, instead of a bare time-out.
    if (error.code() != "operation_timeout") throw;
    json::array windows = windowNumbersOf(context, application.pid);
    if (!windows.empty()) {
      error.details()["windowsWithoutAccessibility"] = std::move(windows);
    }
    throw;
  }
}

std::optional<OpenOutcome> openAndWait(HelperContext& context, const std::string& path,
                                       const OpenConfiguration& configuration,
                                       std::chrono::milliseconds wait) {
  auto pending = std::make_shared<PendingOpen>();
  context.desktop.workspace.openApplication(path, configuration, [pending](OpenOutcome outcome) {
    pending->outcome = std::move(outcome);
    pending->signalled.release();
  });
  // The release orders the completion's write before this read.
  if (!pending->signalled.try_acquire_for(wait)) return std::nullopt;
  return std::move(pending->outcome);
}

json::object launch(HelperContext& context, const Params& params,
                    std::chrono::milliseconds completionWait) {
  const LaunchRequest request = launchRequest(params);

  if (request.bundleId && request.reuse) {
    const std::vector<RunningApplication> instances = running(context, *request.bundleId);
    if (!instances.empty()) {
      // The system's first instance, not the frontmost one.
      const RunningApplication& instance = instances.front();
      if (request.activate) {
        (void)context.desktop.workspace.activate(instance.pid,
                                                 platform::kActivateIgnoringOtherApps);
      }
      if (request.waitForWindowMs > 0) waitForWindow(context, instance, request.waitForWindowMs);
      return launchResult(instance, false);
    }
  }

  const std::string location = applicationLocation(context, request);
  const OpenConfiguration configuration{request.activate, !request.reuse, request.arguments};
  std::optional<OpenOutcome> outcome =
      openAndWait(context, location, configuration, completionWait);
  if (!outcome) {
    // The open was asked for; whether anything started is not known.
    throw ProviderError("app_launch_failed", "The application did not finish launching",
                        json::object{{"dispatch", "unknown"}});
  }
  if (!outcome->application) {
    throw ProviderError("app_launch_failed", outcome->errorDescription.value_or("Launch failed"),
                        json::object{{"dispatch", "dispatched"}});
  }
  if (request.waitForWindowMs >= 1) {
    waitForWindow(context, *outcome->application, request.waitForWindowMs);
  }
  return launchResult(*outcome->application, true);
}

json::object attach(HelperContext& context, const Params& params) {
  if (const std::optional<double> number = rawNumber(params, "pid")) {
    const std::optional<Pid> pid = processId(*number);
    std::optional<RunningApplication> app = pid ? runningWithPid(context, *pid) : std::nullopt;
    if (!app) throw ProviderError::refused("target_app_not_running", "No such process");
    return json::object{{"application", identity(*app)}};
  }
  const std::string bundleId = params.requiredString("bundleId");
  return json::object{{"application", identity(require(context, bundleId, false))}};
}

namespace {

struct CloseRequest {
  std::optional<std::string> bundleId;
  std::optional<double> pid;
  bool force = false;
  std::int64_t timeoutMs = 10000;
};

CloseRequest closeRequest(const Params& params) {
  CloseRequest request;
  request.bundleId = params.string("bundleId");
  request.pid = rawNumber(params, "pid");
  if (!request.bundleId && !request.pid) throw ProviderError::invalidParams("Give bundleId or pid");
  request.force = params.boolean("force", false);
  request.timeoutMs = params.timeoutMs(10000);
  return request;
}

std::vector<RunningApplication> closeTargets(HelperContext& context, const CloseRequest& request) {
  if (!request.pid) return running(context, *request.bundleId);
  const std::optional<Pid> pid = processId(*request.pid);
  std::optional<RunningApplication> app = pid ? runningWithPid(context, *pid) : std::nullopt;
  if (!app) return {};
  if (request.bundleId && app->bundleIdentifier != request.bundleId) return {};
  return {std::move(*app)};
}

// Whether the instance has ended, by fresh facts; one the system no longer
// lists has ended too.
bool hasEnded(HelperContext& context, Pid pid) {
  const std::optional<RunningApplication> now = context.desktop.workspace.runningApplication(pid);
  return !now || now->terminated;
}

bool allEnded(HelperContext& context, const std::vector<RunningApplication>& targets) {
  for (const RunningApplication& target : targets) {
    if (!hasEnded(context, target.pid)) return false;
  }
  return true;
}

// Waits until every target has ended or `timeoutMs` has passed.
void awaitTermination(HelperContext& context, const std::vector<RunningApplication>& targets,
                      std::int64_t timeoutMs) {
  platform::System& system = context.desktop.system;
  const double deadline = system.uptimeSeconds() + static_cast<double>(timeoutMs) / 1000.0;
  while (system.uptimeSeconds() < deadline) {
    if (allEnded(context, targets)) return;
    system.sleepFor(std::chrono::duration<double>(pollInterval));
  }
}

// The identity as the system describes the instance now, or as it was when
// the system no longer lists it.
json::object identityAfterTermination(HelperContext& context, const RunningApplication& target) {
  const std::optional<RunningApplication> now =
      context.desktop.workspace.runningApplication(target.pid);
  return identity(now ? *now : target);
}

}  // namespace

json::object close(HelperContext& context, const Params& params) {
  const CloseRequest request = closeRequest(params);
  const std::vector<RunningApplication> targets = closeTargets(context, request);
  if (targets.empty()) {
    throw ProviderError::refused("target_app_not_running", "The application is not running");
  }

  platform::Workspace& workspace = context.desktop.workspace;
  for (const RunningApplication& target : targets) {
    // An application may refuse or take its time; the wait below decides.
    (void)(request.force ? workspace.forceTerminate(target.pid) : workspace.terminate(target.pid));
  }
  awaitTermination(context, targets, request.timeoutMs);
  if (!allEnded(context, targets)) {
    throw ProviderError("close_refused",
                        "The application did not quit (it may be asking to save changes)",
                        json::object{{"dispatch", "dispatched"}});
  }

  json::array closed;
  for (const RunningApplication& target : targets) {
    closed.push_back(identityAfterTermination(context, target));
  }
  return json::object{{"closed", std::move(closed)},
                      {"verification", json::object{{"scope", "window"}, {"terminated", true}}}};
}

}  // namespace Apps

}  // namespace torvix
