#include "linux/atspi_bus.hpp"

#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <mutex>

#include "linux/x11_connection.hpp"

namespace torvix::platform::atspi {

namespace {

struct ErrorGuard {
  DBusError error;
  ErrorGuard() { dbus_error_init(&error); }
  ~ErrorGuard() { dbus_error_free(&error); }
  ErrorGuard(const ErrorGuard&) = delete;
  ErrorGuard& operator=(const ErrorGuard&) = delete;
};

bool isOneOf(std::string_view name, std::initializer_list<std::string_view> names) {
  for (std::string_view n : names)
    if (name == n) return true;
  return false;
}

// libdbus waits for the handshake of a new connection without end, whatever
// a call's time-out: it is completed here within ours, so that a peer that
// accepts and then never answers (a stopped process, a socket left behind)
// does not hold the caller forever.
bool handshake(DBusConnection* connection, int timeoutMs) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!dbus_connection_get_is_authenticated(connection)) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0 || !dbus_connection_read_write(connection, static_cast<int>(left))) return false;
  }
  return true;
}

// A private, registered connection: never the process's shared one, so that
// closing it touches nothing else and a lost bus never ends the process.
DBusConnection* connectPrivately(const std::string& address, int timeoutMs) {
  ErrorGuard e;
  DBusConnection* connection = dbus_connection_open_private(address.c_str(), &e.error);
  if (connection == nullptr) return nullptr;
  dbus_connection_set_exit_on_disconnect(connection, FALSE);
  if (!handshake(connection, timeoutMs) || !dbus_bus_register(connection, &e.error)) {
    dbus_connection_close(connection);
    dbus_connection_unref(connection);
    return nullptr;
  }
  return connection;
}

bool validTarget(const ObjectRef& target) {
  return dbus_validate_bus_name(target.bus.c_str(), nullptr) &&
         dbus_validate_path(target.path.c_str(), nullptr);
}

// Only a single unix: address keeps the connection on this machine, where
// the kernel can name its peer and connecting cannot outlast the call's
// time-out; an address may list several, tried in turn until one connects.
bool isOneLocalAddress(const std::string& address) {
  DBusAddressEntry** entries = nullptr;
  int count = 0;
  if (!dbus_parse_address(address.c_str(), &entries, &count, nullptr)) return false;
  const char* method = count == 1 ? dbus_address_entry_get_method(entries[0]) : nullptr;
  const bool local = method != nullptr && std::string_view(method) == "unix";
  dbus_address_entries_free(entries);
  return local;
}

void closeConnection(DBusConnection* connection) {
  dbus_connection_close(connection);
  dbus_connection_unref(connection);
}

std::optional<std::string> addressFromSessionBus(int timeoutMs) {
  const char* session = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (session == nullptr || *session == '\0') return std::nullopt;
  DBusConnection* connection = connectPrivately(session, timeoutMs);
  if (connection == nullptr) return std::nullopt;
  std::optional<std::string> address;
  Message call(
      dbus_message_new_method_call("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress"));
  ErrorGuard e;
  Message reply(
      dbus_connection_send_with_reply_and_block(connection, call.get(), timeoutMs, &e.error));
  if (reply) address = Reader(reply.get()).string();
  closeConnection(connection);
  if (address && address->empty()) return std::nullopt;
  return address;
}

}  // namespace

bool ObjectRef::isNull() const {
  return bus.empty() || path.empty() || path == "/org/a11y/atspi/null";
}

Reader::Reader(DBusMessage* message) {
  valid_ = message != nullptr && dbus_message_iter_init(message, &it_);
}

template <class T>
std::optional<T> Reader::basic(int dbusType) {
  if (type() != dbusType) return std::nullopt;
  T value{};
  dbus_message_iter_get_basic(&it_, &value);
  next();
  return value;
}

std::optional<std::string> Reader::string() {
  const int t = type();
  if (t != DBUS_TYPE_STRING && t != DBUS_TYPE_OBJECT_PATH) return std::nullopt;
  const char* value = nullptr;
  dbus_message_iter_get_basic(&it_, static_cast<void*>(&value));
  next();
  return std::string(value != nullptr ? value : "");
}

