// Placeholder until this service is written (replaced in this change set).
#include "linux/linux_services.hpp"
#include "torvix/platform/desktop.hpp"

namespace torvix::platform {
std::unique_ptr<Workspace> x11::makeWorkspace(x11::Connection&, System&, AccessibleApplicationList*) { throw DesktopError("x11_workspace: not built yet"); }
}  // namespace torvix::platform
