// What time a scenario plays: the cost of accessibility calls, calls that
// hang until their time-out, and the script of changes made at a moment.
#include <algorithm>
#include <limits>

#include "sim/scenario_sections.hpp"

namespace torvix::platform::sim {

namespace {

// Ten minutes: far beyond every budget a client has, still a number a
// desktop can wait out.
constexpr std::int64_t kLongestCostMs = 600000;

// Both ends are allowed, so 0 is a valid time. A whole number written as 250.0 passes through
// readInteger; 1.5 does not.
std::int64_t readMilliseconds(const json::value& v, const std::string& path) {
  const std::int64_t ms = readInteger(v, path);
  if (ms < 0 || ms > kLongestCostMs)
    failAt(path, "must be a number of milliseconds between 0 and 600000");
  return ms;
}

// Counts start at 1, unlike times, so a trigger cannot be set for a call number zero.
std::int64_t readCount(const json::value& v, const std::string& path) {
  const std::int64_t n = readInteger(v, path);
  if (n < 1 || n > 1000000000) failAt(path, "must be a count between 1 and 1000000000");
  return n;
}

// The element a call trigger watches: a node id, an application's pid, or the
// system-wide element.
void checkCallTarget(const json::object& o, const std::string& path) {
  // Presence is counted before any value is read, so a target with both `node` and `app` gets this
  // error even if one of the two is also malformed.
  int targets = 0;
  for (const char* key : {"node", "app", "systemWide"}) targets += o.contains(key) ? 1 : 0;
  if (targets != 1) failAt(path, "give exactly one of node, app or systemWide");
  if (const json::value* n = o.if_contains("node")) {
    if (readString(*n, keyPath(path, "node")).empty())
      failAt(keyPath(path, "node"), "must not be empty");
  }
  if (const json::value* a = o.if_contains("app")) {
    // Checked as a 64-bit number first, so that a value too large for Pid is refused here and not
    // cut down to some other pid.
    const std::int64_t pid = readInteger(*a, keyPath(path, "app"));
    if (pid <= 0 || pid > std::numeric_limits<Pid>::max())
      failAt(keyPath(path, "app"), "must be a positive 32-bit pid");
  }
  if (const json::value* s = o.if_contains("systemWide")) {
    // `false` would pass the count above and yet name no element, so only `true` is accepted.
    if (!readBool(*s, keyPath(path, "systemWide")))
      failAt(keyPath(path, "systemWide"), "must be true");
  }
}

}  // namespace

// Checks and keeps nothing: a normal return means the value can be stored as it is. Three forms
// pass: null, one number, or an object such as {"AXValue": 250}, whose errors are reported under
// `costMs.AXValue` when the path is `costMs`.
void checkCost(const json::value& v, const std::string& path) {
  if (v.is_null()) return;
  if (!v.is_object()) {
    if (!v.is_number())
      failAt(path, "must be milliseconds, an object of name -> milliseconds, or null");
    readMilliseconds(v, path);
    return;
  }
  for (const auto& entry : v.get_object()) {
    if (entry.key().empty()) failAt(path, "attribute and action names must not be empty");
    readMilliseconds(entry.value(), keyPath(path, entry.key()));
  }
}

// An empty array is accepted and gives an empty list; an empty name inside it is not.
std::vector<std::string> readHangs(const json::value& v, const std::string& path) {
  return readNameList(v, path);
}

bool readWindowOrder(const json::value& v, const std::string& path) {
  // A value that is no string becomes an empty one, which matches neither word, so wrong types and
  // wrong words end in the same message.
  const std::string s = v.is_string() ? std::string(v.get_string()) : std::string();
  if (s == "layer") return true;
  if (s == "zOrder") return false;
  failAt(path, "must be \"layer\" or \"zOrder\"");
}

bool isScriptChange(std::string_view op) {
  return contains({"update", "insert", "remove", "addApp", "quit", "closeWindow", "userInput",
                   "tapDisabled", "focus", "reorder"},
                  op);
}

// Hands back a copy of the whole step, unchanged, once all checks have passed. The numbers read on
// the way are dropped, so whoever arms the step reads them again from the JSON.
json::object readScriptStep(const json::value& v, const std::string& path) {
  const json::object& o = readObject(v, path);
  allowKeys(o, path, {"afterCalls", "afterMs", "onCall", "change"});
  // Exactly one trigger must be present. Counting keys first means the three blocks below can each
  // test for their own key without regard to the others.
  int triggers = 0;
  for (const char* key : {"afterCalls", "afterMs", "onCall"}) triggers += o.contains(key) ? 1 : 0;
  if (triggers != 1) failAt(path, "give exactly one of afterCalls, afterMs or onCall");
  if (const json::value* n = o.if_contains("afterCalls"))
    readCount(*n, keyPath(path, "afterCalls"));
  if (const json::value* ms = o.if_contains("afterMs"))
    readMilliseconds(*ms, keyPath(path, "afterMs"));
  if (const json::value* c = o.if_contains("onCall")) {
    const std::string callPath = keyPath(path, "onCall");
    const json::object& call = readObject(*c, callPath);
    // `name` and `count` are allowed here because checkCallTarget looks only at the three target
    // keys and does not refuse others.
    allowKeys(call, callPath, {"node", "app", "systemWide", "name", "count"});
    checkCallTarget(call, callPath);
    if (const json::value* name = call.if_contains("name")) {
      if (readString(*name, keyPath(callPath, "name")).empty())
        failAt(keyPath(callPath, "name"), "must not be empty");
    }
    if (const json::value* count = call.if_contains("count"))
      readCount(*count, keyPath(callPath, "count"));
  }
  // Of the change, only `op` is read here, and it must be one that isScriptChange knows. Its other
  // members pass through unread.
  const json::value* change = o.if_contains("change");
  if (!change) failAt(keyPath(path, "change"), "is required");
  const std::string changePath = keyPath(path, "change");
  const json::object& request = readObject(*change, changePath);
  const json::value* op = request.if_contains("op");
  if (!op) failAt(keyPath(changePath, "op"), "is required");
  if (!isScriptChange(readString(*op, keyPath(changePath, "op"))))
    failAt(keyPath(changePath, "op"),
           "must be a change: update, insert, remove, addApp, quit, "
           "userInput, tapDisabled, focus or reorder");
  return o;
}

}  // namespace torvix::platform::sim