std::optional<std::int32_t> Reader::int32() { return basic<dbus_int32_t>(DBUS_TYPE_INT32); }
std::optional<std::uint32_t> Reader::uint32() { return basic<dbus_uint32_t>(DBUS_TYPE_UINT32); }

std::optional<double> Reader::number() {
  switch (type()) {
    case DBUS_TYPE_DOUBLE:
      return basic<double>(DBUS_TYPE_DOUBLE);
    case DBUS_TYPE_INT32:
      return static_cast<double>(*int32());
    case DBUS_TYPE_UINT32:
      return static_cast<double>(*uint32());
    case DBUS_TYPE_INT16:
      return static_cast<double>(*basic<dbus_int16_t>(DBUS_TYPE_INT16));
    case DBUS_TYPE_INT64:
      return static_cast<double>(*basic<dbus_int64_t>(DBUS_TYPE_INT64));
    default:
      return std::nullopt;
  }
}

std::optional<bool> Reader::boolean() {
  std::optional<dbus_bool_t> b = basic<dbus_bool_t>(DBUS_TYPE_BOOLEAN);
  if (!b) return std::nullopt;
  return *b != 0;
}

std::optional<Reader> Reader::recurse() {
  const int t = type();
  if (t != DBUS_TYPE_ARRAY && t != DBUS_TYPE_STRUCT && t != DBUS_TYPE_VARIANT &&
      t != DBUS_TYPE_DICT_ENTRY)
    return std::nullopt;
  DBusMessageIter inner;
  dbus_message_iter_recurse(&it_, &inner);
  next();
  return Reader(inner);
}

std::optional<ObjectRef> Reader::objectRef() {
  if (type() != DBUS_TYPE_STRUCT) return std::nullopt;
  std::optional<Reader> inner = recurse();
  std::optional<std::string> bus = inner->string();
  std::optional<std::string> path = inner->string();
  if (!bus || !path) return std::nullopt;
  return ObjectRef{std::move(*bus), std::move(*path)};
}

void Writer::string(const std::string& s) {
  if (text_ != nullptr) {
    text_->append(s).push_back('\0');
    return;
  }
  const char* value = s.c_str();
  dbus_message_iter_append_basic(&it_, DBUS_TYPE_STRING, static_cast<const void*>(&value));
}
void Writer::int32(std::int32_t v) {
  if (text_ != nullptr) {
    text_->push_back('i');
    text_->append(std::to_string(v)).push_back('\0');
    return;
  }
  const dbus_int32_t value = v;
  dbus_message_iter_append_basic(&it_, DBUS_TYPE_INT32, &value);
}
void Writer::uint32(std::uint32_t v) {
  if (text_ != nullptr) {
    text_->push_back('u');
    text_->append(std::to_string(v)).push_back('\0');
    return;
  }
  const dbus_uint32_t value = v;
  dbus_message_iter_append_basic(&it_, DBUS_TYPE_UINT32, &value);
}
void Writer::boolean(bool v) {
  if (text_ != nullptr) {
    text_->append(v ? "b1" : "b0").push_back('\0');
    return;
  }
  const dbus_bool_t value = v ? TRUE : FALSE;
  dbus_message_iter_append_basic(&it_, DBUS_TYPE_BOOLEAN, &value);
}
void Writer::variantDouble(double v) {
  if (text_ != nullptr) {
    text_->push_back('d');
    text_->append(std::to_string(v)).push_back('\0');
    return;
  }
  container(DBUS_TYPE_VARIANT, "d",
            [v](Writer& w) { dbus_message_iter_append_basic(&w.it_, DBUS_TYPE_DOUBLE, &v); });
}
void Writer::container(int type, const char* signature, const std::function<void(Writer&)>& fill) {
  if (text_ != nullptr) {
    text_->append(1, static_cast<char>(type)).append(signature != nullptr ? signature : "");
    text_->push_back('(');
    fill(*this);
    text_->push_back(')');
    return;
  }
  DBusMessageIter inner;
  dbus_message_iter_open_container(&it_, type, signature, &inner);
  Writer w(inner);
  fill(w);
  dbus_message_iter_close_container(&it_, &w.it_);
}

