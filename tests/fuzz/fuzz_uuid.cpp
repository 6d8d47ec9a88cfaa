// Reading UUID text. Only the 36-character form reads; what reads is written
// back in either letter case as the same sixteen bytes.
#include <cctype>
#include <string>

#include "fuzz_support.hpp"
#include "torvix/core/uuid.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace torvix;
  const std::string_view text = fuzz::asText(data, size);
  const std::optional<Uuid::Bytes> bytes = Uuid::parse(text);
  if (!bytes) {
    TORVIX_FUZZ_CHECK(!Uuid::canonical(text, Uuid::LetterCase::lower));
    return 0;
  }
  TORVIX_FUZZ_CHECK(text.size() == 36);
  for (const Uuid::LetterCase letterCase : {Uuid::LetterCase::lower, Uuid::LetterCase::upper}) {
    const std::string written = Uuid::format(*bytes, letterCase);
    TORVIX_FUZZ_CHECK(Uuid::parse(written) == bytes);
    std::string expected(text);
    for (char& c : expected) {
      const auto u = static_cast<unsigned char>(c);
      c = static_cast<char>(letterCase == Uuid::LetterCase::lower ? std::tolower(u)
                                                                  : std::toupper(u));
    }
    TORVIX_FUZZ_CHECK(written == expected);
    TORVIX_FUZZ_CHECK(Uuid::canonical(text, letterCase) == expected);
  }
  return 0;
}
