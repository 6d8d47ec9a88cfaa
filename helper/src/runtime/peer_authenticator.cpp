#include "runtime/peer_authenticator.hpp"

#include <vector>

#include "torvix/core/provider_error.hpp"

namespace torvix {
namespace {

[[noreturn]] void refuse(const char* message) { throw ProviderError("unauthorized", message); }

// The directory that holds `path` (lexically); "/" for "/" itself.
std::string parentDirectory(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return path.substr(0, slash);
}

// The text after the last dot of the last component; a leading dot starts a
// name, not an extension.
std::string_view pathExtension(std::string_view path) {
  const std::string_view name = path.substr(path.rfind('/') + 1);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

// A team identifier that is present and not empty.
std::optional<std::string> nonEmpty(std::optional<std::string> value) {
  if (value && value->empty()) return std::nullopt;
  return value;
}

}  // namespace

PeerAuthenticator::PeerAuthenticator(platform::Pid parentPid, platform::CodeSigning& codeSigning,
                                     platform::System& system)
    : parentPid_(parentPid), codeSigning_(codeSigning), system_(system),
      ownTeamId_(nonEmpty(codeSigning.ownTeamIdentifier())),
      applicationBundle_(enclosingApplication(codeSigning.mainBundlePath())) {}

void PeerAuthenticator::verify(int connectedFd) const {
  const std::optional<platform::PeerCredentials> peer = codeSigning_.peerCredentials(connectedFd);
  if (!peer) refuse("Peer audit token is unavailable");
  if (peer->pid != parentPid_) refuse("Peer is not the launching process");
  if (peer->effectiveUid != system_.effectiveUid()) refuse("Peer runs as another user");
  // An unsigned helper has no team to hold the peer to: pid and user decide.
  if (!ownTeamId_) return;
  verifySignature(*peer, *ownTeamId_);
}

void PeerAuthenticator::verifySignature(const platform::PeerCredentials& peer,
                                        const std::string& team) const {
  const std::shared_ptr<platform::CodeObject> code = codeSigning_.guestCode(peer);
  if (!code) refuse("Peer code is unavailable");
  const std::shared_ptr<platform::CodeRequirement> requirement =
      codeSigning_.createRequirement(requirementText(team));
  if (!requirement) refuse("Peer requirement is invalid");
  if (codeSigning_.checkValidity(*code, *requirement, platform::kCodeCheckStrictValidate) != 0) {
    refuse("Peer is not Torvix's signed Java runtime");
  }
  const std::optional<std::string> path = codeSigning_.staticCodePath(*code);
  if (!path || !applicationBundle_) refuse("Peer path is unavailable");
  // Both sides resolved, so a link on the way to the real runtime is fine
  // while a link to it from elsewhere, or a copy, is not.
  const std::string actual = standardized(system_.resolvingSymlinks(*path));
  const std::string expected = system_.resolvingSymlinks(
      standardized(*applicationBundle_ + "/" + std::string(runtimePathInBundle)));
  if (actual != expected) refuse("Peer is not the Java runtime inside this Torvix application");
}

std::optional<std::string> PeerAuthenticator::enclosingApplication(
    const std::optional<std::string>& mainBundlePath) {
  if (!mainBundlePath || mainBundlePath->empty() || mainBundlePath->front() != '/')
    return std::nullopt;
  std::string candidate = parentDirectory(standardized(*mainBundlePath));
  while (candidate != "/") {
    if (pathExtension(candidate) == "app") return candidate;
    candidate = parentDirectory(candidate);
  }
  return std::nullopt;
}

std::string PeerAuthenticator::requirementText(std::string_view team) {
  std::string text = "anchor apple generic and certificate leaf[subject.OU] = ";
  text += '"';
  text += team;
  text += '"';
  text += " and identifier ";
  text += '"';
  text += runtimeIdentifier;
  text += '"';
  return text;
}

std::string PeerAuthenticator::standardized(std::string_view path) {
  const bool absolute = !path.empty() && path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!absolute) {
        parts.push_back(part);  // a relative path keeps what it cannot resolve
      }
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string result = absolute ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) result += '/';
    result += parts[i];
  }
  return result.empty() ? "." : result;
}

}  // namespace torvix
