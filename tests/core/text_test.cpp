/*
 * Checks the text helpers on UTF-8 strings: validation and repair, normalisation, trimming,
 * lowercasing, grapheme counting and cutting, and conversion to and from UTF-16. Most tests are
 * tables of named rows run in a loop, with SCOPED_TRACE putting the row's name into a failure
 * message. Ill-formed input is expected to come out with replacement characters and not to raise
 * an error.
 */
#include "torvix/core/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace torvix::text {
namespace {

// The three-byte UTF-8 form of U+FFFD, which takes the place of bytes that cannot be decoded.
const std::string kReplacement = "\xEF\xBF\xBD";

// The repaired text equals the input exactly where valid is true, so repair must leave well-formed
// text untouched.
struct Utf8Case {
  const char* name;
  std::string input;
  bool valid;
  std::string repaired;  // what toValidUtf8 gives
};

// Some literals are split in two because a hex escape takes in every hex digit that follows:
// "\x80b" would be read as one escape. The row with a NUL passes its length, since a string built
// from a bare literal would end at the NUL.
TEST(TextUtf8, ValidityAndRepair) {
  const std::vector<Utf8Case> cases = {
      {"empty", "", true, ""},
      {"ascii", "abc", true, "abc"},
      {"two byte", "\xC3\xA9", true, "\xC3\xA9"},
      {"four byte", "\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80"},
      {"stray continuation",
       "a\x80"
       "b",
       false, "a" + kReplacement + "b"},
      {"invalid byte", "a\xFF", false, "a" + kReplacement},
      // A truncated sequence is one maximal subpart: one replacement, not two.
      {"truncated three byte",
       "\xE2\x82"
       "x",
       false, kReplacement + "x"},
      {"overlong slash", "\xC0\xAF", false, kReplacement + kReplacement},
      {"encoded surrogate", "\xED\xA0\x80", false, kReplacement + kReplacement + kReplacement},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false,
       kReplacement + kReplacement + kReplacement + kReplacement},
      {"embedded nul is valid", std::string("a\0b", 3), true, std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isValidUtf8(c.input), c.valid);
    EXPECT_EQ(toValidUtf8(c.input), c.repaired);
    // Repair must itself yield valid UTF-8, whatever the input row was.
    EXPECT_TRUE(isValidUtf8(toValidUtf8(c.input)));
  }
}

struct TransformCase {
  const char* name;
  std::string input;
  std::string expected;
};

// Takes a plain function pointer, so a transform needs exactly this signature to be passed by
// name. EXPECT lets the remaining rows run after a failure.
void expectAll(std::string (*transform)(std::string_view),
               const std::vector<TransformCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(transform(c.input), c.expected);
  }
}

// The last row shows that bad bytes are repaired as part of the normalisation: "e" and a stray
// byte give "e" and one replacement character.
TEST(TextNfc, ComposesCanonically) {
  expectAll(nfc, {
                     {"ascii", "Save as...", "Save as..."},
                     {"combining acute", "Cafe\xCC\x81", "Caf\xC3\xA9"},
                     {"already composed", "Caf\xC3\xA9", "Caf\xC3\xA9"},
                     {"angstrom sign", "\xE2\x84\xAB", "\xC3\x85"},
                     {"marks out of order", "a\xCC\xA3\xCC\x9B", "\xE1\xBA\xA1\xCC\x9B"},
                     {"hangul jamo", "\xE1\x84\x80\xE1\x85\xA1", "\xEA\xB0\x80"},
                     {"ill-formed bytes", "e\xFF", "e" + kReplacement},
                 });
}

