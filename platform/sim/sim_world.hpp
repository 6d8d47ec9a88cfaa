#pragma once
// The simulated desktop as one object: the model of a scenario, its indexes,
// what has happened to it (posted events, prompts, presses, launches,
// activations) and the
// rules by which it changes (focus, activation, z-order, quitting, input).
//
// Thread safety: one mutex, `mu`, guards everything here; every member
// function requires it held unless it says otherwise. Nothing in here calls a
// tap callback, a completion or an exit notice while `mu` is held: those go
// through the scheduler, or through a tap's own queue.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "sim/scenario_reader.hpp"
#include "sim/sim_model.hpp"
#include "sim/sim_scheduler.hpp"
#include "torvix/core/json.hpp"
#include "torvix/platform/events.hpp"

namespace torvix::platform::sim {

// The queue between the desktop and one listen-only tap. The desktop pushes
// under its own mutex and then this one; the tap's thread pops under this one
// only and calls its callback with no lock held.
struct TapQueue {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::pair<EventType, InputEvent>> events;
  std::uint64_t mask = 0;
  bool enabled = true;
  bool stopped = false;
  // Events ever pushed, and those whose callback has returned: the user's
  // input waits for its taps (see TapTicket).
  std::uint64_t pushed = 0;
  std::uint64_t handled = 0;
  std::condition_variable handledChanged;

  // Under mu. Returns the event's number.
  std::uint64_t push(EventType type, const InputEvent& e);
};

// One event queued for one tap: waits until that tap's callback has returned
// for it, the tap has stopped, or the bound has passed.
struct TapTicket {
  std::shared_ptr<TapQueue> tap;
  std::uint64_t number = 0;

  void waitHandled(std::chrono::milliseconds bound) const;
};

// One armed process-exit watch of a simulated process.
struct ExitWatchToken {
  std::mutex mu;
  bool armed = true;
  std::function<void()> onExit;
};

// One step of a script, armed: it applies `change` (a control request) when
// its trigger comes. Counts are of what is still to come.
struct ArmedStep {
  enum class Trigger { calls, time, call };
  Trigger trigger = Trigger::calls;
  std::int64_t remaining = 0;  // calls, or calls matching `onCall`
  std::int64_t dueUs = 0;      // desktop time
  json::object onCall;         // the watched element and name
  json::object change;
};

// The element an accessibility call is made on.
struct CallTarget {
  enum class Kind { systemWide, application, node };
  Kind kind = Kind::systemWide;
  Pid pid = 0;
  std::uint64_t uid = 0;  // nodes
};

// Text roles: elements that take typed text and a focusing click.
bool isTextElement(const Node& node);

class World {
 public:
  World(Model model, Counters counters);
  ~World();
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  std::mutex mu;

  Model model;
  Counters counters;

  // What happened, for the state report.
  json::array posted;
  json::array launches;
  json::array activations;  // per activation request: pid and options
  json::array performed;
  json::array drops;  // per drag that ended over a drop target: source, target, point
  std::map<std::string, std::int64_t> prompts;
  std::map<std::string, std::int64_t> requests;
  std::map<std::string, std::int64_t> pressed;
  std::map<std::string, double> timeouts;
  ActivationPolicy ownPolicy = ActivationPolicy::regular;

  // Time as the desktop plays it: the microseconds accessibility calls have
  // cost and the helper has slept through the desktop, whatever the machine's
  // speed; script steps after a time count it.
  std::int64_t desktopTimeUs = 0;
  std::int64_t calls = 0;  // accessibility calls made on elements
  std::vector<ArmedStep> script;
  json::array scriptLog;  // the steps applied: change, answer, when
  // Messaging time-outs by element, in seconds; 0 or none: the system-wide
  // element's, else the platform's six seconds.
  std::map<std::pair<CallTarget::Kind, std::pair<Pid, std::uint64_t>>, double> messagingTimeouts;

  Point cursor;
  std::vector<std::weak_ptr<TapQueue>> taps;
  std::multimap<Pid, std::weak_ptr<ExitWatchToken>> exitWatches;

  // Lookups. Nothing returned here outlives a change of the model.
  Application* application(Pid pid);         // terminated ones included
  Application* runningApplication(Pid pid);  // not terminated
  Application* frontmostApplication();
  // The owner of the system-wide focus: the scenario's systemFocus while it
  // runs, else the frontmost application.
  Application* systemFocusApplication();
  Window* window(WindowId number);
  Application* ownerOf(const Window& w);
  Node* node(std::uint64_t uid);
  Node* nodeById(const std::string& id);
  Window* windowOf(const Node& n) { return window(n.window); }
  bool isWindowRoot(const Node& n) { return n.parent == nullptr; }
  std::optional<Rect> frameOf(const Node& n);

  // The window server's facts.
  bool isOnScreen(const Window& w);
  bool isMinimized(const Window& w);
  // Every window front to back: higher layers first, then the z-order.
  std::vector<Window*> windowsFrontToBack();
  // The frontmost on-screen window whose bounds hold the point, among those of
  // `onlyPid` when given.
  Window* windowAt(Point p, std::optional<Pid> onlyPid);
  // The deepest element whose frame holds the point; the root when none below does.
  Node* deepestNodeAt(Node& root, Point p);

