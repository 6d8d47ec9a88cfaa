// Scenario windows (of applications, top-level and launch templates) and the
// z-order.
#include "sim/scenario_sections.hpp"

#include <algorithm>

namespace torvix::platform::sim {

// `place` decides which keys are allowed and whether an owner is needed; the rest is read the same
// way for all three. Only `bounds` is required everywhere, and other absent keys keep the Window's
// defaults.
std::unique_ptr<Window> readWindow(const json::value& v, const std::string& path, WindowPlace place,
                                   Counters& counters) {
  const json::object& o = readObject(v, path);
  switch (place) {
    case WindowPlace::application:
      allowKeys(o, path,
                {"number", "layer", "onScreen", "desktopElement", "name", "bounds", "color", "ax"});
      break;
    case WindowPlace::topLevel:
      allowKeys(o, path,
                {"number", "owner", "layer", "onScreen", "desktopElement", "name", "bounds",
                 "color", "ax"});
      break;
    case WindowPlace::installed:
      // Tested before allowKeys, which would refuse `number` too, but only as an unknown key.
      if (o.contains("number"))
        failAt(keyPath(path, "number"), "launched windows get fresh numbers");
      allowKeys(o, path, {"layer", "onScreen", "desktopElement", "name", "bounds", "color", "ax"});
      break;
  }
  auto w = std::make_unique<Window>();
  if (const json::value* n = member(o, "number"))
    w->number = readUnsigned32(*n, keyPath(path, "number"));
  // An application's window takes no `owner` key, so its owner is not set here. For a top-level
  // one, `ownerSpec` keeps how the pid was written and `owner` holds the resolved number.
  if (place == WindowPlace::topLevel) {
    const json::value* owner = member(o, "owner");
    if (!owner) failAt(keyPath(path, "owner"), "is required");
    w->ownerSpec = readPid(*owner, keyPath(path, "owner"), counters);
    w->owner = w->ownerSpec->pid;
  }
  if (const json::value* l = member(o, "layer")) w->layer = readInteger(*l, keyPath(path, "layer"));
  if (const json::value* s = member(o, "onScreen"))
    w->onScreen = readBool(*s, keyPath(path, "onScreen"));
  if (const json::value* d = member(o, "desktopElement"))
    w->desktopElement = readBool(*d, keyPath(path, "desktopElement"));
  if (const json::value* n = member(o, "name"))
    w->name = readStringOrNull(*n, keyPath(path, "name"));
  const json::value* bounds = member(o, "bounds");
  if (!bounds) failAt(keyPath(path, "bounds"), "is required");
  w->bounds = readRect(*bounds, keyPath(path, "bounds"));
  if (const json::value* c = member(o, "color")) w->color = readColor(*c, keyPath(path, "color"));
  // A null `ax` means the same as none: the window exists but has no element tree.
  if (const json::value* ax = member(o, "ax"); ax && !ax->is_null())
    w->ax = readNode(*ax, keyPath(path, "ax"), counters);
  return w;
}

void readWindowList(const json::value& v, const std::string& path, WindowPlace place,
                    Counters& counters, std::vector<std::unique_ptr<Window>>& out) {
  if (!v.is_array()) failAt(path, "must be an array");
  const json::array& a = v.get_array();
  for (std::size_t i = 0; i < a.size(); ++i)
    out.push_back(readWindow(a[i], indexPath(path, i), place, counters));
}

// Needs the model's windows to have their final numbers, since each entry is looked up among them.
// With windows 1, 2 and 3, [3, 1] is accepted and returned as it is, without adding 2; [3, 5]
// fails at index 1.
std::vector<WindowId> readZOrder(const json::value& v, const std::string& path,
                                 const Model& model) {
  if (!v.is_array()) failAt(path, "must be an array of window numbers");
  std::set<WindowId> known;
  // Windows of applications and top-level windows share one number space, so both are gathered.
  for (const auto& app : model.applications)
    for (const auto& w : app->windows) known.insert(w->number);
  for (const auto& w : model.windows) known.insert(w->number);
  std::vector<WindowId> order;
  const json::array& a = v.get_array();
  for (std::size_t i = 0; i < a.size(); ++i) {
    const WindowId n = readUnsigned32(a[i], indexPath(path, i));
    if (!known.count(n))
      failAt(indexPath(path, i), "no window has the number " + std::to_string(n));
    // `order` keeps the sequence given, which a set would lose, so repeats are found by searching
    // what has been accepted so far.
    if (std::find(order.begin(), order.end(), n) != order.end())
      failAt(indexPath(path, i), "window " + std::to_string(n) + " is listed twice");
    order.push_back(n);
  }
  return order;
}

}  // namespace torvix::platform::sim
