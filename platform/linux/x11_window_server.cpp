// Placeholder until this service is written (replaced in this change set).
#include "linux/linux_services.hpp"
#include "torvix/platform/desktop.hpp"

namespace torvix::platform {
std::unique_ptr<WindowServer> x11::makeWindowServer(x11::Connection&) { throw DesktopError("x11_window_server: not built yet"); }
}  // namespace torvix::platform
