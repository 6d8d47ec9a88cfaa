#include "runtime/server.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <utility>

#include "runtime/type_name.hpp"
#include "runtime/line_splitter.hpp"
#include "runtime/log.hpp"
#include "runtime/peer_authenticator.hpp"
#include "runtime/task_queue.hpp"
#include "torvix/core/framing.hpp"
#include "torvix/core/provider_error.hpp"
#include "torvix/core/wire.hpp"

namespace torvix {

// One verified client. Every whole line to it is written under writeLock, by
// the connection thread (answers) and by event writers on other threads.
// Closing happens under the same lock, so a writer that outlives the
// connection writes nothing rather than into a descriptor number that may
// already belong to the next client.
//
// Once the client has ended its side, nothing more is written: a recording
// still emitting until its finish would otherwise block on a client that
// half-closed and stopped reading, and with it the finish, the clean-up and
// every later client.
struct Server::Connection {
  // How long a write already under way at the end may take before it counts
  // as stuck on a client that no longer reads.
  static constexpr std::chrono::seconds stuckWrite{1};

  explicit Connection(platform::UniqueFd descriptor) : fd(std::move(descriptor)) {}

  void write(std::string_view line) {
    std::lock_guard lock(writeLock);
    if (fd && writable) writeAll(fd.get(), line);
  }
  void stopWriting() {
    std::unique_lock lock(writeLock, std::defer_lock);
    if (!lock.try_lock_for(stuckWrite)) {
      // The stuck write fails at once; the rest of its line is dropped.
      ::shutdown(number, SHUT_WR);
      lock.lock();
    }
    writable = false;
  }
  void close() {
    std::lock_guard lock(writeLock);
    fd.reset();
  }

  std::timed_mutex writeLock;
  platform::UniqueFd fd;           // guarded by writeLock once the connection thread runs
  bool writable = true;  // guarded by writeLock
  const int number = fd.get();
};

namespace {

[[noreturn]] void failListen(const std::string& message) { throw ProviderError("internal_error", message); }

std::string failureLine(const char* code, const std::string& message) {
  return Framing::failure(std::nullopt, ProviderError(code, message));
}

}  // namespace

void writeAll(int fd, std::string_view bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    // MSG_NOSIGNAL: a vanished peer makes this fail with EPIPE instead of
    // raising SIGPIPE (Linux has no SO_NOSIGPIPE).
    const ssize_t n = ::send(fd, bytes.data() + written, bytes.size() - written, MSG_NOSIGNAL);
    if (n < 1) {
      if (n < 0 && errno == EINTR) continue;
      return;
    }
    written += static_cast<std::size_t>(n);
  }
}

Server::Server(std::string socketPath, const PeerAuthenticator& authenticator, RequestHandler handler, const Log& log,
               std::function<void()> onShutdown)
    : socketPath_(std::move(socketPath)),
      authenticator_(authenticator),
      handler_(std::move(handler)),
      log_(log),
      onShutdown_(std::move(onShutdown)),
      stopAccepting_(::eventfd(0, EFD_CLOEXEC)) {}

Server::~Server() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(stopAccepting_.get(), &one, sizeof one);
  if (acceptThread_.joinable()) acceptThread_.join();
  {
    // The slot is freed before the descriptor is closed, so while it is
    // taken the descriptor is still open.
    std::lock_guard lock(clientLock_);
    if (client_ >= 0) ::shutdown(client_, SHUT_RDWR);
  }
  if (connectionThread_.joinable()) connectionThread_.join();
}

void Server::listen() {
  platform::UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket) failListen("socket() failed: " + std::to_string(errno));
  if (socketPath_.size() > maxSocketPathBytes) failListen("Socket path does not fit sun_path");
  // An empty sun_path would name an abstract socket on Linux instead of
  // failing; refuse it the way binding to an empty file name fails.
  if (socketPath_.empty()) failListen("bind() failed: " + std::to_string(ENOENT));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, socketPath_.data(), socketPath_.size());
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    failListen("bind() failed: " + std::to_string(errno));
  }
  ::chmod(socketPath_.c_str(), S_IRUSR | S_IWUSR);
  if (::listen(socket.get(), backlog) != 0) failListen("listen() failed: " + std::to_string(errno));
  listener_ = std::move(socket);
}

