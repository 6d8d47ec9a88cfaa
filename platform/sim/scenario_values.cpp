// The small typed readers every section uses, key paths and the one-line
// error they throw.
#include "sim/scenario_sections.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <limits>

namespace torvix::platform::sim {

namespace {

// `s` must begin with `prefix`. A text shorter than the prefix would make substr throw
// std::out_of_range, which is why readChoice compares sizes first.
std::string describePrefixed(const std::string& s, std::string_view prefix) {
  return s.substr(prefix.size());
}

// The text with its control characters written as JSON escapes. A key or a
// value quoted from the scenario may hold any of them, and the message must
// stay the one line the helper prints before it exits.
std::string oneLine(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Bytes from 0x80 up are copied as they are, so UTF-8 text stays whole. The unsigned copy is
  // needed for that: where char is signed those bytes are negative and would count as below 0x20.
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

// A loop and not a single test, since the two real pids may be neighbours: with nextPid 100,
// parent 100 and self 101 it returns 102 and leaves 103 for the next call.
Pid Counters::freshPid() {
  while (nextPid == parentPid || nextPid == selfPid) ++nextPid;
  return nextPid++;
}

// The path is escaped along with the message, because it contains keys taken from the scenario and
// a key may hold a line break.
void failAt(const std::string& path, const std::string& what) {
  throw DesktopError(oneLine(path + ": " + what));
}

// An empty path stands for the root, so a top-level key gets no leading dot: "" and "system" give
// "system", then "system" and "tap" give "system.tap".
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

// Accepts each form the parser may give a whole number. 3 and 3.0 both give 3; 3.5 fails, and so
// does an unsigned value above the int64 maximum, which falls through to the error.
std::int64_t readInteger(const json::value& v, const std::string& path) {
  if (v.is_int64()) return v.get_int64();
  if (v.is_uint64() &&
      v.get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return static_cast<std::int64_t>(v.get_uint64());
  if (v.is_double()) {
    const double d = v.get_double();
    // Below 9.0e15 a double still holds every whole number exactly (the limit is 2^53, about
    // 9.007e15), so the cast loses nothing. NaN fails the first comparison and infinity the
    // second.
    if (std::floor(d) == d && std::abs(d) < 9.0e15) return static_cast<std::int64_t>(d);
  }
  failAt(path, "must be an integer");
}

// Integers are converted to double, so those beyond 2^53 may be rounded to a neighbour.
double readNumber(const json::value& v, const std::string& path) {
  if (v.is_int64()) return static_cast<double>(v.get_int64());
  if (v.is_uint64()) return static_cast<double>(v.get_uint64());
  if (v.is_double()) {
    if (!std::isfinite(v.get_double())) failAt(path, "must be a finite number");
    return v.get_double();
  }
  failAt(path, "must be a number");
}

// All four members are required. `x` and `y` may be negative, as for a display left of the main
// one; width and height may be zero but not below.
Rect readRect(const json::value& v, const std::string& path) {
  const json::object& o = readObject(v, path);
  allowKeys(o, path, {"x", "y", "width", "height"});
  // `parts` and `names` share their index, so the order here must stay the one Rect::make takes:
  // x, y, width, height.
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
  // Seven characters are the `#` and six hex digits. Either case passes and is returned as
  // written. The cast keeps isxdigit defined for bytes that are negative as char.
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

// A word is turned into the pid held by `counters` but keeps its kind, so a reader of the spec can
// tell "parent" from the same number written out. For a number the kind stays at PidSpec's
// default.
PidSpec readPid(const json::value& v, const std::string& path, const Counters& counters) {
  PidSpec spec;
  if (v.is_string()) {
    if (v.get_string() == "parent") {
      // Pid 1 is refused along with 0: on Unix it is the process that adopts orphans, so it does
      // not identify a real parent.
      if (counters.parentPid <= 1) failAt(path, "\"parent\" needs the helper's parent pid");
      return PidSpec{PidSpec::Kind::parent, counters.parentPid};
    }
    if (v.get_string() == "self") return PidSpec{PidSpec::Kind::self, counters.selfPid};
    failAt(path, "must be a pid, \"parent\" or \"self\"");
  }
  // Tested ahead of readInteger so that `true` or an object gets the message that also offers the
  // two words.
  if (!v.is_int64() && !v.is_uint64() && !v.is_double())
    failAt(path, "must be a pid, \"parent\" or \"self\"");
  const std::int64_t n = readInteger(v, path);
  if (n <= 0 || n > std::numeric_limits<Pid>::max()) failAt(path, "must be a positive 32-bit pid");
  spec.pid = static_cast<Pid>(n);
  return spec;
}

bool contains(std::initializer_list<std::string_view> list, std::string_view key) {
  return std::find(list.begin(), list.end(), key) != list.end();
}

// Stops at the first unknown key in the object's own order and reports that key's path.
void allowKeys(const json::object& o, const std::string& path,
               std::initializer_list<std::string_view> keys) {
  for (const auto& entry : o) {
    if (!contains(keys, entry.key())) failAt(keyPath(path, entry.key()), "unknown key");
  }
}

const json::value* member(const json::object& o, std::string_view key) {
  return o.if_contains(key);
}

// Null and "" are kept apart: null is returned as an empty optional, while an empty string is an
// error.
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

// Zero is refused too, so a result of 0 cannot come from here and callers may keep it for "no
// number".
std::uint32_t readUnsigned32(const json::value& v, const std::string& path) {
  const std::int64_t n = readInteger(v, path);
  if (n <= 0 || n > std::numeric_limits<std::uint32_t>::max())
    failAt(path, "must be a positive 32-bit number");
  return static_cast<std::uint32_t>(n);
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
    // The strict size test refuses a bare "fails:". "fails:no display" passes and is returned
    // whole, prefix included.
    if (s.size() > prefix.size() && s.compare(0, prefix.size(), prefix) == 0 &&
        !describePrefixed(s, prefix).empty()) {
      return s;
    }
  }
  failAt(path, "must be " + expected);
}

}  // namespace torvix::platform::sim
