#pragma once
// The Accessible interface, which every object implements: its role, states,
// place in the tree, object attributes and the other interfaces it offers.
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "linux/atspi_roles.hpp"
#include "linux/atspi_session.hpp"

namespace torvix::platform::atspi {

// The registry, whose children are the applications on the bus.
inline const ObjectRef kRegistry{"org.a11y.atspi.Registry", kRootPath};

// Interfaces an object implements, as bits.
enum Interface : std::uint32_t {
  kHasComponent = 1U << 0,
  kHasAction = 1U << 1,
  kHasText = 1U << 2,
  kHasEditableText = 1U << 3,
  kHasValue = 1U << 4,
  kHasCollection = 1U << 5,
  kHasSelection = 1U << 6,
};

Got<std::uint32_t> roleOf(const Session& s, const ObjectRef& o);
Got<StateSet> statesOf(const Session& s, const ObjectRef& o);
Got<ObjectRef> parentOf(const Session& s, const ObjectRef& o);
// The children in the toolkit's order, without null references.
Got<std::vector<ObjectRef>> childrenOf(const Session& s, const ObjectRef& o);
Got<std::unordered_map<std::string, std::string>> attributesOf(const Session& s,
                                                               const ObjectRef& o);
Got<std::string> localizedRoleNameOf(const Session& s, const ObjectRef& o);
// The interfaces this service uses, as Interface bits; the others are left out.
Got<std::uint32_t> interfacesOf(const Session& s, const ObjectRef& o);

}  // namespace torvix::platform::atspi