AXError errorFor(std::string_view name) {
  if (isOneOf(name, {DBUS_ERROR_NO_REPLY, DBUS_ERROR_TIMEOUT, DBUS_ERROR_TIMED_OUT}))
    return AXError::cannotComplete;
  if (isOneOf(name, {DBUS_ERROR_SERVICE_UNKNOWN, DBUS_ERROR_NAME_HAS_NO_OWNER,
                     DBUS_ERROR_UNKNOWN_OBJECT}))
    return AXError::invalidUIElement;
  if (isOneOf(name, {DBUS_ERROR_UNKNOWN_METHOD, DBUS_ERROR_UNKNOWN_INTERFACE,
                     DBUS_ERROR_UNKNOWN_PROPERTY}))
    return AXError::attributeUnsupported;
  if (isOneOf(name, {DBUS_ERROR_DISCONNECTED, DBUS_ERROR_NO_SERVER, DBUS_ERROR_NO_NETWORK}))
    return AXError::apiDisabled;
  if (name == DBUS_ERROR_INVALID_ARGS) return AXError::illegalArgument;
  return AXError::failure;
}

std::unique_ptr<Bus> Bus::open(const std::string& address, int timeoutMs) {
  DBusConnection* connection = connectPrivately(address, timeoutMs);
  if (connection == nullptr) return nullptr;
  return std::unique_ptr<Bus>(new Bus(connection));
}

std::unique_ptr<Bus> Bus::openDirect(const std::string& address, std::int32_t pid, int timeoutMs) {
  if (!isOneLocalAddress(address) || pid <= 0) return nullptr;
  ErrorGuard e;
  DBusConnection* connection = dbus_connection_open_private(address.c_str(), &e.error);
  if (connection == nullptr) return nullptr;
  dbus_connection_set_exit_on_disconnect(connection, FALSE);
  std::unique_ptr<Bus> direct(new Bus(connection));
  // The kernel tells who is at the other end of the socket, before a word
  // is said to it.
  int fd = -1;
  ucred peer{};
  socklen_t length = sizeof peer;
  if (!dbus_connection_get_socket(connection, &fd) ||
      ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.pid != pid)
    return nullptr;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  if (!handshake(connection, timeoutMs)) return nullptr;
  // The answer to a first call proves the connection works.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
  CallResult ping = direct->call(ObjectRef{"org.a11y.atspi.Registry", kRootPath},
                                 DBUS_INTERFACE_PEER, "Ping", static_cast<int>(left));
  if (ping.error != AXError::success) return nullptr;
  return direct;
}

Bus::~Bus() { closeConnection(connection_); }

bool Bus::connected() const { return dbus_connection_get_is_connected(connection_) != 0; }

MethodCall methodCall(const ObjectRef& target, const char* interface, const char* method,
                      const std::function<void(Writer&)>& arguments) {
  MethodCall out;
  // References come from applications' replies, and libdbus aborts the
  // process when asked to address a malformed bus name or path: no such
  // element can exist, so it is refused before a message is made.
  if (!validTarget(target)) {
    out.refused = AXError::invalidUIElement;
    return out;
  }
  out.message.reset(
      dbus_message_new_method_call(target.bus.c_str(), target.path.c_str(), interface, method));
  if (!out.message) {
    out.refused = AXError::failure;  // out of memory
    return out;
  }
  if (arguments) {
    Writer w(out.message.get());
    arguments(w);
  }
  return out;
}

CallResult Bus::call(const ObjectRef& target, const char* interface, const char* method,
                     int timeoutMs, const std::function<void(Writer&)>& arguments) {
  MethodCall made = methodCall(target, interface, method, arguments);
  if (made.refused != AXError::success) return CallResult{made.refused, nullptr, {}};
  return call(made.message, timeoutMs);
}

CallResult Bus::call(const Message& message, int timeoutMs) {
  ErrorGuard e;
  DBusMessage* reply = nullptr;
  {
    std::shared_lock<std::shared_mutex> lock(queueLock_);
    if (counter_ != nullptr) counter_->fetch_add(1, std::memory_order_relaxed);
    reply = dbus_connection_send_with_reply_and_block(connection_, message.get(),
                                                      timeoutMs > 0 ? timeoutMs : 1, &e.error);
  }
  CallResult result = outcome(reply, e.error);
  dropUnclaimed();
  return result;
}

