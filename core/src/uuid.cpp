/*
 * Converts UUIDs between raw bytes and 36-character text through libuuid. `random` and `canonical`
 * both finish in `format`, which alone decides the letter case, and `canonical` goes through
 * `parse` first, so it turns down whatever `parse` does.
 */
#include "torvix/core/uuid.hpp"

#include <uuid/uuid.h>

#include <cstring>

namespace torvix::Uuid {

namespace {
constexpr std::size_t textLength = 36;
}  // namespace

std::optional<Bytes> parse(std::string_view text) {
  // uuid_parse reads a NUL-terminated string; checking the length first keeps
  // an embedded NUL or trailing bytes from being cut off unnoticed.
  if (text.size() != textLength) return std::nullopt;
  char terminated[textLength + 1];
  std::memcpy(terminated, text.data(), textLength);
  terminated[textLength] = '\0';
  if (std::memchr(terminated, '\0', textLength) != nullptr) return std::nullopt;

  uuid_t raw;
  if (uuid_parse(terminated, raw) != 0) return std::nullopt;
  Bytes bytes;
  // Copies as many bytes as `Bytes` holds, so `Bytes` must be no larger than `uuid_t`.
  std::memcpy(bytes.data(), raw, bytes.size());
  return bytes;
}

std::string random(LetterCase letterCase) {
  uuid_t raw;
  ::uuid_generate_random(raw);
  Bytes bytes;
  std::memcpy(bytes.data(), raw, bytes.size());
  return format(bytes, letterCase);
}

std::string format(const Bytes& bytes, LetterCase letterCase) {
  uuid_t raw;
  std::memcpy(raw, bytes.data(), bytes.size());
  // libuuid writes 36 characters and a closing NUL, hence the extra byte; the returned string
  // leaves the NUL out.
  char text[textLength + 1];
  if (letterCase == LetterCase::upper) {
    uuid_unparse_upper(raw, text);
  } else {
    uuid_unparse_lower(raw, text);
  }
  return std::string(text, textLength);
}

std::optional<std::string> canonical(std::string_view text, LetterCase letterCase) {
  std::optional<Bytes> bytes = parse(text);
  if (!bytes) return std::nullopt;
  return format(*bytes, letterCase);
}

}  // namespace torvix::Uuid
