/*
 * Matches X11 windows and their processes to desktop entries and builds the identity reported for
 * them. identify drives the rest: it asks the DesktopEntries catalogue by application id, then by
 * the launched file named in the process environment, then by window class, and fills the gaps
 * from /proc. The catalogue is built by refreshIfChanged, which scans the folders, parses files
 * through readDesktopEntry and stores the results in entries_, with byId_ holding indexes into it.
 * Lookups refresh under mutex_ and return copies, so a later rebuild cannot disturb a result
 * already handed out.
 */
#include "linux/x11_apps.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include "torvix/core/text.hpp"

namespace torvix::platform::x11 {

namespace {

// More than any desktop file or process environment we have reason to read.
constexpr std::size_t kMaxFileBytes = 1 << 20;

// Regular files only. The paths come from outside (another process's
// environment, a request): opening a FIFO or a device for reading could block
// the caller for good, so the open does not wait and anything else is refused.
std::optional<std::string> readSmallFile(const std::string& path) {
  // O_NOCTTY keeps a terminal device from becoming our controlling terminal, and O_CLOEXEC keeps
  // the descriptor out of programs started meanwhile.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  struct stat info {};
  // The type is checked on the open descriptor, not on the path, so the file cannot be swapped
  // between the check and the read.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string bytes;
  char buffer[8192];
  // Reads until end of file instead of relying on st_size, which is 0 for files under /proc. The
  // cap is tested after the append, so the result can pass kMaxFileBytes by up to one buffer, 8192
  // bytes.
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
    if (bytes.size() > kMaxFileBytes) break;
  }
  ::close(fd);
  return bytes;
}

// Dropping '\r' as well lets files with CRLF line ends parse like the others. Blank input gives an
// empty string.
std::string trimmed(std::string_view s) {
  const std::size_t first = s.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  const std::size_t last = s.find_last_not_of(" \t\r");
  return std::string(s.substr(first, last - first + 1));
}

// The string escapes of desktop-entry values; any other backslash stays, so
// the Exec quoting that relies on it survives.
std::string unescaped(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    // A backslash at the very end has nothing to escape and is kept. Otherwise the ++i below takes
    // the next character too: a\sb becomes "a b", while \" stays \".
    if (value[i] != '\\' || i + 1 == value.size()) {
      out.push_back(value[i]);
      continue;
    }
    switch (value[++i]) {
      case 's':
        out.push_back(' ');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case '\\':
        out.push_back('\\');
        break;
      default:
        out.push_back('\\');
        out.push_back(value[i]);
    }
  }
  return out;
}

// Name[...] keys to try, best first, from the message locale
// (lang_COUNTRY.ENCODING@MODIFIER), as the desktop-entry rules match them.
std::vector<std::string> localeKeys() {
  const char* locale = nullptr;
  // The first variable that is set and not empty wins, so an empty LC_ALL does not hide LANG.
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') {
      locale = value;
      break;
    }
  }
  if (locale == nullptr) return {};
  std::string all = locale;
  std::string modifier;
  // The modifier stands after the encoding, so it is cut off first; cutting at the dot first would
  // lose it. It keeps its '@', as the country keeps its '_', so the keys below can be joined
  // without separators.
  if (const std::size_t at = all.find('@'); at != std::string::npos) {
    modifier = all.substr(at);
    all.resize(at);
  }
  if (const std::size_t dot = all.find('.'); dot != std::string::npos) all.resize(dot);
  std::string lang = all, country;
  if (const std::size_t underscore = all.find('_'); underscore != std::string::npos) {
    lang = all.substr(0, underscore);
    country = all.substr(underscore);
  }
  // Tested after the cuts, so C.UTF-8 counts as C and asks for no translation.
  if (lang.empty() || lang == "C" || lang == "POSIX") return {};
  // de_AT.UTF-8@euro gives de_AT@euro, de_AT, de@euro, de. Plain de gives just de.
  std::vector<std::string> keys;
  if (!country.empty() && !modifier.empty()) keys.push_back(lang + country + modifier);
  if (!country.empty()) keys.push_back(lang + country);
  if (!modifier.empty()) keys.push_back(lang + modifier);
  keys.push_back(lang);
  return keys;
}

std::string lowered(std::string_view s) { return text::lowercased(s); }

}  // namespace

