#pragma once
// What one frame shows, read from the X window tree: a client window alone
// (from its top-level frame's Composite pixmap, so covered parts are whole),
// or an area of the root window with some windows left out (composed from the
// top-levels' pixmaps bottom to top over the wallpaper).
//
// Thread safe: frames of several streams may be taken at once.
#include <xcb/xcb.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "linux/x11_capture_pixels.hpp"
#include "linux/x11_connection.hpp"
#include "torvix/platform/screen_capture.hpp"

namespace torvix::platform::x11 {

// Asks the server to keep every top-level window's contents in a pixmap of
// its own (automatic redirection: the server still paints the screen, so
// nothing changes on it). Lasts as long as `connection`. False when the server
// has no Composite extension (0.2 or later) or refuses.
bool redirectTopLevelWindows(Connection& connection);

// One frame's picture (opaque RGBA), or why there is none.
struct SceneImage {
  std::optional<Image> image;
  std::string error;
};

class CaptureScene {
 public:
  // `composite`: whether redirectTopLevelWindows succeeded on `connection`.
  CaptureScene(Connection& connection, PixelReader& reader, bool composite);

  // The client rectangle of `client` (an X window id as the window list gives it).
  SceneImage window(xcb_window_t client);

  // `area` of the root window (root pixels). When one of `excluded` (client
  // window ids) shows in it, the image is composed without those windows, or
  // refused when that cannot be done; it never shows an excluded window. With
  // `lend`, an image read straight from the root may come lent
  // (PixelReader::readLent).
  SceneImage display(const PixelArea& area, const std::vector<xcb_window_t>& excluded,
                     bool lend = false);

 private:
  struct TopLevel {
    xcb_window_t window = 0;
    PixelArea outer;  // root pixels, border included, as its pixmap holds it
    std::uint8_t depth = 0;
    xcb_visualid_t visual = 0;
  };

  SceneImage readRoot(const PixelArea& area, bool lend);
  std::optional<xcb_window_t> frameOf(xcb_window_t client);
  std::optional<std::vector<TopLevel>> viewableTopLevels();
  std::vector<xcb_window_t> framesOf(const std::vector<xcb_window_t>& clients);
  bool showsAny(const std::vector<TopLevel>& topLevels, const std::vector<xcb_window_t>& frames,
                const PixelArea& area) const;
  SceneImage compose(const PixelArea& area, const std::vector<TopLevel>& topLevels,
                     const std::vector<xcb_window_t>& leftOut);
  Image background(const PixelArea& area);
  bool stillViewable(xcb_window_t window);

  Connection& connection_;
  PixelReader& reader_;
  const bool composite_;
  const std::optional<PixelFormat> rootFormat_;
  std::mutex grabMutex_;  // held with the server grab
};

}  // namespace torvix::platform::x11
