// The capture pipeline (crop-free encode as PNG, as JPEG and under the
// recording profile) against the bare libpng, libjpeg-turbo and libyuv calls
// on the same pixels, so the ratio shows what our layer costs.
//
// Frames look like a desktop: a flat background, overlapping windows with
// title bars, and rows of small glyph-like marks standing in for text.
#include <benchmark/benchmark.h>
#include <libyuv/scale_argb.h>
#include <png.h>
#include <turbojpeg.h>
#include <zlib.h>

#include <algorithm>
#include <csetjmp>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <utility>
#include <vector>

#include "capture/image_codec.hpp"

namespace {

using torvix::Capture::Bitmap;

void fill(Bitmap& b, int x0, int y0, int w, int h, std::uint32_t rgb) {
  for (int y = std::max(0, y0); y < std::min(b.height(), y0 + h); ++y) {
    std::uint8_t* row = b.mutableRow(y);
    for (int x = std::max(0, x0); x < std::min(b.width(), x0 + w); ++x) {
      row[x * 4 + 0] = static_cast<std::uint8_t>(rgb >> 16);
      row[x * 4 + 1] = static_cast<std::uint8_t>(rgb >> 8);
      row[x * 4 + 2] = static_cast<std::uint8_t>(rgb);
      row[x * 4 + 3] = 0xFF;
    }
  }
}

// `dense`: every window full of text (a worst case for the encoders);
// otherwise three lines of text per window and flat areas below them.
Bitmap makeDesktopFrame(int width, int height, bool dense) {
  Bitmap b = *Bitmap::allocate(width, height);
  const int unit = width / 1920 > 0 ? width / 1920 : 1;  // the backing scale of the frame
  fill(b, 0, 0, width, height, 0x2B4C6F);
  std::mt19937 random(42);
  const std::uint32_t windowColours[] = {0xF5F5F5, 0xFFFFFF, 0xECECEC, 0x1E1E1E};
  for (int i = 0; i < 6; ++i) {
    const int w = (500 + 180 * i) * unit, h = (320 + 90 * i) * unit;
    const int x = (60 + 210 * i) * unit, y = (40 + 70 * i) * unit;
    const std::uint32_t body = windowColours[i % 4];
    const std::uint32_t ink = body == 0x1E1E1E ? 0xD4D4D4 : 0x202020;
    fill(b, x, y, w, h, body);
    fill(b, x, y, w, 28 * unit, 0xD0D0D0);
    // Lines of "text": glyph-sized marks with gaps between words.
    const int textEnd = dense ? y + h : std::min(y + h, y + 40 * unit + 3 * 18 * unit);
    for (int line = y + 40 * unit; line + 12 * unit < textEnd; line += 18 * unit) {
      for (int gx = x + 12 * unit; gx + 8 * unit < x + w - 12 * unit; gx += 8 * unit) {
        if (random() % 6 == 0) continue;
        fill(b, gx, line + static_cast<int>(random() % 3) * unit, 6 * unit,
             (8 + static_cast<int>(random() % 4)) * unit, ink);
      }
    }
  }
  return b;
}

// A 16:9 desktop frame range(0) pixels wide, dense with text when range(1)
// is 1; built before timing starts.
Bitmap frame(const benchmark::State& state) {
  const auto width = static_cast<int>(state.range(0));
  const bool dense = state.range(1) != 0;
  return makeDesktopFrame(width, width * 9 / 16, dense);
}

// ---------------------------------------------------------------------------
// Bare library calls

void appendToVector(png_structp png, png_bytep data, std::size_t length) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + length);
}
void noFlush(png_structp) {}

struct PngSettings {
  int level;
  int filters;
  bool tuned;  // false: libpng's defaults for everything
};

bool writeBarePng(png_structp png, png_infop info, const Bitmap& image, PngSettings settings) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_IHDR(png, info, static_cast<png_uint_32>(image.width()),
               static_cast<png_uint_32>(image.height()), 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (settings.tuned) {
    png_set_compression_level(png, settings.level);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, settings.filters);
    png_set_compression_buffer_size(png, 256 * 1024);
  }
  png_write_info(png, info);
  png_set_filler(png, 0, PNG_FILLER_AFTER);
  for (int y = 0; y < image.height(); ++y) png_write_row(png, image.row(y));
  png_write_end(png, nullptr);
  return true;
}

