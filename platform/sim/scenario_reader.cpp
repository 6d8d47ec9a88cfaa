#include "sim/scenario_reader.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>

namespace torvix::platform::sim {

namespace {

using json::kind;

// Accessibility attributes that a node states with a key of its own; its
// "attributes" map may not name them, so one attribute has one source.
constexpr std::array<std::string_view, 19> kDedicatedAttributes = {"AXRole",
                                                                   "AXSubrole",
                                                                   "AXIdentifier",
                                                                   "AXTitle",
                                                                   "AXDescription",
                                                                   "AXDOMIdentifier",
                                                                   "AXValue",
                                                                   "AXPlaceholderValue",
                                                                   "AXEnabled",
                                                                   "AXFocused",
                                                                   "AXMain",
                                                                   "AXMinimized",
                                                                   "AXPosition",
                                                                   "AXSize",
                                                                   "AXFrame",
                                                                   "AXParent",
                                                                   "AXChildren",
                                                                   "AXWindow",
                                                                   "AXTopLevelUIElement"};

bool contains(std::initializer_list<std::string_view> list, std::string_view key) {
  return std::find(list.begin(), list.end(), key) != list.end();
}

void allowKeys(const json::object& o, const std::string& path,
               std::initializer_list<std::string_view> keys) {
  for (const auto& entry : o) {
    if (!contains(keys, entry.key())) failAt(keyPath(path, entry.key()), "unknown key");
  }
}

const json::value* member(const json::object& o, std::string_view key) {
  return o.if_contains(key);
}

std::optional<std::string> readNonEmptyStringOrNull(const json::value& v, const std::string& path) {
  std::optional<std::string> s = readStringOrNull(v, path);
  if (s && s->empty()) failAt(path, "must not be empty");
  return s;
}

std::vector<std::string> readNameList(const json::value& v, const std::string& path) {
  if (!v.is_array()) failAt(path, "must be an array of names");
  std::vector<std::string> names;
  const json::array& a = v.get_array();
  for (std::size_t i = 0; i < a.size(); ++i) {
    std::string name = readString(a[i], indexPath(path, i));
    if (name.empty()) failAt(indexPath(path, i), "must not be empty");
    names.push_back(std::move(name));
  }
  return names;
}

std::int32_t readResultCode(const json::value& v, const std::string& path, bool allowZero) {
  const std::int64_t code = readInteger(v, path);
  if (code < std::numeric_limits<std::int32_t>::min() ||
      code > std::numeric_limits<std::int32_t>::max()) {
    failAt(path, "must be a 32-bit result code");
  }
  if (code == 0 && !allowZero) failAt(path, "must be a non-zero result code");
  return static_cast<std::int32_t>(code);
}

void checkCodeMap(const json::value& v, const std::string& path, bool allowZero) {
  const json::object& o = readObject(v, path);
  for (const auto& entry : o) {
    if (entry.key().empty()) failAt(path, "attribute and action names must not be empty");
    readResultCode(entry.value(), keyPath(path, entry.key()), allowZero);
  }
}

void checkStringOrNull(const json::value& v, const std::string& path) { readStringOrNull(v, path); }

void checkBoolOrNull(const json::value& v, const std::string& path) {
  if (!v.is_null()) readBool(v, path);
}

std::uint32_t readUnsigned32(const json::value& v, const std::string& path) {
  const std::int64_t n = readInteger(v, path);
  if (n <= 0 || n > std::numeric_limits<std::uint32_t>::max())
    failAt(path, "must be a positive 32-bit number");
  return static_cast<std::uint32_t>(n);
}

std::string describePrefixed(const std::string& s, std::string_view prefix) {
  return s.substr(prefix.size());
}

// "fails:<description>"-style settings: one of the fixed words or a prefix
// followed by a non-empty description.
std::string readChoice(const json::value& v, const std::string& path,
                       std::initializer_list<std::string_view> words,
                       std::initializer_list<std::string_view> prefixes,
                       const std::string& expected) {
  const std::string s = readString(v, path);
  if (contains(words, s)) return s;
  for (std::string_view prefix : prefixes) {
    if (s.size() > prefix.size() && s.compare(0, prefix.size(), prefix) == 0 &&
        !describePrefixed(s, prefix).empty()) {
      return s;
    }
  }
  failAt(path, "must be " + expected);
}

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
  if (d.frame.size.width <= 0 || d.frame.size.height <= 0)
    failAt(keyPath(path, "frame"), "must not be empty");
  if (const json::value* m = member(o, "main")) d.main = readBool(*m, keyPath(path, "main"));
  if (const json::value* b = member(o, "background"))
    d.background = readColor(*b, keyPath(path, "background"));
  return d;
}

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
    if (d.main && anyMain)
      failAt(keyPath(indexPath(path, i), "main"), "only one display can be the main display");
    anyMain = anyMain || d.main;
    displays.push_back(d);
  }
  if (!anyMain && !displays.empty()) displays.front().main = true;
  return displays;
}

