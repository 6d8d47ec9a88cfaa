#pragma once
// The simulated desktop's state: what a scenario describes, as typed records.
// Plain data; the World (sim_world.hpp) owns one Model and keeps its indexes.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "torvix/core/json.hpp"
#include "torvix/platform/geometry.hpp"
#include "torvix/platform/types.hpp"
#include "torvix/platform/workspace.hpp"

namespace torvix::platform::sim {

// How a scenario names a process: a number, or the helper's parent or the
// helper itself (both real processes whose kernel facts stay real).
struct PidSpec {
  enum class Kind { number, parent, self };
  Kind kind = Kind::number;
  Pid pid = 0;  // resolved
  bool isReal() const { return kind != Kind::number; }
};

// One accessibility element. `props` holds every scenario key of the node
// except "id" and "children", exactly as validated; reads interpret it.
struct Node {
  std::uint64_t uid = 0;  // unique for the life of the desktop; handles name it
  std::optional<std::string> id;
  json::object props;
  std::vector<std::unique_ptr<Node>> children;
  Node* parent = nullptr;
  WindowId window = 0;       // the window whose tree holds the node
  Pid pid = 0;               // the window's owner
  bool allSelected = false;  // cmd+a selected the whole value; the next edit replaces it
  std::vector<std::uint64_t> hoverShown;  // uids of the "hoverChildren" shown now
};

struct Window {
  WindowId number = 0;
  Pid owner = 0;
  std::optional<PidSpec> ownerSpec;  // top-level windows only
  std::int64_t layer = 0;
  bool onScreen = true;
  bool desktopElement = false;
  std::optional<std::string> name;
  Rect bounds;
  std::string color = "#c0c0c0";
  std::unique_ptr<Node> ax;  // null: listed by the window server only
  // The frame before the zoom button filled the display with the window.
  std::optional<Rect> unzoomedBounds;
};

enum class Quits { normally, refuses, never };

struct Application {
  PidSpec pidSpec;
  std::optional<std::string> bundleId;
  std::optional<std::string> name;
  std::optional<std::string> bundlePath;
  std::optional<std::string> executable;
  std::optional<std::int64_t> startedAtMs;  // simulated processes only
  bool hidden = false;
  bool terminated = false;
  ActivationPolicy policy = ActivationPolicy::regular;
  Quits quits = Quits::normally;
  bool stealsFocus = false;
  bool axTimeout = false;
  // False: the process exposes no accessibility at all (a plain X client):
  // its application element answers every call as an invalid element.
  bool accessible = true;
  // What each accessibility call on the application and its elements costs
  // (a number of milliseconds, or name -> milliseconds with "*" for the rest;
  // null: nothing), and the names whose calls never answer before their
  // time-out ("*": every call). As validated; sim_script.cpp plays them.
  json::value costMs;
  std::vector<std::string> hangs;
  std::optional<WindowId> focusedWindow;
  std::optional<WindowId> mainWindow;
  std::optional<std::uint64_t> focusedNode;  // uid of the focused element
  std::vector<std::unique_ptr<Window>> windows;

  Pid pid() const { return pidSpec.pid; }
};

struct Installed {
  std::optional<std::string> bundleId;
  std::string path;
  std::optional<std::string> name;
  std::optional<std::string> executable;
  std::int64_t launchDelayMs = 0;
  std::int64_t windowDelayMs = 0;
  std::optional<std::string> fails;
  bool neverCompletes = false;
  ActivationPolicy policy = ActivationPolicy::regular;
  json::array windows;  // validated window objects, instantiated on each launch
};

struct SystemSettings {
  std::string osVersion = "14.5.0";
  bool hasSession = true;
  bool consoleUserActive = true;
  bool screenLocked = false;
  bool trusted = true;
  bool listenAccess = true;
  bool screenCaptureAccess = true;
  bool grantOnRequest = false;
  bool secureInput = false;
  std::optional<std::string> clipboard;  // its text; nullopt: no text on it
  bool clipboardAvailable = true;
  // Secure event input is also on while the frontmost application's focused
  // element is a password field, as a real password field turns it on.
  bool secureInputOnPasswordFocus = false;
  std::optional<double> backingScale = 2.0;
  std::string tap = "ok";               // "ok" | "fails"
  std::string shareableContent = "ok";  // "ok" | "timeout" | "fails:<description>"
  std::string capture = "ok";           // "ok" | "noFrame" | "startFails:<d>" | "streamError:<d>"
  // How the window list orders windows: by layer first (higher in front), or
  // by the z-order alone, whatever their layers.
  bool windowsByLayer = true;
};

struct Display {
  DisplayId id = 0;
  Rect frame;
  bool main = false;
  std::string background = "#1e2430";
};

struct Peer {
  PidSpec pidSpec;
  std::optional<std::string> team;
  std::optional<std::string> identifier;
  bool valid = true;
  std::optional<std::string> path;
};

struct Signing {
  std::optional<std::string> team;
  std::optional<std::string> bundle;
  std::vector<Peer> peers;
};

struct Model {
  SystemSettings system;
  std::vector<Display> displays;
  Signing signing;
  std::vector<std::unique_ptr<Application>> applications;
  std::vector<Installed> installed;
  std::vector<std::unique_ptr<Window>> windows;  // top-level: owned by no listed application
  std::vector<WindowId> zOrder;                  // every window, front to back (before layering)
  std::optional<Pid> frontmost;
  // The application owning the system-wide focus when it is not the
  // frontmost one; none: the frontmost application owns it.
  std::optional<Pid> systemFocus;
  json::array script;  // steps as validated, armed when the desktop starts
};

}  // namespace torvix::platform::sim