  // Changes.
  bool activate(Pid pid);
  void raiseWindow(WindowId number);
  void focusWindow(Application& app, WindowId number);
  void setFocusedNode(Application& app, std::optional<std::uint64_t> uid);
  bool nodeIsFocused(const Node& n);
  // Whether the frontmost application's focused element is a password field.
  bool passwordFieldFocused();
  // Terminates the application now, whatever its `quits` says.
  void quit(Application& app);
  // Adds a window to a running application (fresh number when it has none),
  // in front when the application is frontmost.
  void addWindow(Application& app, std::unique_ptr<Window> w);
  // The window closes: it leaves the window list and its handles turn invalid.
  void closeWindow(Window& w);
  // What a press does to windows, last of all (it may close the node's
  // window and with it the node): a node whose `pressCloses` says so closes
  // its window (a dialog's Cancel, or Save and Don't Save, which close the
  // document too); the zoom button (subrole AXZoomButton) makes its window
  // fill its display and, pressed again, gives it its frame back; the close
  // button (AXCloseButton) asks its window to close (requestClose).
  void pressWindowButton(Node& button);
  // A close request, as the close button makes it: a window whose node says
  // `asksToSave` opens that dialog instead (or brings the one it opened
  // forward); any other window closes (sim_dialogs.cpp).
  void requestClose(Window& w);
  // The save dialog the window has open, if any.
  Window* saveDialogOf(const Window& document);
  Application& addApplication(std::unique_ptr<Application> app, bool active);
  // Removes a subtree from the indexes (its handles turn invalid) and from
  // the focus.
  void forgetSubtree(Node& n);
  void indexSubtree(Node& n, WindowId window, Pid pid);

  // Structural edits; the nodes given must already be read and checked.
  void setNodeId(Node& n, std::optional<std::string> id);
  void replaceChildren(Node& n, std::vector<std::unique_ptr<Node>> children);
  void insertChild(Node& parent, std::size_t index, std::unique_ptr<Node> child);
  void removeNode(Node& n);
  void replaceWindowAx(Window& w, std::unique_ptr<Node> ax);
  // Whether `n` lies in the subtree of `root`.
  static bool isInside(const Node& n, const Node& root);

  // The platform disables every running tap and tells it so.
  void disableTaps(EventType notice);

  // Input: records nothing; applies the event as the desktop would.
  void applyEvent(const InputEvent& e);
  // What a press does to the node itself (sim_effects.cpp): a check box
  // flips, a radio button or tab turns on and its siblings off, a selectable
  // item becomes the selection. True when the node took the press that way.
  bool pressEffects(Node& n);
  // Makes a selectable item (one with an "AXSelected" attribute) the selection
  // among its siblings; a pop-up button or combo box above it shows its title.
  void selectItem(Node& item);
  // Queues the event for every running tap that listens to its type; one
  // ticket per tap that got it.
  std::vector<TapTicket> deliverToTaps(EventType type, const InputEvent& e);
  // Counts a permission prompt or request; `granted` is the permission now.
  void countPermissionRequest(const std::string& permission, bool granted, bool prompted);

  // The desktop in scenario form, as it is now.
  json::object scenarioState();
  json::object stateReport();

  // Runs exit notices of `pid` on the scheduler thread.
  void notifyExit(Pid pid);

  // Last member: destroyed first, so no task runs against a dying world.
  Scheduler scheduler;

 private:
  void indexWindow(Window& w);
  void forgetWindow(Window& w);
  void pressOrFocusAt(Node* n);
  void applyKey(const InputEvent& e);
  void insertText(Node& n, std::u16string text);
  void deleteBackward(Node& n);
  void clickActivate(Window& w);
  void bringWindowsForward(Pid pid);
  // Shows the "hoverChildren" of the nodes under the cursor, hides those of
  // the nodes it left (sim_effects.cpp).
  void pointerMoved();
  // A drag that ends over a drop target is recorded in `drops`; true when it did.
  bool dropAt(Point p);
  // Closes a dialog; a save dialog's document closes with it, or has the focus
  // again when it stays (sim_dialogs.cpp).
  void closeDialog(Window& dialog, bool withDocument);
  // A press of a node with `pressCloses`; true when it closed its window.
  bool pressCloses(Node& button);
  // Escape to the focused window of the application with the keyboard focus:
  // true when that window closes on Escape and did.
  bool escapeClosesWindow();

  std::unordered_map<std::uint64_t, Node*> nodes_;
  std::map<std::string, Node*> nodeIds_;
  std::unordered_map<WindowId, Window*> windows_;
  std::optional<std::uint64_t> mouseDownNode_;
  std::optional<WindowId> mouseDownWindow_;
  bool draggedSinceDown_ = false;
  char16_t pendingHighSurrogate_ = 0;
};

// JSON conversions shared by the services.
json::object rectJson(const Rect& r);
std::string eventTypeName(EventType t);
std::optional<EventType> eventTypeNamed(std::string_view name);
json::object eventJson(const InputEvent& e);
// The characters a key produces on a US keyboard, for the key event object.
std::string charactersForKey(std::int64_t keyCode, std::uint64_t flags, bool ignoringModifiers);

}  // namespace torvix::platform::sim