std::vector<std::uint8_t> barePng(const Bitmap& image, PngSettings settings) {
  std::vector<std::uint8_t> out;
  out.reserve(static_cast<std::size_t>(image.width()) * static_cast<std::size_t>(image.height()) /
                  2 +
              1024);
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(png, &out, appendToVector, noFlush);
  const bool ok = writeBarePng(png, info, image, settings);
  png_destroy_write_struct(&png, &info);
  if (!ok) throw std::runtime_error("png failed");
  return out;
}

std::vector<std::uint8_t> bareJpeg(tjhandle handle, const Bitmap& image, int quality) {
  unsigned char* out = nullptr;
  unsigned long size = 0;
  if (tjCompress2(handle, image.row(0), image.width(), static_cast<int>(image.stride()),
                  image.height(), TJPF_RGBX, &out, &size, torvix::Capture::codec::jpegSubsampling(),
                  quality, 0) != 0) {
    throw std::runtime_error("jpeg failed");
  }
  std::vector<std::uint8_t> bytes(out, out + size);
  tjFree(out);
  return bytes;
}

// ---------------------------------------------------------------------------

void setCounters(benchmark::State& state, const Bitmap& image, std::size_t bytes) {
  state.counters["bytes"] = static_cast<double>(bytes);
  state.counters["pixels/s"] =
      benchmark::Counter(static_cast<double>(image.width()) * image.height(),
                         benchmark::Counter::kIsIterationInvariantRate);
}

void BM_PipelinePng(benchmark::State& state) {
  const Bitmap image = frame(state);
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto e = torvix::Capture::encode(image, "png", false);
    bytes = e.bytes.size();
    benchmark::DoNotOptimize(e.bytes.data());
  }
  setCounters(state, image, bytes);
}

void BM_BarePng(benchmark::State& state) {
  const Bitmap image = frame(state);
  const PngSettings settings{torvix::Capture::codec::kPngCompressionLevel,
                             torvix::Capture::codec::pngFilters(), true};
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto out = barePng(image, settings);
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  setCounters(state, image, bytes);
}

// The alternatives the tuning was chosen from: libpng's defaults (zlib level
// 6, adaptive filtering over all five filters), and level 1 with other filters.
void BM_BarePngChoice(benchmark::State& state) {
  const Bitmap image = frame(state);
  const int choice = static_cast<int>(state.range(2));
  const PngSettings settings[] = {
      {Z_DEFAULT_COMPRESSION, PNG_ALL_FILTERS, false},
      {1, PNG_FILTER_SUB, true},
      {1, PNG_FILTER_UP, true},
      {1, PNG_FILTER_SUB | PNG_FILTER_UP, true},
      {1, PNG_FILTER_NONE, true},
  };
  const char* names[] = {"defaults", "level1-sub", "level1-up", "level1-sub|up", "level1-none"};
  state.SetLabel(names[choice]);
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto out = barePng(image, settings[choice]);
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  setCounters(state, image, bytes);
}

void BM_PipelineJpeg(benchmark::State& state) {
  const Bitmap image = frame(state);
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto e = torvix::Capture::encode(image, "jpeg", false);
    bytes = e.bytes.size();
    benchmark::DoNotOptimize(e.bytes.data());
  }
  setCounters(state, image, bytes);
}

void BM_BareJpeg(benchmark::State& state) {
  const Bitmap image = frame(state);
  tjhandle handle = tjInitCompress();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto out = bareJpeg(handle, image, 80);
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  tjDestroy(handle);
  setCounters(state, image, bytes);
}

void BM_PipelineRecording(benchmark::State& state) {
  const Bitmap image = frame(state);
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto e = torvix::Capture::encode(image, "jpeg", true);
    bytes = e.bytes.size();
    benchmark::DoNotOptimize(e.bytes.data());
  }
  setCounters(state, image, bytes);
}

