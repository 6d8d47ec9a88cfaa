#include "torvix/core/json_writer.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace torvix::json {
namespace {

// Digits of the shortest round-tripping form and the decimal exponent n, so
// that the value is 0.d1d2...dk x 10^n (the names ECMAScript uses).
struct Decimal {
  bool negative = false;
  std::string_view digits;  // no leading or trailing zeros
  int n = 0;
};

// `buffer` receives the scientific form ("-1.32e+02") the view points into.
Decimal decompose(double value, std::array<char, 32>& buffer) {
  const std::to_chars_result written = std::to_chars(buffer.data(), buffer.data() + buffer.size(),
                                                     value, std::chars_format::scientific);
  const std::string_view form(buffer.data(), static_cast<std::size_t>(written.ptr - buffer.data()));
  Decimal d;
  std::size_t at = 0;
  if (form[at] == '-') {
    d.negative = true;
    ++at;
  }
  const std::size_t e = form.find('e', at);
  // "1.32" becomes "132" in place: the digit before the point moves right.
  if (form[at + 1] == '.') {
    buffer[at + 1] = buffer[at];
    ++at;
  }
  d.digits = std::string_view(buffer.data() + at, e - at);
  int exponent = 0;
  std::from_chars(form.data() + e + (form[e + 1] == '+' ? 2 : 1), form.data() + form.size(),
                  exponent);
  d.n = exponent + 1;
  return d;
}

// The layout of ECMAScript's Number::toString, into `text` (at least 32
// bytes: a sign, 17 digits, a point and an exponent, or up to 21 digits and
// up to 6 zeros after "0."). Returns the end.
char* layoutNumber(const Decimal& d, char* text) {
  const int k = static_cast<int>(d.digits.size());
  const int n = d.n;
  const auto copy = [&text](std::string_view part) {
    std::memcpy(text, part.data(), part.size());
    text += part.size();
  };
  const auto zeros = [&text](int count) {
    std::memset(text, '0', static_cast<std::size_t>(count));
    text += count;
  };
  if (d.negative) *text++ = '-';
  if (k <= n && n <= 21) {
    copy(d.digits);
    zeros(n - k);
  } else if (0 < n && n <= 21) {
    copy(d.digits.substr(0, static_cast<std::size_t>(n)));
    *text++ = '.';
    copy(d.digits.substr(static_cast<std::size_t>(n)));
  } else if (-6 < n && n <= 0) {
    copy("0.");
    zeros(-n);
    copy(d.digits);
  } else {
    *text++ = d.digits[0];
    if (k > 1) {
      *text++ = '.';
      copy(d.digits.substr(1));
    }
    *text++ = 'e';
    *text++ = n - 1 < 0 ? '-' : '+';
    text = std::to_chars(text, text + 4, std::abs(n - 1)).ptr;
  }
  return text;
}

template <typename Integer>
void appendInteger(std::string& out, Integer value) {
  std::array<char, 24> buffer{};
  const std::to_chars_result written =
      std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  out.append(buffer.data(), written.ptr);
}

void appendNumber(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  if (value == 0) {
    out += '0';
    return;
  }
  // Most measures on the wire are whole points and pixels: below 2^53 such a
  // value is its integer, written without the detour through the digits.
  if (std::fabs(value) < 0x1p53 && std::trunc(value) == value) {
    appendInteger(out, static_cast<std::int64_t>(value));
    return;
  }
  std::array<char, 32> scientific{};
  std::array<char, 48> text{};
  char* end = layoutNumber(decompose(value, scientific), text.data());
  out.append(text.data(), end);
}

// 0: copied as it is; otherwise the letter after the backslash ('u' for \u00xx).
constexpr std::array<char, 256> escapes = [] {
  std::array<char, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = 'u';
  table['\b'] = 'b';
  table['\t'] = 't';
  table['\n'] = 'n';
  table['\f'] = 'f';
  table['\r'] = 'r';
  table['"'] = '"';
  table['\\'] = '\\';
  return table;
}();

// Whether any of the eight bytes of `word` needs an escape: a control
// character, a quote or a backslash. Bytes of 0x80 and above never do.
constexpr bool needsEscape(std::uint64_t word) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t highs = 0x8080808080808080ULL;
  const auto hasZero = [](std::uint64_t v) { return ((v - ones) & ~v & highs) != 0; };
  const bool control = ((word - ones * 0x20) & ~word & highs) != 0;
  return control || hasZero(word ^ (ones * '"')) || hasZero(word ^ (ones * '\\'));
}

void appendString(std::string& out, std::string_view s) {
  constexpr std::string_view hex = "0123456789abcdef";
  out += '"';
  std::size_t run = 0;  // start of the bytes not yet copied
  // Long texts without anything to escape (Base64 images, most values) are
  // passed over eight bytes at a time.
  std::size_t i = 0;
  for (;;) {
    while (i + 8 <= s.size()) {
      std::uint64_t word = 0;
      std::memcpy(&word, s.data() + i, 8);
      if (needsEscape(word)) break;
      i += 8;
    }
    if (i >= s.size()) break;
    const auto byte = static_cast<unsigned char>(s[i]);
    const char escape = escapes[byte];
    if (escape == 0) {
      ++i;
      continue;
    }
    out.append(s.data() + run, i - run);
    run = i + 1;
    out += '\\';
    out += escape;
    if (escape == 'u') {
      out += "00";
      out += hex[byte >> 4];
      out += hex[byte & 0xF];
    }
    ++i;
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

}  // namespace

std::string numberText(double value) {
  std::string out;
  appendNumber(out, value);
  return out;
}

void appendText(std::string& out, const value& v) {
  switch (v.kind()) {
    case kind::null:
      out += "null";
      return;
    case kind::bool_:
      out += v.get_bool() ? "true" : "false";
      return;
    case kind::int64:
      appendInteger(out, v.get_int64());
      return;
    case kind::uint64:
      appendInteger(out, v.get_uint64());
      return;
    case kind::double_:
      appendNumber(out, v.get_double());
      return;
    case kind::string:
      appendString(out, v.get_string());
      return;
    case kind::array: {
      out += '[';
      bool first = true;
      for (const value& element : v.get_array()) {
        if (!first) out += ',';
        first = false;
        appendText(out, element);
      }
      out += ']';
      return;
    }
    case kind::object: {
      out += '{';
      bool first = true;
      for (const auto& member : v.get_object()) {
        if (!first) out += ',';
        first = false;
        appendString(out, member.key());
        out += ':';
        appendText(out, member.value());
      }
      out += '}';
      return;
    }
  }
}

bool allNumbersFinite(const value& v) {
  switch (v.kind()) {
    case kind::double_:
      return std::isfinite(v.get_double());
    case kind::array:
      for (const value& element : v.get_array()) {
        if (!allNumbersFinite(element)) return false;
      }
      return true;
    case kind::object:
      for (const auto& member : v.get_object()) {
        if (!allNumbersFinite(member.value())) return false;
      }
      return true;
    default:
      return true;
  }
}

std::string text(const value& v) {
  std::string out;
  out.reserve(256);
  appendText(out, v);
  return out;
}

}  // namespace torvix::json
