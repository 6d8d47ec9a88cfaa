// torvix-on-test-desktop COMMAND [ARGUMENTS...]: runs a command on a private
// X11 desktop of its own, the one the Linux-desktop tests use (Xvfb, a session
// bus, openbox: support/test_desktop.hpp), and stops that desktop with every
// process it started once the command ends. Tests written in other languages
// (the Python client's) get the same desktop, ready when the command starts,
// as the C++ tests. Exits with the command's status (128 + N for signal N).
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "support/test_desktop.hpp"

namespace {

// The caller's environment with the desktop's changes made.
std::vector<std::string> desktopEnvironment(const torvix::testing::TestDesktop& desktop) {
  const auto changes = desktop.environment();
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text(*entry);
    const std::string name = text.substr(0, text.find('='));
    if (changes.find(name) == changes.end()) entries.push_back(text);
  }
  for (const auto& [name, value] : changes) {
    if (value) entries.push_back(name + "=" + *value);
  }
  return entries;
}

int runOn(const torvix::testing::TestDesktop& desktop, char** command) {
  std::vector<std::string> environment = desktopEnvironment(desktop);
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return 71;
  if (pid == 0) {
    ::execvpe(command[0], command, envp.data());
    std::perror(command[0]);
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("Usage: torvix-on-test-desktop COMMAND [ARGUMENTS...]\n", stderr);
    return 64;
  }
  try {
    torvix::testing::TestDesktop desktop;
    return runOn(desktop, argv + 1);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "torvix-on-test-desktop: %s\n", error.what());
    return 70;
  }
}