// libyuv down to at most 1920 on the longer side, then one JPEG at 0.8 (these
// frames fit the size limit at once, so the pipeline makes one try as well).
void BM_BareRecording(benchmark::State& state) {
  const Bitmap image = frame(state);
  tjhandle handle = tjInitCompress();
  std::size_t bytes = 0;
  for (auto _ : state) {
    const int longer = std::max(image.width(), image.height());
    std::vector<std::uint8_t> out;
    if (longer > 1920) {
      const int w = image.width() * 1920 / longer, h = image.height() * 1920 / longer;
      std::vector<std::uint8_t> scaled(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) *
                                       4);
      libyuv::ARGBScale(image.row(0), static_cast<int>(image.stride()), image.width(),
                        image.height(), scaled.data(), w * 4, w, h, libyuv::kFilterBox);
      unsigned char* jpeg = nullptr;
      unsigned long size = 0;
      tjCompress2(handle, scaled.data(), w, w * 4, h, TJPF_RGBX, &jpeg, &size, TJSAMP_420, 80, 0);
      out.assign(jpeg, jpeg + size);
      tjFree(jpeg);
    } else {
      out = bareJpeg(handle, image, 80);
    }
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  tjDestroy(handle);
  setCounters(state, image, bytes);
}

// Downscales alone: the recording profile's halving of a 4K frame, and a
// preview of a 2880-pixel display (360 wide, eight times smaller), which the
// pipeline averages over whole areas through libyuv's planar box filter.
// Arguments: width, height, target width.
void BM_PipelineResize(benchmark::State& state) {
  const Bitmap image =
      makeDesktopFrame(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), true);
  const double factor = static_cast<double>(state.range(2)) / image.width();
  for (auto _ : state) {
    auto out = torvix::Capture::resize(image, factor);
    benchmark::DoNotOptimize(out->row(0));
  }
  setCounters(state, image, 0);
}

// libyuv's interleaved call alone (at eight times smaller it aliases; see
// image_codec.cpp).
void BM_BareResize(benchmark::State& state) {
  const Bitmap image =
      makeDesktopFrame(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), true);
  const int w = static_cast<int>(state.range(2)), h = image.height() * w / image.width();
  std::vector<std::uint8_t> out(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4);
  for (auto _ : state) {
    libyuv::ARGBScale(image.row(0), static_cast<int>(image.stride()), image.width(), image.height(),
                      out.data(), w * 4, w, h, libyuv::kFilterBox);
    benchmark::DoNotOptimize(out.data());
  }
  setCounters(state, image, 0);
}

void BM_Base64(benchmark::State& state) {
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(state.range(0)));
  std::mt19937 random(5);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
  for (auto _ : state) {
    auto text = torvix::Capture::base64(bytes);
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// Arguments: frame width, dense text (0 or 1).
const std::vector<std::vector<std::int64_t>> kFrames{{1920, 3840}, {0, 1}};
BENCHMARK(BM_PipelinePng)->ArgsProduct(kFrames)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BarePng)->ArgsProduct(kFrames)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BarePngChoice)
    ->ArgsProduct({{1920, 3840}, {1}, {0, 1, 2, 3, 4}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PipelineJpeg)->ArgsProduct(kFrames)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareJpeg)->ArgsProduct(kFrames)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PipelineRecording)->ArgsProduct(kFrames)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareRecording)->ArgsProduct(kFrames)->Unit(benchmark::kMillisecond);
// 4K to the recording profile; a 1440x900-point display at scale 2, and a
// 1280x800 one, to preview width (a whole and a fractional ratio).
const std::vector<std::int64_t> kResizes[] = {
    {3840, 2160, 1920}, {2880, 1800, 360}, {2560, 1600, 360}};
BENCHMARK(BM_PipelineResize)
    ->Args(kResizes[0])
    ->Args(kResizes[1])
    ->Args(kResizes[2])
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareResize)
    ->Args(kResizes[0])
    ->Args(kResizes[1])
    ->Args(kResizes[2])
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Base64)->Arg(1572864)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