Peer readPeer(const json::value& v, const std::string& path, const Counters& counters) {
  const json::object& o = readObject(v, path);
  allowKeys(o, path, {"pid", "team", "identifier", "valid", "path"});
  Peer p;
  const json::value* pid = member(o, "pid");
  if (!pid) failAt(keyPath(path, "pid"), "is required");
  p.pidSpec = readPid(*pid, keyPath(path, "pid"), counters);
  if (const json::value* t = member(o, "team"))
    p.team = readNonEmptyStringOrNull(*t, keyPath(path, "team"));
  if (const json::value* i = member(o, "identifier"))
    p.identifier = readStringOrNull(*i, keyPath(path, "identifier"));
  if (const json::value* va = member(o, "valid")) p.valid = readBool(*va, keyPath(path, "valid"));
  if (const json::value* pa = member(o, "path"))
    p.path = readNonEmptyStringOrNull(*pa, keyPath(path, "path"));
  return p;
}

Signing readSigning(const json::value& v, const std::string& path, const Counters& counters) {
  const json::object& o = readObject(v, path);
  allowKeys(o, path, {"team", "bundle", "peers"});
  Signing s;
  if (const json::value* t = member(o, "team"))
    s.team = readNonEmptyStringOrNull(*t, keyPath(path, "team"));
  if (const json::value* b = member(o, "bundle"))
    s.bundle = readNonEmptyStringOrNull(*b, keyPath(path, "bundle"));
  if (const json::value* peers = member(o, "peers")) {
    const std::string peersPath = keyPath(path, "peers");
    if (!peers->is_array()) failAt(peersPath, "must be an array");
    const json::array& a = peers->get_array();
    for (std::size_t i = 0; i < a.size(); ++i) {
      Peer p = readPeer(a[i], indexPath(peersPath, i), counters);
      for (const Peer& other : s.peers) {
        if (other.pidSpec.pid == p.pidSpec.pid)
          failAt(keyPath(indexPath(peersPath, i), "pid"), "this peer is listed twice");
      }
      s.peers.push_back(std::move(p));
    }
  }
  return s;
}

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
      readWindow(a[i], indexPath(windowsPath, i), WindowPlace::installed, scratch);
      in.windows.push_back(a[i]);
    }
  }
  return in;
}

// Every node of a tree, parents before children.
template <class F>
void forEachNode(Node& node, F&& f) {
  f(node);
  for (auto& child : node.children) forEachNode(*child, f);
}

void collectNodeIds(Node& root, const std::string& path, std::set<std::string>& ids) {
  forEachNode(root, [&](Node& n) {
    if (n.id && !ids.insert(*n.id).second)
      failAt(path, "element id \"" + *n.id + "\" is used twice");
  });
}

std::optional<WindowId> resolveWindowRef(const Application& app,
                                         const std::optional<json::value>& ref,
                                         const std::string& path) {
  if (!ref) {
    for (const auto& w : app.windows) {
      if (w->ax) return w->number;
    }
    return std::nullopt;
  }
  if (ref->is_null()) return std::nullopt;
  const WindowId number = readUnsigned32(*ref, path);
  for (const auto& w : app.windows) {
    if (w->number == number && w->ax) return number;
  }
  failAt(path, "must name one of the application's accessible windows");
}

