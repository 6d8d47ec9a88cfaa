// The pieces of bound exploration that need no wire: digests, application
// identity, window instances, and the sensitive-text pattern of pictures.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "exploration/bound_exploration.hpp"
#include "exploration/picture.hpp"
#include "helper/sim_context.hpp"
#include "torvix/core/provider_error.hpp"

namespace torvix {
namespace {

TEST(BoundExplorationDigestTest, IsLowerCaseHexSha256) {
  EXPECT_EQ(BoundExploration::digest(""),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(BoundExploration::digest("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Bytes as they are: a NUL counts, and UTF-8 is hashed as encoded.
  EXPECT_EQ(BoundExploration::digest(std::string("a\0b", 3)),
            "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138");
  // The accented letter takes two bytes and the dash three, so these 13 characters are hashed as
  // 16 bytes.
  EXPECT_EQ(BoundExploration::digest("Caf\u00e9 \u2014 Edited"),
            "57c375e8d3736f575359a56cf09a28e1ef12c84989453565b4f4704f564d418f");
}

TEST(BoundExplorationIdentityTest, NeedsALiveApplicationWithAnAbsoluteExecutable) {
  // A record that meets all the conditions. The cases below each spoil one field of it, so a
  // refusal can be traced to that field.
  platform::RunningApplication good;
  good.pid = 501;
  good.bundleIdentifier = "com.example.notes";
  good.executablePath = "/Applications/Notes.app/Contents/MacOS/Notes";
  EXPECT_EQ(BoundExploration::identity(good),
            (json::object{{"imagePath", "/Applications/Notes.app/Contents/MacOS/Notes"},
                          {"bundleId", "com.example.notes"},
                          {"processId", 501}}));
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*spoil)(platform::RunningApplication&);
  };
  const std::vector<Case> cases{
      {"terminated", [](platform::RunningApplication& a) { a.terminated = true; }},
      {"pid 0", [](platform::RunningApplication& a) { a.pid = 0; }},
      {"negative pid", [](platform::RunningApplication& a) { a.pid = -4; }},
      {"no bundle identifier", [](platform::RunningApplication& a) { a.bundleIdentifier.reset(); }},
      {"empty bundle identifier", [](platform::RunningApplication& a) { a.bundleIdentifier = ""; }},
      {"no executable", [](platform::RunningApplication& a) { a.executablePath.reset(); }},
      {"relative executable",
       [](platform::RunningApplication& a) { a.executablePath = "Notes.app/Notes"; }},
      {"empty executable", [](platform::RunningApplication& a) { a.executablePath = ""; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Work on a fresh copy; spoiling the shared record would carry one case's defect into the next
    // and hide a condition that is not checked.
    platform::RunningApplication spoiled = good;
    c.spoil(spoiled);
    // An unusable application gives an empty result and not an exception, so callers have to test
    // it before use.
    EXPECT_FALSE(BoundExploration::identity(spoiled));
  }
}

// One application with `count` windows.
std::string manyWindows(int count) {
  json::array windows;
  // Window i gets number 1000 + i and node id "w" plus i, which keeps both unique within the
  // application.
  for (int i = 0; i < count; ++i) {
    windows.push_back(json::object{{"number", 1000 + i},
                                   {"name", "w" + std::to_string(i)},
                                   {"bounds", {{"x", 0}, {"y", 0}, {"width", 10}, {"height", 10}}},
                                   {"ax", json::object{{"id", "w" + std::to_string(i)}}}});
  }
  return boost::json::serialize(json::object{
      {"applications",
       json::array{json::object{{"pid", 501},
                                {"bundleId", "com.example.notes"},
                                {"executable", "/Applications/Notes.app/Contents/MacOS/Notes"},
                                {"windows", std::move(windows)}}}}});
}

// Calling binding both reads and registers a window, so the order of the calls below is the test
// itself and must not be rearranged.
TEST(BoundExplorationBindingTest, WindowInstancesLastFor256NewerWindows) {
  testing::SimContext sim(manyWindows(258));
  BoundExploration& exploration = sim.context.exploration();
  const std::vector<platform::Element> windows = sim.windows(501);
  const platform::RunningApplication app = *sim.context.desktop.workspace.runningApplication(501);
  const auto instance = [&](std::size_t i) {
    return std::string(exploration.binding(windows[i], app).at("windowInstance").as_string());
  };

  const std::string first = instance(0);
  EXPECT_EQ(instance(0), first) << "the same window keeps its instance";
  // Windows 1 to 255 join window 0, which makes 256 remembered instances, with window 0 the
  // oldest.
  for (std::size_t i = 1; i < 256; ++i) instance(i);
  EXPECT_EQ(instance(0), first) << "255 newer windows leave it";
  // One more window pushes out the oldest. Window 0 was asked for again just above and still goes,
  // so age counts from when an instance was created, not from its last use.
  instance(256);
  const std::string renewed = instance(0);
  EXPECT_NE(renewed, first) << "the 256th newer window pushed it out";
  // A window of another process is never bound to this application.
  platform::RunningApplication other = app;
  // Only the process id differs from the real owner, so the mismatch alone has to cause the
  // refusal.
  other.pid = 502;
  EXPECT_THROW((void)exploration.binding(windows[1], other), ProviderError);

  // The renewed instance was created just above and would still be remembered, so a different
  // value afterwards can only come from the clear.
  exploration.clear();
  EXPECT_NE(instance(0), renewed) << "a new connection starts afresh";
  // The generation is read after the clear on both sides, so a binding has to carry the current
  // value and not one kept from before.
  EXPECT_EQ(exploration.binding(windows[0], app).at("helperGeneration"),
            json::value(exploration.generation()));
}

TEST(SensitiveTextTest, MatchesCredentialAndPaymentWordsAnywhereInAnyCase) {
  const Exploration::SensitiveText pattern;
  struct Case {
    const char* text;
    bool sensitive;
  };
  // The negative cases mark the limits. One blank, underscore or hyphen may stand between "card"
  // and "number", so "card  number" with two blanks and "card.number" with a dot do not match.
  const std::vector<Case> cases{
      {"Password", true},
      {"userPassWD", true},
      {"Enter passcode", true},
      {"credentials", true},
      {"OTP", true},
      {"hotpot", true},  // anywhere, even inside a word
      {"card number", true},
      {"Card_Number", true},
      {"CARD-EXPIRY", true},
      {"cardholder", true},
      {"card expiration", true},
      {"card  number", false},  // two blanks
      {"card.number", false},
      {"Credit Card", true},
      {"creditcard", true},
      {"credit-card", true},
      {"Payment method", true},
      {"CVV", true},
      {"cvc2", true},
      {"Security code", true},
      {"securitycode", true},
      {"\xe5\xaf\x86\xe7\xa0\x81", true},                          // password, in Chinese
      {"\xe9\x93\xb6\xe8\xa1\x8c\xe5\x8d\xa1\xe5\x8f\xb7", true},  // bank card number
      {"\xe5\xaf\x86", false},                                     // half of the word
      {"Save", false},
      {"Calculator 1 2 =", false},
      {"", false},
  };
  // One pattern object serves all the texts, so a match must not leave state behind that changes
  // the next answer. The text is printed on failure because the cases have no names.
  for (const Case& c : cases) {
    EXPECT_EQ(pattern.matches(c.text), c.sensitive) << c.text;
  }
}

}  // namespace
}  // namespace torvix