std::optional<DesktopEntry> readDesktopEntry(const std::string& path, std::string id) {
  const std::optional<std::string> contents = readSmallFile(path);
  // Invalid UTF-8 rejects the whole file, so values taken from it need no conversion in identify,
  // unlike the path and id, which come from the file system.
  if (!contents || !text::isValidUtf8(*contents)) return std::nullopt;
  std::unordered_map<std::string, std::string> keys;
  bool inMainGroup = false;
  std::istringstream lines(*contents);
  for (std::string line; std::getline(lines, line);) {
    const std::string t = trimmed(line);
    if (t.empty() || t.front() == '#') continue;
    if (t.front() == '[') {
      // Other groups, such as those for extra actions, may repeat keys like Name and Exec, so
      // their lines must not reach the map.
      inMainGroup = t == "[Desktop Entry]";
      continue;
    }
    const std::size_t equals = t.find('=');
    if (!inMainGroup || equals == std::string::npos) continue;
    // The first occurrence of a key counts.
    keys.emplace(trimmed(std::string_view(t).substr(0, equals)),
                 trimmed(std::string_view(t).substr(equals + 1)));
  }
  // Values stay escaped in the map and are unescaped on lookup. nullopt means the key is absent,
  // which is not the same as an empty value.
  auto key = [&](const std::string& name) -> std::optional<std::string> {
    if (auto found = keys.find(name); found != keys.end()) return unescaped(found->second);
    return std::nullopt;
  };
  // A missing Type compares unequal to "Application", so such a file is refused too; a missing
  // Hidden counts as not hidden.
  if (key("Type") != "Application" || key("Hidden") == "true") return std::nullopt;

  DesktopEntry entry;
  entry.id = std::move(id);
  entry.path = path;
  for (const std::string& locale : localeKeys()) {
    // The search ends at the first translation present, even an empty one; the plain Name then
    // fills in below.
    if (std::optional<std::string> localized = key("Name[" + locale + "]")) {
      entry.name = std::move(*localized);
      break;
    }
  }
  if (entry.name.empty()) entry.name = key("Name").value_or("");
  entry.exec = key("Exec").value_or("");
  entry.workingDirectory = key("Path");
  // An empty Path means no working directory, so callers have one case to test instead of two.
  if (entry.workingDirectory && entry.workingDirectory->empty()) entry.workingDirectory.reset();
  entry.startupWmClass = key("StartupWMClass");
  return entry;
}

std::vector<std::string> applicationDirectories() {
  std::vector<std::string> directories;
  const char* dataHome = std::getenv("XDG_DATA_HOME");
  const char* home = std::getenv("HOME");
  // Relative paths in these variables are invalid and ignored.
  if (dataHome != nullptr && dataHome[0] == '/') {
    directories.push_back(std::string(dataHome) + "/applications");
  } else if (home != nullptr && home[0] == '/') {
    directories.push_back(std::string(home) + "/.local/share/applications");
  }
  const char* dataDirs = std::getenv("XDG_DATA_DIRS");
  // Set but empty counts as unset and takes the defaults.
  std::string list =
      dataDirs != nullptr && *dataDirs != '\0' ? dataDirs : "/usr/local/share:/usr/share";
  std::istringstream parts(list);
  for (std::string dir; std::getline(parts, dir, ':');) {
    // The empty test comes first because front() on an empty string is undefined; "a::b" yields
    // such an empty part.
    if (dir.empty() || dir.front() != '/') continue;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    directories.push_back(dir + "/applications");
  }
  return directories;
}

DesktopEntries::DesktopEntries(std::vector<std::string> directories)
    : directories_(std::move(directories)) {}

