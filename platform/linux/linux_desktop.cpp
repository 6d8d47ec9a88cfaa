#include "linux/linux_desktop.hpp"

#include <cstdlib>
#include <string_view>
#include <utility>

#include "linux/linux_services.hpp"
#include "linux/x11_clipboard.hpp"
#include "posix/posix_code_signing.hpp"
#include "posix/posix_system.hpp"

namespace torvix::platform {

namespace {

// When the clipboard's own connection cannot be opened.
class UnreachableClipboard final : public Clipboard {
 public:
  ClipboardRead readText() override {
    return ClipboardRead{ClipboardStatus::unavailable, std::nullopt};
  }
  ClipboardStatus writeText(std::string_view) override { return ClipboardStatus::unavailable; }
  std::size_t maximumTextBytes() const override { return 0; }
};

std::unique_ptr<Clipboard> openClipboard(const std::string& displayName) {
  std::unique_ptr<Clipboard> clipboard = x11::makeClipboard(displayName);
  if (!clipboard) return std::make_unique<UnreachableClipboard>();
  return clipboard;
}

// X grants what the helper needs without asking anybody: what can be missing
// is a service of the session (the accessibility bus, an extension of the X
// server), and the hints name that.
class LinuxFacts final : public DesktopFacts {
 public:
  explicit LinuxFacts(std::string displayName) : displayName_(std::move(displayName)) {}

  std::string name() const override { return "x11"; }
  std::optional<NoDesktop> noDesktop() const override { return std::nullopt; }
  bool showsPermissionPrompts() const override { return false; }
  std::optional<std::string> grantAdvice(std::string_view permission) const override {
    if (permission == "accessibility") {
      return std::string(
          "Start the AT-SPI accessibility bus of this session (at-spi-bus-launcher, from "
          "at-spi2-core; the session bus starts it when DBUS_SESSION_BUS_ADDRESS names one), or "
          "name its address in AT_SPI_BUS_ADDRESS; the helper finds it again by itself.");
    }
    if (permission == "inputMonitoring") {
      return std::string(
          "X has no Input Monitoring permission: listening to input needs the XInput extension "
          "2.2 or later, which the X server at " +
          displayName_ + " does not offer.");
    }
    if (permission == "screenRecording") {
      return std::string(
          "X has no Screen Recording permission, but the connection to the X display " +
          displayName_ + " failed: start the helper again on a running X display.");
    }
    return std::nullopt;
  }
  std::string screenCaptureBackend() const override { return "X11"; }

 private:
  std::string displayName_;
};

// The display as a user would name it: a connection opened from $DISPLAY
// keeps no name of its own.
std::string shownDisplayName(const x11::Connection& connection) {
  if (!connection.displayName().empty()) return connection.displayName();
  const char* fromEnvironment = std::getenv("DISPLAY");
  return fromEnvironment != nullptr ? fromEnvironment : "";
}

class LinuxDesktop final : public DesktopBackend {
 public:
  explicit LinuxDesktop(std::unique_ptr<x11::Connection> connection)
      : connection_(std::move(connection)), accessibility_(atspi::makeAccessibility(*connection_)),
        windowServer_(x11::makeWindowServer(*connection_)),
        workspace_(x11::makeWorkspace(*connection_, system_, accessibility_.get())),
        events_(x11::makeEvents(*connection_)),
        screenCapture_(x11::makeScreenCapture(*connection_)),
        facts_(shownDisplayName(*connection_)),
        clipboard_(openClipboard(connection_->displayName())) {}

  Desktop desktop() override {
    return Desktop{*accessibility_, *workspace_, *windowServer_, *screenCapture_, *events_,
                   codeSigning_,    system_,     facts_,         *clipboard_};
  }
  std::string name() const override { return facts_.name(); }

 private:
  // Declared first, destroyed last: every service below uses them.
  PosixSystem system_;
  PosixCodeSigning codeSigning_;
  std::unique_ptr<x11::Connection> connection_;
  std::unique_ptr<atspi::AtspiAccessibility> accessibility_;
  std::unique_ptr<WindowServer> windowServer_;
  std::unique_ptr<Workspace> workspace_;
  std::unique_ptr<Events> events_;
  std::unique_ptr<ScreenCapture> screenCapture_;
  LinuxFacts facts_;
  std::unique_ptr<Clipboard> clipboard_;
};

}  // namespace

std::optional<std::string> whyNoX11Display(const std::optional<std::string>& displayName) {
  const char* fromEnvironment = std::getenv("DISPLAY");
  if (!displayName && (fromEnvironment == nullptr || *fromEnvironment == '\0')) {
    return std::string("No X display answered (DISPLAY is not set)");
  }
  if (x11::Connection::open(displayName) != nullptr) return std::nullopt;
  return "No X display answered at DISPLAY=" +
         (displayName ? *displayName : std::string(fromEnvironment));
}

std::unique_ptr<DesktopBackend> makeLinuxDesktop(const DesktopOptions&) {
  std::unique_ptr<x11::Connection> connection = x11::Connection::open();
  if (!connection) {
    const char* display = std::getenv("DISPLAY");
    throw DesktopError(std::string("TORVIX_AUTOMATION_PLATFORM: cannot open the X display ") +
                       (display != nullptr ? display : "(DISPLAY is not set)"));
  }
  return std::make_unique<LinuxDesktop>(std::move(connection));
}

}  // namespace torvix::platform
