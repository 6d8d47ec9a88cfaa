#pragma once
// The Value interface: the number of a slider, spin button or bar.
#include "linux/atspi_session.hpp"

namespace torvix::platform::atspi {

Got<double> currentValueOf(const Session& s, const ObjectRef& o);
AXError setCurrentValue(const Session& s, const ObjectRef& o, double value);

}  // namespace torvix::platform::atspi
