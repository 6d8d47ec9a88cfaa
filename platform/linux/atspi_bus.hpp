#pragma once
// A private connection to the accessibility bus and the few D-Bus pieces the
// AT-SPI service needs: method calls with a time-out of their own, a reader
// for replies, and the mapping of D-Bus failures onto accessibility codes.
//
// We speak the AT-SPI protocol over libdbus rather than through libatspi's
// object calls: every call here carries its own time-out (libatspi's is one
// process-wide setting), a time-out always comes back as an error (libatspi
// answers some of them with an empty string), the bulk cache read has a call
// of its own, and no GLib main loop is needed to keep a signal queue short.
//
// Thread safety: a Bus may be used from any thread; calls run concurrently.
// Messages nobody waits for (late replies of calls that timed out, the bus's
// own notices) are dropped after a call, so the incoming queue stays short.
#include <dbus/dbus.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "torvix/platform/accessibility.hpp"

namespace torvix::platform::x11 {
class Connection;
}

namespace torvix::platform::atspi {

// An accessible object on the bus: the unique name of its connection and its path.
struct ObjectRef {
  std::string bus;
  std::string path;
  // AT-SPI's "no object" ("/org/a11y/atspi/null", or an empty reference).
  bool isNull() const;
  friend bool operator==(const ObjectRef&, const ObjectRef&) = default;
};

inline constexpr const char* kRootPath = "/org/a11y/atspi/accessible/root";
inline constexpr const char* kAccessible = "org.a11y.atspi.Accessible";
inline constexpr const char* kComponent = "org.a11y.atspi.Component";
inline constexpr const char* kAction = "org.a11y.atspi.Action";
inline constexpr const char* kText = "org.a11y.atspi.Text";
inline constexpr const char* kEditableText = "org.a11y.atspi.EditableText";
inline constexpr const char* kValue = "org.a11y.atspi.Value";
inline constexpr const char* kSelection = "org.a11y.atspi.Selection";
inline constexpr const char* kCollection = "org.a11y.atspi.Collection";
inline constexpr const char* kApplication = "org.a11y.atspi.Application";
inline constexpr const char* kCache = "org.a11y.atspi.Cache";

struct MessageUnref {
  void operator()(DBusMessage* m) const noexcept { dbus_message_unref(m); }
};
using Message = std::unique_ptr<DBusMessage, MessageUnref>;

// Reads the arguments of a message in order. Every read checks the type and
// returns nullopt on a mismatch, leaving the position where it was.
class Reader {
 public:
  explicit Reader(DBusMessage* message);
  explicit Reader(const DBusMessageIter& iter) : it_(iter) {}

  int type() { return valid_ ? dbus_message_iter_get_arg_type(&it_) : DBUS_TYPE_INVALID; }
  bool atEnd() { return type() == DBUS_TYPE_INVALID; }
  void next() { dbus_message_iter_next(&it_); }

  std::optional<std::string> string();
  std::optional<std::int32_t> int32();
  std::optional<std::uint32_t> uint32();
  std::optional<double> number();  // a double, or any integer type
  std::optional<bool> boolean();
  std::optional<ObjectRef> objectRef();  // (so)
  // Enters an array, struct, variant or dict entry; nullopt when not one.
  std::optional<Reader> recurse();

 private:
  template <class T>
  std::optional<T> basic(int dbusType);
  DBusMessageIter it_{};
  bool valid_ = true;  // false for a message without arguments
};

// Writes arguments onto a method call.
class Writer {
 public:
  explicit Writer(DBusMessage* message) { dbus_message_iter_init_append(message, &it_); }
  explicit Writer(const DBusMessageIter& iter) : it_(iter) {}
  // Writes the arguments as text instead, to name a call without making it.
  explicit Writer(std::string* text) : text_(text) {}
  void string(const std::string& s);
  void int32(std::int32_t v);
  void uint32(std::uint32_t v);
  void boolean(bool v);
  void variantDouble(double v);
  // Opens a container (DBUS_TYPE_ARRAY with its element signature, STRUCT,
  // DICT_ENTRY) and fills it through `fill`.
  void container(int type, const char* signature, const std::function<void(Writer&)>& fill);

 private:
  DBusMessageIter it_{};
  std::string* text_ = nullptr;
};

// The outcome of one call: a reply, or the accessibility code its failure stands for.
struct CallResult {
  AXError error = AXError::success;
  Message reply;
  std::string errorName;  // the D-Bus error name, for logs and tests
};

// What a D-Bus failure means for the element it was about.
AXError errorFor(std::string_view dbusErrorName);

// A method call made before it is sent, so that it can be named (to answer it
// again from memory) or sent among others. `refused` is set instead when no
// call can be made to the target.
struct MethodCall {
  Message message;
  AXError refused = AXError::success;
};
MethodCall methodCall(const ObjectRef& target, const char* interface, const char* method,
                      const std::function<void(Writer&)>& arguments = {});

class Bus {
 public:
  // Connects privately to the bus at `address`; nullptr when it does not
  // answer, or not within `timeoutMs`.
  static std::unique_ptr<Bus> open(const std::string& address, int timeoutMs);
  // Connects straight to one application at the address it publishes for
  // that, saving the bus's hop on every call. Only local (unix:) addresses
  // are used, and only when the process at the other end is `pid`: an
  // application names the address, so it is checked, not trusted.
  static std::unique_ptr<Bus> openDirect(const std::string& address, std::int32_t pid,
                                         int timeoutMs);
  ~Bus();
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  bool connected() const;
  // One method call that waits at most `timeoutMs` for its reply.
  CallResult call(const ObjectRef& target, const char* interface, const char* method, int timeoutMs,
                  const std::function<void(Writer&)>& arguments = {});
  CallResult call(const Message& message, int timeoutMs);
  // Sends every call before waiting for any, each with its own time-out and
  // its own outcome, in order: one round trip's wait for all of them.
  std::vector<CallResult> callAll(const std::vector<const DBusMessage*>& messages,
                                  const std::vector<int>& timeoutsMs);
  // Counts every call sent on this connection into `counter` from now on
  // (for the benchmarks, which report the calls an operation makes).
  void countCallsInto(std::atomic<std::uint64_t>* counter) { counter_ = counter; }
  // A property read (org.freedesktop.DBus.Properties.Get); the reply holds a variant.
  CallResult property(const ObjectRef& target, const char* interface, const char* name,
                      int timeoutMs);
  // The process id of the connection that owns `busName`, asked of the bus itself.
  CallResult processIdOf(const std::string& busName, int timeoutMs);

 private:
  explicit Bus(DBusConnection* connection) : connection_(connection) {}
  void dropUnclaimed();

  CallResult outcome(DBusMessage* reply, const DBusError& error);

  DBusConnection* connection_;
  std::atomic<std::uint64_t>* counter_ = nullptr;
  // Calls share it; dropping unclaimed messages takes it alone, so that no
  // reply a call is waiting for can be taken from the queue under it.
  std::shared_mutex queueLock_;
};

// Connects to the accessibility bus of this session, looked up where the
// desktop publishes it, in this order: $AT_SPI_BUS_ADDRESS, the AT_SPI_BUS
// property of the X root window, then the session bus's org.a11y.Bus (which
// starts the accessibility bus when it is not running yet). An address that
// does not answer (a bus left over from an earlier session) is passed over.
// nullptr when none answers.
std::unique_ptr<Bus> openAccessibilityBus(x11::Connection& display, int timeoutMs);

}  // namespace torvix::platform::atspi