std::optional<std::uint64_t> resolveFocusedElement(Application& app,
                                                   const std::optional<json::value>& ref,
                                                   const std::string& path) {
  std::optional<std::uint64_t> found;
  if (!ref) {
    // The first element that says it is focused, windows themselves aside
    // (their "focused" is the window's own attribute).
    for (auto& w : app.windows) {
      if (!w->ax) continue;
      forEachNode(*w->ax, [&](Node& n) {
        const json::value* f = n.props.if_contains("focused");
        if (!found && n.parent && f && f->is_bool() && f->get_bool()) found = n.uid;
      });
    }
    return found;
  }
  if (ref->is_null()) return std::nullopt;
  const std::string id = readString(*ref, path);
  for (auto& w : app.windows) {
    if (!w->ax) continue;
    forEachNode(*w->ax, [&](Node& n) {
      if (!found && n.id == id) found = n.uid;
    });
  }
  if (!found) failAt(path, "must name an element of the application's windows");
  return found;
}

void readWindowList(const json::value& v, const std::string& path, WindowPlace place,
                    Counters& counters, std::vector<std::unique_ptr<Window>>& out) {
  if (!v.is_array()) failAt(path, "must be an array");
  const json::array& a = v.get_array();
  for (std::size_t i = 0; i < a.size(); ++i)
    out.push_back(readWindow(a[i], indexPath(path, i), place, counters));
}

std::vector<WindowId> readZOrder(const json::value& v, const std::string& path,
                                 const Model& model) {
  if (!v.is_array()) failAt(path, "must be an array of window numbers");
  std::set<WindowId> known;
  for (const auto& app : model.applications)
    for (const auto& w : app->windows) known.insert(w->number);
  for (const auto& w : model.windows) known.insert(w->number);
  std::vector<WindowId> order;
  const json::array& a = v.get_array();
  for (std::size_t i = 0; i < a.size(); ++i) {
    const WindowId n = readUnsigned32(a[i], indexPath(path, i));
    if (!known.count(n))
      failAt(indexPath(path, i), "no window has the number " + std::to_string(n));
    if (std::find(order.begin(), order.end(), n) != order.end())
      failAt(indexPath(path, i), "window " + std::to_string(n) + " is listed twice");
    order.push_back(n);
  }
  return order;
}

void noteExplicitNumbers(const json::object& root, Counters& counters) {
  // Fresh numbers start above every number the scenario writes itself.
  Pid maxPid = 99;
  WindowId maxWindow = 0;
  auto notePid = [&](const json::value* p) {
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
  counters.nextPid = std::max(counters.nextPid, maxPid + 1);
  counters.nextWindow = std::max(counters.nextWindow, maxWindow + 1);
}

// The text with its control characters written as JSON escapes. A key or a
// value quoted from the scenario may hold any of them, and the message must
// stay the one line the helper prints before it exits.
std::string oneLine(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (byte < 0x20 || byte == 0x7f) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", byte);
      out += escape;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

Pid Counters::freshPid() {
  while (nextPid == parentPid || nextPid == selfPid) ++nextPid;
  return nextPid++;
}

void failAt(const std::string& path, const std::string& what) {
  throw DesktopError(oneLine(path + ": " + what));
}

std::string keyPath(const std::string& path, std::string_view key) {
  return path.empty() ? std::string(key) : path + "." + std::string(key);
}

std::string indexPath(const std::string& path, std::size_t index) {
  return path + "[" + std::to_string(index) + "]";
}

const json::object& readObject(const json::value& v, const std::string& path) {
  if (!v.is_object()) failAt(path, "must be an object");
  return v.get_object();
}

bool readBool(const json::value& v, const std::string& path) {
  if (!v.is_bool()) failAt(path, "must be true or false");
  return v.get_bool();
}

std::string readString(const json::value& v, const std::string& path) {
  if (!v.is_string()) failAt(path, "must be a string");
  return std::string(v.get_string());
}

std::optional<std::string> readStringOrNull(const json::value& v, const std::string& path) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_string()) failAt(path, "must be a string or null");
  return std::string(v.get_string());
}

