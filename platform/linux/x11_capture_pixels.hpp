#pragma once
// Reading rectangles of X drawables (the root window, window pixmaps, the
// wallpaper pixmap) into RGBA images, through MIT-SHM where the server can
// attach our segment and through plain GetImage otherwise.
//
// Images read here keep the drawable's alpha, premultiplied as X stores it
// (255 throughout for drawables of depth 24 and below); callers that hand an
// image out make it opaque first.
#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "linux/x11_connection.hpp"
#include "torvix/platform/screen_capture.hpp"

namespace torvix::platform::x11 {

// A rectangle in a drawable's own pixel coordinates.
struct PixelArea {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;

  bool empty() const { return width <= 0 || height <= 0; }
  PixelArea intersection(const PixelArea& o) const;
  friend bool operator==(const PixelArea&, const PixelArea&) = default;
};

// How a drawable's pixels are laid out in a ZPixmap image.
struct PixelFormat {
  int depth = 24;
  int bitsPerPixel = 32;
  int scanlinePad = 32;
  bool mostSignificantByteFirst = false;
  std::uint32_t redMask = 0xff0000;
  std::uint32_t greenMask = 0x00ff00;
  std::uint32_t blueMask = 0x0000ff;
  // The bits of a pixel that no colour uses, for depth-32 (ARGB) visuals; 0 otherwise.
  std::uint32_t alphaMask = 0;

  // Bytes per row of an image `width` pixels wide, padded as the server pads them.
  std::size_t stride(int width) const;
};

// The layout of drawables of `depth` shown through `visual` (the root visual
// for pixmaps, which carry none). nullopt for layouts we cannot convert: no
// such depth, a visual that is not TrueColor or DirectColor, or fewer than 8
// bits per pixel.
std::optional<PixelFormat> pixelFormat(const Connection& connection, std::uint8_t depth,
                                       xcb_visualid_t visual);

// Converts `height` rows of ZPixmap data (`sourceStride` bytes apart) to RGBA.
void convertToRgba(const std::uint8_t* source, std::size_t sourceStride, int width, int height,
                   const PixelFormat& format, std::uint8_t* target);

// The pixel value `pixel` of `format` as an opaque RGBA colour.
std::uint32_t opaqueRgba(std::uint32_t pixel, const PixelFormat& format);

class SharedSegment;

// Reads drawables. Safe to use from several threads at once.
//
// One shared segment, as large as the largest read so far, is kept while
// reads follow one another: a fresh segment per frame costs more in page
// faults (in the server and here) than the copy itself. It is let go once no
// read has used it for kKeepIdleSegment, so that a helper that captured once
// does not hold a frame's worth of memory for the rest of its life. A read
// made while another holds it (or has lent it) takes a segment of its own.
class PixelReader {
 public:
  enum class Transport { sharedMemoryWhenAvailable, coreRequestsOnly };
  static constexpr std::chrono::milliseconds kKeepIdleSegment{1000};

  explicit PixelReader(Connection& connection,
                       Transport transport = Transport::sharedMemoryWhenAvailable);
  ~PixelReader();
  PixelReader(const PixelReader&) = delete;
  PixelReader& operator=(const PixelReader&) = delete;

  // The pixels of `area` of `drawable`, which must lie inside it. nullopt with
  // `error` set when the server refuses (the drawable is gone, or the area is
  // not inside it).
  std::optional<Image> read(xcb_drawable_t drawable, const PixelArea& area,
                            const PixelFormat& format, std::string& error);
  // The same, but lent (Image::lentBgrx) straight from the segment the server
  // wrote into, without conversion or copy, where `format` is little-endian
  // BGRX without alpha and shared memory works; converted to RGBA as read()
  // does otherwise. Lent pixels must be let go before the reader's connection
  // closes.
  std::optional<Image> readLent(xcb_drawable_t drawable, const PixelArea& area,
                                const PixelFormat& format, std::string& error);

  // Whether reads still go through shared memory: false once an attach failed
  // (a server in another IPC namespace), and from then on.
  bool sharedMemory() const { return sharedMemory_.load(); }

 private:
  enum class Outcome { read, refused, unavailable };
  struct Kept;
  std::optional<Image> readAny(xcb_drawable_t drawable, const PixelArea& area,
                               const PixelFormat& format, bool lend, std::string& error);
  Outcome readShared(xcb_drawable_t drawable, const PixelArea& area, const PixelFormat& format,
                     bool lend, Image& image, std::string& error);
  std::shared_ptr<SharedSegment> takeKept(std::size_t size, bool& unavailable);
  Outcome readInto(SharedSegment& segment, xcb_drawable_t drawable, const PixelArea& area,
                   const PixelFormat& format, Image* converted, std::string& error);
  bool readCore(xcb_drawable_t drawable, const PixelArea& area, const PixelFormat& format,
                Image& image, std::string& error);

  Connection& connection_;
  std::atomic<bool> sharedMemory_;
  // Shared with the lent images, which give the segment back when they go.
  const std::shared_ptr<Kept> kept_;
  std::thread releaser_;  // started with the first kept segment; under kept_'s mutex
};

// A short description of an X protocol error ("BadWindow", ...).
std::string describeXError(const xcb_generic_error_t& error);

}  // namespace torvix::platform::x11
