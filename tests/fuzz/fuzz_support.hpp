#pragma once
// What the fuzz targets share: a check that stops the run the way a crash
// does (so libFuzzer keeps the input), and the strict JSON reading the wire
// uses, for targets whose input is a JSON value rather than a whole request.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "torvix/core/json.hpp"

namespace torvix::fuzz {

// A broken property is as much a finding as a crash.
#define TORVIX_FUZZ_CHECK(condition)                                                        \
  do {                                                                                      \
    if (!(condition)) {                                                                     \
      std::fprintf(stderr, "%s:%d: property broken: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                         \
    }                                                                                       \
  } while (false)

inline std::string_view asText(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The bytes as one JSON value, read as strictly as a request line is; nothing
// when they are not one.
inline std::optional<json::value> strictJson(std::string_view text) {
  boost::json::parse_options options;
  options.max_depth = 64;
  boost::json::error_code ec;
  json::value value = boost::json::parse(text, ec, boost::json::storage_ptr(), options);
  if (ec) return std::nullopt;
  return value;
}

}  // namespace torvix::fuzz
