#pragma once
// The services of the Linux desktop, each built on the shared X connection.
// linux_desktop.cpp assembles them; tests may build any one alone.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "linux/x11_connection.hpp"
#include "torvix/platform/accessibility.hpp"
#include "torvix/platform/events.hpp"
#include "torvix/platform/screen_capture.hpp"
#include "torvix/platform/system.hpp"
#include "torvix/platform/window_server.hpp"
#include "torvix/platform/workspace.hpp"

namespace torvix::platform {

// Applications the accessibility bus knows of, for the workspace: an
// application with no X window (or none mapped yet) still runs.
struct AccessibleApplication {
  Pid pid = 0;
  std::string name;
};

class AccessibleApplicationList {
 public:
  virtual ~AccessibleApplicationList() = default;
  // Empty when the accessibility bus does not answer.
  virtual std::vector<AccessibleApplication> accessibleApplications() = 0;
};

namespace x11 {

std::unique_ptr<WindowServer> makeWindowServer(Connection& connection);
// `accessible` may be null (no accessibility bus): applications are then the X clients alone.
std::unique_ptr<Workspace> makeWorkspace(Connection& connection, System& system,
                                         AccessibleApplicationList* accessible);
// The input tap opens a connection of its own to the same display.
std::unique_ptr<Events> makeEvents(Connection& connection);
std::unique_ptr<ScreenCapture> makeScreenCapture(Connection& connection);

}  // namespace x11

namespace atspi {

// The accessibility service over AT-SPI; it is also the workspace's list of
// accessible applications.
class AtspiAccessibility : public Accessibility, public AccessibleApplicationList {
 public:
  // Every D-Bus call the service has sent (the benchmarks report it beside
  // their times).
  virtual std::uint64_t callsMade() const = 0;
};

std::unique_ptr<AtspiAccessibility> makeAccessibility(x11::Connection& connection);

}  // namespace atspi

}  // namespace torvix::platform
