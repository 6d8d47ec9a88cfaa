/*
 * Answers accessibility calls from a simulated World. An element handle holds only the world's
 * address, a kind, a pid and a uid; resolve finds the live application or node behind it, and must
 * do so under the world's mutex. Most calls lock, let playCall spend the call's time with the
 * mutex released, resolve again, and then read or change the target. Node state is kept as
 * scenario JSON in `props`, which fromJson and toJson translate to and from platform values, while
 * windows and applications supply what their nodes leave unsaid.
 */
#include <cmath>
#include <functional>
#include <thread>

#include "sim/sim_script.hpp"
#include "sim/sim_services.hpp"
#include "torvix/core/json_writer.hpp"
#include "torvix/core/text.hpp"

namespace torvix::platform::sim {

namespace {

using Kind = SimElementRef::Kind;

// What a window's element offers when its node does not say.
const std::vector<std::string> kWindowSettable = {"AXMain",       "AXFocused",  "AXMinimized",
                                                  "AXFullScreen", "AXPosition", "AXSize"};
const std::vector<std::string> kWindowActions = {"AXRaise"};

// The target is not looked up, so a handle can be made for something that does not exist; the
// calls that use it find out.
Element makeElement(const World& world, Kind kind, Pid pid, std::uint64_t uid) {
  return Element(std::make_shared<const SimElementRef>(&world, kind, pid, uid));
}

Element nodeElement(const World& world, const Node& n) {
  return makeElement(world, Kind::node, n.pid, n.uid);
}
// Application handles carry uid 0, which makes two handles to the same pid equal.
Element appElement(const World& world, Pid pid) {
  return makeElement(world, Kind::application, pid, 0);
}

AttributeResult fail(AXError e) { return AttributeResult{e, {}}; }
AttributeResult ok(AXValue v) { return AttributeResult{AXError::success, std::move(v)}; }

// Call it only on a JSON number: whatever is neither double nor int64 is read as uint64.
double numberOf(const json::value& v) {
  if (v.is_double()) return v.get_double();
  if (v.is_int64()) return static_cast<double>(v.get_int64());
  return static_cast<double>(v.get_uint64());
}

bool has(const json::object& o, std::string_view key) { return o.if_contains(key) != nullptr; }

// Exactly these four members, all numeric, make a rectangle. One member more and the object is not
// taken for one.
std::optional<Rect> rectOf(const json::object& o) {
  for (const char* k : {"x", "y", "width", "height"})
    if (!o.if_contains(k) || !o.at(k).is_number()) return std::nullopt;
  if (o.size() != 4) return std::nullopt;
  return Rect::make(numberOf(o.at("x")), numberOf(o.at("y")), numberOf(o.at("width")),
                    numberOf(o.at("height")));
}

// A scenario value as the platform would hand it over.
AttributeResult fromJson(World& world, const json::value& v) {
  // JSON null becomes the noValue error and not an empty success, so a scenario can state an
  // attribute that exists but has nothing in it.
  switch (v.kind()) {
    case json::kind::null:
      return fail(AXError::noValue);
    case json::kind::string:
      return ok(std::string(v.get_string()));
    case json::kind::bool_:
      return ok(AXValue::boolean(v.get_bool()));
    case json::kind::int64:
      return ok(AXNumber::ofInt(v.get_int64()));
    case json::kind::uint64:
      return ok(AXNumber::ofInt(static_cast<std::int64_t>(v.get_uint64())));
    case json::kind::double_:
      return ok(AXNumber::ofDouble(v.get_double()));
    case json::kind::array: {
      AXArray items;
      // Only the value of each item is kept, not its error, so a null inside an array leaves an
      // empty value in its place and the array keeps its length.
      for (const json::value& item : v.get_array()) items.push_back(fromJson(world, item).value);
      return ok(std::move(items));
    }
    case json::kind::object: {
      const json::object& o = v.get_object();
      // Objects are recognised by their exact members: {"x": 1, "y": 2} is a point, {"width": 3,
      // "height": 4} a size, all four together a rectangle.
      if (std::optional<Rect> r = rectOf(o)) return ok(*r);
      if (o.size() == 2 && has(o, "x") && has(o, "y") && o.at("x").is_number() &&
          o.at("y").is_number())
        return ok(Point{numberOf(o.at("x")), numberOf(o.at("y"))});
      if (o.size() == 2 && has(o, "width") && has(o, "height") && o.at("width").is_number() &&
          o.at("height").is_number())
        return ok(Size{numberOf(o.at("width")), numberOf(o.at("height"))});
      if (o.size() == 1 && has(o, "element") && o.at("element").is_string()) {
        // The id is looked up at each read, so the reference follows the tree as it changes and
        // gives noValue while no node has that id.
        Node* target = world.nodeById(std::string(o.at("element").get_string()));
        return target ? ok(nodeElement(world, *target)) : fail(AXError::noValue);
      }
      // An object of any other shape is still a success; it is handed over as its own JSON text.
      return ok(AXOther{json::text(v)});
    }
  }
  return fail(AXError::noValue);
}

// The way back from fromJson for strings, numbers, booleans, points, sizes and rectangles.
// Anything else, such as an array or an element, gives nullopt, and the caller has to refuse the
// value.
std::optional<json::value> toJson(const AXValue& v) {
  if (const std::string* s = v.string()) return json::value(*s);
  if (const AXNumber* n = v.number()) {
    // Asked before the numeric forms, so that a flag is written back as true or false and not as 1
    // or 0.
    if (n->isBoolean) return json::value(n->integer != 0);
    if (n->isInteger) return json::value(n->integer);
    return json::value(n->value);
  }
  if (const Point* p = v.point()) return json::value(json::object{{"x", p->x}, {"y", p->y}});
  if (const Size* s = v.size())
    return json::value(json::object{{"width", s->width}, {"height", s->height}});
  if (const Rect* r = v.rect()) return json::value(rectJson(*r));
  return std::nullopt;
}

// A list in the node replaces the window's defaults and does not add to them: with "settable":
// ["AXValue"], a window root no longer offers AXMain. An empty list offers nothing. Entries must
// be strings already.
std::vector<std::string> namesOf(const json::object& props, std::string_view key, bool windowRoot,
                                 const std::vector<std::string>& windowDefault) {
  const json::value* list = props.if_contains(key);
  if (!list) return windowRoot ? windowDefault : std::vector<std::string>{};
  std::vector<std::string> names;
  for (const json::value& n : list->get_array()) names.emplace_back(n.get_string());
  return names;
}

bool listed(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// An exact entry wins over "*", which counts only with `orAny`. With {"AXTitle": -1, "*": -2},
// AXTitle gives -1 and AXRole gives -2, or nullopt without `orAny`.
std::optional<std::int32_t> codeIn(const json::object& props, std::string_view map,
                                   std::string_view key, bool orAny) {
  const json::value* m = props.if_contains(map);
  if (!m || !m->is_object()) return std::nullopt;
  const json::value* code = m->get_object().if_contains(key);
  if (!code && orAny) code = m->get_object().if_contains("*");
  if (!code) return std::nullopt;
  return static_cast<std::int32_t>(code->is_int64() ? code->get_int64()
                                                    : static_cast<std::int64_t>(numberOf(*code)));
}

Node& rootOf(Node& n) {
  Node* cur = &n;
  while (cur->parent) cur = cur->parent;
  return *cur;
}

// Works on a copy of the text, so the node's stored value is unchanged. The filter runs before the
// masking and therefore affects the number of bullets: "ab" with appendNewline in a secure field
// reads as three.
std::string readValueText(const Node& n, std::string text) {
  const json::value* filter = n.props.if_contains("valueFilter");
  if (filter && filter->get_string() == "trim") text = text::trimWhitespaceAndNewlines(text);
  if (filter && filter->get_string() == "appendNewline") text += "\n";
  if (isTextElement(n)) {
    for (const char* key : {"role", "subrole"}) {
      const json::value* r = n.props.if_contains(key);
      if (r && r->is_string() && r->get_string() == "AXSecureTextField") {
        std::string bullets;
        // Counts graphemes and not bytes, so an accented letter or an emoji gives one bullet
        // however many bytes it takes.
        for (std::size_t i = 0, count = text::graphemeCount(text); i < count; ++i)
          bullets += "\u2022";
        return bullets;
      }
    }
  }
  return text;
}

// Reads of an element node: errors first, then what the structure derives,
// then what the node states.
AttributeResult readNode(World& world, Node& n, std::string_view name) {
  // May be null when no application has the node's pid; each use below tests for that.
  Application* app = world.application(n.pid);
  if (app && app->axTimeout) return fail(AXError::cannotComplete);
  // Stated errors come before everything derived, so even AXParent can be made to fail; a "*"
  // entry reaches every attribute that has no entry of its own.
  if (std::optional<std::int32_t> code = codeIn(n.props, "errors", name, true))
    return fail(static_cast<AXError>(*code));
  const bool root = world.isWindowRoot(n);
  Window* win = world.windowOf(n);
  const json::object& p = n.props;

  // The top of a tree has no parent node, so its parent is the application element.
  if (name == "AXParent")
    return ok(n.parent ? nodeElement(world, *n.parent) : appElement(world, n.pid));
  if (name == "AXChildren") {
    AXArray children;
    for (const auto& child : n.children) children.push_back(nodeElement(world, *child));
    return ok(std::move(children));
  }
  if (name == "AXWindow" || name == "AXTopLevelUIElement") {
    if (root) return fail(AXError::attributeUnsupported);
    return ok(nodeElement(world, rootOf(n)));
  }
  if (name == "AXPosition" || name == "AXSize" || name == "AXFrame") {
    // An explicit null frame gives noValue: the attribute exists but is empty. A node for which
    // frameOf finds no frame does not support it at all.
    if (has(p, "frame") && p.at("frame").is_null()) return fail(AXError::noValue);
    const std::optional<Rect> f = world.frameOf(n);
    if (!f) return fail(AXError::attributeUnsupported);
    if (name == "AXPosition") return ok(f->origin);
    if (name == "AXSize") return ok(f->size);
    return ok(*f);
  }
  // Applies only while the node states no role; a stated one is left to the table below. Title,
  // main, minimized and fullScreen of a window root work the same way.
  if (name == "AXRole" && root && !has(p, "role")) return ok("AXWindow");
  if (name == "AXTitle" && root && !has(p, "title")) {
    if (win && win->name) return ok(*win->name);
    return fail(AXError::noValue);
  }
  if (name == "AXFocused") {
    if (root) {
      if (has(p, "focused")) return fromJson(world, p.at("focused"));
      // The key window: the focused window of the frontmost application.
      return ok(AXValue::boolean(app && win && app->focusedWindow == win->number &&
                                 world.model.frontmost == app->pid()));
    }
    // For a node inside a window, the `focused` key decides here only whether the attribute is
    // supported and not null; the answer itself comes from nodeIsFocused.
    if (!has(p, "focused")) return fail(AXError::attributeUnsupported);
    if (p.at("focused").is_null()) return fail(AXError::noValue);
    return ok(AXValue::boolean(world.nodeIsFocused(n)));
  }
  if (name == "AXMain" && root && !has(p, "main"))
    return ok(AXValue::boolean(app && win && app->mainWindow == win->number));
  if (name == "AXMinimized" && root && !has(p, "minimized")) return ok(AXValue::boolean(false));
  if (name == "AXFullScreen" && root && !has(p, "fullScreen")) return ok(AXValue::boolean(false));
  if (name == "AXValue") {
    const json::value* v = p.if_contains("value");
    if (!v) return fail(AXError::attributeUnsupported);
    // Only strings go through the filter and the masking; numbers and flags are returned as
    // stated.
    if (v->is_string()) return ok(readValueText(n, std::string(v->get_string())));
    return fromJson(world, *v);
  }

  static const std::vector<std::pair<std::string_view, std::string_view>> kStated = {
      {"AXRole", "role"},
      {"AXSubrole", "subrole"},
      {"AXIdentifier", "identifier"},
      {"AXTitle", "title"},
      {"AXDescription", "description"},
      {"AXDOMIdentifier", "domId"},
      {"AXPlaceholderValue", "placeholder"},
      {"AXEnabled", "enabled"},
      {"AXMain", "main"},
      {"AXMinimized", "minimized"},
      {"AXFullScreen", "fullScreen"}};
  // A name in this table is settled here. If its key is missing the answer is
  // attributeUnsupported, and "attributes" is not consulted, so an AXTitle placed there is not
  // seen.
  for (const auto& [attribute, key] : kStated) {
    if (name != attribute) continue;
    const json::value* v = p.if_contains(key);
    return v ? fromJson(world, *v) : fail(AXError::attributeUnsupported);
  }
  if (const json::value* extra = p.if_contains("attributes")) {
    if (const json::value* v = extra->get_object().if_contains(name)) return fromJson(world, *v);
  }
  return fail(AXError::attributeUnsupported);
}

// The time-out is tested before `accessible`, so an application with both conditions reports
// cannotComplete.
AttributeResult readApplication(World& world, Application& app, std::string_view name) {
  if (app.axTimeout) return fail(AXError::cannotComplete);
  if (!app.accessible) return fail(AXError::invalidUIElement);
  if (name == "AXRole") return ok("AXApplication");
  if (name == "AXRoleDescription") return ok("application");
  if (name == "AXTitle") return app.name ? ok(*app.name) : fail(AXError::noValue);
  if (name == "AXWindows" || name == "AXChildren") {
    AXArray windows;
    for (const auto& w : app.windows)
      if (w->ax) windows.push_back(nodeElement(world, *w->ax));
    return ok(std::move(windows));
  }
  if (name == "AXFocusedWindow" || name == "AXMainWindow") {
    const std::optional<WindowId> number =
        name == "AXFocusedWindow" ? app.focusedWindow : app.mainWindow;
    // The number may name a window that is gone or has no element tree; both read as noValue, like
    // having no such window.
    Window* w = number ? world.window(*number) : nullptr;
    return w && w->ax ? ok(nodeElement(world, *w->ax)) : fail(AXError::noValue);
  }
  if (name == "AXFocusedUIElement") {
    // The focus is kept as a uid and looked up now, so a node removed since then gives noValue and
    // not a stale pointer.
    Node* focused = app.focusedNode ? world.node(*app.focusedNode) : nullptr;
    return focused ? ok(nodeElement(world, *focused)) : fail(AXError::noValue);
  }
  if (name == "AXFrontmost") return ok(AXValue::boolean(world.model.frontmost == app.pid()));
  if (name == "AXHidden") return ok(AXValue::boolean(app.hidden));
  return fail(AXError::attributeUnsupported);
}

AttributeResult readSystemWide(World& world, std::string_view name) {
  if (name == "AXRole") return ok("AXSystemWide");
  Application* front = world.systemFocusApplication();
  if (name == "AXFocusedApplication")
    return front ? ok(appElement(world, front->pid())) : fail(AXError::noValue);
  if (name == "AXFocusedUIElement") {
    if (!front) return fail(AXError::noValue);
    // Passing through the application's own reader keeps its time-out and accessibility checks in
    // force for this route.
    return readApplication(world, *front, "AXFocusedUIElement");
  }
  return fail(AXError::attributeUnsupported);
}

// The handle's target in this world, or the code that says why there is none.
struct Target {
  AXError error = AXError::success;
  const SimElementRef* ref = nullptr;
  Application* app = nullptr;
  Node* node = nullptr;
};

// The order of checks decides the error: a foreign handle is illegalArgument even without trust,
// and without trust nothing is looked up, so a vanished element reports apiDisabled. On success
// `ref` is set; `app` and `node` are set as the kind allows. The pointers hold only while the
// mutex stays locked.
Target resolve(World& world, const Element& element) {
  Target t;
  t.ref = element.as<SimElementRef>();
  if (!t.ref || t.ref->world != &world) {
    t.error = AXError::illegalArgument;
    return t;
  }
  if (!world.model.system.trusted) {
    t.error = AXError::apiDisabled;
    return t;
  }
  switch (t.ref->kind) {
    case Kind::systemWide:
      break;
    case Kind::application:
      t.app = world.runningApplication(t.ref->pid);
      if (!t.app) t.error = AXError::invalidUIElement;
      break;
    case Kind::node:
      t.node = world.node(t.ref->uid);
      if (!t.node) {
        t.error = AXError::invalidUIElement;
        break;
      }
      // Can be null for a node whose pid no application has, so callers test `app` before using it
      // for node handles.
      t.app = world.application(t.node->pid);
      break;
  }
  return t;
}

// Needs a Target that resolved without error, since it reads `ref` unchecked.
CallTarget callTarget(const Target& t) {
  switch (t.ref->kind) {
    case Kind::systemWide:
      return CallTarget{CallTarget::Kind::systemWide, 0, 0};
    case Kind::application:
      return CallTarget{CallTarget::Kind::application, t.ref->pid, 0};
    case Kind::node:
      break;
  }
  return CallTarget{CallTarget::Kind::node, t.ref->pid, t.ref->uid};
}

// Plays the time one call takes before it is answered: the world's mutex is
// given up while the call waits, so the desktop goes on meanwhile. False when
// the call then times out. A handle that names nothing is answered at once.
bool playCall(std::unique_lock<std::mutex>& lock, World& world, const Element& element,
              std::string_view name) {
  // Used only before the mutex is released: during the wait the application or node may disappear,
  // so callers must resolve again afterwards.
  const Target t = resolve(world, element);
  if (t.error != AXError::success) return true;
  const CallDelay delay = beginCall(world, callTarget(t), name);
  // With no wait the mutex is not released, and the call runs as one undivided step.
  if (delay.wait.count() > 0) {
    lock.unlock();
    std::this_thread::sleep_for(delay.wait);
    lock.lock();
    passTime(world, delay.wait);
  }
  // A call that times out still waits first, so the caller sees both the delay and the failure.
  return !delay.timesOut;
}

// Expects the caller to have checked that the attribute is settable. A value of the wrong type is
// refused with illegalArgument before anything changes.
AXError setOnNode(World& world, Node& n, Application* app, std::string_view name,
                  const AXValue& value) {
  const bool root = world.isWindowRoot(n);
  Window* win = world.windowOf(n);
  json::object& p = n.props;
  const AXNumber* number = value.number();
  if (name == "AXValue") {
    if (value.string()) {
      p["value"] = *value.string();
    } else if (number) {
      p["value"] = *toJson(value);
    } else {
      return AXError::illegalArgument;
    }
    // The new value replaces whatever text was selected, so the select-all mark no longer applies.
    n.allSelected = false;
    return AXError::success;
  }
  if (name == "AXFocused") {
    if (!number || !app) return AXError::illegalArgument;
    const bool on = number->value != 0;
    if (root) {
      // Switching focus off at a window root does not move the focus elsewhere. A stated `focused`
      // key is updated all the same, because readNode prefers it to the derived answer.
      if (on && win) world.focusWindow(*app, win->number);
      if (has(p, "focused")) p["focused"] = on;
    } else if (on) {
      world.setFocusedNode(*app, n.uid);
    } else if (app->focusedNode == n.uid) {
      world.setFocusedNode(*app, std::nullopt);
    }
    return AXError::success;
  }
  if (name == "AXMain") {
    if (!number) return AXError::illegalArgument;
    const bool on = number->value != 0;
    if (root && app && win) {
      if (on) world.focusWindow(*app, win->number);
      if (!on && app->mainWindow == win->number) app->mainWindow.reset();
    }
    // A window root that states no `main` is not given the key: readNode would then return that
    // fixed value and stop following the application's mainWindow.
    if (has(p, "main") || !root) p["main"] = on;
    return AXError::success;
  }
  if (name == "AXMinimized" || name == "AXEnabled" || name == "AXFullScreen") {
    if (!number) return AXError::illegalArgument;
    const std::string_view key = name == "AXMinimized" ? "minimized"
                                 : name == "AXEnabled" ? "enabled"
                                                       : "fullScreen";
    p[key] = number->value != 0;
    return AXError::success;
  }
  if (name == "AXPosition" || name == "AXSize") {
    // Starts from the current frame so that the other half survives: position (50, 60) set on a
    // frame at (10, 20) sized 300 by 200 gives (50, 60) with the same size.
    std::optional<Rect> frame = world.frameOf(n);
    if (!frame) return AXError::illegalArgument;
    if (name == "AXPosition") {
      if (!value.point()) return AXError::illegalArgument;
      frame->origin = *value.point();
    } else {
      if (!value.size()) return AXError::illegalArgument;
      frame->size = *value.size();
    }
    // For a window root the window itself moves. The node's `frame` is rewritten only if it had
    // one, whereas inner nodes always receive it.
    if (root && win) win->bounds = *frame;
    if (has(p, "frame") || !root) p["frame"] = rectJson(*frame);
    return AXError::success;
  }
  static const std::vector<std::pair<std::string_view, std::string_view>> kText = {
      {"AXTitle", "title"},
      {"AXDescription", "description"},
      {"AXPlaceholderValue", "placeholder"},
      {"AXIdentifier", "identifier"},
      {"AXDOMIdentifier", "domId"},
      {"AXRole", "role"},
      {"AXSubrole", "subrole"}};
  for (const auto& [attribute, key] : kText) {
    if (name != attribute) continue;
    if (!value.string()) return AXError::illegalArgument;
    p[key] = *value.string();
    return AXError::success;
  }
  // Only selecting has an effect of its own. A false value goes on to the general case below and
  // is stored like any other attribute.
  if (name == "AXSelected" && number && number->value != 0) {
    world.selectItem(n);
    return AXError::success;
  }
  // Every other name is stored under "attributes", created on demand, where readNode finds names
  // it does not handle itself.
  std::optional<json::value> j = toJson(value);
  if (!j) return AXError::illegalArgument;
  if (!has(p, "attributes")) p["attributes"] = json::object{};
  p["attributes"].get_object()[name] = std::move(*j);
  return AXError::success;
}

}  // namespace

bool SimElementRef::equals(const ElementRef& other) const {
  const auto* o = dynamic_cast<const SimElementRef*>(&other);
  return o && o->world == world && o->kind == kind && o->pid == pid && o->uid == uid;
}

// Leaves the world out, which equals does compare. Equal handles still hash alike; handles of
// different worlds may merely collide.
std::size_t SimElementRef::hash() const {
  return std::hash<std::uint64_t>()(uid * 31 + static_cast<std::uint64_t>(kind)) ^
         std::hash<Pid>()(pid);
}

// Uses only what the handle holds, so it needs no lock and works after the element is gone.
std::string SimElementRef::debugDescription() const {
  switch (kind) {
    case Kind::systemWide:
      return "<sim system-wide element>";
    case Kind::application:
      return "<sim application element " + std::to_string(pid) + ">";
    case Kind::node:
      break;
  }
  return "<sim element " + std::to_string(uid) + " of " + std::to_string(pid) + ">";
}

bool SimAccessibility::isProcessTrusted() {
  std::lock_guard<std::mutex> lock(world_->mu);
  return world_->model.system.trusted;
}

bool SimAccessibility::isProcessTrustedWithPrompt(bool prompt) {
  std::lock_guard<std::mutex> lock(world_->mu);
  SystemSettings& s = world_->model.system;
  const bool trusted = s.trusted;  // the answer is today's, whatever the prompt does
  // The request is counted even when trust was already given. A grant takes effect from the next
  // call on.
  if (prompt) {
    world_->countPermissionRequest("accessibility", trusted, true);
    if (s.grantOnRequest) s.trusted = true;
  }
  return trusted;
}

Element SimAccessibility::createApplication(Pid pid) { return appElement(*world_, pid); }

Element SimAccessibility::createSystemWide() {
  return makeElement(*world_, Kind::systemWide, 0, 0);
}

// Takes no simulated time, unlike the reads and sets. The target is checked before the number;
// zero is accepted, while negative, infinite and NaN values are not.
AXError SimAccessibility::setMessagingTimeout(const Element& element, double seconds) {
  std::lock_guard<std::mutex> lock(world_->mu);
  const Target t = resolve(*world_, element);
  if (t.error != AXError::success) return t.error;
  if (!std::isfinite(seconds) || seconds < 0) return AXError::illegalArgument;
  // Keyed by kind, pid and uid together, so an application's time-out stays apart from those of
  // its nodes. The second map uses readable names, and nodes without an id do not appear there.
  world_->messagingTimeouts[{callTarget(t).kind, {t.ref->pid, t.ref->uid}}] = seconds;
  switch (t.ref->kind) {
    case Kind::systemWide:
      world_->timeouts["systemWide"] = seconds;
      break;
    case Kind::application:
      world_->timeouts["app:" + std::to_string(t.ref->pid)] = seconds;
      break;
    case Kind::node:
      if (t.node->id) world_->timeouts[*t.node->id] = seconds;
      break;
  }
  return AXError::success;
}

AttributeResult SimAccessibility::copyAttributeValue(const Element& element,
                                                     std::string_view attribute) {
  // A reference of its own keeps the world and its mutex alive during the unlocked wait. It is
  // declared before the lock so that the lock is released first on return.
  const std::shared_ptr<World> world = world_;
  std::unique_lock<std::mutex> lock(world->mu);
  if (!playCall(lock, *world, element, attribute)) return fail(AXError::cannotComplete);
  // The first look-up in playCall cannot be reused, since trust, the application or the node may
  // have changed during the wait.
  const Target t = resolve(*world_, element);
  if (t.error != AXError::success) return fail(t.error);
  switch (t.ref->kind) {
    case Kind::systemWide:
      return readSystemWide(*world_, attribute);
    case Kind::application:
      return readApplication(*world_, *t.app, attribute);
    case Kind::node:
      break;
  }
  return readNode(*world_, *t.node, attribute);
}

AXError SimAccessibility::setAttributeValue(const Element& element, std::string_view attribute,
                                            const AXValue& value) {
  const std::shared_ptr<World> world = world_;
  std::unique_lock<std::mutex> lock(world->mu);
  if (!playCall(lock, *world, element, attribute)) return AXError::cannotComplete;
  const Target t = resolve(*world_, element);
  if (t.error != AXError::success) return t.error;
  // resolve does not look at axTimeout, so each call that does not go through readNode or
  // readApplication has to test it.
  if (t.app && t.app->axTimeout) return AXError::cannotComplete;
  if (t.ref->kind == Kind::systemWide) return AXError::attributeUnsupported;
  if (t.ref->kind == Kind::application) {
    const AXNumber* n = value.number();
    if (attribute == "AXFrontmost" && n) {
      // Setting AXFrontmost to false is a success that changes nothing: no other application is
      // brought forward.
      if (n->value != 0) world_->activate(t.app->pid());
      return AXError::success;
    }
    if (attribute == "AXHidden" && n) {
      t.app->hidden = n->value != 0;
      // Hiding the frontmost application leaves none in front. Showing it again does not make it
      // frontmost.
      if (t.app->hidden && world_->model.frontmost == t.app->pid()) world_->model.frontmost.reset();
      return AXError::success;
    }
    return AXError::attributeUnsupported;
  }
  Node& n = *t.node;
  // A stated result comes before the settable check, so it can give an error even for an attribute
  // the node does not offer. Code 0 counts as no stated result, and the set goes on as usual.
  if (std::optional<std::int32_t> code = codeIn(n.props, "setResults", attribute, false);
      code && *code != 0)
    return static_cast<AXError>(*code);
  if (!listed(namesOf(n.props, "settable", world_->isWindowRoot(n), kWindowSettable), attribute))
    return AXError::attributeUnsupported;
  // As web fields do: the set is called a success and changes nothing.
  if (listed(namesOf(n.props, "setsIgnored", false, {}), attribute)) return AXError::success;
  return setOnNode(*world_, n, t.app, attribute, value);
}

SettableResult SimAccessibility::isAttributeSettable(const Element& element,
                                                     std::string_view attribute) {
  const std::shared_ptr<World> world = world_;
  std::unique_lock<std::mutex> lock(world->mu);
  if (!playCall(lock, *world, element, attribute))
    return SettableResult{AXError::cannotComplete, false};
  const Target t = resolve(*world_, element);
  if (t.error != AXError::success) return SettableResult{t.error, false};
  if (t.app && t.app->axTimeout) return SettableResult{AXError::cannotComplete, false};
  switch (t.ref->kind) {
    case Kind::systemWide:
      return SettableResult{AXError::success, false};
    case Kind::application:
      return SettableResult{AXError::success,
                            attribute == "AXFrontmost" || attribute == "AXHidden"};
    case Kind::node:
      break;
  }
  // Uses the same list and defaults as setAttributeValue, but not "setResults": an attribute can
  // be reported settable and its set still fail.
  return SettableResult{
      AXError::success,
      listed(namesOf(t.node->props, "settable", world_->isWindowRoot(*t.node), kWindowSettable),
             attribute)};
}

AXError SimAccessibility::performAction(const Element& element, std::string_view action) {
  const std::shared_ptr<World> world = world_;
  std::unique_lock<std::mutex> lock(world->mu);
  if (!playCall(lock, *world, element, action)) return AXError::cannotComplete;
  const Target t = resolve(*world_, element);
  if (t.error != AXError::success) return t.error;
  if (t.app && t.app->axTimeout) return AXError::cannotComplete;
  if (t.ref->kind != Kind::node) return AXError::actionUnsupported;
  Node& n = *t.node;
  const bool root = world_->isWindowRoot(n);
  // Here the offer is checked first, the reverse of setAttributeValue: a result in "actionResults"
  // is reached only for an action the node offers.
  if (!listed(namesOf(n.props, "actions", root, kWindowActions), action))
    return AXError::actionUnsupported;
  if (std::optional<std::int32_t> code = codeIn(n.props, "actionResults", action, false);
      code && *code != 0)
    return static_cast<AXError>(*code);
  // Presses are counted by id, so a node without one is pressed with full effect but not counted.
  if (action == "AXPress" && n.id) ++world_->pressed[*n.id];
  if (action == "AXPress") {
    world_->pressEffects(n);
    world_->pressWindowButton(n);
  }
  if (action == "AXRaise" && root) {
    world_->raiseWindow(n.window);
    if (t.app) world_->focusWindow(*t.app, n.window);
  }
  // Only actions that got this far are recorded; refused ones leave no trace. A node without an id
  // is recorded as null.
  world_->performed.push_back(json::object{
      {"node", n.id ? json::value(*n.id) : json::value(nullptr)}, {"action", std::string(action)}});
  return AXError::success;
}

ActionNamesResult SimAccessibility::copyActionNames(const Element& element) {
  const std::shared_ptr<World> world = world_;
  std::unique_lock<std::mutex> lock(world->mu);
  // There is no attribute or action to name, so the delay is looked up with an empty name.
  if (!playCall(lock, *world, element, "")) return ActionNamesResult{AXError::cannotComplete, {}};
  const Target t = resolve(*world_, element);
  if (t.error != AXError::success) return ActionNamesResult{t.error, {}};
  if (t.app && t.app->axTimeout) return ActionNamesResult{AXError::cannotComplete, {}};
  // The application and system-wide elements succeed with an empty list, although performAction
  // refuses every action on them.
  if (t.ref->kind != Kind::node) return ActionNamesResult{AXError::success, {}};
  return ActionNamesResult{
      AXError::success,
      namesOf(t.node->props, "actions", world_->isWindowRoot(*t.node), kWindowActions)};
}

ElementResult SimAccessibility::copyElementAtPosition(const Element& root, float x, float y) {
  const std::shared_ptr<World> world = world_;
  std::unique_lock<std::mutex> lock(world->mu);
  if (!playCall(lock, *world, root, "")) return ElementResult{AXError::cannotComplete, {}};
  const Target t = resolve(*world_, root);
  if (t.error != AXError::success) return ElementResult{t.error, {}};
  // Left empty for the system-wide element, so windows of all owners are searched. Any other
  // handle, a node's included, limits the search to its application's pid.
  std::optional<Pid> only;
  if (t.ref->kind != Kind::systemWide) {
    if (t.app && t.app->axTimeout) return ElementResult{AXError::cannotComplete, {}};
    only = t.ref->kind == Kind::node ? t.node->pid : t.ref->pid;
  }
  const Point p{static_cast<double>(x), static_cast<double>(y)};
  Window* w = world_->windowAt(p, only);
  if (!w) return ElementResult{AXError::noValue, {}};
  Application* owner = world_->application(w->owner);
  // The window hit may belong to an application other than the handle's when the search was
  // system-wide, so the owner's time-out is tested as well.
  if (owner && owner->axTimeout) return ElementResult{AXError::cannotComplete, {}};
  if (!w->ax) return ElementResult{AXError::noValue, {}};
  return ElementResult{AXError::success, nodeElement(*world_, *world_->deepestNodeAt(*w->ax, p))};
}

// Answers from the handle alone after the trust check, without resolve: the pid of a node that has
// since vanished is still returned.
PidResult SimAccessibility::getPid(const Element& element) {
  std::lock_guard<std::mutex> lock(world_->mu);
  const auto* ref = element.as<SimElementRef>();
  if (!ref || ref->world != world_.get()) return PidResult{AXError::illegalArgument, 0};
  if (!world_->model.system.trusted) return PidResult{AXError::apiDisabled, 0};
  if (ref->kind == Kind::systemWide) return PidResult{AXError::illegalArgument, 0};
  return PidResult{AXError::success, ref->pid};
}

}  // namespace torvix::platform::sim
