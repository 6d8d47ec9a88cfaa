#pragma once
// What counts as secure content, and how descriptions of secure elements and
// keyboard events recorded under secure input are stripped of their secrets
// before they leave the helper. Pure computation; whether secure input is on
// is the caller's question to the platform.
#include <array>
#include <concepts>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "torvix/core/json.hpp"

namespace torvix::Redaction {

// The role and subrole that mark a password field.
inline constexpr std::string_view secureRole = "AXSecureTextField";
// What stands in for a secure element's title.
inline constexpr std::string_view titlePlaceholder = "<redacted>";
// Snapshot keys deleted from a secure element's snapshot.
inline constexpr std::array<std::string_view, 3> removed{"value", "placeholder", "selectedText"};
// Snapshot keys whose value becomes the empty string.
inline constexpr std::array<std::string_view, 2> cleared{"description", "label"};
// The only keys kept in each segment of a secure element's selector path.
inline constexpr std::array<std::string_view, 5> selectorKept{"role", "subrole", "identifier",
                                                              "domId", "siblingIndex"};

// True while secure input is active, or when the role or the subrole is
// exactly secureRole (case-sensitive, untrimmed; absent never matches).
bool isSecure(const std::optional<std::string>& role, const std::optional<std::string>& subrole,
              bool secureInputActive);

// The title to show: the placeholder when secure, without calling `read`;
// otherwise what `read` gives (absent: the empty string). A failure of `read`
// is passed on.
template <typename Read>
requires std::invocable<Read&> &&
    std::convertible_to<std::invoke_result_t<Read&>, std::optional<std::string>>
        std::string title(bool secure, Read&& read) {
  if (secure) return std::string(titlePlaceholder);
  std::optional<std::string> found = read();
  return found ? std::move(*found) : std::string();
}

// A copy of an element snapshot with its secret parts removed, the title
// replaced where there is one, the selector path cut down to the kept keys,
// and `isSecure` and `redacted` set. Never fails.
json::object redactSnapshot(json::object snapshot);

// A copy of a keyboard payload without key code, characters and modifiers,
// with `isSecure` and `redacted` set. Never fails.
json::object redactKeyboardPayload(json::object payload);

}  // namespace torvix::Redaction
