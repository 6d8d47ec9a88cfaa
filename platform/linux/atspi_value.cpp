#include "linux/atspi_value.hpp"

namespace torvix::platform::atspi {

Got<double> currentValueOf(const Session& s, const ObjectRef& o) {
  CallResult r = s.property(o, kValue, "CurrentValue");
  if (r.error != AXError::success) return failed<double>(r.error);
  std::optional<Reader> v = variantOf(r);
  std::optional<double> d = v ? v->number() : std::nullopt;
  if (!d) return failed<double>(AXError::failure);
  return Got<double>{AXError::success, *d};
}

AXError setCurrentValue(const Session& s, const ObjectRef& o, double value) {
  CallResult r = s.call(o, DBUS_INTERFACE_PROPERTIES, "Set", [&](Writer& w) {
    w.string(kValue);
    w.string("CurrentValue");
    w.variantDouble(value);
  });
  return r.error;
}

}  // namespace torvix::platform::atspi
