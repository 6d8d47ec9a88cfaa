#pragma once
// The real Linux desktop: X11 (window server, workspace, input, capture) and
// AT-SPI (accessibility). Process and peer facts are the posix ones; there is
// no code signing (the peer's pid and user decide) and no secure input state.
#include <memory>
#include <optional>
#include <string>

#include "torvix/platform/desktop.hpp"

namespace torvix::platform {

// nullopt when an X display answers at `displayName` (nullopt: $DISPLAY);
// otherwise one sentence saying which display did not ("No X display answered
// at DISPLAY=:5", "No X display answered (DISPLAY is not set)").
std::optional<std::string> whyNoX11Display(
    const std::optional<std::string>& displayName = std::nullopt);

// Throws DesktopError when no X display answers.
std::unique_ptr<DesktopBackend> makeLinuxDesktop(const DesktopOptions& options);

}  // namespace torvix::platform
