/*
 * Exercises the capture image path from raw pixels to encoded text: bitmaps are adopted, cropped,
 * resized, encoded as PNG or JPEG, and turned into base64. Most inputs are painted in code, so an
 * expected pixel can be worked out from its coordinates, and encoded results are decoded again
 * before their pixels are compared. Where a quality setting has to be pinned down, bytes are
 * compared with a direct TurboJPEG encoding instead. The last tests cover a compressor that
 * outlives one encoding: it is lent out through a lease, taken back when the lease ends, and
 * dropped after a while without use.
 */
#include "capture/image_codec.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <turbojpeg.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "capture/jpeg_compressor.hpp"
#include "e2e/capture_image_decoding.hpp"
#include "support/helper_process.hpp"
#include "torvix/core/provider_error.hpp"

namespace torvix::Capture {
namespace {

using testing::decodeJpeg;
using testing::decodePng;
using testing::DecodedImage;

// A bitmap whose pixel (x, y) is paint(x, y) as 0xRRGGBBAA.
Bitmap makeBitmap(int width, int height, const std::function<std::uint32_t(int, int)>& paint) {
  // An empty result becomes an exception, so a failed allocation ends the calling test with a
  // message instead of dereferencing an empty optional.
  std::optional<Bitmap> b = Bitmap::allocate(width, height);
  if (!b) throw std::runtime_error("allocation failed");
  for (int y = 0; y < height; ++y) {
    // Each row is asked for separately, so the loop relies on nothing about the distance between
    // rows.
    std::uint8_t* row = b->mutableRow(y);
    for (int x = 0; x < width; ++x) {
      const std::uint32_t c = paint(x, y);
      // Shifting puts red at the lowest address whatever the machine's byte order: 0x336699FF is
      // stored as 33 66 99 FF. Copying the integer whole would reverse the bytes on a
      // little-endian machine.
      row[x * 4 + 0] = static_cast<std::uint8_t>(c >> 24);
      row[x * 4 + 1] = static_cast<std::uint8_t>(c >> 16);
      row[x * 4 + 2] = static_cast<std::uint8_t>(c >> 8);
      row[x * 4 + 3] = static_cast<std::uint8_t>(c);
    }
  }
  return *b;
}

Bitmap solid(int width, int height, std::uint32_t rgba) {
  return makeBitmap(width, height, [rgba](int, int) { return rgba; });
}

// Left half red, right half blue, with a green band along the top quarter:
// enough structure to tell a crop or a scale that lands in the wrong place.
std::uint32_t quadrants(int x, int y, int width, int height) {
  // The band is tested first, so it wins over both halves. In a 400x200 image it covers rows 0 to
  // 49, and below it red ends at column 199.
  if (y < height / 4) return 0x00FF00FF;
  return x < width / 2 ? 0xFF0000FF : 0x0000FFFF;
}

// A fixed seed gives the same pixels on each run, which the byte-for-byte JPEG comparisons and the
// size limits below depend on. The mask keeps 24 random colour bits and the alpha is forced to
// 255, so the noise is opaque.
Bitmap noise(int width, int height, unsigned seed) {
  std::mt19937 random(seed);
  return makeBitmap(width, height, [&](int, int) { return (random() & 0xFFFFFF00u) | 0xFF; });
}

// ---------------------------------------------------------------------------

TEST(BitmapTest, AdoptTakesTheFramesPixelsAndRefusesShortBuffers) {
  // Eight bytes are exactly two RGBA pixels. The first byte of each must come back as the top byte
  // of pixel(), so 1, 2, 3, 4 reads as 0x01020304.
  platform::Image frame{2, 1, {1, 2, 3, 4, 5, 6, 7, 8}};
  std::optional<Bitmap> b = Bitmap::adopt(frame);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->pixel(0, 0), 0x01020304u);
  EXPECT_EQ(b->pixel(1, 0), 0x05060708u);

