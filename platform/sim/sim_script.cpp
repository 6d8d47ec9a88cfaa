/*
 * Works out how long a simulated accessibility call takes, and applies script steps as calls
 * arrive or desktop time passes. armScript() checks steps and adds them to world.script;
 * beginCall() and passTime() take the due ones out, apply them and log them in world.scriptLog.
 * beginCall() only reports the delay, while passTime() is what moves the desktop clock forward.
 * pendingScript() turns what is left back into scenario form. Remaining counts go down in place,
 * whereas times are held as absolute desktop microseconds.
 */
#include "sim/sim_script.hpp"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "sim/sim_control.hpp"

namespace torvix::platform::sim {

namespace {

// What the platform waits for an answer when nobody set a time-out.
constexpr double kDefaultMessagingTimeoutSeconds = 6.0;

// Fractions are cut toward zero (2.9 gives 2), and a value that is no number gives 0.
std::int64_t integerOf(const json::value& v) {
  if (v.is_int64()) return v.get_int64();
  if (v.is_uint64()) return static_cast<std::int64_t>(v.get_uint64());
  if (v.is_double()) return static_cast<std::int64_t>(v.get_double());
  return 0;
}

// A "costMs" value: milliseconds for every call, or by name with "*" for the
// rest.
std::int64_t costIn(const json::value* cost, std::string_view name) {
  if (!cost || cost->is_null()) return 0;
  if (!cost->is_object()) return integerOf(*cost);
  const json::object& byName = cost->get_object();
  // With {"AXValue": 50, "*": 5}, AXValue costs 50 and other names 5. A call without a name can
  // only match "*", and costs 0 if that entry is missing.
  const json::value* ms = name.empty() ? nullptr : byName.if_contains(name);
  if (!ms) ms = byName.if_contains("*");
  return ms ? integerOf(*ms) : 0;
}

bool hangsIn(const json::value* names, std::string_view name) {
  if (!names || !names->is_array()) return false;
  for (const json::value& n : names->get_array()) {
    if (!n.is_string()) continue;
    if (n.get_string() == "*" || (!name.empty() && n.get_string() == name)) return true;
  }
  return false;
}

bool hangsIn(const std::vector<std::string>& names, std::string_view name) {
  return std::any_of(names.begin(), names.end(), [&](const std::string& n) {
    return n == "*" || (!name.empty() && n == name);
  });
}

double messagingTimeout(const World& world, const CallTarget& target) {
  auto find = [&](CallTarget::Kind kind, Pid pid, std::uint64_t uid) {
    auto it = world.messagingTimeouts.find({kind, {pid, uid}});
    return it == world.messagingTimeouts.end() ? 0.0 : it->second;
  };
  // The element's own time-out wins, then the system-wide one, then the default. 0 stands for not
  // set, so a stored 0 falls through as well.
  if (const double own = find(target.kind, target.pid, target.uid); own > 0) return own;
  if (const double global = find(CallTarget::Kind::systemWide, 0, 0); global > 0) return global;
  return kDefaultMessagingTimeoutSeconds;
}

bool watches(World& world, const json::object& onCall, const CallTarget& target,
             std::string_view name) {
  if (const json::value* n = onCall.if_contains("name"); n && n->get_string() != name) return false;
  if (const json::value* id = onCall.if_contains("node")) {
    if (target.kind != CallTarget::Kind::node) return false;
    // The script names a scenario id while the call carries a uid, hence the lookup; a node that
    // is gone or has no id does not match.
    const Node* node = world.node(target.uid);
    return node && node->id && *node->id == id->get_string();
  }
  if (const json::value* pid = onCall.if_contains("app"))
    return target.kind == CallTarget::Kind::application && target.pid == integerOf(*pid);
  // With neither "node" nor "app", the step watches system-wide calls alone.
  return target.kind == CallTarget::Kind::systemWide;
}

void apply(World& world, std::vector<ArmedStep> due) {
  for (ArmedStep& step : due) {
    // These steps are already out of world.script, so a change may alter the script without
    // disturbing this loop. It is applied before being moved into the log.
    json::object answer = applyControlChange(world, step.change);
    world.scriptLog.push_back(json::object{{"change", std::move(step.change)},
                                           {"answer", std::move(answer)},
                                           {"atCall", world.calls},
                                           {"atMs", world.desktopTimeUs / 1000.0}});
  }
}

// Takes the steps for which `due` holds out of the script, in script order.
template <class Due>
std::vector<ArmedStep> takeDue(World& world, Due&& due) {
  std::vector<ArmedStep> taken, kept;
  // Calls `due` exactly once per step, which beginCall() relies on because its predicate counts
  // down.
  for (ArmedStep& step : world.script) (due(step) ? taken : kept).push_back(std::move(step));
  world.script = std::move(kept);
  return taken;
}

ArmedStep arm(const World& world, const json::object& step) {
  ArmedStep armed;
  armed.change = step.at("change").get_object();
  if (const json::value* n = step.if_contains("afterCalls")) {
    armed.trigger = ArmedStep::Trigger::calls;
    armed.remaining = integerOf(*n);
  } else if (const json::value* ms = step.if_contains("afterMs")) {
    armed.trigger = ArmedStep::Trigger::time;
    // Made absolute: 200 ms armed at 1,500,000 microseconds falls due at 1,700,000.
    armed.dueUs = world.desktopTimeUs + integerOf(*ms) * 1000;
  } else {
    armed.trigger = ArmedStep::Trigger::call;
    armed.onCall = step.at("onCall").get_object();
    const json::value* count = armed.onCall.if_contains("count");
    armed.remaining = count ? integerOf(*count) : 1;
    // The count lives on in `remaining`, which pendingScript() writes back.
    armed.onCall.erase("count");
  }
  return armed;
}

}  // namespace

void armScript(World& world, const json::array& steps, const std::string& path) {
  // Collected apart first, so a bad third step leaves the first two unarmed.
  std::vector<ArmedStep> armed;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const std::string stepPath = indexPath(path, i);
    const json::object& step = readScriptStep(steps[i], stepPath);
    try {
      checkControlChange(world, step.at("change").get_object());
    } catch (const DesktopError& e) {
      throw DesktopError(keyPath(stepPath, "change") + "." + e.what());
    }
    armed.push_back(arm(world, step));
  }
  for (ArmedStep& step : armed) world.script.push_back(std::move(step));
}

