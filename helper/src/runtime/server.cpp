#include "runtime/server.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <utility>

#include "runtime/line_splitter.hpp"
#include "runtime/log.hpp"
#include "runtime/peer_authenticator.hpp"
#include "runtime/task_queue.hpp"
#include "runtime/type_name.hpp"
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
    if (fd && writable && !writeAll(fd.get(), line)) peerGone = true;
  }
  // The peer has hung up, or a write to it failed: whatever else it sent is
  // not started. A peer that only ended its sending side still reads, and is
  // still answered.
  bool hungUp() const {
    if (peerGone) return true;
    pollfd watched{number, 0, 0};
    return ::poll(&watched, 1, 0) == 1 && (watched.revents & (POLLHUP | POLLERR)) != 0;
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
  platform::UniqueFd fd;  // guarded by writeLock once the connection thread runs
  bool writable = true;   // guarded by writeLock
  std::atomic<bool> peerGone{false};
  const int number = fd.get();
};

namespace {

[[noreturn]] void failListen(const std::string& message) {
  throw ProviderError("internal_error", message);
}

std::string failureLine(const char* code, const std::string& message) {
  return Framing::failure(std::nullopt, ProviderError(code, message));
}

// Accept failures that pass on their own: descriptors or kernel memory short
// for a moment, or a peer that gave up before it was accepted.
bool transientAcceptFailure(int error) {
  switch (error) {
    case EINTR:
    case EAGAIN:
    case ECONNABORTED:
    case EPROTO:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return true;
    default:
      return false;
  }
}

// Failures after which accepting again at once would only fail again.
bool needsPause(int error) { return error != EINTR && error != ECONNABORTED && error != EPROTO; }

bool peerHungUp(int descriptor) {
  pollfd watched{descriptor, 0, 0};
  return ::poll(&watched, 1, 0) == 1 && (watched.revents & (POLLHUP | POLLERR)) != 0;
}

}  // namespace

bool writeAll(int fd, std::string_view bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    // MSG_NOSIGNAL: a vanished peer makes this fail with EPIPE instead of
    // raising SIGPIPE (Linux has no SO_NOSIGPIPE).
    const ssize_t n = ::send(fd, bytes.data() + written, bytes.size() - written, MSG_NOSIGNAL);
    if (n < 1) {
      if (n < 0 && errno == EINTR) continue;
      return false;
    }
    written += static_cast<std::size_t>(n);
  }
  return true;
}

Server::Server(std::string socketPath, const PeerAuthenticator& authenticator,
               RequestHandler handler, const Log& log, std::function<void()> onShutdown)
    : socketPath_(std::move(socketPath)), authenticator_(authenticator),
      handler_(std::move(handler)), log_(log), onShutdown_(std::move(onShutdown)),
      stopAccepting_(::eventfd(0, EFD_CLOEXEC)) {}

Server::~Server() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(stopAccepting_.get(), &one, sizeof one);
  {
    std::lock_guard lock(clientLock_);
    stopping_ = true;
  }
  slotFreed_.notify_all();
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

void Server::addConnectionCleanup(std::function<void()> step) {
  cleanups_.push_back(std::move(step));
}

void Server::serve() {
  pollfd watched[2] = {{listener_.get(), POLLIN, 0}, {stopAccepting_.get(), POLLIN, 0}};
  std::chrono::milliseconds pause{0};
  for (;;) {
    if (::poll(watched, 2, -1) < 0) {
      if (errno == EINTR) continue;
      if (errno != ENOMEM) return;
      if (!pauseAccepting(firstAcceptRetry)) return;
      continue;
    }
    if (watched[1].revents != 0) return;
    const int descriptor = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (descriptor < 0) {
      const int error = errno;
      if (!transientAcceptFailure(error)) {
        log_.error("Accepting connections failed for good: " + std::to_string(error));
        return;
      }
      if (!needsPause(error)) continue;
      // The connection stays queued while the helper waits; it is accepted
      // once descriptors are free again. Logged once per spell.
      if (pause.count() == 0) {
        log_.error("Accepting a connection failed: " + std::to_string(error) + "; trying again");
      }
      pause = std::clamp(pause * 2, firstAcceptRetry, longestAcceptRetry);
      if (!pauseAccepting(pause)) return;
      continue;
    }
    pause = std::chrono::milliseconds{0};
    accepted(platform::UniqueFd(descriptor));
  }
}

bool Server::pauseAccepting(std::chrono::milliseconds pause) {
  pollfd stop{stopAccepting_.get(), POLLIN, 0};
  const int ready = ::poll(&stop, 1, static_cast<int>(pause.count()));
  return !(ready == 1 && stop.revents != 0);
}

bool Server::slotFree() {
  std::unique_lock lock(clientLock_);
  if (client_ < 0) return true;
  // A client that has gone, or whose clean-up runs, is about to free the
  // slot: the one reconnecting right after it waits for that instead of
  // being turned away. A client still connected keeps the slot.
  if (!clientEnding_ && !peerHungUp(client_)) return false;
  return slotFreed_.wait_for(lock, endingWait, [&] { return client_ < 0 || stopping_; }) &&
         client_ < 0;
}

void Server::accepted(platform::UniqueFd descriptor) {
  // The busy check comes first: a second client learns nothing more. These
  // lines go to a descriptor that is not the client's, without writeLock.
  if (!slotFree()) {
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
  try {
    auto connection = std::make_shared<Connection>(std::move(descriptor));
    connectionThread_ =
        startNamedThread("torvix-helper-connection", [this, connection] { handle(connection); });
  } catch (...) {
    // No thread (or no memory) for the client right now: its connection is
    // closed and the slot is free for its next try; the accept loop goes on.
    std::lock_guard lock(clientLock_);
    client_ = -1;
  }
}

void Server::handle(const std::shared_ptr<Connection>& connection) {
  // Event writers hold the connection weakly: once it is gone they write nothing.
  const std::function<void(std::string)> events =
      [weak = std::weak_ptr<Connection>(connection)](std::string line) {
        if (const std::shared_ptr<Connection> alive = weak.lock()) alive->write(line);
      };
  std::string receive(receiveBufferBytes, '\0');
  LineSplitter lines(Wire::maxRequestBytes);
  bool open = true;
  while (open) {
    const ssize_t n = ::read(connection->number, receive.data(), receive.size());
    if (n <= 0) break;  // end of input or any error, EINTR included
    lines.append(std::string_view(receive.data(), static_cast<std::size_t>(n)));
    for (LineSplitter::Next next = lines.next();
         open && next.status != LineSplitter::Status::needMore; next = lines.next()) {
      if (next.status == LineSplitter::Status::tooLarge) {
        connection->write(failureLine("request_too_large", "Request line exceeds 1 MiB"));
        open = false;
      } else if (connection->hungUp()) {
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
  {
    std::lock_guard lock(clientLock_);
    if (client_ == connection.number) clientEnding_ = true;
  }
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
    if (client_ == connection.number) {
      client_ = -1;
      clientEnding_ = false;
    }
  }
  slotFreed_.notify_all();
  // A partial line still pending is dropped with the connection.
  connection.close();
}

}  // namespace torvix
