#include "capture/image_codec.hpp"

#include <libyuv/planar_functions.h>
#include <libyuv/scale.h>
#include <libyuv/scale_argb.h>
#include <openssl/evp.h>
#include <png.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <limits>
#include <new>
#include <utility>

#include "capture/jpeg_compressor.hpp"
#include "torvix/core/provider_error.hpp"

namespace torvix::Capture {

namespace {

// Both encoders refuse larger sides (JPEG cannot hold more than 65535).
constexpr int kMaxSide = 65535;

ProviderError encodingUnavailable() {
  return ProviderError("capture_unavailable", "Image encoding is unavailable");
}
ProviderError encodingFailed() {
  return ProviderError("capture_unavailable", "Image encoding failed");
}

}  // namespace

// ---------------------------------------------------------------------------
// Bitmap

std::optional<Bitmap> Bitmap::adopt(platform::Image image) {
  if (image.width <= 0 || image.height <= 0 || image.width > kMaxSide || image.height > kMaxSide) {
    return std::nullopt;
  }
  const std::size_t stride = static_cast<std::size_t>(image.width) * 4;
  if (image.lentBgrx) {
    if (image.lentStride < stride) return std::nullopt;
    // Never written through: only allocate() bitmaps hand out mutable rows.
    std::shared_ptr<std::uint8_t> lent = std::const_pointer_cast<std::uint8_t>(image.lentBgrx);
    std::uint8_t* first = lent.get();
    return Bitmap(std::move(lent), first, image.width, image.height,
                  static_cast<std::ptrdiff_t>(image.lentStride), Order::bgrx);
  }
  if (image.rgba.size() < stride * static_cast<std::size_t>(image.height)) return std::nullopt;
  auto storage = std::make_shared<std::vector<std::uint8_t>>(std::move(image.rgba));
  std::uint8_t* first = storage->data();
  return Bitmap(std::move(storage), first, image.width, image.height,
                static_cast<std::ptrdiff_t>(stride), Order::rgba);
}

std::optional<Bitmap> Bitmap::allocate(int width, int height, Order order) {
  if (width <= 0 || height <= 0 || width > kMaxSide || height > kMaxSide) return std::nullopt;
  const std::size_t stride = static_cast<std::size_t>(width) * 4;
  // Left uninitialised on purpose: the producer overwrites every byte, and
  // zeroing a 4K frame would cost as much as scaling it.
  std::shared_ptr<std::uint8_t[]> pixels(
      new (std::nothrow) std::uint8_t[stride * static_cast<std::size_t>(height)]);
  if (!pixels) return std::nullopt;
  std::uint8_t* first = pixels.get();
  return Bitmap(std::shared_ptr<void>(pixels, first), first, width, height,
                static_cast<std::ptrdiff_t>(stride), order);
}

std::uint32_t Bitmap::pixel(int x, int y) const noexcept {
  const std::uint8_t* p = row(y) + static_cast<std::ptrdiff_t>(x) * 4;
  if (order_ == Order::bgrx)
    return (std::uint32_t{p[2]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[0]} << 8) |
           0xFFU;
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         p[3];
}

std::optional<Bitmap> Bitmap::cropped(const PixelRect& rect) const {
  if (rect.width <= 0 || rect.height <= 0 || rect.x < 0 || rect.y < 0 ||
      rect.x > width_ - rect.width || rect.y > height_ - rect.height) {
    return std::nullopt;
  }
  std::uint8_t* first = first_ + rect.y * stride_ + static_cast<std::ptrdiff_t>(rect.x) * 4;
  return Bitmap(storage_, first, rect.width, rect.height, stride_, order_);
}

bool Bitmap::isOpaque() const noexcept {
  if (order_ == Order::bgrx) return true;
  for (int y = 0; y < height_; ++y) {
    const std::uint8_t* p = row(y);
    // AND over the whole row rather than an early exit: this loop vectorises.
    std::uint8_t all = 0xFF;
    for (int x = 0; x < width_; ++x) all &= p[x * 4 + 3];
    if (all != 0xFF) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Geometry and scaling

std::optional<PixelRect> cropInPixels(const platform::Rect& points, double scale, int imageWidth,
                                      int imageHeight) {
  // Scaled, then rounded outwards, then clipped to [0, limit]. Clipping each
  // edge before converting keeps huge regions (even ones that overflow to
  // infinity once scaled) well defined: they cover the whole image.
  const auto span = [scale](double origin, double length,
                            int limit) -> std::optional<std::pair<int, int>> {
    const double low = std::floor(origin * scale);
    const double high = std::ceil(origin * scale + length * scale);
    if (std::isnan(low) || std::isnan(high)) return std::nullopt;
    const double clippedLow = std::clamp(low, 0.0, static_cast<double>(limit));
    const double clippedHigh = std::clamp(high, 0.0, static_cast<double>(limit));
    if (clippedHigh <= clippedLow) return std::nullopt;
    return std::pair{static_cast<int>(clippedLow), static_cast<int>(clippedHigh)};
  };
  if (!std::isfinite(scale) || scale <= 0 || points.size.width <= 0 || points.size.height <= 0)
    return std::nullopt;
  const auto xs = span(points.origin.x, points.size.width, imageWidth);
  const auto ys = span(points.origin.y, points.size.height, imageHeight);
  if (!xs || !ys) return std::nullopt;
  return PixelRect{xs->first, ys->first, xs->second - xs->first, ys->second - ys->first};
}

namespace {

// The whole-number part of side * factor. The tolerance keeps products that
// are whole in exact arithmetic (1920 / 3000 * 3000) from losing a pixel to
// binary rounding.
std::optional<int> scaledSide(int side, double factor) {
  const double exact = static_cast<double>(side) * factor;
  if (!std::isfinite(exact) || exact > kMaxSide) return std::nullopt;
  const int whole = static_cast<int>(std::floor(exact + 1e-6));
  if (whole <= 0) return std::nullopt;
  return whole;
}

}  // namespace

namespace {

// Exact halving averages each 2x2 block, and below that ratio libyuv
// interpolates between neighbours: both are right for four interleaved
// channels, and this is the fast path (a 4K frame to 1080p).
std::optional<Bitmap> scaleInterleaved(const Bitmap& image, int width, int height) {
  std::optional<Bitmap> out = Bitmap::allocate(width, height, image.order());
  if (!out) return std::nullopt;
  // libyuv's ARGB routines treat the four bytes of a pixel alike, so RGBA and
  // BGRX scale the same way.
  const int failed =
      libyuv::ARGBScale(image.row(0), static_cast<int>(image.stride()), image.width(),
                        image.height(), out->mutableRow(0), static_cast<int>(out->stride()),
                        out->width(), out->height(), libyuv::kFilterBox);
  if (failed != 0) return std::nullopt;
  return out;
}

// Beyond halving, libyuv's interleaved box filter samples only part of each
// area and aliases (a 2880-pixel display shrunk to a 360-pixel preview would
// keep one pixel pair in eight), while its planar box filter averages the
// whole area. So split the channels, shrink each plane, and merge them again.
std::optional<Bitmap> scalePlanar(const Bitmap& image, int width, int height) {
  std::optional<Bitmap> out = Bitmap::allocate(width, height, image.order());
  const std::size_t sourcePlane =
      static_cast<std::size_t>(image.width()) * static_cast<std::size_t>(image.height());
  const std::size_t targetPlane =
      static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  // Uninitialised for the same reason as Bitmap::allocate.
  std::unique_ptr<std::uint8_t[]> planes(new (std::nothrow)
                                             std::uint8_t[4 * (sourcePlane + targetPlane)]);
  if (!out || !planes) return std::nullopt;
  std::uint8_t* source[4];
  std::uint8_t* target[4];
  for (std::size_t c = 0; c < 4; ++c) {
    source[c] = planes.get() + c * sourcePlane;
    target[c] = planes.get() + 4 * sourcePlane + c * targetPlane;
  }
  libyuv::SplitARGBPlane(image.row(0), static_cast<int>(image.stride()), source[0], image.width(),
                         source[1], image.width(), source[2], image.width(), source[3],
                         image.width(), image.width(), image.height());
  for (std::size_t c = 0; c < 4; ++c) {
    libyuv::ScalePlane(source[c], image.width(), image.width(), image.height(), target[c], width,
                       width, height, libyuv::kFilterBox);
  }
  libyuv::MergeARGBPlane(target[0], width, target[1], width, target[2], width, target[3], width,
                         out->mutableRow(0), static_cast<int>(out->stride()), width, height);
  return out;
}

}  // namespace

std::optional<Bitmap> resize(const Bitmap& image, double factor) {
  if (image.empty() || !std::isfinite(factor) || factor <= 0) return std::nullopt;
  const std::optional<int> width = scaledSide(image.width(), factor);
  const std::optional<int> height = scaledSide(image.height(), factor);
  if (!width || !height) return std::nullopt;
  // Exact halvings first, at a fraction of the planar filter's cost, while a
  // whole ratio of at least two remains after them (so 2880 to 360 is three
  // halvings, 3600 to 360 one halving and a planar fifth): each averages 2x2
  // blocks, and a whole remaining ratio keeps the final boxes aligned.
  const auto halvable = [&](const Bitmap& b) {
    return b.width() % (2 * *width) == 0 && b.height() % (2 * *height) == 0 &&
           b.width() >= 4 * *width && b.height() >= 4 * *height;
  };
  std::optional<Bitmap> halved;
  const Bitmap* source = &image;
  while (halvable(*source)) {
    halved = scaleInterleaved(*source, source->width() / 2, source->height() / 2);
    if (!halved) return std::nullopt;
    source = &*halved;
  }
  if (source->width() > 2 * *width || source->height() > 2 * *height)
    return scalePlanar(*source, *width, *height);
  return scaleInterleaved(*source, *width, *height);
}

// ---------------------------------------------------------------------------
// PNG

namespace codec {

// On interface frames (large flat areas, sharp edges, rows that repeat the row
// above) zlib's fastest level with the UP filter is about four times faster
// than libpng's defaults; SUB is as fast but its files are about twice the
// size, and letting libpng choose per row costs 40%. See the capture section
// of docs/performance.md.
int pngFilters() { return PNG_FILTER_UP; }

int jpegSubsampling() { return TJSAMP_420; }

int jpegQualityPercent(int step) {
  // Whole percent steps, so the ladder ends at 0.35 exactly instead of
  // drifting past it with repeated floating-point subtraction.
  return 80 - 15 * std::clamp(step, 0, kJpegQualitySteps - 1);
}

}  // namespace codec

namespace {

struct PngWriteStruct {
  png_structp png = nullptr;
  png_infop info = nullptr;
  PngWriteStruct(const PngWriteStruct&) = delete;
  PngWriteStruct& operator=(const PngWriteStruct&) = delete;
  PngWriteStruct();
  ~PngWriteStruct() { png_destroy_write_struct(&png, info ? &info : nullptr); }
};

// libpng's default handlers print to standard error; ours stay silent and
// leave reporting to the caller.
[[noreturn]] void pngError(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void pngWarning(png_structp, png_const_charp) {}

PngWriteStruct::PngWriteStruct() {
  png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, pngError, pngWarning);
  if (png) info = png_create_info_struct(png);
}

void pngAppend(png_structp png, png_bytep data, std::size_t length) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(png));
  bool stored = true;
  try {
    out->insert(out->end(), data, data + length);
  } catch (const std::bad_alloc&) {
    stored = false;
  }
  // Outside the handler: png_error leaves by longjmp.
  if (!stored) png_error(png, "out of memory");
}

void pngFlush(png_structp) {}

// A libpng error leaves this function by longjmp, so no object with a
// destructor may live in its frame.
bool writePng(png_structp png, png_infop info, const Bitmap& image, bool opaque) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_IHDR(png, info, static_cast<png_uint_32>(image.width()),
               static_cast<png_uint_32>(image.height()), 8,
               opaque ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(png, codec::kPngCompressionLevel);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, codec::pngFilters());
  png_set_compression_buffer_size(png, 256 * 1024);
  png_write_info(png, info);
  // An opaque frame is written as RGB: the alpha byte is dropped row by row,
  // and blue-first pixels are swapped as they are written.
  if (opaque) png_set_filler(png, 0, PNG_FILLER_AFTER);
  if (image.order() == Bitmap::Order::bgrx) png_set_bgr(png);
  for (int y = 0; y < image.height(); ++y) png_write_row(png, image.row(y));
  png_write_end(png, nullptr);
  return true;
}

std::vector<std::uint8_t> encodePng(const Bitmap& image) {
  PngWriteStruct writer;
  if (!writer.png || !writer.info) throw encodingUnavailable();
  std::vector<std::uint8_t> bytes;
  bytes.reserve(static_cast<std::size_t>(image.width()) * static_cast<std::size_t>(image.height()) /
                    2 +
                1024);
  png_set_write_fn(writer.png, &bytes, pngAppend, pngFlush);
  if (!writePng(writer.png, writer.info, image, image.isOpaque())) throw encodingFailed();
  return bytes;
}

// ---------------------------------------------------------------------------
// JPEG

struct TurboJpegHandleDeleter {
  void operator()(void* handle) const { tjDestroy(handle); }
};
struct TurboJpegBufferDeleter {
  void operator()(unsigned char* buffer) const { tjFree(buffer); }
};

// One compressor and one worst-case output buffer, reused across the tries of
// the quality ladder: the kept ones when they are free, else its own.
class JpegEncoder {
 public:
  JpegEncoder(const Bitmap& image, KeptJpegCompressor* kept) : image_(image) {
    const unsigned long capacity =
        tjBufSize(image.width(), image.height(), codec::jpegSubsampling());
    // tjAlloc takes an int; a worst case beyond it is no frame we capture.
    if (capacity == static_cast<unsigned long>(-1) ||
        capacity > static_cast<unsigned long>(std::numeric_limits<int>::max())) {
      throw encodingUnavailable();
    }
    if (kept != nullptr) lease_ = kept->take(capacity);
    if (lease_) {
      handle_ = lease_->handle();
      buffer_ = lease_->buffer();
      capacity_ = lease_->capacity();
      return;
    }
    ownHandle_.reset(tjInitCompress());
    if (!ownHandle_) throw encodingUnavailable();
    ownBuffer_.reset(tjAlloc(static_cast<int>(capacity)));
    if (!ownBuffer_) throw encodingUnavailable();
    handle_ = ownHandle_.get();
    buffer_ = ownBuffer_.get();
    capacity_ = capacity;
  }

