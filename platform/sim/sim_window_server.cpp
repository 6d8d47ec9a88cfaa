/*
 * Answers window, display and session queries from the simulated world, working out each reply
 * afresh under the world's lock and returning it by value.
 */
#include "sim/sim_services.hpp"

namespace torvix::platform::sim {

std::optional<std::vector<WindowInfo>> SimWindowServer::copyWindowList(unsigned option) {
  std::lock_guard<std::mutex> lock(world_->mu);
  const bool onScreenOnly = (option & kWindowListOptionOnScreenOnly) != 0;
  const bool excludeDesktop = (option & kWindowListExcludeDesktopElements) != 0;
  std::vector<WindowInfo> list;
  // The list runs front to back, so its order carries the stacking. Visibility comes from the
  // world and not from the window's own flag alone, since a minimized window or a hidden or ended
  // owner also takes it off screen.
  for (Window* w : world_->windowsFrontToBack()) {
    if (excludeDesktop && w->desktopElement) continue;
    const bool onScreen = world_->isOnScreen(*w);
    if (onScreenOnly && !onScreen) continue;
    WindowInfo info;
    info.number = w->number;
    info.ownerPid = w->owner;
    info.layer = w->layer;
    info.bounds = w->bounds;
    info.name = w->name;
    // A window whose owner is no simulated application keeps the default owner name.
    if (const Application* app = world_->ownerOf(*w)) info.ownerName = app->name;
    info.onScreen = onScreen;
    list.push_back(std::move(info));
  }
  return list;
}

std::vector<DisplayId> SimWindowServer::activeDisplays() {
  std::lock_guard<std::mutex> lock(world_->mu);
  std::vector<DisplayId> ids;
  for (const Display& d : world_->model.displays) ids.push_back(d.id);
  return ids;
}

Rect SimWindowServer::displayBounds(DisplayId display) {
  std::lock_guard<std::mutex> lock(world_->mu);
  for (const Display& d : world_->model.displays)
    if (d.id == display) return d.frame;
  return Rect{};  // the platform answers an empty rectangle for an unknown display
}

DisplayId SimWindowServer::mainDisplay() {
  std::lock_guard<std::mutex> lock(world_->mu);
  for (const Display& d : world_->model.displays)
    if (d.main) return d.id;
  // Zero is the answer when no display is marked main.
  return 0;
}

std::optional<SessionInfo> SimWindowServer::currentSession() {
  std::lock_guard<std::mutex> lock(world_->mu);
  const SystemSettings& s = world_->model.system;
  if (!s.hasSession) return std::nullopt;
  return SessionInfo{s.consoleUserActive, s.screenLocked};
}

std::optional<double> SimWindowServer::mainScreenBackingScale() {
  std::lock_guard<std::mutex> lock(world_->mu);
  return world_->model.system.backingScale;
}

bool SimWindowServer::isSecureEventInputEnabled() {
  std::lock_guard<std::mutex> lock(world_->mu);
  const SystemSettings& s = world_->model.system;
  // Either the fixed switch is on, or the setting lets secure input follow the focus, and then the
  // answer changes as a password field of the frontmost application gains or loses it.
  return s.secureInput || (s.secureInputOnPasswordFocus && world_->passwordFieldFocused());
}

}  // namespace torvix::platform::sim
