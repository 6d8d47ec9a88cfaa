#pragma once
// `torvixctl start` and `torvixctl stop`: one helper kept running across
// commands, so that an observation or a recording lasts from one command to
// the next.
//
// The helper admits only its parent process, so no later torvixctl could talk
// to a helper that an earlier one started. `start` therefore leaves a keeper
// behind: a small background torvixctl process that is the helper's parent and
// its one client, and that relays whole lines between the helper and one
// torvixctl at a time over a socket of its own. The helper's peer check is
// unchanged (it admits the keeper alone); the keeper admits processes of the
// same user only, through a socket in a folder only that user can enter.
#include <optional>
#include <string>

#include "interrupts.hpp"
#include "options.hpp"

namespace torvix::ctl {

// Where the kept helper's keeper listens and writes its log.
struct KeptSessionPaths {
  std::string directory;  // $TORVIXCTL_SESSION, $XDG_RUNTIME_DIR/torvixctl or /tmp/torvixctl-<uid>
  std::string socket;     // <directory>/session.sock
  std::string log;        // <directory>/session.log: the keeper's and the helper's output
};

[[nodiscard]] KeptSessionPaths keptSessionPaths();

// The kept helper's socket when `call` and `repl` should use it: a session
// socket exists and the command asks for no desktop of its own (--sim,
// --sim-control). Nothing otherwise.
[[nodiscard]] std::optional<std::string> keptSessionFor(const Options& options);

int runStart(const Options& options, Interrupts& interrupts);
int runStop(const Options& options, Interrupts& interrupts);

}  // namespace torvix::ctl
