#pragma once
// One public call of the AT-SPI service: its bus, its budget and where its
// calls go, and the result type every round trip answers with. The calls of
// each AT-SPI interface (atspi_accessible.hpp, atspi_component.hpp, ...) are
// made through a Session, so that a call needing several round trips shares
// one deadline.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "linux/atspi_bus.hpp"
#include "torvix/platform/accessibility.hpp"

namespace torvix::platform::atspi {

using Clock = std::chrono::steady_clock;

// A value or the accessibility code that stands for its failure.
template <class T>
struct Got {
  AXError error = AXError::success;
  T value{};
  bool ok() const { return error == AXError::success; }
};
template <class T>
Got<T> failed(AXError e) {
  return Got<T>{e, T{}};
}

class Session;

// Where calls to an application go when it can be reached without the bus.
class Router {
 public:
  virtual ~Router() = default;
  // The direct connection to the application owning `busName`, or null.
  virtual std::shared_ptr<Bus> directFor(const std::string& busName, const Session& s) = 0;
  virtual void forgetDirect(const std::string& busName, const std::shared_ptr<Bus>& direct) = 0;
};

// One public call's bus and budget.
class Session {
 public:
  Session(std::shared_ptr<Bus> bus, int timeoutMs, Router* router = nullptr);

  // The time left, or cannotComplete once the budget is spent.
  Got<int> remaining() const;

  // A call to an application's object goes straight to the application when
  // it has a direct connection; when that connection has gone, the bus
  // answers instead (and tells whether the application is still there).
  CallResult call(const ObjectRef& o, const char* interface, const char* method,
                  const std::function<void(Writer&)>& arguments = {}) const;
  CallResult property(const ObjectRef& o, const char* interface, const char* name) const;
  // Calls to the bus itself and the registry never go direct.
  CallResult onBus(const ObjectRef& o, const char* interface, const char* method,
                   const std::function<void(Writer&)>& arguments = {}) const;
  CallResult processIdOf(const std::string& busName) const;

 private:
  std::shared_ptr<Bus> directFor(const std::string& busName) const;

  std::shared_ptr<Bus> bus_;
  Clock::time_point deadline_;
  Router* router_;
};

// The value inside a property reply's variant.
std::optional<Reader> variantOf(const CallResult& r);
// A property of type string.
Got<std::string> stringProperty(const Session& s, const ObjectRef& o, const char* interface,
                                const char* name);
Got<bool> booleanReply(const CallResult& r);
// A call that answers true when it did what was asked: success, else failure.
AXError doneOrFailure(const CallResult& r);

}  // namespace torvix::platform::atspi