  // A 2x2 image needs 16 bytes, so 15 is the closest buffer that must be refused.
  EXPECT_FALSE(Bitmap::adopt(platform::Image{2, 2, std::vector<std::uint8_t>(15)}));
  // With a width of 0 an empty buffer is not too short, so the refusal has to come from the size
  // itself.
  EXPECT_FALSE(Bitmap::adopt(platform::Image{0, 2, {}}));
}

TEST(BitmapTest, CropIsAViewOfTheRightPixelsAndRejectsRectanglesOutside) {
  // Each pixel carries its own position, x in red and y in green. The crop's corner (0, 0) must
  // therefore read 03 02, and its last pixel (3, 2) must read 06 04, which is 3+3 and 2+2.
  const Bitmap b = makeBitmap(
      8, 6, [](int x, int y) { return static_cast<std::uint32_t>((x << 24) | (y << 16) | 0xFF); });
  std::optional<Bitmap> c = b.cropped({3, 2, 4, 3});
  ASSERT_TRUE(c);
  EXPECT_EQ(c->width(), 4);
  EXPECT_EQ(c->height(), 3);
  EXPECT_EQ(c->pixel(0, 0), 0x030200FFu);
  EXPECT_EQ(c->pixel(3, 2), 0x060400FFu);

  // In turn: columns 5 to 8 of an image whose last is 7, rows 4 to 6 where the last is 5, a
  // negative start, and no width. cropped() refuses such rectangles rather than clipping them;
  // clipping is the job of cropInPixels.
  for (const PixelRect& outside : {PixelRect{5, 0, 4, 1}, PixelRect{0, 4, 1, 3},
                                   PixelRect{-1, 0, 2, 2}, PixelRect{0, 0, 0, 3}}) {
    EXPECT_FALSE(b.cropped(outside))
        << outside.x << "," << outside.y << " " << outside.width << "x" << outside.height;
  }
}

// ---------------------------------------------------------------------------

TEST(CropInPixelsTest, ScalesRoundsOutwardsAndClipsToTheImage) {
  struct Case {
    const char* name;
    platform::Rect points;
    double scale;
    std::optional<PixelRect> expected;
  };
  // Edges are scaled first, then the near edge is rounded down and the far edge up. For the
  // fractions, x runs from 20.6 to 31, giving 20 to 31 and a width of 11; y runs from 41.2 to
  // 51.6, giving 41 to 52 and a height of 11. Rounding the width on its own could cut off a partly
  // covered pixel. In the overflow cases 1e308 times 2 is infinite: an infinite far edge is still
  // clipped to 800, but a start at minus infinity with an infinite width has no usable far edge.
  const Case cases[] = {
      {"inside, scale 2", platform::Rect::make(10, 20, 30, 40), 2.0, PixelRect{20, 40, 60, 80}},
      {"fractions round outwards", platform::Rect::make(10.3, 20.6, 5.2, 5.2), 2.0,
       PixelRect{20, 41, 11, 11}},
      {"partly outside the top left", platform::Rect::make(-50, -10, 100, 30), 2.0,
       PixelRect{0, 0, 100, 40}},
      {"partly outside the bottom right", platform::Rect::make(700, 400, 300, 300), 1.0,
       PixelRect{700, 400, 100, 200}},
      {"wholly outside", platform::Rect::make(900, 0, 10, 10), 1.0, std::nullopt},
      {"touching the far edge only", platform::Rect::make(800, 0, 10, 10), 1.0, std::nullopt},
      {"not finite", platform::Rect::make(std::nan(""), 0, 10, 10), 1.0, std::nullopt},
      {"far to the left, overflowing once scaled", platform::Rect::make(-1e308, 0, 1e308, 10), 2.0,
       std::nullopt},
      {"wider than infinity", platform::Rect::make(0, 0, 1e308, 10), 2.0, PixelRect{0, 0, 800, 20}},
      {"huge but finite", platform::Rect::make(-1e300, -1e300, 2e300, 2e300), 1.0,
       PixelRect{0, 0, 800, 600}},
  };
  for (const Case& c : cases) {
    // The image is 800x600 for each case. Comparing optionals also checks that nothing is returned
    // when no pixel is left, as for a rectangle starting at x 800, one past the last column.
    EXPECT_EQ(cropInPixels(c.points, c.scale, 800, 600), c.expected) << c.name;
  }
}

// ---------------------------------------------------------------------------

TEST(ResizeTest, SidesAreTheWholePartOfSideTimesFactor) {
  struct Case {
    int width, height;
    double factor;
    int expectedWidth, expectedHeight;
  };
  // Both sides are cut to whole pixels after multiplying. The factor 1920/3000 has no exact binary
  // form, so a product landing a hair below 1920 or 1280 must not lose a pixel to the truncation.
  const Case cases[] = {
      {3840, 2160, 0.5, 1920, 1080},
      {3000, 2000, 1920.0 / 3000.0, 1920, 1280},  // exact in decimals, not in binary
      {2880, 1800, 360.0 / 2880.0, 360, 225},
      {1437, 901, 360.0 / 1437.0, 360, 225},  // 225.69...: truncated, not rounded
      {100, 50, 3.6, 360, 180},               // small displays are scaled up to preview width
  };
  for (const Case& c : cases) {
    std::optional<Bitmap> out = resize(solid(c.width, c.height, 0x336699FF), c.factor);
    ASSERT_TRUE(out) << c.width << "x" << c.height;
    EXPECT_EQ(out->width(), c.expectedWidth) << c.width << "x" << c.height << " * " << c.factor;
    EXPECT_EQ(out->height(), c.expectedHeight) << c.width << "x" << c.height << " * " << c.factor;
  }
}

TEST(ResizeTest, RefusesFactorsThatLeaveNoPixels) {
  const Bitmap b = solid(100, 10, 0xFFFFFFFF);
  // One side reaching zero is enough for a refusal: 0.05 leaves 5 columns, but 10 rows become 0.5
  // and so none. At the other end, 1e9 would ask for 1e11 columns, more than an int can hold.
  for (double factor :
       {0.0, -1.0, 0.05, std::nan(""), std::numeric_limits<double>::infinity(), 1e9}) {
    EXPECT_FALSE(resize(b, factor)) << factor;
  }
}

TEST(ResizeTest, ShrinkingAveragesAreasAndKeepsRegionsInPlace) {
  // One-pixel black and white columns average to mid grey: a nearest-pixel
  // scale would give pure black or pure white.
  // The same holds for wider stripes at the large ratios of previews, where a
  // filter that samples only part of each area aliases towards black or white.
  // Whole ratios only: at 2560 to 360 a box of 7 or 8 pixels holds 3 or 4
  // white ones, so the exact average varies from pixel to pixel.
  struct Stripes {
    int width, period, targetWidth;
  };
  // In each entry the shrink ratio equals the stripe period, for example 2880 / 360 = 8. Every
  // target pixel then covers one full period, half white and half black, and averages 127.5. A new
  // entry has to keep width / targetWidth equal to an even period, or the expected grey no longer
  // holds.
  for (const Stripes& c : {Stripes{64, 2, 32}, Stripes{2880, 8, 360}, Stripes{2880, 6, 480},
                           Stripes{3600, 10, 360}, Stripes{3840, 2, 1920}}) {
    const Bitmap stripes = makeBitmap(c.width, 64, [&](int x, int) {
      return x % c.period < c.period / 2 ? 0xFFFFFFFFu : 0x000000FFu;
    });
    std::optional<Bitmap> grey = resize(stripes, static_cast<double>(c.targetWidth) / c.width);
    ASSERT_TRUE(grey);
    ASSERT_EQ(grey->width(), c.targetWidth);
    // The outermost columns are left out, so the check does not depend on how the scaler treats
    // the image border.
    for (int x = 1; x < grey->width() - 1; ++x) {
      // The stripes are grey and vertical, so the red channel of one row stands for the whole
      // picture. The tolerance of 2 leaves room for rounding 127.5 either way.
      ASSERT_NEAR(static_cast<int>(grey->pixel(x, grey->height() / 2) >> 24), 128, 2)
          << c.width << " -> " << c.targetWidth << " at x " << x;
    }
  }

  const int w = 400, h = 200;
  const Bitmap image = makeBitmap(w, h, [&](int x, int y) { return quadrants(x, y, w, h); });
  // The result is 100x50, with the band's edge at row 12.5 and the red and blue halves meeting at
  // column 50. The sampled points lie well away from both, where averaging equal pixels must give
  // the exact colour.
  std::optional<Bitmap> small = resize(image, 0.25);
  ASSERT_TRUE(small);
  EXPECT_EQ(small->pixel(5, 2), 0x00FF00FFu);    // top band
  EXPECT_EQ(small->pixel(10, 40), 0xFF0000FFu);  // left half
  EXPECT_EQ(small->pixel(90, 40), 0x0000FFFFu);  // right half
}

TEST(ResizeTest, ScalesACropFromItsOwnPixelsOnly) {
  const int w = 400, h = 200;
  const Bitmap image = makeBitmap(w, h, [&](int x, int y) { return quadrants(x, y, w, h); });
  // The crop starts exactly where blue begins, with red in the column just to its left and the
  // green band ending 50 rows above. A scaler reading past the view's left edge would mix red into
  // the first output column, which is why each pixel is compared exactly.
  std::optional<Bitmap> rightHalf = image.cropped({200, 100, 200, 100});
  ASSERT_TRUE(rightHalf);
  std::optional<Bitmap> out = resize(*rightHalf, 0.5);
  ASSERT_TRUE(out);
  for (int y = 0; y < out->height(); ++y) {
    for (int x = 0; x < out->width(); ++x)
      ASSERT_EQ(out->pixel(x, y), 0x0000FFFFu) << x << "," << y;
  }
}

// ---------------------------------------------------------------------------

TEST(EncodeTest, PngIsLosslessForOpaqueTranslucentAndCroppedImages) {
  struct Case {
    const char* name;
    Bitmap image;
  };
  // Neighbouring pixels differ in both directions, so a shifted or sheared row shows up. The masks
  // wrap the values at 256, since the image is 300 pixels wide.
  const Bitmap big = makeBitmap(300, 200, [](int x, int y) {
    return static_cast<std::uint32_t>(((x & 0xFF) << 24) | ((y & 0xFF) << 16) |
                                      (((x + y) & 0xFF) << 8) | 0xFF);
  });
  const Case cases[] = {
      {"opaque", big},
      {"translucent", makeBitmap(17, 9,
                                 [](int x, int y) {
                                   // Alpha runs from 0 in the first column to 240 in the last, and
                                   // blue stays at 0x80. The fully transparent column still has
                                   // colour, so an encoder that premultiplies or clears hidden
                                   // pixels fails here.
                                   return static_cast<std::uint32_t>(
                                       (x * 15 << 24) | (y * 28 << 16) | 0x8000 | (x * 15));
                                 })},
      {"crop view with a wider stride", *big.cropped({33, 21, 101, 57})},
  };
  for (const Case& c : cases) {
    const Encoded e = encode(c.image, "png", false);
    EXPECT_EQ(e.format, "png") << c.name;
    EXPECT_EQ(e.width, c.image.width()) << c.name;
    EXPECT_EQ(e.height, c.image.height()) << c.name;
    std::optional<DecodedImage> d = decodePng(e.bytes);
    ASSERT_TRUE(d) << c.name;
    ASSERT_EQ(d->width, c.image.width()) << c.name;
    ASSERT_EQ(d->height, c.image.height()) << c.name;
    for (int y = 0; y < d->height; ++y) {
      for (int x = 0; x < d->width; ++x) {
        const auto p = d->at(x, y);
        // The decoded channels are packed back into the 0xRRGGBBAA layout that pixel() returns, so
        // alpha is compared along with the colours.
        const std::uint32_t got =
            static_cast<std::uint32_t>((p.r << 24) | (p.g << 16) | (p.b << 8) | p.a);
        ASSERT_EQ(got, c.image.pixel(x, y)) << c.name << " at " << x << "," << y;
      }
    }
  }
}

TEST(EncodeTest, JpegKeepsSizeAndColoursAndAnyOtherFormatIsJpeg) {
  const int w = 320, h = 240;
  const Bitmap image = makeBitmap(w, h, [&](int x, int y) { return quadrants(x, y, w, h); });
  // A format the encoder does not produce falls back to JPEG, and the result must name the format
  // really written, not the one asked for.
  for (const char* format : {"jpeg", "heic"}) {
    const Encoded e = encode(image, format, false);
    EXPECT_EQ(e.format, "jpeg") << format;
    std::optional<DecodedImage> d = decodeJpeg(e.bytes);
    ASSERT_TRUE(d) << format;
    EXPECT_EQ(d->width, w);
    EXPECT_EQ(d->height, h);
    // The points sit far from the borders between colours, where JPEG blurs, and 12 is the
    // allowance for its loss inside flat areas.
    EXPECT_TRUE(d->near(160, 20, 0x00FF00, 12));
    EXPECT_TRUE(d->near(60, 150, 0xFF0000, 12));
    EXPECT_TRUE(d->near(260, 150, 0x0000FF, 12));
  }
}

// A display server's lent pixels (blue first, the fourth byte unused and
// here deliberately not 255) encode to the same pictures as RGBA ones: PNG
// exactly, JPEG within its loss, whole, cropped and scaled.
TEST(EncodeTest, LentBgrxPixelsEncodeAsTheirColoursWhateverTheUnusedByteHolds) {
  const int w = 320, h = 240;
  // Each row takes 1280 bytes of pixels and 16 of zero padding. Code that steps by width times 4
  // would drift by four pixels a row.
  const std::size_t stride = static_cast<std::size_t>(w) * 4 + 16;  // rows padded apart
  auto pixels = std::make_shared<std::vector<std::uint8_t>>(stride * h, 0);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const std::uint32_t c = quadrants(x, y, w, h) | static_cast<std::uint32_t>(x & 0x0F);
      std::uint8_t* p = pixels->data() + y * stride + x * 4;
      p[0] = static_cast<std::uint8_t>(c >> 8);   // blue
      p[1] = static_cast<std::uint8_t>(c >> 16);  // green
      p[2] = static_cast<std::uint8_t>(c >> 24);  // red
      p[3] = static_cast<std::uint8_t>(x);        // unused
    }
  }
  // The pointer shares ownership with the vector while pointing at its first byte, so the pixels
  // stay alive as long as any copy of it does, even after the local vector pointer is gone. The
  // frame's own buffer is left empty.
  platform::Image frame{
      w, h, {}, std::shared_ptr<const std::uint8_t>(pixels, pixels->data()), stride};
  const std::optional<Bitmap> lent = Bitmap::adopt(frame);
  ASSERT_TRUE(lent);
  // The order is still blue first, so adopting did not rearrange the pixels, and pixel() does the
  // conversion on reading. At x 260 the unused byte holds 4, yet the alpha must read FF and the
  // bitmap must count as opaque.
  EXPECT_EQ(lent->order(), Bitmap::Order::bgrx);
  EXPECT_TRUE(lent->isOpaque());
  EXPECT_EQ(lent->pixel(260, 150), 0x0000FFFFu);
  const Bitmap rgba = makeBitmap(w, h, [&](int x, int y) { return lent->pixel(x, y); });

  struct Case {
    const char* name;
    Bitmap lent;
    Bitmap rgba;
  };
  const Case cases[] = {
      {"whole", *lent, rgba},
      {"cropped", *lent->cropped({33, 21, 101, 57}), *rgba.cropped({33, 21, 101, 57})},
      {"scaled", *resize(*lent, 0.5), *resize(rgba, 0.5)},
  };
  for (const Case& c : cases) {
    const std::optional<DecodedImage> png = decodePng(encode(c.lent, "png", false).bytes);
    const std::optional<DecodedImage> expected = decodePng(encode(c.rgba, "png", false).bytes);
    ASSERT_TRUE(png && expected) << c.name;
    EXPECT_EQ(png->width, c.rgba.width()) << c.name;
    EXPECT_EQ(png->rgba, expected->rgba) << c.name;
    const std::optional<DecodedImage> jpeg = decodeJpeg(encode(c.lent, "jpeg", false).bytes);
    const std::optional<DecodedImage> jpegExpected =
        decodeJpeg(encode(c.rgba, "jpeg", false).bytes);
    ASSERT_TRUE(jpeg && jpegExpected) << c.name;
    // Equality is required although JPEG is lossy: both bitmaps hold the same colours and go
    // through the same settings, so the loss must be the same too.
    EXPECT_EQ(jpeg->rgba, jpegExpected->rgba) << c.name;
  }
  // Lent pixels too short for their rows are refused like a short RGBA buffer.
  frame.lentStride = static_cast<std::size_t>(w) * 4 - 1;
  // A row of 320 pixels needs 1280 bytes, and this stride is 1279.
  EXPECT_FALSE(Bitmap::adopt(frame));
}

