// The scenario's "system": machine-wide facts, also changed by control requests.
#include "sim/scenario_sections.hpp"

#include <algorithm>

namespace torvix::platform::sim {

// `path` already ends in the key itself, so errors about the value use it as it stands and only
// the members of "session" extend it.
void applySystemKey(SystemSettings& s, std::string_view key, const json::value& v,
                    const std::string& path) {
  if (key == "osVersion") {
    const std::string version = readString(v, path);
    int parts = 0;
    bool ok = !version.empty();
    std::size_t start = 0;
    // Splits at the dots: "14.2.1" is read with `start` at 0, 3 and 5. The `<=` matters for a
    // trailing dot: "14." sets `start` to 3, the size of the text, and the empty part found there
    // makes the version fail.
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
    // Null clears only `hasSession`. The two flags keep their values, and a later object that
    // leaves one out keeps it too.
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
  } else if (key == "secureInputOnPasswordFocus") {
    s.secureInputOnPasswordFocus = readBool(v, path);
  } else if (key == "backingScale") {
    // Null empties the setting, which is different from any number: 0 is refused, 8 is the largest
    // scale accepted.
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
    // The chosen text is stored whole, prefix included, so whoever uses the setting has to split
    // off the description.
    s.shareableContent = readChoice(v, path, {"ok", "timeout"}, {"fails:"},
                                    "\"ok\", \"timeout\" or \"fails:<description>\"");
  } else if (key == "capture") {
    s.capture = readChoice(
        v, path, {"ok", "noFrame"}, {"startFails:", "streamError:"},
        "\"ok\", \"noFrame\", \"startFails:<description>\" or \"streamError:<description>\"");
  } else if (key == "windowOrder") {
    s.windowsByLayer = readWindowOrder(v, path);
  } else {
    failAt(path, "unknown key");
  }
}

}  // namespace torvix::platform::sim
