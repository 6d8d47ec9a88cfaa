#include "linux/x11_capture_scene.hpp"

#include <xcb/composite.h>

#include <algorithm>
#include <cstring>

namespace torvix::platform::x11 {

namespace {

// Far deeper than any window manager nests a client in its frame.
constexpr int kMaxAncestors = 64;

std::string windowText(xcb_window_t window) { return "The window " + std::to_string(window); }

// The exclusion refusal names the display, never the windows: which windows
// the desktop application keeps to itself is not the image's business.
const char* const kExclusionImpossible =
    "The excluded windows cannot be left out of captures on this display";

// A pixmap named for a window's contents, freed when it goes.
class NamedPixmap {
 public:
  NamedPixmap(xcb_connection_t* c, xcb_window_t window) : c_(c), pixmap_(xcb_generate_id(c)) {
    Reply<xcb_generic_error_t> error(
        xcb_request_check(c_, xcb_composite_name_window_pixmap_checked(c_, window, pixmap_)));
    if (error) {
      error_ = describeXError(*error);
      pixmap_ = 0;
    }
  }
  ~NamedPixmap() {
    if (pixmap_ != 0) {
      xcb_free_pixmap(c_, pixmap_);
      xcb_flush(c_);
    }
  }
  NamedPixmap(const NamedPixmap&) = delete;
  NamedPixmap& operator=(const NamedPixmap&) = delete;

  bool named() const { return pixmap_ != 0; }
  xcb_pixmap_t get() const { return pixmap_; }
  const std::string& error() const { return error_; }

 private:
  xcb_connection_t* c_;
  xcb_pixmap_t pixmap_;
  std::string error_;
};

// Holds every other client's requests while it lives (XGrabServer): what we
// read in between is one consistent state of the screen.
class ServerGrab {
 public:
  explicit ServerGrab(xcb_connection_t* c) : c_(c) { xcb_grab_server(c_); }
  ~ServerGrab() {
    xcb_ungrab_server(c_);
    xcb_flush(c_);
  }
  ServerGrab(const ServerGrab&) = delete;
  ServerGrab& operator=(const ServerGrab&) = delete;

 private:
  xcb_connection_t* c_;
};

Reply<xcb_get_geometry_reply_t> geometry(xcb_connection_t* c, xcb_drawable_t drawable) {
  xcb_generic_error_t* error = nullptr;
  Reply<xcb_get_geometry_reply_t> reply(
      xcb_get_geometry_reply(c, xcb_get_geometry(c, drawable), &error));
  Reply<xcb_generic_error_t> discarded(error);
  return reply;
}

Reply<xcb_get_window_attributes_reply_t> attributes(xcb_connection_t* c, xcb_window_t window) {
  xcb_generic_error_t* error = nullptr;
  Reply<xcb_get_window_attributes_reply_t> reply(
      xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window), &error));
  Reply<xcb_generic_error_t> discarded(error);
  return reply;
}

// Only drawables with alpha need it: the reader gives every other pixel 255.
void makeOpaque(Image& image, const PixelFormat& format) {
  if (format.alphaMask == 0) return;
  for (std::size_t i = 3; i < image.rgba.size(); i += 4) image.rgba[i] = 255;
}

void fill(Image& image, std::uint32_t rgba) {
  const std::uint8_t bytes[4] = {
      static_cast<std::uint8_t>(rgba >> 24), static_cast<std::uint8_t>(rgba >> 16),
      static_cast<std::uint8_t>(rgba >> 8), static_cast<std::uint8_t>(rgba)};
  for (std::size_t i = 0; i < image.rgba.size(); i += 4) std::memcpy(&image.rgba[i], bytes, 4);
}

// Paints `piece` (premultiplied, as X keeps ARGB windows) over `canvas` at (x, y).
void paintOver(Image& canvas, const Image& piece, int x, int y) {
  for (int row = 0; row < piece.height; ++row) {
    const std::uint8_t* in = piece.rgba.data() + static_cast<std::size_t>(row) * piece.width * 4;
    std::uint8_t* out =
        canvas.rgba.data() +
        (static_cast<std::size_t>(y + row) * canvas.width + static_cast<std::size_t>(x)) * 4;
    for (int column = 0; column < piece.width; ++column, in += 4, out += 4) {
      const unsigned alpha = in[3];
      if (alpha == 255) {
        std::memcpy(out, in, 4);
        continue;
      }
      for (int k = 0; k < 4; ++k)
        out[k] = static_cast<std::uint8_t>(in[k] + (out[k] * (255 - alpha) + 127) / 255);
    }
  }
}