TEST(EncodeTest, RecordingProfileBoundsTheLongerSideTo1920) {
  struct Case {
    int width, height, expectedWidth, expectedHeight;
  };
  // The longer side sets the factor for both. For 1200x2400 it is 1920 / 2400 = 0.8, which makes
  // the width 960. For 1921x1081 the height comes to 1080.4 and is cut to 1080.
  const Case cases[] = {
      {3840, 2160, 1920, 1080},
      {1920, 1200, 1920, 1200},  // at the limit: untouched
      {1200, 2400, 960, 1920},   // portrait: the height is the longer side
      {1921, 1081, 1920, 1080},
  };
  for (const Case& c : cases) {
    const Bitmap image = makeBitmap(
        c.width, c.height, [&](int x, int y) { return quadrants(x, y, c.width, c.height); });
    const Encoded e = encode(image, "jpeg", true);
    EXPECT_EQ(e.format, "jpeg");
    EXPECT_EQ(e.width, c.expectedWidth) << c.width << "x" << c.height;
    EXPECT_EQ(e.height, c.expectedHeight) << c.width << "x" << c.height;
    std::optional<DecodedImage> d = decodeJpeg(e.bytes);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->width, c.expectedWidth);
    EXPECT_EQ(d->height, c.expectedHeight);
    // The points are taken from the decoded size, at a quarter and three quarters across and three
    // quarters down, so they fall in the red and blue halves below the band in each case.
    EXPECT_TRUE(d->near(d->width / 4, d->height * 3 / 4, 0xFF0000, 12));
    EXPECT_TRUE(d->near(d->width * 3 / 4, d->height * 3 / 4, 0x0000FF, 12));
  }
}