std::int64_t readInteger(const json::value& v, const std::string& path) {
  if (v.is_int64()) return v.get_int64();
  if (v.is_uint64() &&
      v.get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return static_cast<std::int64_t>(v.get_uint64());
  if (v.is_double()) {
    const double d = v.get_double();
    if (std::floor(d) == d && std::abs(d) < 9.0e15) return static_cast<std::int64_t>(d);
  }
  failAt(path, "must be an integer");
}

double readNumber(const json::value& v, const std::string& path) {
  if (v.is_int64()) return static_cast<double>(v.get_int64());
  if (v.is_uint64()) return static_cast<double>(v.get_uint64());
  if (v.is_double()) {
    if (!std::isfinite(v.get_double())) failAt(path, "must be a finite number");
    return v.get_double();
  }
  failAt(path, "must be a number");
}

Rect readRect(const json::value& v, const std::string& path) {
  const json::object& o = readObject(v, path);
  allowKeys(o, path, {"x", "y", "width", "height"});
  double parts[4] = {0, 0, 0, 0};
  const char* names[4] = {"x", "y", "width", "height"};
  for (int i = 0; i < 4; ++i) {
    const json::value* p = o.if_contains(names[i]);
    if (!p) failAt(keyPath(path, names[i]), "is required");
    parts[i] = readNumber(*p, keyPath(path, names[i]));
  }
  if (parts[2] < 0) failAt(keyPath(path, "width"), "must not be negative");
  if (parts[3] < 0) failAt(keyPath(path, "height"), "must not be negative");
  return Rect::make(parts[0], parts[1], parts[2], parts[3]);
}

std::string readColor(const json::value& v, const std::string& path) {
  const std::string s = v.is_string() ? std::string(v.get_string()) : std::string();
  const bool ok = s.size() == 7 && s[0] == '#' && std::all_of(s.begin() + 1, s.end(), [](char c) {
                    return std::isxdigit(static_cast<unsigned char>(c));
                  });
  if (!ok) failAt(path, "must be a colour written #rrggbb");
  return s;
}

ActivationPolicy readPolicy(const json::value& v, const std::string& path) {
  const std::string s = v.is_string() ? std::string(v.get_string()) : std::string();
  if (s == "regular") return ActivationPolicy::regular;
  if (s == "accessory") return ActivationPolicy::accessory;
  if (s == "prohibited") return ActivationPolicy::prohibited;
  failAt(path, "must be \"regular\", \"accessory\" or \"prohibited\"");
}

Quits readQuits(const json::value& v, const std::string& path) {
  const std::string s = v.is_string() ? std::string(v.get_string()) : std::string();
  if (s == "normally") return Quits::normally;
  if (s == "refuses") return Quits::refuses;
  if (s == "never") return Quits::never;
  failAt(path, "must be \"normally\", \"refuses\" or \"never\"");
}

PidSpec readPid(const json::value& v, const std::string& path, const Counters& counters) {
  PidSpec spec;
  if (v.is_string()) {
    if (v.get_string() == "parent") {
      if (counters.parentPid <= 1) failAt(path, "\"parent\" needs the helper's parent pid");
      return PidSpec{PidSpec::Kind::parent, counters.parentPid};
    }
    if (v.get_string() == "self") return PidSpec{PidSpec::Kind::self, counters.selfPid};
    failAt(path, "must be a pid, \"parent\" or \"self\"");
  }
  if (!v.is_int64() && !v.is_uint64() && !v.is_double())
    failAt(path, "must be a pid, \"parent\" or \"self\"");
  const std::int64_t n = readInteger(v, path);
  if (n <= 0 || n > std::numeric_limits<Pid>::max()) failAt(path, "must be a positive 32-bit pid");
  spec.pid = static_cast<Pid>(n);
  return spec;
}

void checkNodeProperty(std::string_view key, const json::value& v, const std::string& path) {
  if (contains({"role", "subrole", "identifier", "title", "description", "domId", "placeholder"},
               key)) {
    checkStringOrNull(v, path);
  } else if (key == "value") {
    if (!v.is_null() && !v.is_string() && !v.is_number() && !v.is_bool())
      failAt(path, "must be a string, a number, a boolean or null");
  } else if (contains({"enabled", "focused", "main", "minimized"}, key)) {
    checkBoolOrNull(v, path);
  } else if (key == "frame") {
    if (!v.is_null()) readRect(v, path);
  } else if (key == "actions" || key == "settable") {
    readNameList(v, path);
  } else if (key == "attributes") {
    const json::object& o = readObject(v, path);
    for (const auto& entry : o) {
      if (entry.key().empty()) failAt(path, "attribute names must not be empty");
      if (std::find(kDedicatedAttributes.begin(), kDedicatedAttributes.end(), entry.key()) !=
          kDedicatedAttributes.end())
        failAt(keyPath(path, entry.key()),
               "this attribute has a key of its own or is derived; it cannot be given here");
    }
  } else if (key == "errors") {
    checkCodeMap(v, path, false);
  } else if (key == "actionResults" || key == "setResults") {
    checkCodeMap(v, path, true);
  } else if (key == "dropTarget" || key == "ignoresPress") {
    readBool(v, path);
  } else if (key == "hoverChildren") {
    if (!v.is_array()) failAt(path, "must be an array of nodes");
    // Read now only to check them; each hover makes them afresh.
    Counters scratch;
    for (std::size_t i = 0; i < v.get_array().size(); ++i)
      (void)readNode(v.get_array()[i], indexPath(path, i), scratch);
  } else if (key == "valueFilter") {
    const std::string s = v.is_string() ? std::string(v.get_string()) : std::string();
    if (s != "none" && s != "trim" && s != "appendNewline")
      failAt(path, "must be \"none\", \"trim\" or \"appendNewline\"");
  } else {
    failAt(path, "unknown key");
  }
}

std::unique_ptr<Node> readNode(const json::value& v, const std::string& path, Counters& counters) {
  const json::object& o = readObject(v, path);
  auto node = std::make_unique<Node>();
  node->uid = counters.nextUid++;
  for (const auto& entry : o) {
    const std::string p = keyPath(path, entry.key());
    if (entry.key() == "id") {
      node->id = readString(entry.value(), p);
      if (node->id->empty()) failAt(p, "must not be empty");
    } else if (entry.key() == "children") {
      if (!entry.value().is_array()) failAt(p, "must be an array");
      const json::array& a = entry.value().get_array();
      for (std::size_t i = 0; i < a.size(); ++i) {
        node->children.push_back(readNode(a[i], indexPath(p, i), counters));
        node->children.back()->parent = node.get();
      }
    } else {
      checkNodeProperty(entry.key(), entry.value(), p);
      node->props.emplace(entry.key(), entry.value());
    }
  }
  return node;
}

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
      if (o.contains("number"))
        failAt(keyPath(path, "number"), "launched windows get fresh numbers");
      allowKeys(o, path, {"layer", "onScreen", "desktopElement", "name", "bounds", "color", "ax"});
      break;
  }
  auto w = std::make_unique<Window>();
  if (const json::value* n = member(o, "number"))
    w->number = readUnsigned32(*n, keyPath(path, "number"));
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
  if (const json::value* ax = member(o, "ax"); ax && !ax->is_null())
    w->ax = readNode(*ax, keyPath(path, "ax"), counters);
  return w;
}