std::vector<CallResult> Bus::callAll(const std::vector<const DBusMessage*>& messages,
                                     const std::vector<int>& timeoutsMs) {
  std::vector<CallResult> results(messages.size());
  {
    // Held until the last reply is in: dropping unclaimed messages must not
    // take a reply that a call sent here has not been waited for yet.
    std::shared_lock<std::shared_mutex> lock(queueLock_);
    std::vector<DBusPendingCall*> pending(messages.size(), nullptr);
    for (std::size_t i = 0; i < messages.size(); ++i) {
      if (counter_ != nullptr) counter_->fetch_add(1, std::memory_order_relaxed);
      // The message is copied: a sent message gets its serial, and the
      // caller's stays unsent so that it can still name the call.
      Message copy(dbus_message_copy(messages[i]));
      if (!copy || !dbus_connection_send_with_reply(connection_, copy.get(), &pending[i],
                                                    timeoutsMs[i] > 0 ? timeoutsMs[i] : 1))
        pending[i] = nullptr;
    }
    dbus_connection_flush(connection_);
    for (std::size_t i = 0; i < messages.size(); ++i) {
      ErrorGuard e;
      DBusMessage* reply = nullptr;
      if (pending[i] != nullptr) {
        dbus_pending_call_block(pending[i]);
        reply = dbus_pending_call_steal_reply(pending[i]);
        dbus_pending_call_unref(pending[i]);
      }
      if (reply == nullptr) {
        dbus_set_error_const(&e.error, connected() ? DBUS_ERROR_NO_MEMORY : DBUS_ERROR_DISCONNECTED,
                             "not sent");
      } else if (dbus_set_error_from_message(&e.error, reply)) {
        dbus_message_unref(reply);
        reply = nullptr;
      }
      results[i] = outcome(reply, e.error);
    }
  }
  dropUnclaimed();
  return results;
}

CallResult Bus::outcome(DBusMessage* reply, const DBusError& error) {
  CallResult result;
  result.reply.reset(reply);
  if (!result.reply) {
    result.errorName = error.name != nullptr ? error.name : DBUS_ERROR_FAILED;
    result.error = connected() ? errorFor(result.errorName) : AXError::apiDisabled;
  }
  return result;
}

CallResult Bus::property(const ObjectRef& target, const char* interface, const char* name,
                         int timeoutMs) {
  return call(target, DBUS_INTERFACE_PROPERTIES, "Get", timeoutMs, [&](Writer& w) {
    w.string(interface);
    w.string(name);
  });
}

CallResult Bus::processIdOf(const std::string& busName, int timeoutMs) {
  return call(ObjectRef{DBUS_SERVICE_DBUS, DBUS_PATH_DBUS}, DBUS_INTERFACE_DBUS,
              "GetConnectionUnixProcessID", timeoutMs, [&](Writer& w) { w.string(busName); });
}

void Bus::dropUnclaimed() {
  if (dbus_connection_get_dispatch_status(connection_) != DBUS_DISPATCH_DATA_REMAINS) return;
  // Another call in flight may be waiting for a reply in this queue: leave it
  // for the last call to finish.
  std::unique_lock<std::shared_mutex> lock(queueLock_, std::try_to_lock);
  if (!lock.owns_lock()) return;
  while (DBusMessage* m = dbus_connection_pop_message(connection_)) dbus_message_unref(m);
}

std::unique_ptr<Bus> openAccessibilityBus(x11::Connection& display, int timeoutMs) {
  if (const char* env = std::getenv("AT_SPI_BUS_ADDRESS"); env != nullptr && *env != '\0') {
    if (std::unique_ptr<Bus> bus = Bus::open(env, timeoutMs)) return bus;
  }
  const xcb_atom_t property = display.atom("AT_SPI_BUS");
  if (property != XCB_ATOM_NONE) {
    std::optional<std::string> published = display.text(display.root(), property, XCB_ATOM_STRING);
    if (published && !published->empty()) {
      if (std::unique_ptr<Bus> bus = Bus::open(*published, timeoutMs)) return bus;
    }
  }
  if (std::optional<std::string> address = addressFromSessionBus(timeoutMs))
    return Bus::open(*address, timeoutMs);
  return nullptr;
}

}  // namespace torvix::platform::atspi
