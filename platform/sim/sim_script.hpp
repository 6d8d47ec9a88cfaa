#pragma once
// The time the simulated desktop plays: what accessibility calls cost, calls
// that hang until their time-out, and script steps that change the desktop
// after a number of calls, after a time, or as a given call arrives
// (docs/simulated-desktop.md, "Time and scripts").
//
// Desktop time is not the machine's: it is the sum of what calls have cost
// and what the helper has slept through System::sleepFor, so the same
// scenario and the same requests meet the same changes at the same moments
// however fast the machine runs. Costs are also waited out for real, so a
// client's own clock sees them as well.
//
// Every function here requires the world's mutex held.
#include <chrono>
#include <string>
#include <string_view>

#include "sim/sim_world.hpp"
#include "torvix/core/json.hpp"

namespace torvix::platform::sim {

// How long a call takes before it is answered, and whether it then answers
// that the application did not (kAXErrorCannotComplete).
struct CallDelay {
  std::chrono::microseconds wait{0};
  bool timesOut = false;
};

// Arms script steps from now on (as read by readScriptStep). Throws
// DesktopError naming `path` when a step's change does not apply to the
// desktop as it is now; then nothing is armed.
void armScript(World& world, const json::array& steps, const std::string& path);

// An accessibility call on `target` naming `name` (an attribute or an action;
// empty for calls that name neither) arrives: counts it, applies the steps it
// triggers, then says how long it takes.
CallDelay beginCall(World& world, const CallTarget& target, std::string_view name);

// Desktop time passes; the steps that fall due are applied in order.
void passTime(World& world, std::chrono::microseconds elapsed);

// The steps still armed, in scenario form: armed again from a fresh desktop,
// they come at the same moments.
json::array pendingScript(const World& world);

}  // namespace torvix::platform::sim
