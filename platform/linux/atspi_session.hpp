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
#include <unordered_map>
#include <unordered_set>
#include <vector>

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

// The answers of one look at the applications (one request of the helper,
// or one attempt of it): a read made again within the look is answered with
// what the first one got, so that each fact costs one round trip and every
// step of the request sees the same tree. Never kept across looks: a new look
// starts empty. A call that may change what the application shows (an
// action, a write) empties it, since what was read before may no longer hold.
// Only reads are kept, each with its own outcome (a time-out or an error
// reply included): a fact that failed once in a look fails alike again.
//
// Not thread-safe: a look belongs to the thread that made it.
class ReadMemo {
 public:
  // The kept answer to the call with this key, if any (sharing its reply).
  std::optional<CallResult> find(const std::string& key) const;
  void keep(const std::string& key, const CallResult& answer);
  // A conclusion the service drew from reads of this look and from the X
  // server, kept as long as those reads are.
  bool holds(const std::string& conclusion) const { return conclusions_.count(conclusion) != 0; }
  void note(const std::string& conclusion) { conclusions_.insert(conclusion); }
  void clear() {
    answers_.clear();
    conclusions_.clear();
  }

 private:
  std::unordered_map<std::string, CallResult> answers_;
  std::unordered_set<std::string> conclusions_;
};

// The name of a read, or nullopt for a call that is no read kept in a memo
// (an action, a write): the target, the method and the arguments as text,
// made without a message.
std::optional<std::string> readKey(const ObjectRef& target, const char* interface,
                                   const char* method,
                                   const std::function<void(Writer&)>& arguments);
// Whether a call that is not a kept read may change the application's state.
bool mayChangeState(const char* interface, const char* method);

// Reads a probing session wanted and did not find in its memo.
struct WantedRead {
  std::string busName;
  std::string key;
  Message message;
};
struct Probe {
  std::vector<WantedRead> wanted;
  // After the first miss the path the code takes depends on that answer:
  // what it asks next is not noted.
  bool missed = false;
};

// One public call's bus and budget.
class Session {
 public:
  Session(std::shared_ptr<Bus> bus, int timeoutMs, Router* router = nullptr,
          ReadMemo* memo = nullptr);
  // A session that sends nothing: a read its memo does not answer is noted in
  // `probe` and answered as not completed. Running the ordinary code of an
  // attribute through it names the reads that attribute needs next, which
  // can then be sent together.
  Session probing(Probe* probe) const;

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

  // The connection a call to `busName` goes out on: the application's own, or the bus.
  std::shared_ptr<Bus> connectionFor(const std::string& busName) const;
  const std::shared_ptr<Bus>& bus() const { return bus_; }
  Router* router() const { return router_; }
  ReadMemo* memo() const { return memo_; }

 private:
  CallResult send(const std::string& busName, const Message& message, bool* sent) const;
  std::shared_ptr<Bus> directFor(const std::string& busName) const;

  std::shared_ptr<Bus> bus_;
  Clock::time_point deadline_;
  Router* router_;
  ReadMemo* memo_;
  Probe* probe_ = nullptr;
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
