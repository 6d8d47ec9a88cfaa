#pragma once
// The digests bound exploration asks a client for.
#include <string>
#include <string_view>

namespace torvix::ctl {

// SHA-256 of the bytes as 64 lower-case hexadecimal characters.
[[nodiscard]] std::string sha256Hex(std::string_view bytes);

// SHA-256 of the bytes in unpadded URL-safe Base64: 43 characters from A-Z,
// a-z, 0-9, '-' and '_'.
[[nodiscard]] std::string sha256Base64Url(std::string_view bytes);

}  // namespace torvix::ctl