// Compares the folders' modification times with those of the last scan and rebuilds the whole
// catalogue on any difference. References and indexes into entries_ do not survive this call.
void DesktopEntries::refreshIfChanged() {
  namespace fs = std::filesystem;
  std::vector<std::optional<fs::file_time_type>> stamps;
  for (const std::string& dir : directories_) {
    std::error_code error;
    const fs::file_time_type stamp = fs::last_write_time(dir, error);
    // A folder that cannot be examined gets nullopt, which equals itself on the next call. A
    // missing folder therefore causes no repeated scans, yet its later creation does trigger one.
    stamps.push_back(error ? std::nullopt : std::optional(stamp));
  }
  if (loaded_ && stamps == stamps_) return;
  // These times were taken before the scan, so a folder changed while it is being scanned differs
  // from its stamp at the next call and is read again.
  stamps_ = std::move(stamps);
  loaded_ = true;
  entries_.clear();
  byId_.clear();

  std::set<std::string> seen;  // a Hidden entry still masks those of lower precedence
  for (const std::string& dir : directories_) {
    std::error_code error;
    fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, error);
    if (error) continue;
    std::vector<fs::path> files;
    for (const fs::recursive_directory_iterator end; it != end; it.increment(error)) {
      if (error) break;
      if (it->path().extension() == ".desktop" && it->is_regular_file(error))
        files.push_back(it->path());
    }
    // Directory order is unspecified; sorting makes the winner stable when two files of one folder
    // share an id, as a/b.desktop and a-b.desktop both give a-b.
    std::sort(files.begin(), files.end());
    for (const fs::path& file : files) {
      // Relative to the folder, kde/org.example.Tool.desktop becomes kde/org.example.Tool, since
      // just the last extension goes, and then kde-org.example.Tool.
      std::string id = file.lexically_relative(dir).replace_extension().string();
      std::replace(id.begin(), id.end(), '/', '-');
      // The id is recorded before the file is parsed, so a file that readDesktopEntry refuses for
      // any reason still masks later ones with its id.
      if (!seen.insert(id).second) continue;
      if (std::optional<DesktopEntry> entry = readDesktopEntry(file.string(), id)) {
        // The size before the push is the index the new entry is about to get, so these two lines
        // must keep their order.
        byId_.emplace(id, entries_.size());
        entries_.push_back(std::move(*entry));
      }
    }
  }
}

std::optional<DesktopEntry> DesktopEntries::byId(std::string_view id) {
  std::lock_guard lock(mutex_);
  refreshIfChanged();
  if (auto found = byId_.find(std::string(id)); found != byId_.end())
    return entries_[found->second];
  return std::nullopt;
}

std::optional<DesktopEntry> DesktopEntries::byPath(const std::string& path) {
  {
    // The inner scope ends the lock before the fallback below, so other lookups do not wait while
    // a file outside the catalogue is read.
    std::lock_guard lock(mutex_);
    refreshIfChanged();
    // Paths are compared as text: another spelling of the same file, such as through a symbolic
    // link, misses here and is read alone.
    for (const DesktopEntry& entry : entries_) {
      if (entry.path == path) return entry;
    }
  }
  return readDesktopEntry(path, std::filesystem::path(path).stem().string());
}

std::optional<DesktopEntry> DesktopEntries::forWindowClass(
    const std::optional<std::string>& instance, const std::optional<std::string>& windowClass) {
  std::lock_guard lock(mutex_);
  refreshIfChanged();
  std::vector<std::string> names;
  // The class goes before the instance, so it wins when both would match different entries.
  for (const std::optional<std::string>& name : {windowClass, instance}) {
    if (name && !name->empty()) names.push_back(*name);
  }
  // Both names are tried against StartupWMClass before any id is considered, so an explicit
  // declaration beats a likeness of names. An entry without the key holds nullopt and matches
  // nothing.
  for (const std::string& name : names) {
    for (const DesktopEntry& entry : entries_) {
      if (entry.startupWmClass == name) return entry;
    }
  }
  for (const std::string& name : names) {
    const std::string wanted = lowered(name);
    for (const DesktopEntry& entry : entries_) {
      if (lowered(entry.id) == wanted) return entry;
    }
  }
  return std::nullopt;
}

std::optional<std::string> executablePath(Pid pid) {
  std::error_code error;
  // Reads the link's text without following it, so the target need not be reachable from here.
  const std::filesystem::path target =
      std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
  if (error || target.empty()) return std::nullopt;
  return text::toValidUtf8(target.string());
}

std::optional<std::string> commandName(Pid pid) {
  std::optional<std::string> comm = readSmallFile("/proc/" + std::to_string(pid) + "/comm");
  if (!comm) return std::nullopt;
  while (!comm->empty() && comm->back() == '\n') comm->pop_back();
  // A command made up of newlines alone ends up empty and is reported as unknown.
  if (comm->empty()) return std::nullopt;
  return text::toValidUtf8(*comm);
}

