// The scenario's "installed": what the workspace can launch.
#include "sim/scenario_sections.hpp"

namespace torvix::platform::sim {

// Only "path" is required; the other keys keep the defaults of Installed when left out. The order
// in which keys are read here decides which error is reported first.
Installed readInstalled(const json::value& v, const std::string& path, Counters& counters) {
  const json::object& o = readObject(v, path);
  allowKeys(o, path,
            {"bundleId", "path", "name", "executable", "launchDelayMs", "windowDelayMs", "fails",
             "neverCompletes", "policy", "windows"});
  Installed in;
  const json::value* p = member(o, "path");
  if (!p) failAt(keyPath(path, "path"), "is required");
  in.path = readString(*p, keyPath(path, "path"));
  if (in.path.empty()) failAt(keyPath(path, "path"), "must not be empty");
  if (const json::value* b = member(o, "bundleId"))
    in.bundleId = readNonEmptyStringOrNull(*b, keyPath(path, "bundleId"));
  if (const json::value* n = member(o, "name"))
    in.name = readStringOrNull(*n, keyPath(path, "name"));
  if (const json::value* e = member(o, "executable"))
    in.executable = readNonEmptyStringOrNull(*e, keyPath(path, "executable"));
  // Both delays share one range check: 0 and 600000 pass, -1 and 600001 fail. The assignment sends
  // every key other than "launchDelayMs" to windowDelayMs, so another key added to this list would
  // need a target of its own.
  for (const char* key : {"launchDelayMs", "windowDelayMs"}) {
    if (const json::value* d = member(o, key)) {
      const std::int64_t ms = readInteger(*d, keyPath(path, key));
      if (ms < 0 || ms > 600000) failAt(keyPath(path, key), "must be between 0 and 600000");
      (std::string_view(key) == "launchDelayMs" ? in.launchDelayMs : in.windowDelayMs) = ms;
    }
  }
  if (const json::value* f = member(o, "fails"))
    in.fails = readNonEmptyStringOrNull(*f, keyPath(path, "fails"));
  if (const json::value* nc = member(o, "neverCompletes"))
    in.neverCompletes = readBool(*nc, keyPath(path, "neverCompletes"));
  if (const json::value* po = member(o, "policy"))
    in.policy = readPolicy(*po, keyPath(path, "policy"));
  if (const json::value* w = member(o, "windows")) {
    const std::string windowsPath = keyPath(path, "windows");
    if (!w->is_array()) failAt(windowsPath, "must be an array");
    const json::array& a = w->get_array();
    for (std::size_t i = 0; i < a.size(); ++i) {
      // Read once now so a bad template fails at start-up, not at launch.
      Counters scratch = counters;
      // The window built here is dropped. Reading with a copy of the counters means the check uses
      // up no uids or window numbers from the real ones, and each template starts from the same
      // copy.
      readWindow(a[i], indexPath(windowsPath, i), WindowPlace::installed, scratch);
      // The JSON is stored rather than the window, so the template can be read again.
      in.windows.push_back(a[i]);
    }
  }
  return in;
}

}  // namespace torvix::platform::sim
