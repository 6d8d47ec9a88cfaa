// The scenario's "signing": the helper's own signature and its signed peers.
#include "sim/scenario_sections.hpp"

namespace torvix::platform::sim {

namespace {

// Only `pid` is required; the other keys, when absent, leave the Peer's defaults. `team` and
// `path` may be null but not "", whereas `identifier` may also be an empty string.
Peer readPeer(const json::value& v, const std::string& path, const Counters& counters) {
  const json::object& o = readObject(v, path);
  allowKeys(o, path, {"pid", "team", "identifier", "valid", "path"});
  Peer p;
  const json::value* pid = member(o, "pid");
  if (!pid) failAt(keyPath(path, "pid"), "is required");
  p.pidSpec = readPid(*pid, keyPath(path, "pid"), counters);
  if (const json::value* t = member(o, "team"))
    p.team = readNonEmptyStringOrNull(*t, keyPath(path, "team"));
  if (const json::value* i = member(o, "identifier"))
    p.identifier = readStringOrNull(*i, keyPath(path, "identifier"));
  if (const json::value* va = member(o, "valid")) p.valid = readBool(*va, keyPath(path, "valid"));
  if (const json::value* pa = member(o, "path"))
    p.path = readNonEmptyStringOrNull(*pa, keyPath(path, "path"));
  return p;
}

}  // namespace

// Unknown keys are refused before a value is read, so a misspelt `peers` fails instead of passing
// as a list left out. All three keys are optional.
Signing readSigning(const json::value& v, const std::string& path, const Counters& counters) {
  const json::object& o = readObject(v, path);
  allowKeys(o, path, {"team", "bundle", "peers"});
  Signing s;
  if (const json::value* t = member(o, "team"))
    s.team = readNonEmptyStringOrNull(*t, keyPath(path, "team"));
  if (const json::value* b = member(o, "bundle"))
    s.bundle = readNonEmptyStringOrNull(*b, keyPath(path, "bundle"));
  if (const json::value* peers = member(o, "peers")) {
    const std::string peersPath = keyPath(path, "peers");
    if (!peers->is_array()) failAt(peersPath, "must be an array");
    const json::array& a = peers->get_array();
    for (std::size_t i = 0; i < a.size(); ++i) {
      Peer p = readPeer(a[i], indexPath(peersPath, i), counters);
      // Peers are compared by resolved pid, not by how it was written. With a parent pid of 4321,
      // a first peer "parent" and a second peer 4321 clash, and the error names the later one,
      // `peers[1].pid`. Keep this check ahead of the push_back, or each peer would match itself.
      for (const Peer& other : s.peers) {
        if (other.pidSpec.pid == p.pidSpec.pid)
          failAt(keyPath(indexPath(peersPath, i), "pid"), "this peer is listed twice");
      }
      s.peers.push_back(std::move(p));
    }
  }
  return s;
}

}  // namespace torvix::platform::sim