  std::vector<std::uint8_t> encode(int qualityPercent) {
    unsigned char* out = buffer_;
    unsigned long size = capacity_;
    // RGBX or BGRX: JPEG has no alpha, and screen frames are opaque.
    const int pixelFormat = image_.order() == Bitmap::Order::bgrx ? TJPF_BGRX : TJPF_RGBX;
    const int failed = tjCompress2(
        handle_, image_.row(0), image_.width(), static_cast<int>(image_.stride()), image_.height(),
        pixelFormat, &out, &size, codec::jpegSubsampling(), qualityPercent, TJFLAG_NOREALLOC);
    if (failed != 0) throw encodingFailed();
    return std::vector<std::uint8_t>(out, out + size);
  }

 private:
  const Bitmap& image_;
  std::optional<KeptJpegCompressor::Lease> lease_;
  std::unique_ptr<void, TurboJpegHandleDeleter> ownHandle_;
  std::unique_ptr<unsigned char, TurboJpegBufferDeleter> ownBuffer_;
  tjhandle handle_ = nullptr;
  unsigned char* buffer_ = nullptr;
  unsigned long capacity_ = 0;
};

}  // namespace

// ---------------------------------------------------------------------------
// encode

Encoded encode(const Bitmap& image, std::string_view format, bool recordingProfile) {
  return encode(image, format, recordingProfile, nullptr);
}