bool contains(const std::vector<xcb_window_t>& windows, xcb_window_t window) {
  return std::find(windows.begin(), windows.end(), window) != windows.end();
}

}  // namespace

bool redirectTopLevelWindows(Connection& connection) {
  xcb_connection_t* c = connection.get();
  const xcb_query_extension_reply_t* extension = xcb_get_extension_data(c, &xcb_composite_id);
  if (extension == nullptr || extension->present == 0) return false;
  Reply<xcb_composite_query_version_reply_t> version(
      xcb_composite_query_version_reply(c, xcb_composite_query_version(c, 0, 4), nullptr));
  // Naming a window's pixmap came with version 0.2.
  if (!version || (version->major_version == 0 && version->minor_version < 2)) return false;
  Reply<xcb_generic_error_t> error(
      xcb_request_check(c, xcb_composite_redirect_subwindows_checked(
                               c, connection.root(), XCB_COMPOSITE_REDIRECT_AUTOMATIC)));
  return !error;
}

CaptureScene::CaptureScene(Connection& connection, PixelReader& reader, bool composite)
    : connection_(connection), reader_(reader), composite_(composite),
      rootFormat_(pixelFormat(connection, connection.screen()->root_depth,
                              connection.screen()->root_visual)) {}

std::optional<xcb_window_t> CaptureScene::frameOf(xcb_window_t client) {
  xcb_connection_t* c = connection_.get();
  xcb_window_t window = client;
  for (int i = 0; i < kMaxAncestors; ++i) {
    xcb_generic_error_t* error = nullptr;
    Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree(c, window), &error));
    Reply<xcb_generic_error_t> discarded(error);
    if (!tree) return std::nullopt;
    if (tree->parent == connection_.root()) return window;
    if (tree->parent == XCB_WINDOW_NONE) return std::nullopt;  // the root itself
    window = tree->parent;
  }
  return std::nullopt;
}

SceneImage CaptureScene::window(xcb_window_t client) {
  xcb_connection_t* c = connection_.get();
  Reply<xcb_get_geometry_reply_t> clientGeometry = geometry(c, client);
  Reply<xcb_get_window_attributes_reply_t> clientAttributes = attributes(c, client);
  if (!clientGeometry || !clientAttributes)
    return {std::nullopt, windowText(client) + " no longer exists"};
  if (clientAttributes->map_state != XCB_MAP_STATE_VIEWABLE) {
    return {std::nullopt, windowText(client) + " is not on screen"};
  }
  if (!composite_) {
    return {std::nullopt,
            "Window capture needs the X Composite extension, which this display does not offer"};
  }
  const std::optional<xcb_window_t> frame = frameOf(client);
  Reply<xcb_get_geometry_reply_t> frameGeometry = frame ? geometry(c, *frame) : nullptr;
  Reply<xcb_get_window_attributes_reply_t> frameAttributes =
      frame ? attributes(c, *frame) : nullptr;
  if (!frameGeometry || !frameAttributes)
    return {std::nullopt, windowText(client) + " no longer exists"};

  // The frame's pixmap starts at the outer corner of its border; the client
  // sits inside it wherever the window manager put it.
  xcb_generic_error_t* rawError = nullptr;
  Reply<xcb_translate_coordinates_reply_t> offset(xcb_translate_coordinates_reply(
      c, xcb_translate_coordinates(c, client, *frame, 0, 0), &rawError));
  Reply<xcb_generic_error_t> translateError(rawError);
  if (!offset) return {std::nullopt, windowText(client) + " no longer exists"};
  const int border = frameGeometry->border_width;
  const PixelArea pixmapArea{0, 0, frameGeometry->width + 2 * border,
                             frameGeometry->height + 2 * border};
  const PixelArea clientArea = PixelArea{offset->dst_x + border, offset->dst_y + border,
                                         clientGeometry->width, clientGeometry->height}
                                   .intersection(pixmapArea);

  const std::optional<PixelFormat> format =
      pixelFormat(connection_, frameGeometry->depth, frameAttributes->visual);
  if (!format)
    return {std::nullopt, windowText(client) + " has a pixel format that cannot be read"};
  NamedPixmap pixmap(c, *frame);
  if (!pixmap.named()) {
    return {std::nullopt, windowText(client) +
                              " cannot be captured: the display keeps no image of it (" +
                              pixmap.error() + ")"};
  }
  std::string error;
  std::optional<Image> image = reader_.read(pixmap.get(), clientArea, *format, error);
  if (!image) return {std::nullopt, windowText(client) + " cannot be captured: " + error};
  // What an ARGB window leaves see-through shows black, as over an empty screen.
  makeOpaque(*image, *format);
  return {std::move(image), {}};
}

