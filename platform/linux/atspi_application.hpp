#pragma once
// The Application interface of an application's root object: its toolkit and
// the address it can be reached at without the bus.
#include <string>

#include "linux/atspi_session.hpp"

namespace torvix::platform::atspi {

// "GTK", "Qt", "Gecko", "Chromium"... as the toolkit names itself.
Got<std::string> toolkitNameOf(const Session& s, const std::string& busName);
// Asked over the bus: the answer is what a direct connection is opened to.
// An empty address when the application offers none.
CallResult applicationBusAddressOf(const Session& s, const std::string& busName);

}  // namespace torvix::platform::atspi