// The bare TurboJPEG encoding of `image` at a quality, for comparison.
std::vector<std::uint8_t> bareJpeg(const Bitmap& image, int quality) {
  // Starting with a null buffer makes TurboJPEG allocate the output, which is why it is released
  // with tjFree after being copied. The bitmap must be in RGBA order; a blue-first one would come
  // out with red and blue swapped. A failed compression returns no bytes, which cannot match a
  // real encoding.
  tjhandle handle = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  const int failed =
      tjCompress2(handle, image.row(0), image.width(), static_cast<int>(image.stride()),
                  image.height(), TJPF_RGBX, &out, &size, codec::jpegSubsampling(), quality, 0);
  std::vector<std::uint8_t> bytes;
  if (failed == 0) bytes.assign(out, out + size);
  tjFree(out);
  tjDestroy(handle);
  return bytes;
}

TEST(EncodeTest, RecordingProfileLowersQualityOnlyUntilTheImageFits) {
  // Noise is close to the worst case for JPEG. Measured sizes of these
  // fixtures at 0.8 / 0.65 / 0.5: 1920x1080 1.39 / 1.06 / 0.85 MB,
  // 1920x1920 2.46 / 1.88 / 1.51 MB.
  struct Case {
    const char* name;
    Bitmap image;
    int expectedQuality;
  };
  // Quality starts at 80 and goes down through 65 to 50, stopping at the first size that fits. By
  // the sizes above, the noisy square is too big at 1.88 MB and passes at 1.51 MB. No side exceeds
  // 1920, so nothing is scaled first and the fixture itself can be given to bareJpeg.
  const Case cases[] = {
      {"flat content fits at once", solid(1920, 1080, 0x3366CCFF), 80},
      {"a noisy 1080p frame fits at once", noise(1920, 1080, 7), 80},
      {"a noisy square needs two steps down", noise(1920, 1920, 7), 50},
  };
  for (const Case& c : cases) {
    const Encoded e = encode(c.image, "jpeg", true);
    EXPECT_LE(e.bytes.size(), kRecordingTargetBytes) << c.name;
    // Equal bytes show which quality was used, which the size check alone cannot: a result lowered
    // further than needed would also fit.
    EXPECT_EQ(e.bytes, bareJpeg(c.image, c.expectedQuality)) << c.name;
  }
  // Without the profile the size does not matter.
  const Bitmap square = noise(1920, 1920, 7);
  EXPECT_EQ(encode(square, "jpeg", false).bytes, bareJpeg(square, 80));
}