std::unique_ptr<Application> readApplication(const json::value& v, const std::string& path,
                                             Counters& counters, ApplicationRefs& refs) {
  const json::object& o = readObject(v, path);
  allowKeys(o, path,
            {"pid", "bundleId", "name", "bundlePath", "executable", "startedAtMs", "active",
             "hidden", "terminated", "policy", "quits", "stealsFocus", "axTimeout", "focusedWindow",
             "mainWindow", "focusedElement", "windows"});
  auto app = std::make_unique<Application>();
  refs = ApplicationRefs{};
  if (const json::value* p = member(o, "pid")) {
    app->pidSpec = readPid(*p, keyPath(path, "pid"), counters);
    refs.pidGiven = true;
  }
  if (const json::value* b = member(o, "bundleId"))
    app->bundleId = readNonEmptyStringOrNull(*b, keyPath(path, "bundleId"));
  if (const json::value* n = member(o, "name"))
    app->name = readStringOrNull(*n, keyPath(path, "name"));
  if (const json::value* b = member(o, "bundlePath"))
    app->bundlePath = readNonEmptyStringOrNull(*b, keyPath(path, "bundlePath"));
  if (const json::value* e = member(o, "executable"))
    app->executable = readNonEmptyStringOrNull(*e, keyPath(path, "executable"));
  if (const json::value* s = member(o, "startedAtMs")) {
    if (app->pidSpec.isReal())
      failAt(keyPath(path, "startedAtMs"),
             "the start time of a real process comes from the kernel");
    app->startedAtMs = readInteger(*s, keyPath(path, "startedAtMs"));
  }
  if (const json::value* a = member(o, "active"))
    refs.active = readBool(*a, keyPath(path, "active"));
  if (const json::value* h = member(o, "hidden"))
    app->hidden = readBool(*h, keyPath(path, "hidden"));
  if (const json::value* t = member(o, "terminated"))
    app->terminated = readBool(*t, keyPath(path, "terminated"));
  if (refs.active && app->terminated)
    failAt(keyPath(path, "active"), "a terminated application cannot be active");
  if (const json::value* p = member(o, "policy"))
    app->policy = readPolicy(*p, keyPath(path, "policy"));
  if (const json::value* q = member(o, "quits")) app->quits = readQuits(*q, keyPath(path, "quits"));
  if (const json::value* s = member(o, "stealsFocus"))
    app->stealsFocus = readBool(*s, keyPath(path, "stealsFocus"));
  if (const json::value* t = member(o, "axTimeout"))
    app->axTimeout = readBool(*t, keyPath(path, "axTimeout"));
  if (const json::value* f = member(o, "focusedWindow")) refs.focusedWindow = *f;
  if (const json::value* m = member(o, "mainWindow")) refs.mainWindow = *m;
  if (const json::value* f = member(o, "focusedElement")) {
    readStringOrNull(*f, keyPath(path, "focusedElement"));
    refs.focusedElement = *f;
  }
  if (const json::value* w = member(o, "windows"))
    readWindowList(*w, keyPath(path, "windows"), WindowPlace::application, counters, app->windows);
  return app;
}

