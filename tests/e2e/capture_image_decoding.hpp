#pragma once
// Decoders for the images the helper returns, used by the capture tests to
// check what an image really holds (its size and a few pixels) instead of
// trusting the numbers reported beside it. Header-only so that both the
// helper and the end-to-end test programs can use it.
#include <openssl/evp.h>
#include <png.h>
#include <turbojpeg.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace torvix::testing {

struct DecodedImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;  // straight alpha, no padding

  struct Rgb {
    int r = 0, g = 0, b = 0, a = 255;
  };
  Rgb at(int x, int y) const {
    const std::uint8_t* p = &rgba[(static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                                   static_cast<std::size_t>(x)) *
                                  4];
    return Rgb{p[0], p[1], p[2], p[3]};
  }
  // Whether the pixel is within `tolerance` of #rrggbb on every channel (JPEG
  // is lossy; PNG is checked with 0).
  bool near(int x, int y, std::uint32_t rgb, int tolerance) const {
    const Rgb c = at(x, y);
    const int want[] = {static_cast<int>(rgb >> 16) & 0xFF, static_cast<int>(rgb >> 8) & 0xFF,
                        static_cast<int>(rgb) & 0xFF};
    return std::abs(c.r - want[0]) <= tolerance && std::abs(c.g - want[1]) <= tolerance &&
           std::abs(c.b - want[2]) <= tolerance;
  }
};

inline std::optional<DecodedImage> decodePng(std::span<const std::uint8_t> bytes) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return std::nullopt;
  image.format = PNG_FORMAT_RGBA;
  DecodedImage out;
  out.width = static_cast<int>(image.width);
  out.height = static_cast<int>(image.height);
  out.rgba.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) {
    png_image_free(&image);
    return std::nullopt;
  }
  return out;
}

inline std::optional<DecodedImage> decodeJpeg(std::span<const std::uint8_t> bytes) {
  tjhandle handle = tjInitDecompress();
  if (!handle) return std::nullopt;
  int width = 0, height = 0, subsampling = 0, colorspace = 0;
  std::optional<DecodedImage> result;
  if (tjDecompressHeader3(handle, bytes.data(), bytes.size(), &width, &height, &subsampling,
                          &colorspace) == 0) {
    DecodedImage out;
    out.width = width;
    out.height = height;
    out.rgba.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
    if (tjDecompress2(handle, bytes.data(), bytes.size(), out.rgba.data(), width, 0, height,
                      TJPF_RGBA, 0) == 0) {
      result = std::move(out);
    }
  }
  tjDestroy(handle);
  return result;
}

// Standard Base64 with padding; nullopt for anything else (line breaks included).
inline std::optional<std::vector<std::uint8_t>> fromBase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 1);
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  std::size_t length = static_cast<std::size_t>(n);
  // EVP_DecodeBlock counts padding as zero bytes.
  if (!text.empty() && text.back() == '=') --length;
  if (text.size() >= 2 && text[text.size() - 2] == '=') --length;
  out.resize(length);
  return out;
}

// The image in `bytes` as the named format ("png" or "jpeg"); nullopt when
// the bytes are not a whole image of that format.
inline std::optional<DecodedImage> decodeImage(std::span<const std::uint8_t> bytes,
                                               std::string_view format) {
  if (format == "png") return decodePng(bytes);
  if (format == "jpeg") return decodeJpeg(bytes);
  return std::nullopt;
}

}  // namespace torvix::testing
