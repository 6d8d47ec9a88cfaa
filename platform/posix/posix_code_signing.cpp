#include "posix/posix_code_signing.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace torvix::platform {

std::optional<PeerCredentials> PosixCodeSigning::peerCredentials(int connectedFd) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(connectedFd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
      length != sizeof credentials) {
    return std::nullopt;
  }
  PeerCredentials peer;
  peer.pid = static_cast<Pid>(credentials.pid);
  peer.effectiveUid = credentials.uid;
  peer.token[1] = static_cast<std::uint32_t>(credentials.uid);
  peer.token[5] = static_cast<std::uint32_t>(credentials.pid);
  return peer;
}

std::optional<std::string> PosixCodeSigning::ownTeamIdentifier() { return std::nullopt; }

std::optional<std::string> PosixCodeSigning::mainBundlePath() {
  std::vector<char> buffer(4096);
  for (;;) {
    const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return std::nullopt;
    if (static_cast<std::size_t>(n) < buffer.size())
      return std::string(buffer.data(), static_cast<std::size_t>(n));
    buffer.resize(buffer.size() * 2);
  }
}

std::shared_ptr<CodeObject> PosixCodeSigning::guestCode(const PeerCredentials&) { return nullptr; }

std::shared_ptr<CodeRequirement> PosixCodeSigning::createRequirement(std::string_view) {
  return nullptr;
}

int PosixCodeSigning::checkValidity(const CodeObject&, const CodeRequirement&, unsigned) {
  return kNotSatisfied;
}

std::optional<std::string> PosixCodeSigning::staticCodePath(const CodeObject&) {
  return std::nullopt;
}

}  // namespace torvix::platform
