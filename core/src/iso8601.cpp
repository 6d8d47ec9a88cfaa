/*
 * Converts between ISO 8601 date-time text and points in time. Parsing is one strict pass from
 * left to right: a cursor takes date, time, fraction and zone in turn, and the first mismatch
 * gives nullopt. Calendar and clock ranges are checked only once the whole text has matched.
 * Writing goes the other way, in UTC with a closing "Z".
 */
#include "torvix/core/iso8601.hpp"

#include <cstdint>
#include <cstdio>

namespace torvix::Iso8601 {

namespace {

using namespace std::chrono;

// A cursor over the text that reads fixed-width digit fields and literals.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  // On failure neither the cursor nor `out` changes. The subtraction cannot wrap, because pos_
  // never passes the end of the text.
  bool digits(std::size_t width, int& out) {
    if (text_.size() - pos_ < width) return false;
    int value = 0;
    for (std::size_t i = 0; i < width; ++i) {
      const char c = text_[pos_ + i];
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    pos_ += width;
    out = value;
    return true;
  }

  bool literal(char c) {
    if (pos_ >= text_.size() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }

  bool peek(char c) const { return pos_ < text_.size() && text_[pos_] == c; }

  // One or more digits read as a fraction of a second, kept to the microsecond.
  bool fraction(microseconds& out) {
    std::int64_t micros = 0;
    std::size_t count = 0;
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
      // Digits after the sixth are consumed but dropped, so the fraction is cut, not rounded, and
      // `micros` cannot overflow however many digits follow.
      if (count < 6) micros = micros * 10 + (text_[pos_] - '0');
      ++count;
      ++pos_;
    }
    if (count == 0) return false;
    // Scales a short fraction up to microseconds: "5" has count 1, so five multiplications turn 5
    // into 500000.
    for (std::size_t i = count; i < 6; ++i) micros *= 10;
    out = microseconds(micros);
    return true;
  }

  bool atEnd() const { return pos_ == text_.size(); }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// "Z", or a sign and HH:MM; the offset east of UTC.
bool readZone(Reader& in, minutes& offset) {
  if (in.literal('Z')) {
    offset = minutes(0);
    return true;
  }
  int sign = 0;
  if (in.literal('+')) {
    sign = 1;
  } else if (in.literal('-')) {
    sign = -1;
  } else {
    return false;
  }
  int hh = 0, mm = 0;
  if (!in.digits(2, hh) || !in.literal(':') || !in.digits(2, mm)) return false;
  if (hh > 23 || mm > 59) return false;
  // The sign covers hours and minutes together: "-05:30" gives -330.
  offset = minutes(sign * (hh * 60 + mm));
  return true;
}

std::optional<Instant> parse(std::string_view text, bool withFraction) {
  Reader in(text);
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  if (!in.digits(4, y) || !in.literal('-') || !in.digits(2, mo) || !in.literal('-') ||
      !in.digits(2, d)) {
    return std::nullopt;
  }
  if (!in.literal('T') || !in.digits(2, h) || !in.literal(':') || !in.digits(2, mi) ||
      !in.literal(':') || !in.digits(2, s)) {
    return std::nullopt;
  }
  microseconds fraction{0};
  if (withFraction) {
    if (!in.literal('.') || !in.fraction(fraction)) return std::nullopt;
  } else if (in.peek('.')) {
    return std::nullopt;
  }
  minutes offset{0};
  if (!readZone(in, offset) || !in.atEnd()) return std::nullopt;

  const year_month_day date{year(y), month(static_cast<unsigned>(mo)),
                            day(static_cast<unsigned>(d))};
  // Must precede the sys_days conversion, which needs a real date: 2023-02-29 stops here. A leap
  // second written as 60 is refused too.
  if (!date.ok() || h > 23 || mi > 59 || s > 59) return std::nullopt;
  const Instant local = sys_days(date) + hours(h) + minutes(mi) + seconds(s) + fraction;
  // An offset east of UTC is ahead of it, hence the subtraction: 12:00:00+02:00 becomes 10:00:00
  // UTC.
  return local - offset;
}

std::string write(system_clock::time_point time, bool withMilliseconds) {
  // floor rounds towards the past, which keeps the time of day non-negative before 1970: one
  // millisecond before the epoch is written as 1969-12-31T23:59:59.999Z.
  const auto ms = floor<milliseconds>(time);
  const auto midnight = floor<days>(ms);
  const year_month_day date(midnight);
  const hh_mm_ss<milliseconds> clock(ms - midnight);
  char buffer[40];
  const int y = static_cast<int>(date.year());
  const unsigned mo = static_cast<unsigned>(date.month()), d = static_cast<unsigned>(date.day());
  const long h = clock.hours().count(), mi = clock.minutes().count(),
             s = static_cast<long>(clock.seconds().count());
  if (withMilliseconds) {
    std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02ld:%02ld:%02ld.%03ldZ", y, mo, d, h, mi,
                  s, static_cast<long>(clock.subseconds().count()));
  } else {
    std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02ld:%02ld:%02ldZ", y, mo, d, h, mi, s);
  }
  return buffer;
}

}  // namespace

// The fraction is mandatory here and refused by the function below, so no text is accepted by
// both.
std::optional<Instant> parseWithFractionalSeconds(std::string_view text) {
  return parse(text, true);
}

std::optional<Instant> parseWithoutFractionalSeconds(std::string_view text) {
  return parse(text, false);
}

double secondsSinceEpoch(Instant instant) {
  return static_cast<double>(instant.time_since_epoch().count()) / 1'000'000.0;
}

std::string writeWholeSeconds(std::chrono::system_clock::time_point time) {
  return write(time, false);
}

std::string writeMilliseconds(std::chrono::system_clock::time_point time) {
  return write(time, true);
}

}  // namespace torvix::Iso8601