void resolveApplication(Application& app, const ApplicationRefs& refs, const std::string& path,
                        Counters& counters, std::set<WindowId>& takenWindows) {
  for (std::size_t i = 0; i < app.windows.size(); ++i) {
    Window& w = *app.windows[i];
    if (w.number == 0) {
      w.number = counters.freshWindow();
    } else if (!takenWindows.insert(w.number).second) {
      failAt(keyPath(indexPath(keyPath(path, "windows"), i), "number"),
             "window number " + std::to_string(w.number) + " is used twice");
    }
    takenWindows.insert(w.number);
    w.owner = app.pid();
  }
  app.focusedWindow = resolveWindowRef(app, refs.focusedWindow, keyPath(path, "focusedWindow"));
  app.mainWindow = resolveWindowRef(app, refs.mainWindow, keyPath(path, "mainWindow"));
  app.focusedNode =
      resolveFocusedElement(app, refs.focusedElement, keyPath(path, "focusedElement"));
}

void applySystemKey(SystemSettings& s, std::string_view key, const json::value& v,
                    const std::string& path) {
  if (key == "osVersion") {
    const std::string version = readString(v, path);
    int parts = 0;
    bool ok = !version.empty();
    std::size_t start = 0;
    while (ok && start <= version.size()) {
      const std::size_t dot = version.find('.', start);
      const std::string part =
          version.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
      ok = !part.empty() && part.size() <= 6 &&
           std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
      ++parts;
      if (dot == std::string::npos) break;
      start = dot + 1;
    }
    if (!ok || parts > 3) failAt(path, "must be a version written major.minor.patch");
    s.osVersion = version;
  } else if (key == "session") {
    if (v.is_null()) {
      s.hasSession = false;
      return;
    }
    const json::object& o = readObject(v, path);
    allowKeys(o, path, {"consoleUserActive", "screenLocked"});
    s.hasSession = true;
    if (const json::value* c = o.if_contains("consoleUserActive"))
      s.consoleUserActive = readBool(*c, keyPath(path, "consoleUserActive"));
    if (const json::value* l = o.if_contains("screenLocked"))
      s.screenLocked = readBool(*l, keyPath(path, "screenLocked"));
  } else if (key == "trusted") {
    s.trusted = readBool(v, path);
  } else if (key == "listenAccess") {
    s.listenAccess = readBool(v, path);
  } else if (key == "screenCaptureAccess") {
    s.screenCaptureAccess = readBool(v, path);
  } else if (key == "grantOnRequest") {
    s.grantOnRequest = readBool(v, path);
  } else if (key == "secureInput") {
    s.secureInput = readBool(v, path);
  } else if (key == "clipboard") {
    s.clipboard = readStringOrNull(v, path);
  } else if (key == "clipboardAvailable") {
    s.clipboardAvailable = readBool(v, path);
  } else if (key == "backingScale") {
    if (v.is_null()) {
      s.backingScale = std::nullopt;
      return;
    }
    const double scale = readNumber(v, path);
    if (!(scale > 0 && scale <= 8)) failAt(path, "must be a number above 0 and at most 8, or null");
    s.backingScale = scale;
  } else if (key == "tap") {
    s.tap = readChoice(v, path, {"ok", "fails"}, {}, "\"ok\" or \"fails\"");
  } else if (key == "shareableContent") {
    s.shareableContent = readChoice(v, path, {"ok", "timeout"}, {"fails:"},
                                    "\"ok\", \"timeout\" or \"fails:<description>\"");
  } else if (key == "capture") {
    s.capture = readChoice(
        v, path, {"ok", "noFrame"}, {"startFails:", "streamError:"},
        "\"ok\", \"noFrame\", \"startFails:<description>\" or \"streamError:<description>\"");
  } else {
    failAt(path, "unknown key");
  }
}

