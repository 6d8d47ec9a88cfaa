#pragma once
// Code signing on Linux: nothing is signed, so the helper has no team and the
// peer check rests on the peer's pid and effective uid, which the kernel
// records for a connected Unix socket (SO_PEERCRED, fixed at connect time).
// Backends that play signing derive from this class and keep peerCredentials.
//
// Thread safety: every member may be called from any thread.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "torvix/platform/code_signing.hpp"

namespace torvix::platform {

class PosixCodeSigning : public CodeSigning {
 public:
  // What checkValidity answers when it cannot vouch for the code (the
  // platform's "does not satisfy its requirement" status).
  static constexpr int kNotSatisfied = -67050;

  // pid and effective uid of the peer; the token carries them as the
  // platform's peer record does (word 1 the effective uid, word 5 the pid).
  std::optional<PeerCredentials> peerCredentials(int connectedFd) override;
  // Always nullopt: nothing here is signed with a team.
  std::optional<std::string> ownTeamIdentifier() override;
  // The helper's executable (/proc/self/exe).
  std::optional<std::string> mainBundlePath() override;

  // No code objects or requirements exist here: nullptr, kNotSatisfied, nullopt.
  std::shared_ptr<CodeObject> guestCode(const PeerCredentials& peer) override;
  std::shared_ptr<CodeRequirement> createRequirement(std::string_view text) override;
  int checkValidity(const CodeObject& code, const CodeRequirement& requirement,
                    unsigned flags) override;
  std::optional<std::string> staticCodePath(const CodeObject& code) override;
};

}  // namespace torvix::platform
