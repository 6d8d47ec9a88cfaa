// The file services of System, shared by every backend: the helper's own files
// live on the real file system whatever desktop it plays against.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "torvix/platform/system.hpp"

namespace torvix::platform {

namespace {

std::string errnoText(const char* what, int error) {
  return std::string(what) + ": " + std::strerror(error);
}

// mkdir of one folder; an existing entry is left for the caller to check.
std::optional<std::string> makeOne(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) == 0 || errno == EEXIST) return std::nullopt;
  return errnoText(("mkdir " + path).c_str(), errno);
}

}  // namespace

std::optional<std::string> System::createPrivateDirectory(const std::string& path) {
  if (path.empty()) return std::string("empty folder path");
  // Parents first, as `mkdir -p` would; only the last folder must be private.
  for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    if (std::optional<std::string> failure = makeOne(path.substr(0, slash))) return failure;
  }
  if (std::optional<std::string> failure = makeOne(path)) return failure;

  // Open without following a link, then judge what was opened, so nothing can
  // be swapped in between the check and the use.
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errnoText(("open " + path).c_str(), errno);
  struct stat info {};
  const int statResult = ::fstat(fd, &info);
  const int statErrno = errno;
  ::close(fd);
  if (statResult != 0) return errnoText(("stat " + path).c_str(), statErrno);
  if (info.st_uid != ::geteuid()) return path + " belongs to another user";
  if ((info.st_mode & 077) != 0) return path + " is open to other users";
  return std::nullopt;
}

int System::createExclusiveFile(const std::string& path, mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return errno;
  ::close(fd);
  return 0;
}

}  // namespace torvix::platform