std::optional<std::string> launchedDesktopFile(Pid pid) {
  // Only these two variables are looked at; nothing else of the environment
  // is kept or logged.
  const std::optional<std::string> environment =
      readSmallFile("/proc/" + std::to_string(pid) + "/environ");
  if (!environment) return std::nullopt;
  std::optional<std::string> file, forPid;
  std::size_t start = 0;
  while (start < environment->size()) {
    // Variables are separated by NUL bytes. The last may lack its terminator, in which case it
    // runs to the end and the step past it ends the loop.
    std::size_t end = environment->find('\0', start);
    if (end == std::string::npos) end = environment->size();
    const std::string_view variable(environment->data() + start, end - start);
    // The '=' is part of both keys; without it the first would also match the variable whose name
    // continues with _PID.
    constexpr std::string_view fileKey = "GIO_LAUNCHED_DESKTOP_FILE=";
    constexpr std::string_view pidKey = "GIO_LAUNCHED_DESKTOP_FILE_PID=";
    if (variable.starts_with(fileKey)) file = std::string(variable.substr(fileKey.size()));
    if (variable.starts_with(pidKey)) forPid = std::string(variable.substr(pidKey.size()));
    start = end + 1;
  }
  // An absent process id compares unequal to the text of pid, so a file without its matching id is
  // refused as well.
  if (!file || file->empty() || file->front() != '/' || forPid != std::to_string(pid))
    return std::nullopt;
  return file;
}

bool processGone(Pid pid, System& system) {
  // Zero and negative numbers name no single process, so they are answered without a look at
  // /proc.
  if (pid <= 0) return true;
  const std::string statPath = "/proc/" + std::to_string(pid) + "/stat";
  const int fd = ::open(statPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // No stat file means no process. Other failures, such as running out of descriptors, say
    // nothing about it, so the system is asked instead.
    if (errno == ENOENT) return true;
    return system.probeProcess(pid) == ProcessProbe::noSuchProcess;
  }
  char buffer[512];
  const ssize_t n = ::read(fd, buffer, sizeof buffer - 1);
  ::close(fd);
  // The process can end between the open and the read, which then fails, so the probe decides here
  // too.
  if (n <= 0) return system.probeProcess(pid) == ProcessProbe::noSuchProcess;
  const std::string_view stat(buffer, static_cast<std::size_t>(n));
  // "pid (comm) S ...": the command may hold parentheses, so the state follows the last one.
  const std::size_t close = stat.rfind(')');
  // A line that cannot be parsed counts as a living process. In "42 (a) b) S 1" the last ')' is at
  // index 7 and the state at 9.
  if (close == std::string_view::npos || close + 2 >= stat.size()) return false;
  const char state = stat[close + 2];
  return state == 'Z' || state == 'X';
}

ApplicationIdentity identify(Pid pid, const std::vector<const ClientWindow*>& windows,
                             DesktopEntries& entries,
                             const std::optional<std::string>& accessibleName) {
  const ClientWindow* withId = nullptr;
  const ClientWindow* withClass = nullptr;
  // Keeps the first window with an application id and the first with any class data, which may be
  // different windows. The pointers must not be null.
  for (const ClientWindow* w : windows) {
    if (!withId && w->applicationId) withId = w;
    if (!withClass && (w->wmClass || w->wmInstance)) withClass = w;
  }
  std::optional<DesktopEntry> entry;
  // The three lookups run from the strongest evidence to the weakest, and a later one runs just
  // when the earlier ones found no entry.
  if (withId) entry = entries.byId(*withId->applicationId);
  if (!entry) {
    if (const std::optional<std::string> launched = launchedDesktopFile(pid))
      entry = entries.byPath(*launched);
  }
  if (!entry && withClass)
    entry = entries.forWindowClass(withClass->wmInstance, withClass->wmClass);

  ApplicationIdentity identity;
  // The window's own id stands even if no entry has it and the entry was found another way; the
  // name and path may then come from that entry.
  if (withId) {
    identity.bundleIdentifier = withId->applicationId;
  } else if (entry) {
    // File names need not be UTF-8; what goes into results must be.
    identity.bundleIdentifier = text::toValidUtf8(entry->id);
  } else if (withClass && withClass->wmClass) {
    identity.bundleIdentifier = withClass->wmClass;
  }
  if (entry && !entry->name.empty()) {
    identity.localizedName = entry->name;
  } else if (withClass && withClass->wmClass) {
    identity.localizedName = withClass->wmClass;
  } else if (accessibleName && !accessibleName->empty()) {
    identity.localizedName = text::toValidUtf8(*accessibleName);
  } else {
    // Last resort, so /proc/<pid>/comm is not read when a better name is known. The result may
    // still be nullopt.
    identity.localizedName = commandName(pid);
  }
  // Must be set before bundlePath, which falls back to it when there is no entry.
  identity.executablePath = executablePath(pid);
  identity.bundlePath =
      entry ? std::optional(text::toValidUtf8(entry->path)) : identity.executablePath;
  return identity;
}

}  // namespace torvix::platform::x11