std::optional<std::vector<CaptureScene::TopLevel>> CaptureScene::viewableTopLevels() {
  xcb_connection_t* c = connection_.get();
  Reply<xcb_query_tree_reply_t> tree(
      xcb_query_tree_reply(c, xcb_query_tree(c, connection_.root()), nullptr));
  if (!tree) return std::nullopt;
  const xcb_window_t* children = xcb_query_tree_children(tree.get());
  const int count = xcb_query_tree_children_length(tree.get());
  // Every question first, then every answer: one round trip for all windows.
  std::vector<xcb_get_window_attributes_cookie_t> attributeCookies;
  std::vector<xcb_get_geometry_cookie_t> geometryCookies;
  for (int i = 0; i < count; ++i) {
    attributeCookies.push_back(xcb_get_window_attributes(c, children[i]));
    geometryCookies.push_back(xcb_get_geometry(c, children[i]));
  }
  std::vector<TopLevel> topLevels;  // bottom to top, as the tree lists them
  for (int i = 0; i < count; ++i) {
    xcb_generic_error_t* attributeError = nullptr;
    xcb_generic_error_t* geometryError = nullptr;
    Reply<xcb_get_window_attributes_reply_t> a(
        xcb_get_window_attributes_reply(c, attributeCookies[i], &attributeError));
    Reply<xcb_get_geometry_reply_t> g(
        xcb_get_geometry_reply(c, geometryCookies[i], &geometryError));
    Reply<xcb_generic_error_t> discardedA(attributeError), discardedG(geometryError);
    // Gone meanwhile, unmapped, or input-only (which shows nothing).
    if (!a || !g || a->map_state != XCB_MAP_STATE_VIEWABLE ||
        a->_class != XCB_WINDOW_CLASS_INPUT_OUTPUT)
      continue;
    const int border = g->border_width;
    topLevels.push_back(
        TopLevel{children[i], PixelArea{g->x, g->y, g->width + 2 * border, g->height + 2 * border},
                 g->depth, a->visual});
  }
  return topLevels;
}

std::vector<xcb_window_t> CaptureScene::framesOf(const std::vector<xcb_window_t>& clients) {
  std::vector<xcb_window_t> frames;
  for (xcb_window_t client : clients) {
    // A window that no longer exists shows nowhere.
    if (const std::optional<xcb_window_t> frame = frameOf(client)) frames.push_back(*frame);
  }
  return frames;
}

bool CaptureScene::showsAny(const std::vector<TopLevel>& topLevels,
                            const std::vector<xcb_window_t>& frames, const PixelArea& area) const {
  return std::any_of(topLevels.begin(), topLevels.end(), [&](const TopLevel& t) {
    return contains(frames, t.window) && !t.outer.intersection(area).empty();
  });
}

SceneImage CaptureScene::display(const PixelArea& area, const std::vector<xcb_window_t>& excluded,
                                 bool lend) {
  if (!rootFormat_) return {std::nullopt, "The display's pixel format cannot be read"};
  const xcb_screen_t* screen = connection_.screen();
  const PixelArea rootArea{0, 0, screen->width_in_pixels, screen->height_in_pixels};
  if (area.intersection(rootArea) != area)
    return {std::nullopt, "The display lies outside the X screen"};

  // Nothing to leave out: the screen as the server shows it, with no grab and
  // no walk of the window tree (a round trip for every top-level).
  if (excluded.empty()) return readRoot(area, lend);

  std::vector<xcb_window_t> frames;
  std::optional<std::vector<TopLevel>> topLevels;
  {
    // The quick way, the screen as the server shows it, serves when no
    // excluded window shows; the server is held still from that check to the
    // end of the read, so no excluded window can be mapped in between. A grab
    // belongs to the connection, not to the thread: frames taken at once hold
    // it in turn, or the first to finish would let go of the other's.
    const std::lock_guard grabbing(grabMutex_);
    const ServerGrab grab(connection_.get());
    frames = framesOf(excluded);
    topLevels = viewableTopLevels();
    if (!topLevels) return {std::nullopt, "The window tree cannot be read"};
    if (!showsAny(*topLevels, frames, area)) return readRoot(area, lend);
  }
  return compose(area, *topLevels, frames);
}

