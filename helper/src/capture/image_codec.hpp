#pragma once
// The pixel work of screen capture: bitmaps that share their pixels, crops,
// high-quality downscaling, PNG and JPEG encoding, and Base64. Pure
// computation over memory; nothing here talks to the platform.
//
// Thread safety: every function is safe to call from any thread; a Bitmap is
// immutable once built and may be shared between threads.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "torvix/platform/geometry.hpp"
#include "torvix/platform/screen_capture.hpp"

namespace torvix::Capture {

class KeptJpegCompressor;

// A rectangle of whole pixels, origin at the top left of a bitmap.
struct PixelRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  friend bool operator==(const PixelRect&, const PixelRect&) = default;
};

// 8-bit pixels of four bytes, rows `stride` bytes apart: RGBA with straight
// alpha, or the blue-first opaque pixels a display server lends (BGRX, the
// fourth byte unused), which the encoders take as they are. Copies and crops
// share the pixels instead of copying them, so a crop of a 4K frame costs
// nothing until it is encoded.
class Bitmap {
 public:
  enum class Order { rgba, bgrx };

  Bitmap() = default;

  // Takes over the frame's pixels without copying them: its RGBA buffer, or
  // the pixels it was lent. nullopt when the frame is empty or its buffer is
  // shorter than its rows need.
  static std::optional<Bitmap> adopt(platform::Image image);
  // A bitmap with uninitialised pixels for a producer to fill (mutableRow).
  // nullopt when either side is not positive or the size overflows.
  static std::optional<Bitmap> allocate(int width, int height, Order order = Order::rgba);

  [[nodiscard]] int width() const noexcept { return width_; }
  [[nodiscard]] int height() const noexcept { return height_; }
  [[nodiscard]] std::ptrdiff_t stride() const noexcept { return stride_; }
  [[nodiscard]] bool empty() const noexcept { return width_ <= 0 || height_ <= 0; }
  [[nodiscard]] Order order() const noexcept { return order_; }

  [[nodiscard]] const std::uint8_t* row(int y) const noexcept { return first_ + y * stride_; }
  // Requires: this bitmap came from allocate() and is not yet shared.
  [[nodiscard]] std::uint8_t* mutableRow(int y) noexcept { return first_ + y * stride_; }

  // One pixel as RGBA bytes, whatever the order. Requires 0 <= x < width, 0 <= y < height.
  [[nodiscard]] std::uint32_t pixel(int x, int y) const noexcept;

  // A view of part of this bitmap. nullopt unless `rect` is non-empty and lies
  // inside the bitmap.
  [[nodiscard]] std::optional<Bitmap> cropped(const PixelRect& rect) const;

  // Whether every pixel has alpha 255 (every screen frame does; BGRX always).
  [[nodiscard]] bool isOpaque() const noexcept;

 private:
  Bitmap(std::shared_ptr<void> storage, std::uint8_t* first, int width, int height,
         std::ptrdiff_t stride, Order order)
      : storage_(std::move(storage)), first_(first), width_(width), height_(height),
        stride_(stride), order_(order) {}

  std::shared_ptr<void> storage_;
  std::uint8_t* first_ = nullptr;
  int width_ = 0;
  int height_ = 0;
  std::ptrdiff_t stride_ = 0;
  Order order_ = Order::rgba;
};

// The crop of a capture in pixels: the rectangle in points (relative to the
// captured display) times `scale`, rounded outwards to whole pixels, then
// clipped to the image. nullopt when nothing of it lies on the image.
std::optional<PixelRect> cropInPixels(const platform::Rect& points, double scale, int imageWidth,
                                      int imageHeight);

// A copy scaled by `factor`: each side becomes the whole-number part of the old
// side times the factor, area-averaged (box filter) when shrinking. nullopt
// when a side would be 0 or the factor is not a positive finite number.
std::optional<Bitmap> resize(const Bitmap& image, double factor);

// The encoded bytes and what they hold.
struct Encoded {
  std::vector<std::uint8_t> bytes;
  int width = 0;  // pixels of the image that was encoded
  int height = 0;
  std::string format;  // "png" or "jpeg"
};

// Longest side the recording profile keeps, and the size it aims below.
inline constexpr int kRecordingMaxSide = 1920;
inline constexpr std::size_t kRecordingTargetBytes = 1572864;  // 1.5 MiB

// Encodes `image` as "png", or as JPEG for any other format (quality 0.8).
// The recording profile first scales the image down to kRecordingMaxSide on its
// longer side, then lowers the JPEG quality through 0.65, 0.5 and 0.35 while
// the result is above kRecordingTargetBytes; the last try is kept whatever its
// size. Throws ProviderError "capture_unavailable" ("Image encoding is
// unavailable" when no encoder can be set up, "Image encoding failed" when
// encoding fails).
Encoded encode(const Bitmap& image, std::string_view format, bool recordingProfile);
// The same, with the compressor and output buffer `kept` holds for JPEG when
// they are free (null: its own, as above).
Encoded encode(const Bitmap& image, std::string_view format, bool recordingProfile,
               KeptJpegCompressor* kept);

// Standard Base64 with padding, no line breaks.
std::string base64(std::span<const std::uint8_t> bytes);
// The length of the Base64 text of `size` bytes.
constexpr std::size_t base64Length(std::size_t size) { return (size + 2) / 3 * 4; }
// The same text written to `out`, which must have room for
// base64Length(bytes.size()) + 1 characters (a NUL follows the text), so that
// a caller can encode straight into the string it answers with. Returns the
// length of the text.
std::size_t base64Into(std::span<const std::uint8_t> bytes, char* out);

// Encoder settings, exposed so that benchmarks run the bare libraries with
// exactly the configuration the pipeline uses.
namespace codec {
inline constexpr int kPngCompressionLevel = 1;
int pngFilters();                  // the libpng filter mask
int jpegSubsampling();             // TurboJPEG subsampling constant
int jpegQualityPercent(int step);  // step 0 = 0.8, 1 = 0.65, 2 = 0.5, 3 = 0.35
inline constexpr int kJpegQualitySteps = 4;
}  // namespace codec

}  // namespace torvix::Capture
