#pragma once
// The Action interface: the toolkit's actions of an object, by index.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "linux/atspi_session.hpp"

namespace torvix::platform::atspi {

struct ActionEntry {
  std::string name;
  // The platform action it stands for (atspi_roles.hpp), if any.
  std::optional<std::string_view> platform;
};

Got<std::vector<ActionEntry>> actionsOf(const Session& s, const ObjectRef& o);
AXError doAction(const Session& s, const ObjectRef& o, std::size_t index);

}  // namespace torvix::platform::atspi
