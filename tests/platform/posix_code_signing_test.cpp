/*
 * Checks how the POSIX side identifies a socket peer and what it answers where code signatures
 * would be consulted. Peer credentials are tested within one process, across a fork, and on
 * descriptors that have no peer. The signing queries are expected to come back empty, null or
 * non-zero, and the bundle path to be the running executable.
 */
#include "../platform/posix/posix_code_signing.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include "support/helper_process.hpp"

namespace torvix::platform {
namespace {

// Empty concrete types, there just to have arguments for checkValidity and staticCodePath.
struct Code : CodeObject {};
struct Requirement : CodeRequirement {};

TEST(PosixCodeSigningTest, PeerIsTheConnectingProcess) {
  PosixCodeSigning signing;
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  // This process made both ends, so the peer of one end is the process itself.
  const std::optional<PeerCredentials> peer = signing.peerCredentials(pair[0]);
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->pid, ::getpid());
  EXPECT_EQ(peer->effectiveUid, ::geteuid());
  // The token repeats the credentials as 32-bit words: the pid in slot 5 and the effective uid in
  // slot 1.
  EXPECT_EQ(peer->token[5], static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(peer->token[1], static_cast<std::uint32_t>(::geteuid()));
  ::close(pair[0]);
  ::close(pair[1]);

  // Across processes: a child's connection reports the child.
  testing::TempDir dir;
  const std::string path = dir.file("s.sock");
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Copying one byte less than the array holds keeps the final zero from the initializer as
  // terminator.
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  // Listening before the fork means the child cannot connect too early.
  ASSERT_EQ(::listen(listener, 1), 0);
  const pid_t child = ::fork();
  // The child leaves through _exit, so it does not run the rest of the test program.
  if (child == 0) {
    // Holds the connection open until the parent closes its end.
    const int fd = testing::connectUnix(path);
    char byte = 0;
    ::_exit(fd >= 0 && ::read(fd, &byte, 1) >= 0 ? 0 : 1);
  }
  const int accepted = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(accepted, 0);
  const std::optional<PeerCredentials> remote = signing.peerCredentials(accepted);
  ASSERT_TRUE(remote);
  EXPECT_EQ(remote->pid, child);
  ::close(accepted);
  ::close(listener);
  ::waitpid(child, nullptr, 0);
}

TEST(PosixCodeSigningTest, NotASocketHasNoPeer) {
  PosixCodeSigning signing;
  EXPECT_EQ(signing.peerCredentials(-1), std::nullopt);
  int pipeEnds[2];
  ASSERT_EQ(::pipe(pipeEnds), 0);
  // A pipe end is a valid descriptor but no socket, unlike the -1 above.
  EXPECT_EQ(signing.peerCredentials(pipeEnds[0]), std::nullopt);
  ::close(pipeEnds[0]);
  ::close(pipeEnds[1]);
}

TEST(PosixCodeSigningTest, NothingIsSigned) {
  PosixCodeSigning signing;
  EXPECT_EQ(signing.ownTeamIdentifier(), std::nullopt);
  EXPECT_EQ(signing.guestCode(PeerCredentials{}), nullptr);
  EXPECT_EQ(signing.createRequirement("anchor apple generic"), nullptr);
  // Zero would mean the code passed, so a non-zero status is the refusal.
  EXPECT_NE(signing.checkValidity(Code{}, Requirement{}, kCodeCheckStrictValidate), 0);
  EXPECT_EQ(signing.staticCodePath(Code{}), std::nullopt);
}

TEST(PosixCodeSigningTest, MainBundlePathIsTheExecutable) {
  PosixCodeSigning signing;
  const std::optional<std::string> path = signing.mainBundlePath();
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, std::filesystem::canonical("/proc/self/exe").string());
}

}  // namespace
}  // namespace torvix::platform
