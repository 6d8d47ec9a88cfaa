/*
 * Turns scenario text into a JSON value, and that value into the Model a simulated desktop starts
 * from. parseScenarioText deals with syntax and finite numbers; readScenario checks keys and
 * meaning. Entries are first read one by one, then pids, window numbers and the references between
 * entries are settled, because a reference can be checked only once its target has its final
 * number. One Counters object runs through all of this: it is raised above the stated numbers
 * first and drawn from afterwards. The first problem found ends the reading, so no partly filled
 * Model is returned.
 */
#include "sim/scenario_reader.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "sim/scenario_sections.hpp"

namespace torvix::platform::sim {

namespace {

// Scans the raw JSON before anything is validated, so values of the wrong type are passed over
// without an error and left to the real readers.
void noteExplicitNumbers(const json::object& root, Counters& counters) {
  // Fresh numbers start above every number the scenario writes itself.
  Pid maxPid = 99;
  WindowId maxWindow = 0;
  auto notePid = [&](const json::value* p) {
    // The type's largest value is left out so that adding 1 below cannot overflow. Negative and
    // small pids never exceed the starting 99.
    if (p && p->is_int64() && p->get_int64() > maxPid &&
        p->get_int64() < std::numeric_limits<Pid>::max())
      maxPid = static_cast<Pid>(p->get_int64());
  };
  auto noteWindow = [&](const json::value& w) {
    if (!w.is_object()) return;
    const json::value* n = w.get_object().if_contains("number");
    if (n && n->is_int64() && n->get_int64() > maxWindow &&
        n->get_int64() < std::numeric_limits<WindowId>::max())
      maxWindow = static_cast<WindowId>(n->get_int64());
    // Owners count as pids too, so a fresh application pid cannot match the stated owner of a
    // top-level window.
    notePid(w.get_object().if_contains("owner"));
  };
  if (const json::value* apps = root.if_contains("applications"); apps && apps->is_array()) {
    for (const json::value& app : apps->get_array()) {
      if (!app.is_object()) continue;
      notePid(app.get_object().if_contains("pid"));
      if (const json::value* ws = app.get_object().if_contains("windows"); ws && ws->is_array())
        for (const json::value& w : ws->get_array()) noteWindow(w);
    }
  }
  if (const json::value* ws = root.if_contains("windows"); ws && ws->is_array())
    for (const json::value& w : ws->get_array()) noteWindow(w);
  // With a highest stated pid of 250 the next fresh one is at least 251; with none stated it is at
  // least 100. Taking the maximum means a counter is never moved back.
  counters.nextPid = std::max(counters.nextPid, maxPid + 1);
  counters.nextWindow = std::max(counters.nextWindow, maxWindow + 1);
}

// The key path of the first number in `v` that is not finite: JSON has no
// infinity, but the reader turns a number too large for a double (1e400) into
// one, which the desktop could neither draw nor write back in its state.
std::optional<std::string> nonFiniteNumber(const json::value& v, const std::string& path) {
  // Integers are always finite and fall through to the end. Arrays and objects are searched depth
  // first, in order.
  if (v.is_double())
    return std::isfinite(v.get_double()) ? std::nullopt : std::optional<std::string>(path);
  if (v.is_array()) {
    const json::array& a = v.get_array();
    for (std::size_t i = 0; i < a.size(); ++i)
      if (std::optional<std::string> found = nonFiniteNumber(a[i], indexPath(path, i)))
        return found;
  } else if (v.is_object()) {
    for (const auto& entry : v.get_object())
      if (std::optional<std::string> found =
              nonFiniteNumber(entry.value(), keyPath(path, entry.key())))
        return found;
  }
  return std::nullopt;
}

}  // namespace

// Accepts comments in the JSON, limits nesting to 512 levels, and throws DesktopError with a
// position when the text cannot be parsed.
json::value parseScenarioText(std::string_view text) {
  boost::json::parse_options options;
  options.allow_comments = true;
  options.max_depth = 512;
  boost::json::stream_parser parser({}, options);
  boost::system::error_code ec;
  std::size_t consumed = parser.write_some(text.data(), text.size(), ec);
  // write_some may stop after a complete value, so leftover text such as the x in "{} x" has to be
  // turned into an error here. The call to finish then catches the opposite case, text that ends
  // too early.
  if (!ec && consumed < text.size()) ec = boost::json::error::extra_data;
  if (!ec) parser.finish(ec);
  if (ec) {
    std::size_t line = 1, column = 1;
    for (std::size_t i = 0; i < consumed && i < text.size(); ++i) {
      if (text[i] == '\n') {
        ++line;
        column = 1;
      } else {
        ++column;
      }
    }
    throw DesktopError("scenario: not valid JSON at line " + std::to_string(line) + ", column " +
                       std::to_string(column) + ": " + ec.message());
  }
  json::value root = parser.release();
  // The path is empty when the root itself is the number, hence the substitute name.
  if (std::optional<std::string> path = nonFiniteNumber(root, ""))
    failAt(path->empty() ? "scenario" : *path, "must be a finite number");
  return root;
}

// The order of the steps matters: stated numbers are noted, entries are read, pids are settled,
// then window numbers, and only then what refers to them.
Model readScenario(const json::value& rootValue, Counters& counters) {
  if (!rootValue.is_object()) failAt("scenario", "must be a JSON object");
  const json::object& root = rootValue.get_object();
  allowKeys(root, "",
            {"system", "displays", "signing", "applications", "installed", "windows", "zOrder",
             "systemFocus", "script"});
  // Must come before the first use of counters below, or a fresh number could equal one stated
  // further on.
  noteExplicitNumbers(root, counters);

  Model model;
  if (const json::value* s = root.if_contains("system")) {
    const json::object& o = readObject(*s, "system");
    for (const auto& entry : o)
      applySystemKey(model.system, entry.key(), entry.value(), keyPath("system", entry.key()));
  }
  if (const json::value* d = root.if_contains("displays")) {
    model.displays = readDisplays(*d, "displays");
  } else {
    // Used only when the key is missing; an empty "displays" array gives a model without displays.
    model.displays.push_back(Display{1, Rect::make(0, 0, 1440, 900), true, "#1e2430"});
  }
  if (const json::value* s = root.if_contains("signing"))
    model.signing = readSigning(*s, "signing", counters);

  // Runs parallel to model.applications: refs[i] belongs to application i, so both must grow
  // together.
  std::vector<ApplicationRefs> refs;
  if (const json::value* apps = root.if_contains("applications")) {
    if (!apps->is_array()) failAt("applications", "must be an array");
    const json::array& a = apps->get_array();
    for (std::size_t i = 0; i < a.size(); ++i) {
      refs.emplace_back();
      model.applications.push_back(
          readApplication(a[i], indexPath("applications", i), counters, refs.back()));
    }
  }
  if (const json::value* in = root.if_contains("installed")) {
    if (!in->is_array()) failAt("installed", "must be an array");
    const json::array& a = in->get_array();
    for (std::size_t i = 0; i < a.size(); ++i)
      model.installed.push_back(readInstalled(a[i], indexPath("installed", i), counters));
  }
  if (const json::value* ws = root.if_contains("windows"))
    readWindowList(*ws, "windows", WindowPlace::topLevel, counters, model.windows);

  // Pids: given ones must be distinct; missing ones are fresh.
  std::set<Pid> pids;
  for (std::size_t i = 0; i < model.applications.size(); ++i) {
    Application& app = *model.applications[i];
    // If one application states 300 and another states nothing, the second gets 301 or higher. All
    // pids are settled in this loop because windows copy them as owners and the top-level windows
    // are checked against the full set.
    if (!refs[i].pidGiven) app.pidSpec = PidSpec{PidSpec::Kind::number, counters.freshPid()};
    if (!pids.insert(app.pid()).second)
      failAt(keyPath(indexPath("applications", i), "pid"),
             "pid " + std::to_string(app.pid()) + " is used twice");
  }
  // Numbers written in the scenario come first, so a fresh number never takes
  // one that a later entry states.
  std::set<WindowId> seen;
  // Shared by the trees of application windows and top-level windows, so an element id is unique
  // in the whole scenario.
  std::set<std::string> nodeIds;
  for (std::size_t i = 0; i < model.applications.size(); ++i) {
    const std::string path = indexPath("applications", i);
    Application& app = *model.applications[i];
    resolveApplication(app, refs[i], path, counters, seen);
    for (std::size_t k = 0; k < app.windows.size(); ++k)
      if (app.windows[k]->ax)
        collectNodeIds(*app.windows[k]->ax, keyPath(indexPath(keyPath(path, "windows"), k), "ax"),
                       nodeIds);
    // Terminated applications were already refused as active in readApplication, so frontmost is
    // never one of them.
    if (refs[i].active) {
      if (model.frontmost) failAt(keyPath(path, "active"), "only one application can be active");
      model.frontmost = app.pid();
    }
  }
  for (std::size_t i = 0; i < model.windows.size(); ++i) {
    Window& w = *model.windows[i];
    const std::string path = indexPath("windows", i);
    // The set also holds the fresh pids, not just the stated ones.
    if (pids.count(w.owner))
      failAt(keyPath(path, "owner"),
             "pid " + std::to_string(w.owner) + " is a listed application; list the window there");
    // Same rule as in resolveApplication, with the same set, so a top-level window cannot reuse an
    // application window's number.
    if (w.number == 0) {
      w.number = counters.freshWindow();
    } else if (!seen.insert(w.number).second) {
      failAt(keyPath(path, "number"),
             "window number " + std::to_string(w.number) + " is used twice");
    }
    seen.insert(w.number);
    if (w.ax) collectNodeIds(*w.ax, keyPath(path, "ax"), nodeIds);
  }

  // Read after the numbering, so the model passed in has its final window numbers.
  if (const json::value* z = root.if_contains("zOrder"))
    model.zOrder = readZOrder(*z, "zOrder", model);
  // Windows the order does not mention are added at its end, application windows first and
  // top-level ones after, each in listed order. If the order read is 3, the applications hold 1, 2
  // and 3, and 9 is top-level, the result is 3, 1, 2, 9.
  for (const auto& app : model.applications)
    for (const auto& w : app->windows)
      if (std::find(model.zOrder.begin(), model.zOrder.end(), w->number) == model.zOrder.end())
        model.zOrder.push_back(w->number);
  for (const auto& w : model.windows)
    if (std::find(model.zOrder.begin(), model.zOrder.end(), w->number) == model.zOrder.end())
      model.zOrder.push_back(w->number);

  if (const json::value* f = root.if_contains("systemFocus"); f && !f->is_null()) {
    const Pid pid = readPid(*f, "systemFocus", counters).pid;
    const auto owner = std::find_if(model.applications.begin(), model.applications.end(),
                                    [&](const auto& app) { return app->pid() == pid; });
    // The end test comes first, so the iterator is never dereferenced when no application matches.
    // A missing or null key skips this block and leaves systemFocus as Model sets it.
    if (owner == model.applications.end() || (*owner)->terminated)
      failAt("systemFocus", "must name a running listed application, or be null");
    model.systemFocus = pid;
  }
  if (const json::value* script = root.if_contains("script")) {
    if (!script->is_array()) failAt("script", "must be an array of steps");
    const json::array& a = script->get_array();
    // Steps are read without the model, so nothing here compares them with its windows or
    // applications.
    for (std::size_t i = 0; i < a.size(); ++i)
      model.script.push_back(readScriptStep(a[i], indexPath("script", i)));
  }
  return model;
}

}  // namespace torvix::platform::sim
