#pragma once
// UUID text in its one canonical form: 36 characters, 8-4-4-4-12 hexadecimal
// digits separated by hyphens. Pure; built on libuuid so that what counts as a
// UUID here is what the system's own parser accepts.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace torvix::Uuid {

using Bytes = std::array<std::uint8_t, 16>;

enum class LetterCase { lower, upper };

// The sixteen bytes of `text` when it is a UUID in the 36-character form, with
// hexadecimal digits of either letter case; nullopt for anything else
// (braces, a "urn:uuid:" prefix, missing hyphens, surrounding blanks, a NUL).
[[nodiscard]] std::optional<Bytes> parse(std::string_view text);

// The 36-character text of the bytes in the given letter case.
[[nodiscard]] std::string format(const Bytes& bytes, LetterCase letterCase);

// A new random (version 4) UUID as 36-character text in the given case. The
// bytes come from the system's random source.
[[nodiscard]] std::string random(LetterCase letterCase);

// parse, then format in the given case: the canonical text of `text`, or
// nullopt when it is no UUID.
[[nodiscard]] std::optional<std::string> canonical(std::string_view text, LetterCase letterCase);

}  // namespace torvix::Uuid
