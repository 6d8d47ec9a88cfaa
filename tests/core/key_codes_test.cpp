// Key-name tables, the chord grammar and chord sequences.
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>

#include "torvix/core/key_codes.hpp"
#include "torvix/core/provider_error.hpp"

namespace torvix {
namespace {

using KeyCodes::parse;
using KeyCodes::parseSequence;

TEST(KeyModifiers, RawValuesAreEventFlags) {
  EXPECT_EQ(KeyModifiers::shift.rawValue, 0x20000u);
  EXPECT_EQ(KeyModifiers::control.rawValue, 0x40000u);
  EXPECT_EQ(KeyModifiers::option.rawValue, 0x80000u);
  EXPECT_EQ(KeyModifiers::command.rawValue, 0x100000u);
  EXPECT_EQ(KeyModifiers::function.rawValue, 0x800000u);
  EXPECT_EQ(KeyModifiers::super.rawValue, 0x1000000u);
}

TEST(KeyModifiers, BehaveAsASet) {
  KeyModifiers set{KeyModifiers::command, KeyModifiers::shift};
  EXPECT_EQ(set, KeyModifiers::command | KeyModifiers::shift);
  EXPECT_TRUE(set.contains(KeyModifiers::command));
  EXPECT_FALSE(set.contains(KeyModifiers::command | KeyModifiers::option));
  EXPECT_EQ(set & KeyModifiers::shift, KeyModifiers::shift);
  set.insert(KeyModifiers::shift);
  EXPECT_EQ(set.rawValue, 0x120000u);
  EXPECT_TRUE(KeyModifiers{}.empty());
}

TEST(KeyCodeTables, HoldEveryNameOnce) {
  // The 84 names clients were first given and 23 more (the keypad, Help and
  // Insert, the volume keys); the 9 modifier names and "super".
  EXPECT_EQ(KeyCodes::named().size(), 84u + 23u);
  EXPECT_EQ(KeyCodes::modifierNames().size(), 9u + 1u);
  for (const auto& [name, modifier] : KeyCodes::modifierNames()) {
    EXPECT_FALSE(KeyCodes::named().contains(name)) << name;
  }
  EXPECT_FALSE(KeyCodes::named().contains("+"));
  // Letters and digits are the US layout's virtual codes, all distinct.
  std::set<std::uint16_t> codes;
  for (const char* name :
       {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l", "m", "n", "o", "p", "q", "r",
        "s", "t", "u", "v", "w", "x", "y", "z", "0", "1", "2", "3", "4", "5", "6", "7", "8", "9"}) {
    ASSERT_TRUE(KeyCodes::named().contains(name)) << name;
    codes.insert(KeyCodes::named().at(name));
  }
  EXPECT_EQ(codes.size(), 36u);
}

struct ChordCase {
  const char* text;
  std::uint16_t keyCode;
  KeyModifiers modifiers;
};

class ParseChord : public ::testing::TestWithParam<ChordCase> {};

TEST_P(ParseChord, GivesTheKeyAndItsModifiers) {
  EXPECT_EQ(parse(GetParam().text), (KeyChord{GetParam().keyCode, GetParam().modifiers}))
      << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(
    KeyCodes, ParseChord,
    ::testing::Values(
        ChordCase{"cmd+shift+z", 6, {KeyModifiers::command, KeyModifiers::shift}},
        ChordCase{"Z", 6, {}}, ChordCase{" Cmd + C ", 8, {KeyModifiers::command}},
        ChordCase{"CMD+Shift+Z", 6, {KeyModifiers::command, KeyModifiers::shift}},
        ChordCase{"c+cmd", 8, {KeyModifiers::command}},
        ChordCase{"cmd+c", 8, {KeyModifiers::command}},
        ChordCase{"shift+a+ctrl", 0, {KeyModifiers::shift, KeyModifiers::control}},
        ChordCase{"opt+alt+option+enter", 36, {KeyModifiers::option}},
        ChordCase{"command+control+fn+f1",
                  122,
                  {KeyModifiers::command, KeyModifiers::control, KeyModifiers::function}},
        ChordCase{"return", 36, {}}, ChordCase{"esc", 53, {}},
        ChordCase{"super+l", 37, {KeyModifiers::super}},
        ChordCase{"Super+Shift+Keypad5", 87, {KeyModifiers::super, KeyModifiers::shift}},
        ChordCase{"insert", 114, {}}, ChordCase{"keypadenter", 76, {}}, ChordCase{"escape", 53, {}},
        ChordCase{"backspace", 51, {}}, ChordCase{"forwarddelete", 117, {}},
        ChordCase{"pageup", 116, {}}, ChordCase{"pagedown", 121, {}}, ChordCase{"f17", 64, {}},
        ChordCase{"f20", 90, {}}, ChordCase{"space", 49, {}}, ChordCase{"tab", 48, {}},
        ChordCase{"up", 126, {}}, ChordCase{"left", 123, {}},
        ChordCase{"shift+\\", 42, {KeyModifiers::shift}}, ChordCase{"`", 50, {}},
        ChordCase{"cmd+=", 24, {KeyModifiers::command}},
        ChordCase{"cmd+-", 27, {KeyModifiers::command}}, ChordCase{"'", 39, {}},
        ChordCase{";", 41, {}}, ChordCase{"cmd+,", 43, {KeyModifiers::command}},
        ChordCase{"ctrl+[", 33, {KeyModifiers::control}}, ChordCase{"]", 30, {}},
        ChordCase{".", 47, {}}, ChordCase{"/", 44, {}}, ChordCase{"5", 23, {}},
        ChordCase{"6", 22, {}},
        // no-break space and tab are trimmed like blanks
        ChordCase{"\xC2\xA0"
                  "cmd\t+\tv\xC2\xA0",
                  9,
                  {KeyModifiers::command}}));

struct BadChordCase {
  const char* text;
  const char* message;
};

class RejectChord : public ::testing::TestWithParam<BadChordCase> {};

TEST_P(RejectChord, NamesTheChordAsWritten) {
  try {
    parse(GetParam().text);
    ADD_FAILURE() << "accepted " << GetParam().text;
  } catch (const ProviderError& e) {
    EXPECT_EQ(e.code(), "invalid_params");
    EXPECT_EQ(e.message(), GetParam().message);
    EXPECT_TRUE(e.details().empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    KeyCodes, RejectChord,
    ::testing::Values(BadChordCase{"cmd", "A key chord needs a non-modifier key: cmd"},
                      BadChordCase{"Shift + CMD",
                                   "A key chord needs a non-modifier key: Shift + CMD"},
                      BadChordCase{"a+b", "A key chord has one non-modifier key: a+b"},
                      BadChordCase{"a+b+foo", "A key chord has one non-modifier key: a+b+foo"},
                      BadChordCase{"cmd+foo", "Unknown key name in cmd+foo: foo"},
                      BadChordCase{"CMD+Foo", "Unknown key name in CMD+Foo: foo"},
                      BadChordCase{"foo+a+b", "Unknown key name in foo+a+b: foo"},
                      // "keypad1" is a name now (beyond the specified ones); "numpad1" is not
                      BadChordCase{"numpad1", "Unknown key name in numpad1: numpad1"},
                      BadChordCase{"win+a", "Unknown key name in win+a: win"},
                      // line breaks are not trimmed
                      BadChordCase{"cmd+\na", "Unknown key name in cmd+\na: \na"},
                      // an empty piece fails before any name is looked up
                      BadChordCase{"cmd++", "Invalid key chord: cmd++"},
                      BadChordCase{"+a", "Invalid key chord: +a"},
                      BadChordCase{"foo+", "Invalid key chord: foo+"},
                      BadChordCase{"", "Invalid key chord: "},
                      BadChordCase{"cmd+ \t+a", "Invalid key chord: cmd+ \t+a"}));

std::optional<std::string> sequenceError(const json::value* value) {
  try {
    parseSequence(value);
    return std::nullopt;
  } catch (const ProviderError& e) {
    EXPECT_EQ(e.code(), "invalid_params");
    return e.message();
  }
}

json::array chords(std::size_t count, const char* chord = "cmd+c") {
  json::array out;
  for (std::size_t i = 0; i < count; ++i) out.emplace_back(chord);
  return out;
}

TEST(ParseSequence, TakesOneStringOrUpToSixtyFourChords) {
  const json::value one = "cmd+v";
  EXPECT_EQ(parseSequence(&one), (std::vector<KeyChord>{{9, KeyModifiers::command}}));

  const json::value two = json::array{"cmd+a", "delete"};
  EXPECT_EQ(parseSequence(&two), (std::vector<KeyChord>{{0, KeyModifiers::command}, {51, {}}}));

  const json::value most = chords(64);
  EXPECT_EQ(parseSequence(&most).size(), 64u);
}

TEST(ParseSequence, RejectsOtherShapes) {
  const std::string shape = "keys must be a chord string or a non-empty array of at most 64 chords";
  json::array tooManyWithNumber = chords(64);
  tooManyWithNumber.emplace_back(5);
  const json::value cases[] = {
      nullptr, 5, true, json::object{{"keys", "a"}}, json::array{}, chords(65), tooManyWithNumber};
  EXPECT_EQ(sequenceError(nullptr), shape);
  for (const json::value& value : cases) EXPECT_EQ(sequenceError(&value), shape) << value;
}

TEST(ParseSequence, StopsAtTheFirstFaultyElement) {
  const json::value number = json::array{"cmd+c", 5, "bogus"};
  EXPECT_EQ(sequenceError(&number), "keys must be strings");
  const json::value unknown = json::array{"cmd+c", "bogus", 5};
  EXPECT_EQ(sequenceError(&unknown), "Unknown key name in bogus: bogus");
  const json::value badString = "cmd";
  EXPECT_EQ(sequenceError(&badString), "A key chord needs a non-modifier key: cmd");
}

}  // namespace
}  // namespace torvix
