#pragma once
// Reading and checking scenario JSON. Every problem is a DesktopError whose
// message is one line: "<key path>: <what is wrong>", the key path written as
// in `applications[0].windows[1].ax.children[2].role`. Nothing half-read is
// ever returned: a reader either gives the whole record or throws.
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "sim/sim_model.hpp"
#include "torvix/core/json.hpp"
#include "torvix/platform/desktop.hpp"

namespace torvix::platform::sim {

// Numbers handed out to things a scenario leaves unnumbered, and later to
// launched applications and their windows. Counters only grow, so the same
// scenario and the same requests always give the same numbers.
struct Counters {
  std::uint64_t nextUid = 1;
  Pid nextPid = 100;
  WindowId nextWindow = 1;
  Pid parentPid = 0;  // the real pids the counters step over
  Pid selfPid = 0;

  Pid freshPid();
  WindowId freshWindow() { return nextWindow++; }
};

// The pieces of an application record that refer to other things and are
// resolved once its windows have numbers (see resolveApplication).
struct ApplicationRefs {
  bool active = false;
  std::optional<json::value> focusedWindow;  // absent: the default
  std::optional<json::value> mainWindow;
  std::optional<json::value> focusedElement;
  bool pidGiven = false;
};

// The text of a scenario file as JSON (comments allowed). Throws
// DesktopError("scenario: ...") naming the line and column of a syntax error.
json::value parseScenarioText(std::string_view text);

// A whole scenario. `counters` comes back set above every number it holds.
Model readScenario(const json::value& root, Counters& counters);

// The parts, for the control requests that add or change one thing.
std::string keyPath(const std::string& path, std::string_view key);
std::string indexPath(const std::string& path, std::size_t index);

std::unique_ptr<Node> readNode(const json::value& v, const std::string& path, Counters& counters);
// Checks one node key other than "id" and "children"; throws on a bad value or
// an unknown key.
void checkNodeProperty(std::string_view key, const json::value& v, const std::string& path);

enum class WindowPlace { application, topLevel, installed };
std::unique_ptr<Window> readWindow(const json::value& v, const std::string& path, WindowPlace place,
                                   Counters& counters);
std::unique_ptr<Application> readApplication(const json::value& v, const std::string& path,
                                             Counters& counters, ApplicationRefs& refs);
// Gives unnumbered windows of `app` fresh numbers, then resolves its focused
// and main window and its focused element. `takenWindows` holds every window
// number already in use and receives the new ones.
void resolveApplication(Application& app, const ApplicationRefs& refs, const std::string& path,
                        Counters& counters, std::set<WindowId>& takenWindows);

PidSpec readPid(const json::value& v, const std::string& path, const Counters& counters);

// One key of the scenario's "system" object applied to `settings`.
void applySystemKey(SystemSettings& settings, std::string_view key, const json::value& v,
                    const std::string& path);

// Small typed readers shared with the control requests.
bool readBool(const json::value& v, const std::string& path);
std::string readString(const json::value& v, const std::string& path);
std::optional<std::string> readStringOrNull(const json::value& v, const std::string& path);
std::int64_t readInteger(const json::value& v, const std::string& path);
double readNumber(const json::value& v, const std::string& path);
Rect readRect(const json::value& v, const std::string& path);
std::string readColor(const json::value& v, const std::string& path);
const json::object& readObject(const json::value& v, const std::string& path);
ActivationPolicy readPolicy(const json::value& v, const std::string& path);
Quits readQuits(const json::value& v, const std::string& path);

// Time: what accessibility calls cost and which of them hang (node and
// application keys "costMs" and "hangs"), and the steps of a script.
void checkCost(const json::value& v, const std::string& path);
std::vector<std::string> readHangs(const json::value& v, const std::string& path);
// One step of "script": its trigger checked here; its change, a control
// request, is checked by the desktop when the step is armed.
json::object readScriptStep(const json::value& v, const std::string& path);
// The control requests a script step may make.
bool isScriptChange(std::string_view op);
// The "windowOrder" value of the system object.
bool readWindowOrder(const json::value& v, const std::string& path);

[[noreturn]] void failAt(const std::string& path, const std::string& what);

}  // namespace torvix::platform::sim