TEST(EncodeTest, AnEmptyBitmapIsAnEncodingFailure) {
  // Catching the error by hand lets both its code and its message be checked. An exception of
  // another type leaves the test body and is reported by the framework as a failure.
  try {
    (void)encode(Bitmap(), "png", false);
    FAIL() << "expected a ProviderError";
  } catch (const ProviderError& e) {
    EXPECT_EQ(e.code(), "capture_unavailable");
    EXPECT_EQ(e.message(), "Image encoding failed");
  }
}

// ---------------------------------------------------------------------------

TEST(Base64Test, StandardAlphabetWithPaddingAndNoLineBreaks) {
  struct Case {
    std::string in, out;
  };
  // The inputs cover the three possible remainders: one byte left over gives two padding signs,
  // two give one, and none gives no padding. The bytes FB FF FE split into the six-bit values 62,
  // 63, 63, 62, which spell +//+.
  const Case cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foobar", "Zm9vYmFy"},
      {"\xfb\xff\xfe", "+//+"},  // the two characters that differ between alphabets
  };
  for (const Case& c : cases) {
    const std::vector<std::uint8_t> bytes(c.in.begin(), c.in.end());
    EXPECT_EQ(base64(bytes), c.out) << c.in;
  }
}

TEST(Base64Test, LongInputsJoinAcrossEncoderCallsWithoutBreaks) {
  std::mt19937 random(11);
  // This is 6291458 bytes, two more than a multiple of three, so the text must end in a short
  // group: (6291458 + 2) / 3 = 2097153 groups, or 8388612 characters. Padding may appear at the
  // end only, and the round trip below would expose a piece encoded on its own with padding in the
  // middle.
  std::vector<std::uint8_t> bytes(3 * 1024 * 1024 * 2 + 2);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
  const std::string text = base64(bytes);
  EXPECT_EQ(text.size(), (bytes.size() + 2) / 3 * 4);
  EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos);
  EXPECT_EQ(testing::fromBase64(text), bytes);
}

