#include "apps/window_methods.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "apps/server_windows.hpp"
#include "apps/window_identity.hpp"
#include "ax/apps_lookup.hpp"
#include "ax/ax_access.hpp"
#include "ax/poll.hpp"
#include "ax/resolution.hpp"
#include "ax/snapshots.hpp"
#include "context/helper_context.hpp"
#include "elements/queries.hpp"
#include "torvix/core/provider_error.hpp"

namespace torvix::Apps {

using platform::AXValue;
using platform::Element;

namespace {

constexpr double pollInterval = 0.1;

bool isBooleanTrue(const AXValue& value) {
  const platform::AXNumber* number = value.number();
  return number && number->isBoolean && number->integer != 0;
}

bool isFrontmost(HelperContext& context, const RunningApplication& application) {
  const std::optional<RunningApplication> front = context.desktop.workspace.frontmostApplication();
  return front && front->pid == application.pid;
}

json::object snapshotOf(HelperContext& context, const WindowChoice& choice) {
  return AX::windowSnapshot(context, choice.window, choice.application);
}

// The answer for a window that was found, with `healing` when the window
// segment was healed.
json::object windowAnswer(HelperContext& context, const MacSelector& selector,
                          const WindowChoice& choice) {
  json::object out{{"window", snapshotOf(context, choice)}};
  Elements::addHealing(out, selector, choice.windowRepair);
  return out;
}

// The same for a window that may be known to the window server alone; such a
// window is chosen without accessibility, so it is never healed.
json::object windowAnswer(HelperContext& context, const MacSelector& selector,
                          const AnyWindowChoice& choice) {
  if (choice.accessible) return windowAnswer(context, selector, *choice.accessible);
  return json::object{{"window", anyWindowSnapshot(context, choice)}};
}

enum class WaitState { exists, focused, gone };

WaitState waitStateParam(const Params& params) {
  const std::string state = params.string("state").value_or("exists");
  if (state == "exists") return WaitState::exists;
  if (state == "focused") return WaitState::focused;
  if (state == "gone") return WaitState::gone;
  throw ProviderError::invalidParams("state must be exists, focused or gone");
}

std::string_view name(WaitState state) {
  switch (state) {
    case WaitState::exists:
      return "exists";
    case WaitState::focused:
      return "focused";
    case WaitState::gone:
      break;
  }
  return "gone";
}

// Focused: the window says so itself, or it is the main window of the
// frontmost application.
bool isFocused(HelperContext& context, const WindowChoice& choice) {
  if (isBooleanTrue(AX::attribute(context, choice.window, "AXFocused"))) return true;
  return isBooleanTrue(AX::attribute(context, choice.window, "AXMain")) &&
         isFrontmost(context, choice.application);
}

// Focused, for a window known to the window server alone: by the rule of its
// snapshot.
bool isFocused(HelperContext& context, const AnyWindowChoice& choice) {
  if (choice.accessible) return isFocused(context, *choice.accessible);
  return serverWindowFocused(context, choice.server->window, choice.server->applicationWindows);
}

// Beyond the specified wait: an application without any accessibility has its
// windows in the window server's list (anyWindow); one that is accessible is
// waited for exactly as specified.
void awaitGone(HelperContext& context, const MacSelector& selector, std::int64_t timeoutMs) {
  (void)Poll::until(context.desktop.system, timeoutMs, pollInterval, [&]() -> std::optional<bool> {
    try {
      (void)anyWindow(context, selector);
    } catch (const ProviderError& error) {
      if (error.code() == "window_not_found" || error.code() == "target_app_not_running") {
        return true;
      }
      throw;
    }
    return std::nullopt;
  });
}

AnyWindowChoice awaitWindow(HelperContext& context, const MacSelector& selector, WaitState state,
                            std::int64_t timeoutMs, const LookupOptions& options) {
  return Poll::until(context.desktop.system, timeoutMs, pollInterval,
                     [&]() -> std::optional<AnyWindowChoice> {
                       AnyWindowChoice choice = anyWindow(context, selector, options);
                       if (state == WaitState::focused && !isFocused(context, choice)) {
                         return std::nullopt;
                       }
                       return choice;
                     });
}

// Beyond the specified activation: a window known to the window server
// alone is raised and focused by the window manager, as a pager's window list
// does it, or, where nobody takes such a request, comes forward with its
// application; either way it counts once the window server says it has the
// focus.
void activateServerWindow(HelperContext& context, const ServerChoice& choice,
                          std::int64_t timeoutMs) {
  constexpr std::int64_t minimumFocusWaitMs = 1000;
  const auto id = static_cast<platform::WindowId>(choice.window.links.number);
  if (!context.desktop.windowServer.requestWindowActivation(id)) {
    (void)context.desktop.workspace.activate(choice.application.pid,
                                             platform::kActivateIgnoringOtherApps);
  }
  try {
    (void)Poll::until(
        context.desktop.system, std::max(timeoutMs, minimumFocusWaitMs), pollInterval,
        [&]() -> std::optional<bool> {
          const std::optional<ServerChoice> now = reread(context, choice);
          if (now && serverWindowFocused(context, now->window, now->applicationWindows))
            return true;
          return std::nullopt;
        });
  } catch (const ProviderError&) {
    throw ProviderError("activation_failed", "The window did not become frontmost and focused",
                        json::object{{"dispatch", "dispatched"}});
  }
}

}  // namespace

json::object windowGet(HelperContext& context, const Params& params) {
  const MacSelector selector = Elements::selectorParam(params);
  const Elements::LookupRequest lookup = Elements::lookupRequest(params, selector);
  return windowAnswer(context, selector, anyWindow(context, selector, lookup.options));
}

json::object windowActivate(HelperContext& context, const Params& params) {
  const MacSelector selector = Elements::selectorParam(params);
  const std::int64_t timeoutMs = params.timeoutMs(5000);
  const std::int64_t postDelayMs = params.postDelayMs();
  const Elements::LookupRequest lookup = Elements::lookupRequest(params, selector);

  const AnyWindowChoice choice = Poll::until(context.desktop.system, timeoutMs, pollInterval,
                                             [&]() -> std::optional<AnyWindowChoice> {
                                               return anyWindow(context, selector, lookup.options);
                                             });
  if (choice.accessible) {
    Elements::requireLeaveToAct(selector, choice.accessible->windowRepair, {}, lookup);
    AX::bringWindowForward(context, choice.pid(), choice.accessible->window);
    awaitFocus(context, *choice.accessible, timeoutMs);
  } else {
    activateServerWindow(context, *choice.server, timeoutMs);
  }
  if (postDelayMs > 0) {
    context.desktop.system.sleepFor(std::chrono::milliseconds(postDelayMs));
  }
  json::object out = choice.accessible
                         ? windowAnswer(context, selector, *choice.accessible)
                         : json::object{{"window", currentSnapshot(context, *choice.server)}};
  out["verification"] = json::object{{"scope", "focus"}, {"focused", true}};
  return out;
}

json::object windowWait(HelperContext& context, const Params& params) {
  const MacSelector selector = Elements::selectorParam(params);
  const WaitState state = waitStateParam(params);
  const std::int64_t timeoutMs = params.timeoutMs(5000);
  const Elements::LookupRequest lookup = Elements::lookupRequest(params, selector);

  if (state == WaitState::gone) {
    // Healing onto another window would keep the wait from ever ending.
    if (lookup.options.heal)
      throw ProviderError::invalidParams("repair cannot be used with state gone");
    awaitGone(context, selector, timeoutMs);
    return json::object{{"window", nullptr}, {"state", name(state)}};
  }
  const AnyWindowChoice choice = awaitWindow(context, selector, state, timeoutMs, lookup.options);
  json::object out = windowAnswer(context, selector, choice);
  out["state"] = name(state);
  return out;
}

}  // namespace torvix::Apps