// Trimming follows Unicode white space and not just ASCII, and it touches only the two ends: "a
// b" keeps both inner spaces.
TEST(TextTrim, WhitespaceAndNewlines) {
  expectAll(trimWhitespaceAndNewlines,
            {
                {"ascii both ends", " \t\r\n a b \r\n", "a b"},
                {"inner space kept", "a  b", "a  b"},
                {"only space", " \n\t ", ""},
                {"empty", "", ""},
                {"no-break space", "\xC2\xA0x\xC2\xA0", "x"},
                {"line separator", "\xE2\x80\xA8x\xE2\x80\xA9", "x"},
                {"next line", "\xC2\x85x", "x"},
                {"ideographic space", "\xE3\x80\x80x", "x"},
                // Zero-width space is not White_Space.
                {"zero width space kept", "\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},
            });
}

// A line break stops the trim, so it also shields what lies behind it: " a \n" loses its first
// space but keeps the one before the newline.
TEST(TextTrim, SpacesAndTabsKeepLineBreaks) {
  expectAll(trimSpacesAndTabs, {
                                   {"tabs and spaces", " \t a \t ", "a"},
                                   {"newline kept", " a \n", "a \n"},
                                   {"leading newline kept", "\n a", "\n a"},
                                   {"no-break space", "\xC2\xA0x", "x"},
                                   {"ideographic space", "x\xE3\x80\x80", "x"},
                                   {"line separator kept", "\xE2\x80\xA8x", "\xE2\x80\xA8x"},
                                   {"only space", " \t ", ""},
                               });
}

TEST(TextLowercase, RootLocale) {
  expectAll(lowercased, {
                            {"ascii", "AXButton", "axbutton"},
                            {"latin accents", "\xC3\x80\xC3\x89", "\xC3\xA0\xC3\xA9"},
                            // Final sigma is contextual even in the root locale.
                            {"final sigma", "\xCE\xA3\xCE\x91\xCE\xA3", "\xCF\x83\xCE\xB1\xCF\x82"},
                            // Root, not Turkish: dotted capital I keeps its dot as a mark.
                            {"dotted capital I", "\xC4\xB0", "i\xCC\x87"},
                            {"plain I", "I", "i"},
                            {"digits untouched", "A1-B2", "a1-b2"},
                        });
}

// The expected numbers are neither bytes nor code points. A flag is two code points in eight bytes
// and counts once, so "a", a flag and "b" make 3. CR LF is one cluster, but LF CR is two.
TEST(TextGraphemes, CountsUserPerceivedCharacters) {
  const std::string flagFr = "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7";
  const std::string flagDe = "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA";
  const std::string family =
      "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";
  const struct {
    const char* name;
    std::string input;
    std::size_t count;
  } cases[] = {
      {"empty", "", 0},
      {"ascii", "abc", 3},
      {"crlf is one", "a\r\nb", 3},
      {"lf cr is two", "\n\r", 2},
      {"combining mark", "e\xCC\x81", 1},
      {"two marks", "a\xCC\x88\xCC\x81", 1},
      {"two flags", flagFr + flagDe, 2},
      {"zwj family", family, 1},
      {"hangul jamo", "\xE1\x84\x80\xE1\x85\xA1\xE1\x86\xA8", 1},
      {"mixed", "a" + flagFr + "b", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(graphemeCount(c.input), c.count);
  }
}

// The limit n counts clusters, so the result may be longer than n bytes: two clusters of "a\r\nb"
// are the three bytes "a\r\n". An n beyond the end returns the whole text, and zero returns
// nothing.
TEST(TextGraphemes, FirstClustersNeverSplitOne) {
  const std::string flagFr = "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7";
  const std::string flagDe = "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA";
  const struct {
    const char* name;
    std::string input;
    std::size_t n;
    std::string expected;
  } cases[] = {
      {"ascii prefix", "abcdef", 3, "abc"},
      {"shorter than n", "abc", 10, "abc"},
      {"zero", "abc", 0, ""},
      {"crlf kept whole", "a\r\nb", 2, "a\r\n"},
      {"flags", flagFr + flagDe + flagFr, 2, flagFr + flagDe},
      {"mark stays with base", "e\xCC\x81x", 1, "e\xCC\x81"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(firstGraphemes(c.input, c.n), c.expected);
  }
}

// The break iterators share one prototype; counting from several threads at
// once must give every thread the right answer (and stay quiet under tsan).
TEST(TextGraphemes, CountsFromManyThreadsAtOnce) {
  const std::string flags = "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA";
  std::vector<std::thread> threads;
  // Each thread writes only its own slot and the vector is never resized while they run, so the
  // counters need no lock.
  std::vector<int> wrong(4, 0);
  for (std::size_t t = 0; t < wrong.size(); ++t) {
    // The index is captured by value because the loop changes t while the thread runs. The
    // references stay valid since every thread is joined before the function ends.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        if (graphemeCount(flags) != 2 || firstGraphemes("e\xCC\x81x", 1) != "e\xCC\x81") {
          ++wrong[t];
        }
      }
    });
  }
  // The joins must come before the comparison, which would otherwise read counters that threads
  // may still be writing.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

// Lengths are in UTF-16 code units, so they can differ from both the byte count and the number of
// visible characters.
TEST(TextUtf16, LengthsAndConversions) {
  EXPECT_EQ(utf16Length(""), 0u);
  EXPECT_EQ(utf16Length("a\xC3\xA9"), 2u);
  EXPECT_EQ(utf16Length("\xF0\x9F\x98\x80"), 2u);  // outside the BMP: a surrogate pair
  EXPECT_EQ(utf16Length("\xFF"
                        "a"),
            2u);  // the bad byte counts as its U+FFFD

  const std::string mixed = "a\xC3\xA9\xF0\x9F\x98\x80";
  EXPECT_EQ(toUtf16(mixed), std::u16string(u"a\u00E9\U0001F600"));
  // The round trip holds for well-formed text only; a bad byte comes back as the replacement
  // character.
  EXPECT_EQ(fromUtf16(toUtf16(mixed)), mixed);
  EXPECT_EQ(toUtf16("\xFF"), std::u16string(u"\uFFFD"));
  // A lone surrogate cannot be written as UTF-8.
  const char16_t lone[] = {u'a', 0xD800, u'b'};
  // The length is passed because the array has no terminating zero.
  EXPECT_EQ(fromUtf16(std::u16string_view(lone, 3)), "a" + kReplacement + "b");
}

}  // namespace
}  // namespace torvix::text
