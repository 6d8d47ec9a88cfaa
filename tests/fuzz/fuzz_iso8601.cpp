// Reading ISO 8601 internet date-times. At most one of the two forms accepts
// a text, and what either accepts is written back as the same instant.
#include <chrono>

#include "fuzz_support.hpp"
#include "torvix/core/iso8601.hpp"

namespace {

using namespace torvix;
using namespace std::chrono;

// The writers take the system clock's time points, which span the years
// 1678 to 2262 only; the reader accepts any four-digit year.
bool writable(Iso8601::Instant instant) {
  return instant > time_point_cast<microseconds>(system_clock::time_point::min()) + days(1) &&
         instant < time_point_cast<microseconds>(system_clock::time_point::max()) - days(1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::asText(data, size);
  const std::optional<Iso8601::Instant> fractional = Iso8601::parseWithFractionalSeconds(text);
  const std::optional<Iso8601::Instant> whole = Iso8601::parseWithoutFractionalSeconds(text);
  TORVIX_FUZZ_CHECK(!(fractional && whole));

  if (fractional && writable(*fractional)) {
    const auto instant = time_point_cast<system_clock::duration>(*fractional);
    const std::string written = Iso8601::writeMilliseconds(instant);
    TORVIX_FUZZ_CHECK(Iso8601::parseWithFractionalSeconds(written) ==
                      floor<milliseconds>(*fractional));
  }
  if (whole && writable(*whole)) {
    const auto instant = time_point_cast<system_clock::duration>(*whole);
    const std::string written = Iso8601::writeWholeSeconds(instant);
    TORVIX_FUZZ_CHECK(Iso8601::parseWithoutFractionalSeconds(written) == *whole);
  }
  return 0;
}