// ---------------------------------------------------------------------------
// The kept JPEG compressor

TEST(KeptJpegCompressorTest, ImagesEncodeAsWithTheirOwnCompressorWhetherTheKeptOneIsFreeOrHeld) {
  KeptJpegCompressor kept;
  // A small image, then a larger one (a new buffer), then a small one again
  // (the larger buffer reused): each as a compressor of its own makes it.
  for (const Bitmap& image : {noise(64, 48, 1), noise(300, 200, 2), noise(64, 48, 3)}) {
    // Without the last argument an encoding uses a compressor of its own, which gives the
    // reference bytes. Leftovers from a previous, larger image in the reused buffer would show as
    // a difference.
    EXPECT_EQ(encode(image, "jpeg", false, &kept).bytes, encode(image, "jpeg", false).bytes);
  }
  // The recording profile's tries all go through the same compressor.
  const Bitmap dense = noise(1600, 1200, 4);
  EXPECT_EQ(encode(dense, "jpeg", true, &kept).bytes, encode(dense, "jpeg", true).bytes);

  // The lease lives until the end of the test, so the encoding below runs while the kept
  // compressor is taken. A second take must come back empty at once; waiting for the lease on this
  // same thread would never end.
  std::optional<KeptJpegCompressor::Lease> held = kept.take(1024);
  ASSERT_TRUE(held);
  EXPECT_FALSE(kept.take(1024)) << "the kept compressor is lent to one encoding at a time";
  const Bitmap image = noise(64, 48, 5);
  EXPECT_EQ(encode(image, "jpeg", false, &kept).bytes, encode(image, "jpeg", false).bytes)
      << "an encoding while it is held uses one of its own";
}

