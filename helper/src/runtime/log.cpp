#include "runtime/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace torvix {

bool Log::copyRequestedByEnvironment() {
  const char* value = std::getenv(copyVariable);
  return value != nullptr && std::strcmp(value, copyToStderrValue) == 0;
}

void Log::info(std::string_view message) const { write(platform::LogLevel::info, message); }

void Log::error(std::string_view message) const { write(platform::LogLevel::error, message); }

void Log::write(platform::LogLevel level, std::string_view message) const {
  system_.log(level, message);
  if (!copyToStderr_) return;
  // One write per line, so lines from several threads never interleave.
  std::string line(level == platform::LogLevel::error ? "error: " : "info: ");
  line.append(message);
  line.push_back('\n');
  std::size_t written = 0;
  while (written < line.size()) {
    const ssize_t n = ::write(STDERR_FILENO, line.data() + written, line.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    written += static_cast<std::size_t>(n);
  }
}

}  // namespace torvix
