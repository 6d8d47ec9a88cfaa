#pragma once
// The one logging facade: subsystem "net.torvix.desktop.automation", category
// "helper", levels info and error, one string per message. With
// TORVIX_AUTOMATION_LOG=stderr every line is also copied to standard error as
// "info: <message>" or "error: <message>".
//
// Never log a request payload, typed text, an element's value or title, or
// capture data: only codes, method names, counts and our own fixed texts.
//
// Thread safety: info and error may be called from any thread; each copied
// line reaches standard error whole.
#include <string_view>

#include "torvix/platform/system.hpp"

namespace torvix {

class Log {
 public:
  // The environment variable, and the value of it, that copies lines to stderr.
  static constexpr const char* copyVariable = "TORVIX_AUTOMATION_LOG";
  static constexpr const char* copyToStderrValue = "stderr";

  Log(platform::System& system, bool copyToStderr) : system_(system), copyToStderr_(copyToStderr) {}
  void info(std::string_view message) const;
  void error(std::string_view message) const;

  // Whether the environment asks for the stderr copy.
  [[nodiscard]] static bool copyRequestedByEnvironment();

 private:
  void write(platform::LogLevel level, std::string_view message) const;
  platform::System& system_;
  bool copyToStderr_;
};

}  // namespace torvix
