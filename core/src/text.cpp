#include "torvix/core/text.hpp"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>

namespace torvix::text {
namespace {

constexpr UChar32 kReplacement = 0xFFFD;

// ICU measures strings in int32_t. Nothing the helper handles comes near that
// (a request line is at most 1 MiB), so a longer string is a caller's bug.
std::int32_t icuLength(std::size_t size) {
  if (size > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    throw std::length_error("text longer than ICU can index");
  }
  return static_cast<std::int32_t>(size);
}

const std::uint8_t* bytes(std::string_view s) {
  return reinterpret_cast<const std::uint8_t*>(s.data());
}

// Length of the ASCII run at the start of s, eight bytes at a time: most text
// the helper handles is ASCII, and validating byte by byte is several times slower.
std::size_t asciiRun(std::string_view s) {
  constexpr std::uint64_t kHighBits = 0x8080808080808080u;
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, s.data() + i, 8);
    if ((word & kHighBits) != 0) break;
  }
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  return i;
}

bool isAscii(std::string_view s) { return asciiRun(s) == s.size(); }

// Decodes one code point at i (advancing i past it, or past the maximal ill-formed
// subpart, which then reads as U+FFFD).
UChar32 nextCodePoint(std::string_view s, std::int32_t& i, std::int32_t length) {
  UChar32 c = 0;
  U8_NEXT(bytes(s), i, length, c);
  return c < 0 ? kReplacement : c;
}

void throwIfFailed(UErrorCode status) {
  if (U_FAILURE(status)) throw std::runtime_error(u_errorName(status));
}

std::string toUtf8(const icu::UnicodeString& u) {
  std::string out;
  u.toUTF8String(out);
  return out;
}

icu::UnicodeString toUnicodeString(std::string_view s) {
  // fromUTF8 substitutes U+FFFD for ill-formed sequences, like toValidUtf8.
  return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), icuLength(s.size())));
}

// Trims code points that satisfy `drop` at both ends. The input is made valid first
// so that the result is always well-formed.
template <typename Predicate>
std::string trim(std::string_view input, Predicate drop) {
  const std::string valid = toValidUtf8(input);
  const std::string_view s = valid;
  const std::int32_t length = icuLength(s.size());
  std::int32_t begin = 0;
  while (begin < length) {
    std::int32_t next = begin;
    if (!drop(nextCodePoint(s, next, length))) break;
    begin = next;
  }
  // Walk forwards to the end of the last kept code point; stepping backwards
  // through UTF-8 would need ICU's casting macros.
  std::int32_t end = begin;
  for (std::int32_t i = begin; i < length;) {
    if (!drop(nextCodePoint(s, i, length))) end = i;
  }
  return std::string(
      s.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin)));
}

// Creating a character break iterator looks up its rules every time and costs
// several times more than cloning one. The prototype is built once, never given
// text and never iterated; cloning it only reads it, so threads may share it.
const icu::BreakIterator& characterBreakPrototype() {
  static const std::unique_ptr<const icu::BreakIterator> prototype = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<const icu::BreakIterator> created(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    throwIfFailed(status);
    return created;
  }();
  return *prototype;
}

std::unique_ptr<icu::BreakIterator> characterBreaks(const icu::UnicodeString& text) {
  std::unique_ptr<icu::BreakIterator> it(characterBreakPrototype().clone());
  if (!it) throw std::bad_alloc();
  it->setText(text);
  return it;
}

// In ASCII the only multi-character cluster is CR LF; every other character,
// controls included, stands alone. Returns the byte length of the first n clusters.
std::size_t asciiClusterPrefix(std::string_view s, std::size_t n, std::size_t* clusters) {
  std::size_t i = 0;
  std::size_t count = 0;
  while (i < s.size() && count < n) {
    i += (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') ? 2 : 1;
    ++count;
  }
  if (clusters != nullptr) *clusters = count;
  return i;
}

}  // namespace

