#pragma once
// Who may drive the helper: only the process that launched it (the desktop
// application's Java runtime), running as the same user and, when the helper
// is signed with a team, signed by that team with the identifier
// "net.torvix.desktop.java" and located at the Java runtime's path inside the
// same application bundle as the helper. Every connection is verified from
// scratch; nothing is cached.
//
// Thread safety: immutable after construction; verify() may run on any thread.
#include <optional>
#include <string>
#include <string_view>

#include "torvix/platform/code_signing.hpp"
#include "torvix/platform/system.hpp"

namespace torvix {

class PeerAuthenticator {
 public:
  // The code-signing identifier of the desktop application's Java runtime.
  static constexpr std::string_view runtimeIdentifier = "net.torvix.desktop.java";
  // Where that runtime lives inside the application bundle.
  static constexpr std::string_view runtimePathInBundle = "Contents/Resources/bundle/jre/bin/java";

  // Reads the helper's own team and enclosing application once, here.
  PeerAuthenticator(platform::Pid parentPid, platform::CodeSigning& codeSigning,
                    platform::System& system);

  // Throws ProviderError "unauthorized" with the first check that fails.
  void verify(int connectedFd) const;

  [[nodiscard]] platform::Pid parentPid() const { return parentPid_; }
  [[nodiscard]] const std::optional<std::string>& ownTeamId() const { return ownTeamId_; }
  [[nodiscard]] const std::optional<std::string>& applicationBundle() const {
    return applicationBundle_;
  }

  // The nearest directory named "*.app" (case-sensitive) above the directory
  // that holds `mainBundlePath`; the location itself is never a candidate, so
  // a helper that is a nested bundle finds the outer one. nullopt at "/" or
  // for a path that is not absolute.
  [[nodiscard]] static std::optional<std::string> enclosingApplication(
      const std::optional<std::string>& mainBundlePath);

  // The requirement a peer must satisfy: the platform vendor's anchor, the
  // team as the leaf certificate's organisational unit, the runtime identifier.
  [[nodiscard]] static std::string requirementText(std::string_view team);

  // The path without "." and ".." components, repeated or trailing slashes.
  // Lexical only: no file is looked at.
  [[nodiscard]] static std::string standardized(std::string_view path);

 private:
  void verifySignature(const platform::PeerCredentials& peer, const std::string& team) const;

  const platform::Pid parentPid_;
  platform::CodeSigning& codeSigning_;
  platform::System& system_;
  const std::optional<std::string> ownTeamId_;
  const std::optional<std::string> applicationBundle_;
};

}  // namespace torvix
