// The scenario's "displays".
#include "sim/scenario_sections.hpp"

namespace torvix::platform::sim {

namespace {

// Reads one display on its own; rules that span several displays are kept by readDisplays.
Display readDisplay(const json::value& v, const std::string& path) {
  const json::object& o = readObject(v, path);
  allowKeys(o, path, {"id", "frame", "main", "background"});
  Display d;
  const json::value* id = member(o, "id");
  if (!id) failAt(keyPath(path, "id"), "is required");
  d.id = readUnsigned32(*id, keyPath(path, "id"));
  const json::value* frame = member(o, "frame");
  if (!frame) failAt(keyPath(path, "frame"), "is required");
  d.frame = readRect(*frame, keyPath(path, "frame"));
  // Rejects zero and negative sizes alike, so 0 by 900 fails just as -10 by 900 does.
  if (d.frame.size.width <= 0 || d.frame.size.height <= 0)
    failAt(keyPath(path, "frame"), "must not be empty");
  if (const json::value* m = member(o, "main")) d.main = readBool(*m, keyPath(path, "main"));
  if (const json::value* b = member(o, "background"))
    d.background = readColor(*b, keyPath(path, "background"));
  return d;
}

}  // namespace

// Keeps two rules over the whole list: ids are distinct, and a non-empty list ends with exactly
// one main display.
std::vector<Display> readDisplays(const json::value& v, const std::string& path) {
  if (!v.is_array()) failAt(path, "must be an array");
  std::vector<Display> displays;
  const json::array& a = v.get_array();
  bool anyMain = false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    Display d = readDisplay(a[i], indexPath(path, i));
    for (const Display& other : displays) {
      if (other.id == d.id)
        failAt(keyPath(indexPath(path, i), "id"),
               "display " + std::to_string(d.id) + " is listed twice");
    }
    // The error points at the second display that claims to be main, not the first.
    if (d.main && anyMain)
      failAt(keyPath(indexPath(path, i), "main"), "only one display can be the main display");
    anyMain = anyMain || d.main;
    displays.push_back(d);
  }
  // Applies even when the first display states "main": false. An empty array stays empty, since
  // the default display in readScenario is used only when the key is missing.
  if (!anyMain && !displays.empty()) displays.front().main = true;
  return displays;
}

}  // namespace torvix::platform::sim
