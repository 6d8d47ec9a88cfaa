// torvixctl: a command-line client that runs the TorvixAutomation helper as
// its own child and talks to it.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "commands.hpp"
#include "ctl_error.hpp"
#include "find_command.hpp"
#include "inspect/inspect_command.hpp"
#include "interrupts.hpp"
#include "kept_session.hpp"
#include "options.hpp"
#include "session.hpp"

namespace {

// Each command returns its own exit status; help alone leaves the switch to print the usage on
// stdout. Without a default label, a compiler can warn when a new Command has no case.
int run(const torvix::ctl::Options& options, torvix::ctl::Interrupts& interrupts) {
  using torvix::ctl::Command;
  switch (options.command) {
    case Command::call:
      return torvix::ctl::runCall(options, interrupts);
    case Command::repl:
      return torvix::ctl::runRepl(options, interrupts);
    case Command::demo:
      return torvix::ctl::runDemo(options, interrupts);
    case Command::find:
      return torvix::ctl::runFind(options, interrupts);
    case Command::start:
      return torvix::ctl::runStart(options, interrupts);
    case Command::stop:
      return torvix::ctl::runStop(options, interrupts);
    case Command::inspect:
      return torvix::ctl::runInspect(options, interrupts);
    case Command::help:
      break;
  }
  std::fputs(torvix::ctl::usageText(), stdout);
  return torvix::ctl::exitOk;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace torvix::ctl;
  // Parsed before Interrupts exists, so a usage error returns with the signal mask untouched.
  auto parsed = parseOptions(std::vector<std::string>(argv + 1, argv + argc));
  if (auto* usage = std::get_if<UsageError>(&parsed)) {
    std::fprintf(stderr, "torvixctl: %s\n%s", usage->message.c_str(),
                 usage->showUsage ? usageText() : "");
    return exitUsageOrConnection;
  }
  try {
    // Declared outside the inner try because the handler for Interrupted still needs it: the
    // signal that arrived sets the exit status.
    Interrupts interrupts;
    try {
      return run(std::get<Options>(parsed), interrupts);
    } catch (const Interrupted&) {
      return interruptedStatus(interrupts);
    }
  } catch (const CtlError& error) {
    std::fprintf(stderr, "torvixctl: %s\n", error.what());
    return exitUsageOrConnection;
  } catch (const std::exception& error) {
    // Failures from the libraries end here, such as the system_error thrown when Interrupts cannot
    // block the signals, and give the same status as a CtlError.
    std::fprintf(stderr, "torvixctl: %s\n", error.what());
    return exitUsageOrConnection;
  }
}
