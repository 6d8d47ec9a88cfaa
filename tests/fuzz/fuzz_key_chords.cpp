// Key chord text and chord sequences. A chord reads as exactly one named key
// with known modifiers, or is refused with invalid_params.
#include <set>
#include <string>

#include "fuzz_support.hpp"
#include "torvix/core/key_codes.hpp"
#include "torvix/core/provider_error.hpp"

namespace {

using namespace torvix;

bool knownKeyCode(std::uint16_t code) {
  for (const auto& [name, named] : KeyCodes::named()) {
    if (named == code) return true;
  }
  return false;
}

void checkChord(const KeyChord& chord) {
  TORVIX_FUZZ_CHECK(knownKeyCode(chord.keyCode));
  KeyModifiers all;
  for (const auto& [name, modifier] : KeyCodes::modifierNames()) all |= modifier;
  TORVIX_FUZZ_CHECK(all.contains(chord.modifiers));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::asText(data, size);
  try {
    const KeyChord chord = KeyCodes::parse(text);
    checkChord(chord);
    // The same chord in upper case with blanks around every name reads alike
    // (only for ASCII text: that is what the key names are made of).
    bool ascii = true;
    for (char c : text) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    if (ascii) {
      std::string loud;
      for (char c : text) {
        if (c == '+')
          loud += " + ";
        else
          loud += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
      }
      TORVIX_FUZZ_CHECK(KeyCodes::parse(loud) == chord);
    }
  } catch (const ProviderError& error) {
    TORVIX_FUZZ_CHECK(error.code() == "invalid_params");
  }

  const std::optional<json::value> value = fuzz::strictJson(text);
  if (!value) return 0;
  try {
    const std::vector<KeyChord> chords = KeyCodes::parseSequence(&*value);
    TORVIX_FUZZ_CHECK(!chords.empty() && chords.size() <= 64);
    for (const KeyChord& chord : chords) checkChord(chord);
  } catch (const ProviderError& error) {
    TORVIX_FUZZ_CHECK(error.code() == "invalid_params");
  }
  return 0;
}
