#pragma once
// What makes an X client an application: its desktop entry (the .desktop
// file in the XDG data folders), its identifier and name, and the process
// facts read from /proc.
//
// Thread safety: DesktopEntries may be used from any thread; the free
// functions touch nothing shared.
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "linux/linux_services.hpp"
#include "linux/x11_windows.hpp"
#include "torvix/platform/system.hpp"
#include "torvix/platform/types.hpp"

namespace torvix::platform::x11 {

struct DesktopEntry {
  std::string id;    // the file name without ".desktop", sub-folders joined with '-'
  std::string path;  // the file
  std::string name;  // Name, in the user's language where the file has it
  std::string exec;  // Exec with the string escapes undone, the quoting kept
  std::optional<std::string> workingDirectory;  // Path
  std::optional<std::string> startupWmClass;
};

// Reads an application entry. nullopt when the file cannot be read, is not of
// type Application, or is Hidden (a deleted entry).
std::optional<DesktopEntry> readDesktopEntry(const std::string& path, std::string id);

// The applications folders in the order the XDG base-directory rules give them
// precedence: $XDG_DATA_HOME (default ~/.local/share), then each of
// $XDG_DATA_DIRS (default /usr/local/share:/usr/share), each with "/applications".
std::vector<std::string> applicationDirectories();

// The installed application entries. Read on first use and again whenever one
// of the folders changes (its modification time), so new installations are
// seen without a restart.
class DesktopEntries {
 public:
  explicit DesktopEntries(std::vector<std::string> directories);

  std::optional<DesktopEntry> byId(std::string_view id);
  // The entry for a file: the catalogue's when the file is one of its entries,
  // else the file read alone (its id from its name).
  std::optional<DesktopEntry> byPath(const std::string& path);
  // The entry whose StartupWMClass names the window's class or instance, else
  // the one whose id does (ignoring letter case).
  std::optional<DesktopEntry> forWindowClass(const std::optional<std::string>& instance,
                                             const std::optional<std::string>& windowClass);

 private:
  void refreshIfChanged();  // requires mutex_

  const std::vector<std::string> directories_;
  std::mutex mutex_;
  std::vector<std::optional<std::filesystem::file_time_type>> stamps_;
  bool loaded_ = false;
  std::vector<DesktopEntry> entries_;  // by precedence; ids unique
  std::unordered_map<std::string, std::size_t> byId_;
};

// /proc/<pid>/exe resolved; nullopt when unreadable.
std::optional<std::string> executablePath(Pid pid);
// /proc/<pid>/comm without its newline.
std::optional<std::string> commandName(Pid pid);
// The desktop file GIO says it launched this very process from
// (GIO_LAUNCHED_DESKTOP_FILE, when GIO_LAUNCHED_DESKTOP_FILE_PID names the
// process: children inherit the variable and are not what was launched).
std::optional<std::string> launchedDesktopFile(Pid pid);
// The process has ended: the kernel has no such process, or only its exit
// status remains (a zombie nobody has reaped yet).
bool processGone(Pid pid, System& system);

struct ApplicationIdentity {
  std::optional<std::string> bundleIdentifier;
  std::optional<std::string> localizedName;
  std::optional<std::string> bundlePath;
  std::optional<std::string> executablePath;
};

// How a process with these windows (any order; may be empty) is known: the
// identifier from _GTK_APPLICATION_ID, else the desktop entry's id (launched
// from it, or its StartupWMClass or id naming WM_CLASS), else the WM_CLASS
// class; the name from the desktop entry, else the WM_CLASS class, else
// `accessibleName` (the accessibility bus's name), else the command name; the
// bundle path is the desktop file, else the executable.
ApplicationIdentity identify(Pid pid, const std::vector<const ClientWindow*>& windows,
                             DesktopEntries& entries,
                             const std::optional<std::string>& accessibleName = std::nullopt);

// The workspace with its applications folders given (tests); makeWorkspace
// uses applicationDirectories().
std::unique_ptr<Workspace> makeWorkspace(Connection& connection, System& system,
                                         AccessibleApplicationList* accessible,
                                         std::vector<std::string> applicationDirectories);

}  // namespace torvix::platform::x11