bool isValidUtf8(std::string_view s) noexcept {
  if (s.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    return false;
  }
  const auto length = static_cast<std::int32_t>(s.size());
  std::int32_t i = 0;
  while (true) {
    i += static_cast<std::int32_t>(asciiRun(s.substr(static_cast<std::size_t>(i))));
    if (i >= length) return true;
    UChar32 c = 0;
    U8_NEXT(bytes(s), i, length, c);
    if (c < 0) return false;
  }
}

std::string toValidUtf8(std::string_view s) {
  if (isValidUtf8(s)) return std::string(s);
  const std::int32_t length = icuLength(s.size());
  std::string out;
  out.reserve(s.size() + 16);
  for (std::int32_t i = 0; i < length;) {
    const std::int32_t start = i;
    UChar32 c = 0;
    U8_NEXT(bytes(s), i, length, c);
    if (c < 0) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
  }
  return out;
}

std::string nfc(std::string_view s) {
  if (isAscii(s)) return std::string(s);  // ASCII has nothing to compose.
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* normalizer = icu::Normalizer2::getNFCInstance(status);
  throwIfFailed(status);
  const icu::UnicodeString u = toUnicodeString(s);
  // Most text is already composed; skip the copy then.
  if (normalizer->isNormalized(u, status) && U_SUCCESS(status)) return toUtf8(u);
  status = U_ZERO_ERROR;
  const icu::UnicodeString composed = normalizer->normalize(u, status);
  throwIfFailed(status);
  return toUtf8(composed);
}

std::string trimWhitespaceAndNewlines(std::string_view s) {
  return trim(s, [](UChar32 c) { return u_isUWhiteSpace(c) != 0; });
}

std::string trimSpacesAndTabs(std::string_view s) {
  return trim(s, [](UChar32 c) { return c == '\t' || u_charType(c) == U_SPACE_SEPARATOR; });
}

std::size_t graphemeCount(std::string_view s) {
  if (isAscii(s)) {
    std::size_t clusters = 0;
    asciiClusterPrefix(s, s.size(), &clusters);
    return clusters;
  }
  const icu::UnicodeString u = toUnicodeString(s);
  auto it = characterBreaks(u);
  std::size_t count = 0;
  it->first();
  while (it->next() != icu::BreakIterator::DONE) ++count;
  return count;
}

std::string firstGraphemes(std::string_view s, std::size_t n) {
  if (isAscii(s)) return std::string(s.substr(0, asciiClusterPrefix(s, n, nullptr)));
  const icu::UnicodeString u = toUnicodeString(s);
  auto it = characterBreaks(u);
  std::int32_t end = it->first();
  for (std::size_t i = 0; i < n; ++i) {
    const std::int32_t next = it->next();
    if (next == icu::BreakIterator::DONE) break;
    end = next;
  }
  return toUtf8(u.tempSubString(0, end));
}

std::string lowercased(std::string_view s) {
  if (isAscii(s)) {
    std::string out(s);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  icu::UnicodeString u = toUnicodeString(s);
  u.toLower(icu::Locale::getRoot());
  return toUtf8(u);
}

std::string caseFolded(std::string_view s) {
  if (isAscii(s)) return lowercased(s);
  icu::UnicodeString u = toUnicodeString(s);
  u.foldCase(U_FOLD_CASE_DEFAULT);
  return nfc(toUtf8(u));
}

std::size_t utf16Length(std::string_view s) {
  const std::int32_t length = icuLength(s.size());
  std::size_t units = 0;
  for (std::int32_t i = 0; i < length;) {
    units += static_cast<std::size_t>(U16_LENGTH(nextCodePoint(s, i, length)));
  }
  return units;
}

std::u16string toUtf16(std::string_view s) {
  const icu::UnicodeString u = toUnicodeString(s);
  return std::u16string(u.getBuffer(), static_cast<std::size_t>(u.length()));
}

std::string fromUtf16(std::u16string_view s) {
  // toUTF8String turns a lone surrogate into U+FFFD, as toValidUtf8 does with
  // an ill-formed UTF-8 sequence.
  return toUtf8(icu::UnicodeString(s.data(), icuLength(s.size())));
}

}  // namespace torvix::text