SceneImage CaptureScene::readRoot(const PixelArea& area, bool lend) {
  std::string error;
  std::optional<Image> image = lend
                                   ? reader_.readLent(connection_.root(), area, *rootFormat_, error)
                                   : reader_.read(connection_.root(), area, *rootFormat_, error);
  if (!image) return {std::nullopt, "The display cannot be read: " + error};
  // Lent pixels have no alpha to make opaque; only RGBA ones may.
  makeOpaque(*image, *rootFormat_);
  return {std::move(image), {}};
}

SceneImage CaptureScene::compose(const PixelArea& area, const std::vector<TopLevel>& topLevels,
                                 const std::vector<xcb_window_t>& leftOut) {
  if (!composite_)
    return {std::nullopt, std::string(kExclusionImpossible) + ": it has no Composite extension"};
  Image canvas = background(area);
  xcb_connection_t* c = connection_.get();
  for (const TopLevel& topLevel : topLevels) {
    const PixelArea visible = topLevel.outer.intersection(area);
    if (visible.empty() || contains(leftOut, topLevel.window)) continue;
    const std::optional<PixelFormat> format =
        pixelFormat(connection_, topLevel.depth, topLevel.visual);
    if (!format)
      return {std::nullopt,
              std::string(kExclusionImpossible) + ": a window has an unreadable format"};
    NamedPixmap pixmap(c, topLevel.window);
    std::string error;
    std::optional<Image> piece;
    if (pixmap.named()) {
      piece = reader_.read(pixmap.get(),
                           PixelArea{visible.x - topLevel.outer.x, visible.y - topLevel.outer.y,
                                     visible.width, visible.height},
                           *format, error);
    }
    if (!piece) {
      // A window that went away meanwhile shows nothing, so leaving it out is
      // right; one still there whose image we cannot have would leave a hole.
      if (!stillViewable(topLevel.window)) continue;
      return {std::nullopt,
              std::string(kExclusionImpossible) + ": the image of a window is not available"};
    }
    paintOver(canvas, *piece, visible.x - area.x, visible.y - area.y);
  }
  // Opaque throughout: painting over an opaque canvas keeps it so.
  return {std::move(canvas), {}};
}

// What lies beneath every window: the wallpaper pixmap that desktop
// background setters publish as _XROOTPMAP_ID, anchored at the root's origin,
// and the screen's black pixel wherever it does not reach. The root window's
// own background cannot be read back from the server.
Image CaptureScene::background(const PixelArea& area) {
  Image canvas;
  canvas.width = area.width;
  canvas.height = area.height;
  canvas.rgba.resize(static_cast<std::size_t>(area.width) * static_cast<std::size_t>(area.height) *
                     4);
  fill(canvas, opaqueRgba(connection_.screen()->black_pixel, *rootFormat_));

  const std::optional<std::uint32_t> wallpaper =
      connection_.cardinal(connection_.root(), connection_.atom("_XROOTPMAP_ID"), XCB_ATOM_PIXMAP);
  if (!wallpaper || *wallpaper == XCB_PIXMAP_NONE) return canvas;
  Reply<xcb_get_geometry_reply_t> g = geometry(connection_.get(), *wallpaper);
  // A stale id (its setter exited) or a pixmap of another depth: no wallpaper.
  if (!g || g->depth != rootFormat_->depth) return canvas;
  const PixelArea covered = area.intersection(PixelArea{0, 0, g->width, g->height});
  if (covered.empty()) return canvas;
  std::string error;
  if (std::optional<Image> piece = reader_.read(*wallpaper, covered, *rootFormat_, error)) {
    makeOpaque(*piece, *rootFormat_);
    paintOver(canvas, *piece, covered.x - area.x, covered.y - area.y);
  }
  return canvas;
}

bool CaptureScene::stillViewable(xcb_window_t window) {
  Reply<xcb_get_window_attributes_reply_t> a = attributes(connection_.get(), window);
  return a && a->map_state == XCB_MAP_STATE_VIEWABLE;
}

}  // namespace torvix::platform::x11
