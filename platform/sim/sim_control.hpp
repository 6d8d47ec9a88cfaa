#pragma once
// Control requests: how tests, torvixctl and people steer the simulated
// desktop while the helper runs on it. One request object in, one answer out:
// {"ok": true, ...} or {"ok": false, "error": "<text>"}. A request is checked
// in full before anything changes, so a bad one changes nothing.
#include "sim/sim_world.hpp"
#include "torvix/core/json.hpp"

namespace torvix::platform::sim {

// Takes the world's mutex for the duration of the request. Never throws.
json::object runControlRequest(World& world, const json::value& request);

// For script steps, with the world's mutex held: checks a change request
// against the desktop as it is now (throws DesktopError naming the key), and
// applies one (the answer, as runControlRequest gives it).
void checkControlChange(World& world, const json::object& request);
json::object applyControlChange(World& world, const json::object& request);

// A line of the control socket: JSON text of one request.
json::object runControlLine(World& world, std::string_view line);

}  // namespace torvix::platform::sim
