#pragma once
#include <cstddef>
#include <cstdint>

// Protocol constants shared by the helper and its clients.
namespace torvix::Wire {
inline constexpr const char* service = "torvix-macos-automation-provider";
inline constexpr const char* protocolName = "torvix.macos.jsonl";
inline constexpr int protocolVersion = 1;
inline constexpr const char* bundleId = "net.torvix.desktop.automation";
inline constexpr const char* version = "0.1.0";
inline constexpr std::size_t maxRequestBytes = 1048576;
inline constexpr std::size_t maxIdLength = 128;
// Written into the user-data field of every input event the helper synthesises,
// so the recording tap can tell the helper's own input from the user's.
// ASCII "TORVIXAU" read as a big-endian integer.
inline constexpr std::int64_t eventMarker = 0x544F52564958'4155;
}  // namespace torvix::Wire