TEST(KeptJpegCompressorTest, TheBufferIsReusedWhileLargeEnoughAndEverythingGoesOnceIdle) {
  KeptJpegCompressor kept;
  unsigned char* first = nullptr;
  {
    // The inner scopes matter: each lease gives the compressor back at its closing brace, and
    // without that the next take would be refused.
    std::optional<KeptJpegCompressor::Lease> lease = kept.take(100000);
    ASSERT_TRUE(lease);
    EXPECT_GE(lease->capacity(), 100000u);
    // The address is kept for comparison and is not read through once the lease has ended.
    first = lease->buffer();
  }
  {
    std::optional<KeptJpegCompressor::Lease> lease = kept.take(50000);
    ASSERT_TRUE(lease);
    // A smaller request must get the same memory, so the buffer neither shrinks nor moves while it
    // is large enough.
    EXPECT_EQ(lease->buffer(), first);
  }
  {
    std::optional<KeptJpegCompressor::Lease> lease = kept.take(200000);
    ASSERT_TRUE(lease);
    EXPECT_GE(lease->capacity(), 200000u);
  }
  // Returning a lease does not free anything at once. This check has to run before the idle time
  // has passed, so nothing slow should be put between it and the block above.
  EXPECT_TRUE(kept.holding());
  // The release has to happen by itself, with no further take or encoding to trigger it, so the
  // test can only poll; ten seconds is the upper limit, not a fixed wait.
  EXPECT_TRUE(testing::eventually([&] { return !kept.holding(); }, std::chrono::seconds(10)))
      << "the compressor and its buffer are let go once idle";
  // And set up again by the next encoding.
  const Bitmap image = noise(64, 48, 6);
  EXPECT_EQ(encode(image, "jpeg", false, &kept).bytes, encode(image, "jpeg", false).bytes);
  EXPECT_TRUE(kept.holding());
}

}  // namespace
}  // namespace torvix::Capture
