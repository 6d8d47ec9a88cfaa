#pragma once
// Unicode text helpers (ICU). Every part of the helper that normalises, trims,
// counts or lower-cases text calls these; nothing else re-implements them.
// All strings are UTF-8. Invalid UTF-8 input is treated by replacing bad
// sequences with U+FFFD, never by throwing.
#include <cstddef>
#include <string>
#include <string_view>

namespace torvix::text {

// Whether the bytes are well-formed UTF-8 (no overlongs, no surrogates).
bool isValidUtf8(std::string_view s) noexcept;

// The bytes with every ill-formed sequence replaced by U+FFFD; valid input is
// returned unchanged. Use on every string that comes from the OS before it
// enters a JSON value.
std::string toValidUtf8(std::string_view s);

// Unicode canonical composition (NFC).
std::string nfc(std::string_view s);

// Trims, at both ends, the white-space-and-newline set: every character with the
// Unicode White_Space property (spaces, tabs, line and paragraph separators,
// CR, LF, NEL, ...).
std::string trimWhitespaceAndNewlines(std::string_view s);

// Trims, at both ends, Unicode space separators (general category Zs) and tabs,
// but not line breaks.
std::string trimSpacesAndTabs(std::string_view s);

// Number of user-perceived characters (extended grapheme clusters).
std::size_t graphemeCount(std::string_view s);

// The first n extended grapheme clusters of s (all of s when it has fewer).
std::string firstGraphemes(std::string_view s, std::size_t n);

// Full Unicode lower-casing (root locale).
std::string lowercased(std::string_view s);

// Full Unicode case folding, recomposed to NFC: two strings that differ only
// in letter case fold to the same text (ß and ss, Σ and ς included).
std::string caseFolded(std::string_view s);

// Number of UTF-16 code units of s.
std::size_t utf16Length(std::string_view s);

// Conversions between UTF-8 and UTF-16.
std::u16string toUtf16(std::string_view s);
std::string fromUtf16(std::u16string_view s);

}  // namespace torvix::text
