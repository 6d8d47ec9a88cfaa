#include "sim/sim_services.hpp"

namespace torvix::platform::sim {

ClipboardRead SimClipboard::readText() {
  std::lock_guard<std::mutex> lock(world_->mu);
  const SystemSettings& s = world_->model.system;
  if (!s.clipboardAvailable) return ClipboardRead{ClipboardStatus::unavailable, std::nullopt};
  return ClipboardRead{ClipboardStatus::ok, s.clipboard};
}

ClipboardStatus SimClipboard::writeText(std::string_view text) {
  std::lock_guard<std::mutex> lock(world_->mu);
  SystemSettings& s = world_->model.system;
  if (!s.clipboardAvailable) return ClipboardStatus::unavailable;
  if (text.size() > kMaximumClipboardBytes) return ClipboardStatus::tooLarge;
  s.clipboard = std::string(text);
  return ClipboardStatus::ok;
}

}  // namespace torvix::platform::sim
