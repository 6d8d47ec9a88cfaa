#include "linux/linux_desktop.hpp"

#include <cstdlib>

#include "linux/linux_services.hpp"
#include "linux/x11_clipboard.hpp"
#include "posix/posix_code_signing.hpp"
#include "posix/posix_system.hpp"

namespace torvix::platform {

namespace {

// When the clipboard's own connection cannot be opened.
class UnreachableClipboard final : public Clipboard {
 public:
  ClipboardRead readText() override { return ClipboardRead{ClipboardStatus::unavailable, std::nullopt}; }
  ClipboardStatus writeText(std::string_view) override { return ClipboardStatus::unavailable; }
  std::size_t maximumTextBytes() const override { return 0; }
};

std::unique_ptr<Clipboard> openClipboard(const std::string& displayName) {
  std::unique_ptr<Clipboard> clipboard = x11::makeClipboard(displayName);
  if (!clipboard) return std::make_unique<UnreachableClipboard>();
  return clipboard;
}

class LinuxDesktop final : public DesktopBackend {
 public:
  explicit LinuxDesktop(std::unique_ptr<x11::Connection> connection)
      : connection_(std::move(connection)),
        accessibility_(atspi::makeAccessibility(*connection_)),
        windowServer_(x11::makeWindowServer(*connection_)),
        workspace_(x11::makeWorkspace(*connection_, system_, accessibility_.get())),
        events_(x11::makeEvents(*connection_)),
        screenCapture_(x11::makeScreenCapture(*connection_, *windowServer_)),
        clipboard_(openClipboard(connection_->displayName())) {}

  Desktop desktop() override {
    return Desktop{*accessibility_, *workspace_, *windowServer_, *screenCapture_, *events_, codeSigning_, system_, *clipboard_};
  }
  std::string name() const override { return "x11"; }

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
  std::unique_ptr<Clipboard> clipboard_;
};

}  // namespace

bool isX11DisplayReachable(const std::optional<std::string>& displayName) {
  if (!displayName && std::getenv("DISPLAY") == nullptr) return false;
  return x11::Connection::open(displayName) != nullptr;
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