namespace {

// The key path of the first number in `v` that is not finite: JSON has no
// infinity, but the reader turns a number too large for a double (1e400) into
// one, which the desktop could neither draw nor write back in its state.
std::optional<std::string> nonFiniteNumber(const json::value& v, const std::string& path) {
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

json::value parseScenarioText(std::string_view text) {
  boost::json::parse_options options;
  options.allow_comments = true;
  options.max_depth = 512;
  boost::json::stream_parser parser({}, options);
  boost::system::error_code ec;
  std::size_t consumed = parser.write_some(text.data(), text.size(), ec);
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
  if (std::optional<std::string> path = nonFiniteNumber(root, ""))
    failAt(path->empty() ? "scenario" : *path, "must be a finite number");
  return root;
}

Model readScenario(const json::value& rootValue, Counters& counters) {
  if (!rootValue.is_object()) failAt("scenario", "must be a JSON object");
  const json::object& root = rootValue.get_object();
  allowKeys(root, "",
            {"system", "displays", "signing", "applications", "installed", "windows", "zOrder"});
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
    model.displays.push_back(Display{1, Rect::make(0, 0, 1440, 900), true, "#1e2430"});
  }
  if (const json::value* s = root.if_contains("signing"))
    model.signing = readSigning(*s, "signing", counters);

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
    if (!refs[i].pidGiven) app.pidSpec = PidSpec{PidSpec::Kind::number, counters.freshPid()};
    if (!pids.insert(app.pid()).second)
      failAt(keyPath(indexPath("applications", i), "pid"),
             "pid " + std::to_string(app.pid()) + " is used twice");
  }
  // Numbers written in the scenario come first, so a fresh number never takes
  // one that a later entry states.
  std::set<WindowId> seen;
  std::set<std::string> nodeIds;
  for (std::size_t i = 0; i < model.applications.size(); ++i) {
    const std::string path = indexPath("applications", i);
    Application& app = *model.applications[i];
    resolveApplication(app, refs[i], path, counters, seen);
    for (std::size_t k = 0; k < app.windows.size(); ++k)
      if (app.windows[k]->ax)
        collectNodeIds(*app.windows[k]->ax, keyPath(indexPath(keyPath(path, "windows"), k), "ax"),
                       nodeIds);
    if (refs[i].active) {
      if (model.frontmost) failAt(keyPath(path, "active"), "only one application can be active");
      model.frontmost = app.pid();
    }
  }
  for (std::size_t i = 0; i < model.windows.size(); ++i) {
    Window& w = *model.windows[i];
    const std::string path = indexPath("windows", i);
    if (pids.count(w.owner))
      failAt(keyPath(path, "owner"),
             "pid " + std::to_string(w.owner) + " is a listed application; list the window there");
    if (w.number == 0) {
      w.number = counters.freshWindow();
    } else if (!seen.insert(w.number).second) {
      failAt(keyPath(path, "number"),
             "window number " + std::to_string(w.number) + " is used twice");
    }
    seen.insert(w.number);
    if (w.ax) collectNodeIds(*w.ax, keyPath(path, "ax"), nodeIds);
  }

  if (const json::value* z = root.if_contains("zOrder"))
    model.zOrder = readZOrder(*z, "zOrder", model);
  for (const auto& app : model.applications)
    for (const auto& w : app->windows)
      if (std::find(model.zOrder.begin(), model.zOrder.end(), w->number) == model.zOrder.end())
        model.zOrder.push_back(w->number);
  for (const auto& w : model.windows)
    if (std::find(model.zOrder.begin(), model.zOrder.end(), w->number) == model.zOrder.end())
      model.zOrder.push_back(w->number);
  return model;
}

}  // namespace torvix::platform::sim
