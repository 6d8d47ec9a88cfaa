// The desktop written back in scenario form, as it is now: loading this
// object as a scenario gives the same desktop (handles and records aside).
#include <algorithm>

#include "sim/sim_script.hpp"
#include "sim/sim_world.hpp"

namespace torvix::platform::sim {

namespace {

// Absent text is written as null rather than left out, which also keeps it apart from an empty
// string.
json::value optionalString(const std::optional<std::string>& s) {
  return s ? json::value(*s) : json::value(nullptr);
}

// Keeps "parent" and "self" as words instead of a pid, so the state is not tied to the process
// numbers of this run.
json::value pidJson(const PidSpec& spec) {
  switch (spec.kind) {
    case PidSpec::Kind::parent:
      return "parent";
    case PidSpec::Kind::self:
      return "self";
    case PidSpec::Kind::number:
      break;
  }
  return spec.pid;
}

const char* policyName(ActivationPolicy p) {
  switch (p) {
    case ActivationPolicy::regular:
      return "regular";
    case ActivationPolicy::accessory:
      return "accessory";
    case ActivationPolicy::prohibited:
      return "prohibited";
  }
  // Reached only by a value outside the enumerators; the switch has no default, so a compiler can
  // warn when one is added.
  return "regular";
}

const char* quitsName(Quits q) {
  switch (q) {
    case Quits::normally:
      return "normally";
    case Quits::refuses:
      return "refuses";
    case Quits::never:
      return "never";
  }
  return "normally";
}

json::value optionalWindow(const std::optional<WindowId>& w) {
  return w ? json::value(static_cast<std::int64_t>(*w)) : json::value(nullptr);
}

}  // namespace

namespace {

// Writes the node and, by recursion, the tree below it. The uid is not written, so whatever refers
// to a node from elsewhere in the state has to use its id.
json::object nodeJson(World& world, const Node& n) {
  json::object o;
  if (n.id) o["id"] = *n.id;
  for (const auto& entry : n.props) {
    // An element's "focused" follows the application's focus; a window's
    // stated "focused" is its own.
    if (entry.key() == "focused" && n.parent) {
      // Only a key the node already has is refreshed. A node that gained focus without one is
      // named, if it has an id, by the application's "focusedElement".
      o["focused"] = world.nodeIsFocused(n);
    } else {
      o[entry.key()] = entry.value();
    }
  }
  // A leaf gets no "children" key, but a node whose children are all shown by hovering gets an
  // empty array.
  if (!n.children.empty()) {
    json::array children;
    // Hover children shown now are the node's `hoverChildren`, already in
    // its keys: listed again they would load back as permanent children.
    for (const auto& child : n.children)
      if (std::find(n.hoverShown.begin(), n.hoverShown.end(), child->uid) == n.hoverShown.end())
        children.push_back(nodeJson(world, *child));
    o["children"] = std::move(children);
  }
  return o;
}

json::object windowJson(World& world, const Window& w) {
  json::object o;
  o["number"] = static_cast<std::int64_t>(w.number);
  if (w.ownerSpec) o["owner"] = pidJson(*w.ownerSpec);
  o["layer"] = w.layer;
  o["onScreen"] = w.onScreen;
  o["desktopElement"] = w.desktopElement;
  o["name"] = optionalString(w.name);
  o["bounds"] = rectJson(w.bounds);
  o["color"] = w.color;
  o["ax"] = w.ax ? json::value(nodeJson(world, *w.ax)) : json::value(nullptr);
  return o;
}

json::object applicationJson(World& world, const Application& app) {
  json::object o;
  o["pid"] = pidJson(app.pidSpec);
  o["bundleId"] = optionalString(app.bundleId);
  o["name"] = optionalString(app.name);
  o["bundlePath"] = optionalString(app.bundlePath);
  o["executable"] = optionalString(app.executable);
  if (app.startedAtMs) o["startedAtMs"] = *app.startedAtMs;
  // Derived from the single frontmost pid. A terminated application is written as inactive even
  // while the model still names its pid there.
  o["active"] = world.model.frontmost == app.pid() && !app.terminated;
  o["hidden"] = app.hidden;
  o["terminated"] = app.terminated;
  o["policy"] = policyName(app.policy);
  o["quits"] = quitsName(app.quits);
  o["stealsFocus"] = app.stealsFocus;
  o["axTimeout"] = app.axTimeout;
  o["accessible"] = app.accessible;
  // Left out when unset, which costs the same as null: costIn() gives 0 for both.
  if (!app.costMs.is_null()) o["costMs"] = app.costMs;
  if (!app.hangs.empty()) {
    json::array hangs;
    for (const std::string& name : app.hangs) hangs.push_back(json::value(name));
    o["hangs"] = std::move(hangs);
  }
  o["focusedWindow"] = optionalWindow(app.focusedWindow);
  o["mainWindow"] = optionalWindow(app.mainWindow);
  // focusedNode is a uid, so it is translated to the scenario id. No focus, a node since removed
  // and a node without an id all give null.
  const Node* focused = app.focusedNode ? world.node(*app.focusedNode) : nullptr;
  o["focusedElement"] = focused && focused->id ? json::value(*focused->id) : json::value(nullptr);
  json::array windows;
  for (const auto& w : app.windows) windows.push_back(windowJson(world, *w));
  o["windows"] = std::move(windows);
  return o;
}

json::object systemJson(const SystemSettings& s) {
  json::object o;
  o["osVersion"] = s.osVersion;
  if (s.hasSession) {
    // The two flags are written only along with a session; null says there is none.
    o["session"] =
        json::object{{"consoleUserActive", s.consoleUserActive}, {"screenLocked", s.screenLocked}};
  } else {
    o["session"] = nullptr;
  }
  o["trusted"] = s.trusted;
  o["listenAccess"] = s.listenAccess;
  o["screenCaptureAccess"] = s.screenCaptureAccess;
  o["grantOnRequest"] = s.grantOnRequest;
  o["secureInput"] = s.secureInput;
  // null means the clipboard holds no text, which is not the same as holding an empty one. Whether
  // it can be reached is the separate flag below.
  o["clipboard"] = s.clipboard ? json::value(*s.clipboard) : json::value(nullptr);
  o["clipboardAvailable"] = s.clipboardAvailable;
  o["secureInputOnPasswordFocus"] = s.secureInputOnPasswordFocus;
  o["backingScale"] = s.backingScale ? json::value(*s.backingScale) : json::value(nullptr);
  o["tap"] = s.tap;
  o["shareableContent"] = s.shareableContent;
  o["capture"] = s.capture;
  o["windowOrder"] = s.windowsByLayer ? "layer" : "zOrder";
  return o;
}

json::object signingJson(const Signing& s) {
  json::object o;
  o["team"] = optionalString(s.team);
  o["bundle"] = optionalString(s.bundle);
  json::array peers;
  for (const Peer& p : s.peers) {
    peers.push_back(json::object{{"pid", pidJson(p.pidSpec)},
                                 {"team", optionalString(p.team)},
                                 {"identifier", optionalString(p.identifier)},
                                 {"valid", p.valid},
                                 {"path", optionalString(p.path)}});
  }
  o["peers"] = std::move(peers);
  return o;
}

json::object installedJson(const Installed& in) {
  json::object o;
  o["bundleId"] = optionalString(in.bundleId);
  o["path"] = in.path;
  o["name"] = optionalString(in.name);
  o["executable"] = optionalString(in.executable);
  o["launchDelayMs"] = in.launchDelayMs;
  o["windowDelayMs"] = in.windowDelayMs;
  o["fails"] = optionalString(in.fails);
  o["neverCompletes"] = in.neverCompletes;
  o["policy"] = policyName(in.policy);
  // Copied as stored, not built by windowJson(), which takes live Window objects.
  o["windows"] = in.windows;
  return o;
}

template <class Map>
json::object countsJson(const Map& m) {
  // An empty map still gives an object, so something never counted is a missing name inside the
  // section, not a missing section.
  json::object o;
  for (const auto& [key, value] : m) o[key] = value;
  return o;
}

}  // namespace

// Builds the scenario from the live model, section by section. The world's mutex must be held
// throughout: pendingScript() requires it, and it keeps the sections in step with one another,
// such as the windows and their zOrder.
json::object World::scenarioState() {
  json::object o;
  o["system"] = systemJson(model.system);
  json::array displays;
  for (const Display& d : model.displays) {
    displays.push_back(json::object{{"id", static_cast<std::int64_t>(d.id)},
                                    {"frame", rectJson(d.frame)},
                                    {"main", d.main},
                                    {"background", d.background}});
  }
  o["displays"] = std::move(displays);
  o["signing"] = signingJson(model.signing);
  json::array apps;
  for (const auto& app : model.applications) apps.push_back(applicationJson(*this, *app));
  o["applications"] = std::move(apps);
  json::array installed;
  for (const Installed& in : model.installed) installed.push_back(installedJson(in));
  o["installed"] = std::move(installed);
  json::array windows;
  // These are the windows the model holds directly; an application's windows are written inside
  // that application.
  for (const auto& w : model.windows) windows.push_back(windowJson(*this, *w));
  o["windows"] = std::move(windows);
  json::array z;
  for (WindowId n : model.zOrder) z.push_back(static_cast<std::int64_t>(n));
  o["zOrder"] = std::move(z);
  // Focus is held as a pid but written through its owner's spec, so an application given as "self"
  // comes back as "self". A pid with no application is written as the number, and without a system
  // focus the key is left out.
  if (model.systemFocus) {
    const Application* owner = application(*model.systemFocus);
    o["systemFocus"] = owner ? pidJson(owner->pidSpec) : json::value(*model.systemFocus);
  }
  // Counted from now: a step armed for 500 ms, with 200 ms gone, is written as 300. Steps already
  // applied are not listed, as the model has taken in their changes.
  json::array steps = pendingScript(*this);
  if (!steps.empty()) o["script"] = std::move(steps);
  return o;
}

// Puts the loadable scenario under "state" and the records of what has happened beside it. The
// records are copied, not cleared, so a later report still contains them. Like scenarioState(), it
// needs the world's mutex held.
json::object World::stateReport() {
  json::object o;
  o["ok"] = true;
  o["state"] = scenarioState();
  o["posted"] = posted;
  o["prompts"] = countsJson(prompts);
  o["requests"] = countsJson(requests);
  o["launches"] = launches;
  o["activations"] = activations;
  o["pressed"] = countsJson(pressed);
  o["timeouts"] = countsJson(timeouts);
  o["performed"] = performed;
  o["drops"] = drops;
  o["cursor"] = json::object{{"x", cursor.x}, {"y", cursor.y}};
  // Keeps the fraction: 1,500 microseconds are reported as 1.5.
  o["desktopTimeMs"] = static_cast<double>(desktopTimeUs) / 1000.0;
  o["calls"] = calls;
  // The log of steps already applied; those still waiting are under "script" inside "state".
  o["script"] = scriptLog;
  return o;
}

}  // namespace torvix::platform::sim