Encoded encode(const Bitmap& image, std::string_view format, bool recordingProfile,
               KeptJpegCompressor* kept) {
  if (image.empty()) throw encodingFailed();
  std::optional<Bitmap> scaled;
  if (recordingProfile) {
    const int longer = std::max(image.width(), image.height());
    // A failed resize keeps the full-size image rather than losing the capture.
    if (longer > kRecordingMaxSide)
      scaled = resize(image, static_cast<double>(kRecordingMaxSide) / longer);
  }
  const Bitmap& source = scaled ? *scaled : image;

  Encoded result;
  result.width = source.width();
  result.height = source.height();
  if (format == "png") {
    result.format = "png";
    result.bytes = encodePng(source);
    return result;
  }
  result.format = "jpeg";
  JpegEncoder encoder(source, kept);
  for (int step = 0; step < codec::kJpegQualitySteps; ++step) {
    result.bytes = encoder.encode(codec::jpegQualityPercent(step));
    if (!recordingProfile || result.bytes.size() <= kRecordingTargetBytes) break;
  }
  return result;
}

// ---------------------------------------------------------------------------
// Base64

std::size_t base64Into(std::span<const std::uint8_t> bytes, char* out) {
  // EVP_EncodeBlock takes an int length; whole groups of three bytes per call
  // keep the padding at the very end only.
  constexpr std::size_t kChunk = 3 * 1024 * 1024;
  std::size_t written = 0;
  for (std::size_t offset = 0; offset < bytes.size(); offset += kChunk) {
    const std::size_t length = std::min(kChunk, bytes.size() - offset);
    written +=
        static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out + written),
                                                 bytes.data() + offset, static_cast<int>(length)));
  }
  return written;
}

std::string base64(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.resize(base64Length(bytes.size()) + 1);  // + the terminating NUL EVP writes
  out.resize(base64Into(bytes, out.data()));
  return out;
}

}  // namespace torvix::Capture
