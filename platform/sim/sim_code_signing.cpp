#include "sim/sim_services.hpp"

namespace torvix::platform::sim {

namespace {

// A peer's code as the scenario signs it.
class SimCode : public CodeObject {
 public:
  explicit SimCode(Peer p) : peer(std::move(p)) {}
  const Peer peer;
};

// The one requirement form the helper writes: a team and an identifier.
class SimRequirement : public CodeRequirement {
 public:
  SimRequirement(std::string t, std::string i) : team(std::move(t)), identifier(std::move(i)) {}
  const std::string team;
  const std::string identifier;
};

// The quoted text at `at` (which must be a double quote); advances past it.
std::optional<std::string> quoted(std::string_view text, std::size_t& at) {
  if (at >= text.size() || text[at] != '"') return std::nullopt;
  const std::size_t end = text.find('"', at + 1);
  if (end == std::string_view::npos) return std::nullopt;
  std::string inside(text.substr(at + 1, end - at - 1));
  at = end + 1;
  return inside;
}

bool expect(std::string_view text, std::size_t& at, std::string_view literal) {
  if (text.substr(at, literal.size()) != literal) return false;
  at += literal.size();
  return true;
}

}  // namespace

std::optional<std::string> SimCodeSigning::ownTeamIdentifier() {
  std::lock_guard<std::mutex> lock(world_->mu);
  return world_->model.signing.team;
}

std::optional<std::string> SimCodeSigning::mainBundlePath() {
  std::optional<std::string> bundle;
  {
    std::lock_guard<std::mutex> lock(world_->mu);
    bundle = world_->model.signing.bundle;
  }
  if (bundle) return *bundle + "/Contents/MacOS/TorvixAutomation";
  return PosixCodeSigning::mainBundlePath();
}

std::shared_ptr<CodeObject> SimCodeSigning::guestCode(const PeerCredentials& peer) {
  std::lock_guard<std::mutex> lock(world_->mu);
  for (const Peer& p : world_->model.signing.peers)
    if (p.pidSpec.pid == peer.pid) return std::make_shared<SimCode>(p);
  return nullptr;
}

std::shared_ptr<CodeRequirement> SimCodeSigning::createRequirement(std::string_view text) {
  std::size_t at = 0;
  if (!expect(text, at, "anchor apple generic and certificate leaf[subject.OU] = ")) return nullptr;
  std::optional<std::string> team = quoted(text, at);
  if (!team || team->empty() || !expect(text, at, " and identifier ")) return nullptr;
  std::optional<std::string> identifier = quoted(text, at);
  if (!identifier || identifier->empty() || at != text.size()) return nullptr;
  return std::make_shared<SimRequirement>(*team, *identifier);
}

int SimCodeSigning::checkValidity(const CodeObject& code, const CodeRequirement& requirement,
                                  unsigned /*flags*/) {
  const auto* c = dynamic_cast<const SimCode*>(&code);
  const auto* r = dynamic_cast<const SimRequirement*>(&requirement);
  if (!c || !r) return kNotSatisfied;
  const bool satisfied =
      c->peer.valid && c->peer.team == r->team && c->peer.identifier == r->identifier;
  return satisfied ? 0 : kNotSatisfied;
}

std::optional<std::string> SimCodeSigning::staticCodePath(const CodeObject& code) {
  const auto* c = dynamic_cast<const SimCode*>(&code);
  if (!c) return std::nullopt;
  return c->peer.path;
}

}  // namespace torvix::platform::sim
