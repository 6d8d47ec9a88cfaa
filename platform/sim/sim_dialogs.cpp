// Closing windows on the simulated desktop: what a window's close button, the
// buttons of a dialog and Escape do, and the save dialog a window with unsaved
// changes opens instead of closing. Every function here requires the world's
// mutex held; a function that closes a window destroys its nodes, so its
// caller touches none of them afterwards.
#include <cstdint>
#include <optional>
#include <string>

#include "sim/scenario_sections.hpp"
#include "sim/sim_world.hpp"

namespace torvix::platform::sim {

namespace {

// A key of the window's own node; absent or null reads as nothing.
const json::value* windowKey(const Window& w, std::string_view key) {
  if (!w.ax) return nullptr;
  const json::value* v = w.ax->props.if_contains(key);
  return v && !v->is_null() ? v : nullptr;
}

bool isSheet(const Node& n) {
  const json::value* role = n.props.if_contains("role");
  return role && role->is_string() && role->get_string() == "AXSheet";
}

// The sheet a node sits in, if any: a dialog inside its window.
Node* sheetAround(Node& n) {
  for (Node* up = &n; up; up = up->parent)
    if (isSheet(*up)) return up;
  return nullptr;
}

bool closesOnEscape(const Node& n) {
  const json::value* v = n.props.if_contains("closesOnEscape");
  return v && v->is_bool() && v->get_bool();
}

std::optional<WindowId> savesFor(const Window& dialog) {
  const json::value* v = windowKey(dialog, "savesFor");
  if (!v || !v->is_number()) return std::nullopt;
  return static_cast<WindowId>(v->to_number<std::int64_t>());
}

}  // namespace

Window* World::saveDialogOf(const Window& document) {
  Application* app = application(document.owner);
  if (!app) return nullptr;
  for (auto& w : app->windows) {
    if (savesFor(*w) == document.number) return w.get();
  }
  return nullptr;
}

void World::requestClose(Window& w) {
  const json::value* asks = windowKey(w, "asksToSave");
  Application* app = runningApplication(w.owner);
  if (!asks || !app) {
    closeWindow(w);
    return;
  }
  // Asked again while it asks: the same dialog comes forward.
  if (Window* open = saveDialogOf(w)) {
    raiseWindow(open->number);
    if (open->ax) app->focusedWindow = open->number;
    return;
  }
  // Checked when the scenario or the update was read, so this cannot throw.
  std::unique_ptr<Window> dialog =
      readWindow(*asks, "asksToSave", WindowPlace::installed, counters);
  if (dialog->ax) {
    forEachNode(*dialog->ax, [&](Node& n) {
      if (n.id && nodeById(*n.id)) *n.id += "@" + std::to_string(w.number);
    });
    dialog->ax->props["savesFor"] = static_cast<std::int64_t>(w.number);
  }
  // A dialog whose node is a sheet is shown as the window's sheet, as macOS
  // asks to save a document; once.
  if (dialog->ax && isSheet(*dialog->ax) && w.ax) {
    for (const auto& child : w.ax->children)
      if (isSheet(*child)) return;
    insertChild(*w.ax, w.ax->children.size(), std::move(dialog->ax));
    return;
  }
  const bool accessible = dialog->ax != nullptr;
  addWindow(*app, std::move(dialog));
  const WindowId number = app->windows.back()->number;
  raiseWindow(number);
  // The dialog takes the focus, and its element that says so the keyboard's;
  // the document stays the main window.
  if (!accessible) return;
  app->focusedWindow = number;
  Window& shown = *app->windows.back();
  std::optional<std::uint64_t> focused;
  forEachNode(*shown.ax, [&](Node& n) {
    const json::value* f = n.props.if_contains("focused");
    if (!focused && n.parent && f && f->is_bool() && f->get_bool()) focused = n.uid;
  });
  if (focused) setFocusedNode(*app, focused);
}

void World::closeDialog(Window& dialog, bool withDocument) {
  const std::optional<WindowId> document = savesFor(dialog);
  const Pid owner = dialog.owner;
  closeWindow(dialog);
  Window* asker = document ? window(*document) : nullptr;
  if (!asker) return;
  if (withDocument) {
    closeWindow(*asker);
    return;
  }
  // Cancelled: the document has the focus again and still asks.
  if (Application* app = runningApplication(owner)) focusWindow(*app, asker->number);
}

bool World::pressCloses(Node& button) {
  const json::value* v = button.props.if_contains("pressCloses");
  if (!v || !v->is_string()) return false;
  Window* w = windowOf(button);
  if (!w) return false;
  const bool withDocument = v->get_string() == "windowAndDocument";
  // A sheet's buttons close the sheet; the window stays unless told to go too.
  if (Node* sheet = sheetAround(button)) {
    removeNode(*sheet);
    if (withDocument) closeWindow(*w);
    return true;
  }
  closeDialog(*w, withDocument);
  return true;
}

bool World::escapeClosesWindow() {
  Application* app = systemFocusApplication();
  if (!app || !app->focusedWindow) return false;
  Window* w = window(*app->focusedWindow);
  if (!w || !w->ax) return false;
  // A sheet on the window has the keys while it is there.
  for (auto& child : w->ax->children) {
    if (!isSheet(*child)) continue;
    if (!closesOnEscape(*child)) return false;
    removeNode(*child);
    return true;
  }
  if (!closesOnEscape(*w->ax)) return false;
  closeDialog(*w, false);
  return true;
}

}  // namespace torvix::platform::sim
