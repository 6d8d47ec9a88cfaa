// System::writeFileAtomically, shared by every backend: files the client names
// are written to the real file system whatever desktop the helper plays against.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>
#include <utility>

#include "torvix/platform/system.hpp"

namespace torvix::platform {

namespace {

[[noreturn]] void fail(int error, const std::string& what) {
  throw std::system_error(error, std::generic_category(), what);
}

// Closes the descriptor and removes the temporary file unless the write
// reached its rename.
class TemporaryFile {
 public:
  TemporaryFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!renamed_) ::unlink(path_.c_str());
  }

  void write(std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) fail(errno, "write " + path_);
      done += static_cast<std::size_t>(n);
    }
  }
  void syncAndClose() {
    if (::fsync(fd_) != 0) fail(errno, "fsync " + path_);
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) fail(errno, "close " + path_);
  }
  void renameTo(const std::string& target) {
    if (::rename(path_.c_str(), target.c_str()) != 0)
      fail(errno, "rename " + path_ + " to " + target);
    renamed_ = true;
  }

 private:
  int fd_;
  std::string path_;
  bool renamed_ = false;
};

// A new file beside the target, created exclusively and never through a link,
// for its owner only: a screenshot may show anything that was on the screen,
// and a file left in a shared folder must not show it to other users.
TemporaryFile createBeside(const std::filesystem::path& target) {
  std::random_device random;
  for (int attempt = 0; attempt < 64; ++attempt) {
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, ".%08x%08x.tmp", random(), random());
    // A hidden name: a folder listing during the write shows no half file.
    std::string name(1, '.');
    name += target.filename().string();
    name += suffix;
    std::string path = (target.parent_path() / name).string();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return TemporaryFile(fd, std::move(path));
    if (errno != EEXIST) fail(errno, "open " + path);
  }
  fail(EEXIST, "no free temporary name beside " + target.string());
}

// The missing folders of `folder`, created for the owner only (0700, less
// the umask) from the outermost down; existing ones are left as they are.
void createFolders(const std::filesystem::path& folder) {
  std::filesystem::path built;
  for (const std::filesystem::path& part : folder) {
    built /= part;
    if (::mkdir(built.c_str(), S_IRWXU) == 0 || errno == EEXIST) continue;
    fail(errno, "mkdir " + built.string());
  }
  if (!std::filesystem::is_directory(folder)) fail(ENOTDIR, "not a folder: " + folder.string());
}

// Makes the rename itself durable; a folder that cannot be synced (some file
// systems refuse) leaves the file written all the same.
void syncFolder(const std::filesystem::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

void System::writeFileAtomically(const std::string& path, std::span<const std::uint8_t> bytes) {
  // The file system would end the name at a NUL and write another file.
  if (path.find('\0') != std::string::npos) fail(EINVAL, "a NUL in the path");
  const std::filesystem::path target(path);
  if (!target.is_absolute()) fail(EINVAL, "not an absolute path: " + path);
  if (!target.has_filename()) fail(EISDIR, "no file name in " + path);
  createFolders(target.parent_path());

  TemporaryFile file = createBeside(target);
  file.write(bytes);
  file.syncAndClose();
  file.renameTo(path);
  syncFolder(target.parent_path());
}

}  // namespace torvix::platform
