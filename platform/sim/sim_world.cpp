/*
 * Holds the state of the simulated desktop and changes it the way user input and application
 * requests would. Applications own their windows and windows own their element trees, while lookup
 * maps hold raw pointers to both, so an object must be indexed when it enters and forgotten before
 * it is destroyed. Input goes through applyEvent, which turns mouse events into activation,
 * presses, focus and drops, and keys into edits of the focused text element. Event taps get their
 * events separately, through deliverToTaps. The World methods here do not take the world's lock:
 * callers hold it, as the workspace and window server do.
 */
#include "sim/sim_world.hpp"

#include <algorithm>
#include <array>

#include "torvix/core/text.hpp"

namespace torvix::platform::sim {

namespace {

bool hasString(const json::object& props, std::string_view key, std::string_view value) {
  const json::value* v = props.if_contains(key);
  return v && v->is_string() && v->get_string() == value;
}

// True just for an explicit false. An element without an "enabled" property therefore counts as
// enabled.
bool isFalse(const json::object& props, std::string_view key) {
  const json::value* v = props.if_contains(key);
  return v && v->is_bool() && !v->get_bool();
}

bool listsAction(const Node& n, std::string_view action) {
  const json::value* actions = n.props.if_contains("actions");
  if (!actions || !actions->is_array()) return false;
  for (const json::value& a : actions->get_array())
    if (a.is_string() && a.get_string() == action) return true;
  return false;
}

// All four members must be present and numeric. A number may be stored as signed, unsigned or
// floating point, depending on how it was written, so 10 and 10.5 take different branches.
Rect rectFrom(const json::object& o) {
  auto num = [&](std::string_view k) {
    const json::value& v = o.at(k);
    return v.is_double()  ? v.get_double()
           : v.is_int64() ? static_cast<double>(v.get_int64())
                          : static_cast<double>(v.get_uint64());
  };
  return Rect::make(num("x"), num("y"), num("width"), num("height"));
}

// The first half of a UTF-16 surrogate pair, which means nothing without the half that follows.
bool isHighSurrogate(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }

// Read in both directions, by eventTypeName and eventTypeNamed, so a type added here gains both
// conversions. The array size has to match the number of entries.
constexpr std::array<std::pair<EventType, std::string_view>, 15> kEventNames = {{
    {EventType::mouseMoved, "mouseMoved"},
    {EventType::leftMouseDown, "leftMouseDown"},
    {EventType::leftMouseUp, "leftMouseUp"},
    {EventType::rightMouseDown, "rightMouseDown"},
    {EventType::rightMouseUp, "rightMouseUp"},
    {EventType::otherMouseDown, "otherMouseDown"},
    {EventType::otherMouseUp, "otherMouseUp"},
    {EventType::leftMouseDragged, "leftMouseDragged"},
    {EventType::rightMouseDragged, "rightMouseDragged"},
    {EventType::otherMouseDragged, "otherMouseDragged"},
    {EventType::scrollWheel, "scrollWheel"},
    {EventType::keyDown, "keyDown"},
    {EventType::keyUp, "keyUp"},
    {EventType::flagsChanged, "flagsChanged"},
    {EventType::null, "null"},
}};

bool isKeyboard(EventType t) {
  return t == EventType::keyDown || t == EventType::keyUp || t == EventType::flagsChanged;
}

}  // namespace

// Either the role or the subrole may mark a text element. Such an element takes the focus on a
// click and receives typed keys.
bool isTextElement(const Node& n) {
  for (std::string_view role :
       {"AXTextField", "AXTextArea", "AXSecureTextField", "AXComboBox", "AXSearchField"}) {
    if (hasString(n.props, "role", role) || hasString(n.props, "subrole", role)) return true;
  }
  return false;
}

World::World(Model m, Counters c) : model(std::move(m)), counters(c) {
  for (auto& app : model.applications)
    for (auto& w : app->windows) {
      // The owner must be set before indexing, which copies it into each node of the window.
      w->owner = app->pid();
      indexWindow(*w);
    }
  for (auto& w : model.windows) indexWindow(*w);
  // The pointer starts at the centre of the main display: for a frame of 1440 by 900 at the origin
  // that is (720, 450).
  for (const Display& d : model.displays)
    if (d.main) cursor = Point{d.frame.midX(), d.frame.midY()};
}

World::~World() = default;

// Finds ended applications too, so that their pids can still be told from unknown ones. Code that
// acts on an application goes through runningApplication instead.
Application* World::application(Pid pid) {
  for (auto& app : model.applications)
    if (app->pid() == pid) return app.get();
  return nullptr;
}

Application* World::runningApplication(Pid pid) {
  Application* app = application(pid);
  return app && !app->terminated ? app : nullptr;
}

Application* World::frontmostApplication() {
  return model.frontmost ? runningApplication(*model.frontmost) : nullptr;
}

// The keyboard focus can be given to an application other than the frontmost one. Once that
// application has ended, the frontmost one gets the keys again.
Application* World::systemFocusApplication() {
  if (model.systemFocus)
    if (Application* owner = runningApplication(*model.systemFocus)) return owner;
  return frontmostApplication();
}

Window* World::window(WindowId number) {
  auto it = windows_.find(number);
  return it == windows_.end() ? nullptr : it->second;
}

Application* World::ownerOf(const Window& w) { return application(w.owner); }

Node* World::node(std::uint64_t uid) {
  auto it = nodes_.find(uid);
  return it == nodes_.end() ? nullptr : it->second;
}

Node* World::nodeById(const std::string& id) {
  auto it = nodeIds_.find(id);
  return it == nodeIds_.end() ? nullptr : it->second;
}

// A stated "frame" property decides, and one that is not an object means no frame at all, even for
// a window root. Just a root without the property falls back to its window's bounds.
std::optional<Rect> World::frameOf(const Node& n) {
  if (const json::value* f = n.props.if_contains("frame")) {
    if (f->is_object()) return rectFrom(f->get_object());
    return std::nullopt;
  }
  if (isWindowRoot(n)) {
    if (Window* w = windowOf(n)) return w->bounds;
  }
  return std::nullopt;
}

// The state lives in the window's root element, so a window without accessibility is never
// minimized.
bool World::isMinimized(const Window& w) {
  if (!w.ax) return false;
  const json::value* m = w.ax->props.if_contains("minimized");
  return m && m->is_bool() && m->get_bool();
}

bool World::isOnScreen(const Window& w) {
  if (!w.onScreen || isMinimized(w)) return false;
  const Application* app = ownerOf(w);
  // A window that belongs to no simulated application depends on its own flags alone.
  return !app || (!app->hidden && !app->terminated);
}

// zOrder lists the front window first, and numbers without an indexed window are skipped. The
// stable sort puts higher layers first and keeps the stacking within a layer: A on layer 0, B on
// 25 and C on 0 come out as B, A, C.
std::vector<Window*> World::windowsFrontToBack() {
  std::vector<Window*> order;
  for (WindowId n : model.zOrder)
    if (Window* w = window(n)) order.push_back(w);
  if (model.system.windowsByLayer)
    std::stable_sort(order.begin(), order.end(),
                     [](const Window* a, const Window* b) { return a->layer > b->layer; });
  return order;
}

// With onlyPid, windows of other processes are ignored rather than treated as cover, so a window
// behind them can still be found.
Window* World::windowAt(Point p, std::optional<Pid> onlyPid) {
  for (Window* w : windowsFrontToBack()) {
    if (onlyPid && w->owner != *onlyPid) continue;
    if (isOnScreen(*w) && w->bounds.contains(p)) return w;
  }
  return nullptr;
}

// The root is the answer when no descendant matches, and it is not tested against the point
// itself.
Node* World::deepestNodeAt(Node& root, Point p) {
  Node* best = &root;
  int bestDepth = 0;
  // A node without a frame is transparent: not a hit itself, but its children
  // may be. A framed node that misses the point hides its subtree.
  std::function<void(Node&, int)> visit = [&](Node& n, int depth) {
    for (auto& child : n.children) {
      const std::optional<Rect> f = frameOf(*child);
      if (f && !f->contains(p)) continue;
      // Depth counts frameless levels as well, and the strict comparison lets the earlier of two
      // equally deep hits win. A framed button inside a frameless group has depth 2 and so beats a
      // framed sibling of the group at depth 1.
      if (f && depth + 1 > bestDepth) {
        best = child.get();
        bestDepth = depth + 1;
      }
      visit(*child, depth + 1);
    }
  };
  visit(root, 0);
  return best;
}

// True means that the request was accepted. Ended applications and those whose policy is
// prohibited are refused.
bool World::activate(Pid pid) {
  Application* app = runningApplication(pid);
  if (!app || app->policy == ActivationPolicy::prohibited) return false;
  for (auto& other : model.applications) {
    // A running application that steals focus takes the front instead, and the requested one is
    // neither unhidden nor raised. Callers that depend on the result must check model.frontmost,
    // as clickActivate does.
    if (other.get() != app && !other->terminated && other->stealsFocus) {
      model.frontmost = other->pid();
      return true;
    }
  }
  model.frontmost = pid;
  app->hidden = false;
  bringWindowsForward(pid);
  return true;
}

void World::bringWindowsForward(Pid pid) {
  // The windows come forward together, keeping their own order.
  std::vector<WindowId> mine, others;
  // With an order of 1, 2, 3, 4 and windows 2 and 4 belonging to pid, the result is 2, 4, 1, 3.
  // Numbers without a window count as belonging to others, so none is lost.
  for (WindowId n : model.zOrder) {
    const Window* w = window(n);
    (w && w->owner == pid ? mine : others).push_back(n);
  }
  mine.insert(mine.end(), others.begin(), others.end());
  model.zOrder = std::move(mine);
}

void World::raiseWindow(WindowId number) {
  auto it = std::find(model.zOrder.begin(), model.zOrder.end(), number);
  if (it == model.zOrder.end()) return;
  model.zOrder.erase(it);
  model.zOrder.insert(model.zOrder.begin(), number);
}

// Ignores a window that is unknown, has no accessibility tree or belongs to another application,
// so the focus cannot point at something the application does not own.
void World::focusWindow(Application& app, WindowId number) {
  const Window* w = window(number);
  if (!w || !w->ax || w->owner != app.pid()) return;
  app.focusedWindow = number;
  app.mainWindow = number;
}

// The element that loses the focus also loses its selection, or a later key press there would
// replace the whole text. Focusing the same element again keeps the selection, and nullopt clears
// the focus.
void World::setFocusedNode(Application& app, std::optional<std::uint64_t> uid) {
  if (app.focusedNode && app.focusedNode != uid) {
    if (Node* previous = node(*app.focusedNode)) previous->allSelected = false;
  }
  app.focusedNode = uid;
}

bool World::nodeIsFocused(const Node& n) {
  const Application* app = application(n.pid);
  return app && app->focusedNode == n.uid;
}

// Ends an application but keeps its entry, so queries for its pid report it as terminated. A
// second call does nothing, and exit watches are notified once.
void World::quit(Application& app) {
  if (app.terminated) return;
  app.terminated = true;
  // The windows must leave the index and the stacking order before clear destroys them. It also
  // keeps them out of the search for the next frontmost application.
  for (auto& w : app.windows) forgetWindow(*w);
  app.windows.clear();
  app.focusedWindow.reset();
  app.mainWindow.reset();
  app.focusedNode.reset();
  if (model.systemFocus == app.pid()) model.systemFocus.reset();
  if (model.frontmost == app.pid()) {
    // The platform hands the focus to the application whose window is now in front.
    model.frontmost.reset();
    // Just an on-screen window on layer 0 of a regular application qualifies. If there is none, no
    // application is frontmost.
    for (Window* w : windowsFrontToBack()) {
      Application* owner = ownerOf(*w);
      if (w->layer == 0 && isOnScreen(*w) && owner && !owner->terminated &&
          owner->policy == ActivationPolicy::regular) {
        model.frontmost = owner->pid();
        break;
      }
    }
  }
  notifyExit(app.pid());
}

// Posts one task for each watch on this pid, then drops the entries. The callbacks do not run
// inside this call, where the caller still holds the world's lock.
void World::notifyExit(Pid pid) {
  auto range = exitWatches.equal_range(pid);
  for (auto it = range.first; it != range.second; ++it) {
    std::weak_ptr<ExitWatchToken> weak = it->second;
    scheduler.post([weak] {
      // A watch that has been destroyed leaves either no token or a disarmed one, and the task
      // then does nothing.
      std::shared_ptr<ExitWatchToken> token = weak.lock();
      if (!token) return;
      std::function<void()> onExit;
      {
        std::lock_guard<std::mutex> lock(token->mu);
        if (!token->armed) return;
        // Clearing the flag and moving the callback out under the lock makes it fire at most once.
        token->armed = false;
        onExit = std::move(token->onExit);
      }
      // The token's lock is released by now, so the callback may destroy its own watch, whose
      // destructor takes that lock.
      if (onExit) onExit();
    });
  }
  exitWatches.erase(range.first, range.second);
}

void World::addWindow(Application& app, std::unique_ptr<Window> w) {
  // Zero stands for a window without a number yet. Number and owner must both be final before
  // indexing, since the index is keyed by one and the nodes receive both.
  if (w->number == 0) w->number = counters.freshWindow();
  w->owner = app.pid();
  indexWindow(*w);
  // A new window of the frontmost application opens in front; one of a
  // background application opens behind the frontmost application's windows.
  auto at = model.zOrder.begin();
  // If the frontmost application owns 5 and 6 in an order of 5, 6, 9, a background window 12 gives
  // 5, 6, 12, 9. If the frontmost application has no windows, the new one opens in front of
  // everything.
  if (model.frontmost && *model.frontmost != app.pid()) {
    auto last = model.zOrder.end();
    for (auto it = model.zOrder.begin(); it != model.zOrder.end(); ++it) {
      const Window* other = window(*it);
      if (other && other->owner == *model.frontmost) last = it;
    }
    if (last != model.zOrder.end()) at = last + 1;
  }
  model.zOrder.insert(at, w->number);
  // Both values are read here because the next step moves the window away and leaves w empty.
  const WindowId number = w->number;
  const bool accessible = w->ax != nullptr;
  app.windows.push_back(std::move(w));
  if (accessible && !app.focusedWindow) app.focusedWindow = number;
  if (accessible && !app.mainWindow) app.mainWindow = number;
}

// The windows are taken out and put back one by one through addWindow, which numbers, indexes and
// stacks them. Each later window lands in front of the earlier ones.
Application& World::addApplication(std::unique_ptr<Application> app, bool active) {
  std::vector<std::unique_ptr<Window>> windows = std::move(app->windows);
  app->windows.clear();
  const std::optional<WindowId> focused = app->focusedWindow, main = app->mainWindow;
  model.applications.push_back(std::move(app));
  Application& added = *model.applications.back();
  for (auto& w : windows) addWindow(added, std::move(w));
  // addWindow picks the first accessible window as focused and main when none is set. The
  // application's own values are restored here, even if they are empty.
  added.focusedWindow = focused;
  added.mainWindow = main;
  if (active) {
    model.frontmost = added.pid();
    bringWindowsForward(added.pid());
  }
  return added;
}

// Stores raw pointers. They stay good while the owning unique_ptr moves between containers, but
// forgetWindow has to run before the window is destroyed.
void World::indexWindow(Window& w) {
  windows_[w.number] = &w;
  if (w.ax) indexSubtree(*w.ax, w.number, w.owner);
}

// Stamps window and pid on the whole subtree and links children to their parents. The parent of
// the top node is left alone, so callers set it. If an id occurs twice, the node indexed last is
// the one found by it.
void World::indexSubtree(Node& n, WindowId window, Pid pid) {
  n.window = window;
  n.pid = pid;
  nodes_[n.uid] = &n;
  if (n.id) nodeIds_[*n.id] = &n;
  for (auto& child : n.children) {
    child->parent = &n;
    indexSubtree(*child, window, pid);
  }
}

// Removes the subtree from the lookups, drops its messaging timeouts and clears the focus if it
// lies inside. The tree itself stays intact, so this must come before the nodes are destroyed.
void World::forgetSubtree(Node& n) {
  for (auto& child : n.children) forgetSubtree(*child);
  nodes_.erase(n.uid);
  messagingTimeouts.erase({CallTarget::Kind::node, {n.pid, n.uid}});
  if (n.id) {
    auto it = nodeIds_.find(*n.id);
    // The id may have passed to another node in the meantime, and that node's entry has to
    // survive.
    if (it != nodeIds_.end() && it->second == &n) nodeIds_.erase(it);
  }
  if (Application* app = application(n.pid); app && app->focusedNode == n.uid)
    app->focusedNode.reset();
}

void World::setNodeId(Node& n, std::optional<std::string> id) {
  if (n.id) {
    auto it = nodeIds_.find(*n.id);
    if (it != nodeIds_.end() && it->second == &n) nodeIds_.erase(it);
  }
  n.id = std::move(id);
  // The new id now leads to this node, even if another node had it before.
  if (n.id) nodeIds_[*n.id] = &n;
}

void World::replaceChildren(Node& n, std::vector<std::unique_ptr<Node>> children) {
  // The old children must be forgotten first, as the assignment below destroys them.
  for (auto& child : n.children) forgetSubtree(*child);
  n.children = std::move(children);
  for (auto& child : n.children) {
    child->parent = &n;
    indexSubtree(*child, n.window, n.pid);
  }
}

void World::insertChild(Node& parent, std::size_t index, std::unique_ptr<Node> child) {
  child->parent = &parent;
  indexSubtree(*child, parent.window, parent.pid);
  // An index past the end appends: 9 becomes 2 in a parent with two children.
  index = std::min(index, parent.children.size());
  parent.children.insert(parent.children.begin() + static_cast<std::ptrdiff_t>(index),
                         std::move(child));
}

// Destroys the node, so the caller's reference is dead on return, for a root as well as for a
// child.
void World::removeNode(Node& n) {
  forgetSubtree(n);
  if (!n.parent) {
    if (Window* w = windowOf(n)) w->ax.reset();  // the window stays listed, without accessibility
    return;
  }
  auto& siblings = n.parent->children;
  siblings.erase(std::remove_if(siblings.begin(), siblings.end(),
                                [&](const auto& c) { return c.get() == &n; }),
                 siblings.end());
}

// Swaps the whole element tree of a window. A null tree leaves the window without accessibility,
// and it then stops being its owner's focused and main window, in keeping with focusWindow.
void World::replaceWindowAx(Window& w, std::unique_ptr<Node> ax) {
  if (w.ax) forgetSubtree(*w.ax);
  w.ax = std::move(ax);
  if (w.ax) {
    w.ax->parent = nullptr;
    indexSubtree(*w.ax, w.number, w.owner);
  }
  for (auto& app : model.applications) {
    if (app->pid() != w.owner) continue;
    if (!w.ax && app->focusedWindow == w.number) app->focusedWindow.reset();
    if (!w.ax && app->mainWindow == w.number) app->mainWindow.reset();
  }
}

// A node counts as inside itself.
bool World::isInside(const Node& n, const Node& root) {
  for (const Node* cur = &n; cur; cur = cur->parent)
    if (cur == &root) return true;
  return false;
}

void World::disableTaps(EventType notice) {
  InputEvent e;
  e.type = notice;
  for (const auto& weak : taps) {
    std::shared_ptr<TapQueue> tap = weak.lock();
    if (!tap) continue;
    std::lock_guard<std::mutex> lock(tap->mu);
    if (tap->stopped) continue;
    // The notice is pushed directly, past the event mask and the listening permission that
    // deliverToTaps checks. The tap gets no further events from there until it is enabled again.
    tap->enabled = false;
    (void)tap->push(notice, e);
  }
}

void World::pressWindowButton(Node& button) {
  // When pressCloses answers true, the press has been dealt with and the button is not touched
  // again.
  if (pressCloses(button)) return;
  const json::value* subrole = button.props.if_contains("subrole");
  if (!subrole || !subrole->is_string()) return;
  Window* w = windowOf(button);
  if (!w) return;
  if (subrole->get_string() == "AXCloseButton") {
    requestClose(*w);
    return;
  }
  if (subrole->get_string() != "AXZoomButton") return;
  // Zoom is a toggle: the stored bounds are both the way back and the sign that the window is
  // zoomed.
  if (w->unzoomedBounds) {
    w->bounds = *w->unzoomedBounds;
    w->unzoomedBounds.reset();
  } else {
    const Point centre{w->bounds.midX(), w->bounds.midY()};
    const Display* display = nullptr;
    for (const Display& d : model.displays) {
      // The first display is the fallback when none contains the window's centre. A window of 800
      // by 600 at (100, 100) has its centre at (500, 400) and takes the whole frame of the display
      // holding that point.
      if (d.frame.contains(centre) || !display) display = &d;
      if (d.frame.contains(centre)) break;
    }
    if (!display) return;
    w->unzoomedBounds = w->bounds;
    w->bounds = display->frame;
  }
  // A window node that states its frame follows the window.
  if (w->ax && w->ax->props.contains("frame")) w->ax->props["frame"] = rectJson(w->bounds);
}

// The window may belong to an application or to the world's own list, so both kinds of list are
// searched.
void World::closeWindow(Window& w) {
  forgetWindow(w);
  auto drop = [&w](std::vector<std::unique_ptr<Window>>& list) {
    list.erase(
        std::remove_if(list.begin(), list.end(), [&w](const auto& p) { return p.get() == &w; }),
        list.end());
  };
  // Erasing destroys `w`: nothing may touch it after this.
  for (auto& app : model.applications) drop(app->windows);
  drop(model.windows);
}

// Undoes indexWindow and removes the number from the stacking order and from the focus of the
// applications. Destroying the window is left to the caller.
void World::forgetWindow(Window& w) {
  windows_.erase(w.number);
  if (w.ax) forgetSubtree(*w.ax);
  model.zOrder.erase(std::remove(model.zOrder.begin(), model.zOrder.end(), w.number),
                     model.zOrder.end());
  for (auto& app : model.applications) {
    if (app->focusedWindow == w.number) app->focusedWindow.reset();
    if (app->mainWindow == w.number) app->mainWindow.reset();
  }
}

// A window without a running owner does not react to a click.
void World::clickActivate(Window& w) {
  Application* app = runningApplication(w.owner);
  if (!app) return;
  activate(app->pid());
  // Another application may have stolen the focus, and then the clicked window stays where it is.
  if (model.frontmost != app->pid()) return;
  // activate has already brought the application's windows forward in their old order; this puts
  // the clicked one on top. From 1, 2, 3, 4, a click on 4 by the owner of 2 and 4 gives 2, 4, 1, 3
  // and then 4, 2, 1, 3.
  raiseWindow(w.number);
  focusWindow(*app, w.number);
}

void World::pressOrFocusAt(Node* n) {
  // A click on a label inside a button presses the button: the first
  // ancestor that can be pressed or typed into takes the click.
  for (Node* cur = n; cur; cur = cur->parent) {
    // A disabled element swallows the click, so its ancestors do not get it either.
    if (isFalse(cur->props, "enabled")) return;
    if (listsAction(*cur, "AXPress")) {
      if (cur->id) ++pressed[*cur->id];
      pressEffects(*cur);
      pressWindowButton(*cur);
      return;
    }
    // An element without a press action can still take the click if pressEffects answers true for
    // it.
    if (pressEffects(*cur)) return;
    if (isTextElement(*cur)) {
      if (Application* app = runningApplication(cur->pid)) setFocusedNode(*app, cur->uid);
      // A click in a text element drops the selection, so the next typed text is appended and does
      // not replace the value.
      cur->allSelected = false;
      return;
    }
  }
}

// A left click needs two events: the press activates the window and remembers the node, and the
// release acts if it hits the same node of the same window. Right and other buttons just activate.
// Key releases, modifier changes and scrolling change nothing here.
void World::applyEvent(const InputEvent& e) {
  switch (e.type) {
    case EventType::mouseMoved:
    case EventType::leftMouseDragged:
    case EventType::rightMouseDragged:
    case EventType::otherMouseDragged:
      cursor = e.location;
      // Movement counts as a drag just when the press landed on a node.
      if (e.type == EventType::leftMouseDragged && mouseDownNode_) draggedSinceDown_ = true;
      pointerMoved();
      break;
    case EventType::leftMouseDown: {
      cursor = e.location;
      mouseDownNode_.reset();
      mouseDownWindow_.reset();
      draggedSinceDown_ = false;
      Window* w = windowAt(e.location, std::nullopt);
      if (!w) break;
      clickActivate(*w);
      if (w->ax) {
        // Window and node are remembered by number and uid, since either may be gone before the
        // button is released.
        mouseDownWindow_ = w->number;
        mouseDownNode_ = deepestNodeAt(*w->ax, e.location)->uid;
      }
      break;
    }
    case EventType::leftMouseUp: {
      cursor = e.location;
      Window* w = windowAt(e.location, std::nullopt);
      // If dropAt refuses the drop, the release is still checked as a click below.
      if (draggedSinceDown_ && dropAt(e.location)) {
        // A drop is no click.
      } else if (w && w->ax && mouseDownWindow_ == w->number) {
        Node* hit = deepestNodeAt(*w->ax, e.location);
        if (hit->uid == mouseDownNode_) pressOrFocusAt(hit);
      }
      // Cleared whatever the outcome, so that a later movement or release cannot pair up with this
      // press.
      mouseDownNode_.reset();
      mouseDownWindow_.reset();
      break;
    }
    case EventType::rightMouseDown:
    case EventType::otherMouseDown: {
      cursor = e.location;
      if (Window* w = windowAt(e.location, std::nullopt)) clickActivate(*w);
      break;
    }
    case EventType::rightMouseUp:
    case EventType::otherMouseUp:
      cursor = e.location;
      break;
    case EventType::keyDown:
      applyKey(e);
      break;
    default:
      break;
  }
}

// Looks at the frontmost application's focus, not at systemFocus. Role and subrole can each mark
// the field as secure.
bool World::passwordFieldFocused() {
  Application* app = frontmostApplication();
  if (!app || !app->focusedNode) return false;
  const Node* n = node(*app->focusedNode);
  return n && (hasString(n->props, "role", "AXSecureTextField") ||
               hasString(n->props, "subrole", "AXSecureTextField"));
}

void World::applyKey(const InputEvent& e) {
  // Keys go where the system's focus is, the frontmost application's unless a
  // scenario gives it to another.
  // Escape dismisses a dialog that closes on it, wherever its focus is.
  constexpr std::int64_t kEscape = 53;
  if (e.keyCode == kEscape && escapeClosesWindow()) return;
  Application* app = systemFocusApplication();
  if (!app || !app->focusedNode) return;
  Node* n = node(*app->focusedNode);
  // Keys reach enabled text elements only; elsewhere they are lost.
  if (!n || !isTextElement(*n) || isFalse(n->props, "enabled")) return;
  // Command shortcuts never insert text, and just select-all has an effect. It sets a flag that
  // the next insertion or deletion uses up.
  if (e.flags & kFlagCommand) {
    if (e.keyCode == 0) n->allSelected = true;  // cmd+a
    return;
  }
  if (e.flags & kFlagControl) return;
  if (e.keyCode == 51) {
    deleteBackward(*n);
    return;
  }
  if (e.keyCode == 117) {  // forward delete: only a selection goes
    if (n->allSelected) {
      n->props["value"] = "";
      n->allSelected = false;
    }
    return;
  }
  // The text comes from the event's unicode payload and not from its key code, so an event without
  // one types nothing.
  if (!e.unicode.empty()) insertText(*n, e.unicode);
}

void World::insertText(Node& n, std::u16string text) {
  // Typed text arrives in chunks that may split a surrogate pair; the field
  // joins the halves as a real one does.
  if (pendingHighSurrogate_) {
    text.insert(text.begin(), pendingHighSurrogate_);
    pendingHighSurrogate_ = 0;
  }
  // The emoji U+1F600 is D83D DE00 in UTF-16. If a chunk ends after D83D, that half waits here and
  // is put before the next chunk, which starts with DE00. Converting the halves separately would
  // not give the character.
  if (!text.empty() && isHighSurrogate(text.back())) {
    pendingHighSurrogate_ = text.back();
    text.pop_back();
  }
  // A chunk that held nothing but a first half changes neither the text nor the selection.
  if (text.empty()) return;
  const json::value* v = n.props.if_contains("value");
  // With everything selected the old value is dropped and the typed text replaces it; otherwise
  // the text goes at the end. A value that is not a string counts as empty.
  std::string current =
      v && v->is_string() && !n.allSelected ? std::string(v->get_string()) : std::string();
  n.allSelected = false;
  current += text::fromUtf16(text);
  n.props["value"] = current;
}

void World::deleteBackward(Node& n) {
  const json::value* v = n.props.if_contains("value");
  if (!v || !v->is_string()) return;
  std::string current(v->get_string());
  if (n.allSelected) {
    current.clear();
  } else {
    // Counting graphemes removes a whole visible character, not one byte: an "e" followed by a
    // combining accent goes in one step. The zero check keeps count - 1 from wrapping around on an
    // empty field.
    const std::size_t count = text::graphemeCount(current);
    current = count == 0 ? std::string() : text::firstGraphemes(current, count - 1);
  }
  n.allSelected = false;
  n.props["value"] = current;
}

// The caller must hold the queue's mu, as disableTaps and deliverToTaps do. The returned number is
// the event's running position, starting at 1 for a queue whose count began at zero.
std::uint64_t TapQueue::push(EventType type, const InputEvent& e) {
  events.emplace_back(type, e);
  cv.notify_all();
  return ++pushed;
}

void TapTicket::waitHandled(std::chrono::milliseconds bound) const {
  std::unique_lock<std::mutex> lock(tap->mu);
  // Ticket 3 is done once handled reaches 3. A stopped tap ends the wait at once, and the bound
  // keeps an unresponsive one from blocking the caller forever. The caller is not told which of
  // these happened.
  tap->handledChanged.wait_for(lock, bound, [&] { return tap->stopped || tap->handled >= number; });
}

// Hands the event to the taps that are enabled and ask for its type, and returns a ticket for
// each, so the caller can wait until it is handled.
std::vector<TapTicket> World::deliverToTaps(EventType type, const InputEvent& e) {
  // Without Input Monitoring a tap hears nothing, as on the platform.
  const bool hears = model.system.listenAccess;
  std::vector<TapTicket> tickets;
  // Delivery and clean-up share one pass: dead and stopped queues are removed even when taps hear
  // nothing. remove_if calls the predicate once per element, so no tap gets the event twice.
  taps.erase(std::remove_if(taps.begin(), taps.end(),
                            [&](const std::weak_ptr<TapQueue>& weak) {
                              std::shared_ptr<TapQueue> tap = weak.lock();
                              if (!tap) return true;
                              std::lock_guard<std::mutex> lock(tap->mu);
                              if (tap->stopped) return true;
                              if (hears && tap->enabled && (tap->mask & eventMaskBit(type)))
                                tickets.push_back(TapTicket{tap, tap->push(type, e)});
                              return false;
                            }),
             taps.end());
  return tickets;
}

void World::countPermissionRequest(const std::string& permission, bool granted, bool prompted) {
  ++requests[permission];
  // A prompt is counted only where the permission was still missing, so requests can exceed
  // prompts.
  if (prompted && !granted) ++prompts[permission];
}

// Writes the four members that rectFrom reads back.
json::object rectJson(const Rect& r) {
  json::object o;
  o["x"] = r.origin.x;
  o["y"] = r.origin.y;
  o["width"] = r.size.width;
  o["height"] = r.size.height;
  return o;
}

std::string eventTypeName(EventType t) {
  for (const auto& [type, name] : kEventNames)
    if (type == t) return std::string(name);
  // A type without a name is written as its number. eventTypeNamed does not read that form back.
  return std::to_string(static_cast<std::uint32_t>(t));
}

std::optional<EventType> eventTypeNamed(std::string_view name) {
  // "null" is used for output only; as input it is refused like an unknown name.
  for (const auto& [type, n] : kEventNames)
    if (n == name && type != EventType::null) return type;
  return std::nullopt;
}

// Keyboard events carry key code and text but no position. The others carry a position, plus
// scroll deltas or button and click state. Optional text members are left out when they are not
// set.
json::object eventJson(const InputEvent& e) {
  json::object o;
  o["type"] = eventTypeName(e.type);
  if (isKeyboard(e.type)) {
    o["keyCode"] = e.keyCode;
    if (!e.unicode.empty()) o["unicode"] = text::fromUtf16(e.unicode);
    if (e.characters) o["characters"] = *e.characters;
    if (e.charactersIgnoringModifiers)
      o["charactersIgnoringModifiers"] = *e.charactersIgnoringModifiers;
  } else {
    o["x"] = e.location.x;
    o["y"] = e.location.y;
    if (e.type == EventType::scrollWheel) {
      o["scrollDeltaX"] = e.scrollDeltaX;
      o["scrollDeltaY"] = e.scrollDeltaY;
    } else {
      o["button"] = e.mouseButton;
      o["clickState"] = e.clickState;
    }
  }
  o["flags"] = static_cast<std::int64_t>(e.flags);
  o["userData"] = e.userData;
  return o;
}

// Shift affects letters only: key 0 with shift gives "A", but "a" when modifiers are ignored. A
// key that is not in the table gives an empty string.
std::string charactersForKey(std::int64_t keyCode, std::uint64_t flags, bool ignoringModifiers) {
  static constexpr std::array<std::pair<int, char>, 51> kKeys = {{
      {0, 'a'},   {1, 's'},  {2, 'd'},     {3, 'f'},  {4, 'h'},  {5, 'g'},   {6, 'z'},  {7, 'x'},
      {8, 'c'},   {9, 'v'},  {11, 'b'},    {12, 'q'}, {13, 'w'}, {14, 'e'},  {15, 'r'}, {16, 'y'},
      {17, 't'},  {18, '1'}, {19, '2'},    {20, '3'}, {21, '4'}, {22, '6'},  {23, '5'}, {24, '='},
      {25, '9'},  {26, '7'}, {27, '-'},    {28, '8'}, {29, '0'}, {30, ']'},  {31, 'o'}, {32, 'u'},
      {33, '['},  {34, 'i'}, {35, 'p'},    {37, 'l'}, {38, 'j'}, {39, '\''}, {40, 'k'}, {41, ';'},
      {42, '\\'}, {43, ','}, {44, '/'},    {45, 'n'}, {46, 'm'}, {47, '.'},  {50, '`'}, {36, '\r'},
      {48, '\t'}, {49, ' '}, {53, '\x1b'},
  }};
  if (keyCode == 51) return "\x7f";
  for (const auto& [code, c] : kKeys) {
    if (code != keyCode) continue;
    char out = c;
    if (!ignoringModifiers && (flags & kFlagShift) && c >= 'a' && c <= 'z')
      out = static_cast<char>(c - 'a' + 'A');
    return std::string(1, out);
  }
  return std::string();
}

}  // namespace torvix::platform::sim
