#pragma once
// The repl at a terminal: a prompt, line editing, a history kept across runs
// and completion of method names, through libedit. Lines from the helper
// (answers and event lines) are printed above the prompt as they arrive.
#include "options.hpp"
#include "session.hpp"

namespace torvix::ctl {

// Reads typed requests until end of input (Ctrl-D) or `shutdown`; returns the
// exit status as the piped repl does. Throws Interrupted on Ctrl-C.
int runTerminalRepl(Session& session, const Options& options);

}  // namespace torvix::ctl
