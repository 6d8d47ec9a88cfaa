#include "linux/atspi_application.hpp"

namespace torvix::platform::atspi {

Got<std::string> toolkitNameOf(const Session& s, const std::string& busName) {
  return stringProperty(s, ObjectRef{busName, kRootPath}, kApplication, "ToolkitName");
}

CallResult applicationBusAddressOf(const Session& s, const std::string& busName) {
  return s.onBus(ObjectRef{busName, kRootPath}, kApplication, "GetApplicationBusAddress");
}

}  // namespace torvix::platform::atspi
