#pragma once
// The Text interface: an object's text, whole or in part, and its selection.
#include <cstdint>
#include <string>

#include "linux/atspi_session.hpp"

namespace torvix::platform::atspi {

// The characters from `start` up to `end` (-1: to the end).
Got<std::string> textOf(const Session& s, const ObjectRef& o, std::int32_t start, std::int32_t end);

// The whole text. GTK 4 answers the range "to the end" (-1) with nothing, so
// an empty answer is checked against the character count and asked again
// with the real end.
Got<std::string> wholeTextOf(const Session& s, const ObjectRef& o);

struct TextRange {
  std::int32_t start = 0;
  std::int32_t end = 0;
};
// The first selection (character offsets); empty when nothing is selected.
Got<TextRange> selectionOf(const Session& s, const ObjectRef& o);

}  // namespace torvix::platform::atspi