CallDelay beginCall(World& world, const CallTarget& target, std::string_view name) {
  ++world.calls;
  // Steps are applied before the cost is read, so the triggering call already meets the changed
  // desktop: with afterCalls 2, the second call does.
  apply(world, takeDue(world, [&](ArmedStep& step) {
          if (step.trigger == ArmedStep::Trigger::calls) return --step.remaining == 0;
          if (step.trigger == ArmedStep::Trigger::call && watches(world, step.onCall, target, name))
            return --step.remaining == 0;
          return false;
        }));

  // What the element and its application cost, as the desktop is now.
  std::int64_t costMs = 0;
  bool hangs = false;
  Pid owner = target.pid;
  if (target.kind == CallTarget::Kind::node) {
    const Node* node = world.node(target.uid);
    // A node that no longer exists, perhaps removed by a step just applied, is answered at once.
    if (!node) return CallDelay{};
    owner = node->pid;
    costMs += costIn(node->props.if_contains("costMs"), name);
    hangs = hangsIn(node->props.if_contains("hangs"), name);
  }
  if (target.kind != CallTarget::Kind::systemWide) {
    if (const Application* app = world.runningApplication(owner)) {
      costMs += costIn(&app->costMs, name);
      hangs = hangs || hangsIn(app->hangs, name);
    }
  }
  const auto timeout = std::chrono::microseconds(
      static_cast<std::int64_t>(std::llround(messagingTimeout(world, target) * 1e6)));
  // Against the default 6 seconds, a cost of 6000 ms already times out, and the reported wait is
  // the time-out, never a larger cost.
  const auto cost = std::chrono::microseconds(costMs * 1000);
  // An application that takes as long as the caller waits has not answered.
  if (hangs || cost >= timeout) return CallDelay{timeout, true};
  return CallDelay{cost, false};
}

void passTime(World& world, std::chrono::microseconds elapsed) {
  if (elapsed.count() <= 0) return;
  // The clock moves in one jump before steps are picked, so a step due at 100 ms is logged with
  // atMs 250 when the jump ends there.
  world.desktopTimeUs += elapsed.count();
  std::vector<ArmedStep> due = takeDue(world, [&](const ArmedStep& step) {
    return step.trigger == ArmedStep::Trigger::time && step.dueUs <= world.desktopTimeUs;
  });
  // Script order need not be time order; the stable sort keeps it for steps due at the same
  // moment.
  std::stable_sort(due.begin(), due.end(),
                   [](const ArmedStep& a, const ArmedStep& b) { return a.dueUs < b.dueUs; });
  apply(world, std::move(due));
}

json::array pendingScript(const World& world) {
  json::array steps;
  for (const ArmedStep& step : world.script) {
    json::object o;
    switch (step.trigger) {
      case ArmedStep::Trigger::calls:
        o["afterCalls"] = step.remaining;
        break;
      case ArmedStep::Trigger::time:
        // Rounded up: 1,500 microseconds left become 2 ms, so a step still ahead is not written as
        // due now.
        o["afterMs"] = static_cast<std::int64_t>(
            std::ceil(static_cast<double>(step.dueUs - world.desktopTimeUs) / 1000.0));
        break;
      case ArmedStep::Trigger::call: {
        json::object onCall = step.onCall;
        onCall["count"] = step.remaining;
        o["onCall"] = std::move(onCall);
        break;
      }
    }
    o["change"] = step.change;
    steps.push_back(std::move(o));
  }
  return steps;
}

}  // namespace torvix::platform::sim