void Server::start() {
  acceptThread_ = startNamedThread("torvix-helper-accept", [this] { serve(); });
}

void Server::addConnectionCleanup(std::function<void()> step) { cleanups_.push_back(std::move(step)); }

void Server::serve() {
  pollfd watched[2] = {{listener_.get(), POLLIN, 0}, {stopAccepting_.get(), POLLIN, 0}};
  for (;;) {
    if (::poll(watched, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (watched[1].revents != 0) return;
    const int descriptor = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (descriptor < 0) {
      if (errno == EINTR) continue;
      return;
    }
    accepted(platform::UniqueFd(descriptor));
  }
}

void Server::accepted(platform::UniqueFd descriptor) {
  bool busy = false;
  {
    std::lock_guard lock(clientLock_);
    busy = client_ >= 0;
  }
  // The busy check comes first: a second client learns nothing more. These
  // lines go to a descriptor that is not the client's, without writeLock.
  if (busy) {
    writeAll(descriptor.get(), failureLine("connection_busy", "Another client is connected"));
    return;
  }
  try {
    authenticator_.verify(descriptor.get());
  } catch (const ProviderError& error) {
    log_.error("Rejected a connection: " + error.code());
    writeAll(descriptor.get(), failureLine("unauthorized", error.message()));
    return;
  } catch (...) {
    writeAll(descriptor.get(), failureLine("unauthorized", "Caller verification failed"));
    return;
  }
  {
    std::lock_guard lock(clientLock_);
    client_ = descriptor.get();
    everConnected_.store(true);
  }
  // The previous connection freed the slot before its last step, closing its
  // descriptor; wait for that thread to be done before replacing it.
  if (connectionThread_.joinable()) connectionThread_.join();
  auto connection = std::make_shared<Connection>(std::move(descriptor));
  connectionThread_ = startNamedThread("torvix-helper-connection", [this, connection] { handle(connection); });
}

void Server::handle(const std::shared_ptr<Connection>& connection) {
  // Event writers hold the connection weakly: once it is gone they write nothing.
  const std::function<void(std::string)> events = [weak = std::weak_ptr<Connection>(connection)](std::string line) {
    if (const std::shared_ptr<Connection> alive = weak.lock()) alive->write(line);
  };
  std::string receive(receiveBufferBytes, '\0');
  LineSplitter lines(Wire::maxRequestBytes);
  bool open = true;
  while (open) {
    const ssize_t n = ::read(connection->number, receive.data(), receive.size());
    if (n <= 0) break;  // end of input or any error, EINTR included
    lines.append(std::string_view(receive.data(), static_cast<std::size_t>(n)));
    for (LineSplitter::Next next = lines.next(); open && next.status != LineSplitter::Status::needMore;
         next = lines.next()) {
      if (next.status == LineSplitter::Status::tooLarge) {
        connection->write(failureLine("request_too_large", "Request line exceeds 1 MiB"));
        open = false;
      } else {
        serveLine(*connection, next.line, events);
      }
    }
  }
  endConnection(*connection);
}

void Server::serveLine(Connection& connection, const std::string& line,
                       const std::function<void(std::string)>& events) {
  Framing::ParseResult parsed = Framing::parse(line);
  if (auto* failure = std::get_if<ParseFailure>(&parsed)) {
    connection.write(Framing::failure(failure->id, failure->error));
    return;  // the connection stays open
  }
  const Request& request = std::get<Request>(parsed);
  connection.write(handler_(request, events));
  // The exit is scheduled only once the answer is out; reading goes on.
  if (request.method == "shutdown") onShutdown_();
}

void Server::endConnection(Connection& connection) {
  connection.stopWriting();
  for (const std::function<void()>& step : cleanups_) {
    // A failing step must not keep the slot taken for good.
    try {
      step();
    } catch (...) {
      log_.error("Connection clean-up failed: " + currentExceptionTypeName());
    }
  }
  {
    std::lock_guard lock(clientLock_);
    if (client_ == connection.number) client_ = -1;
  }
  // A partial line still pending is dropped with the connection.
  connection.close();
}

}  // namespace torvix
