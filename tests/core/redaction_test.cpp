// What counts as secure, and how snapshots and keyboard payloads are redacted.
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>

#include "torvix/core/redaction.hpp"

namespace torvix {
namespace {

using Opt = std::optional<std::string>;

json::object parse(const char* text) { return boost::json::parse(text).as_object(); }

struct SecureCase {
  Opt role;
  Opt subrole;
  bool secureInput;
  bool expected;
};

class IsSecure : public ::testing::TestWithParam<SecureCase> {};

TEST_P(IsSecure, ComparesRoleAndSubroleExactly) {
  const SecureCase& c = GetParam();
  EXPECT_EQ(Redaction::isSecure(c.role, c.subrole, c.secureInput), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Redaction, IsSecure,
    ::testing::Values(SecureCase{"AXTextField", "AXSecureTextField", false, true},
                      SecureCase{"AXSecureTextField", std::nullopt, false, true},
                      SecureCase{std::nullopt, std::nullopt, true, true},
                      SecureCase{"AXButton", "AXToggle", true, true},
                      SecureCase{"axsecuretextfield", std::nullopt, false, false},
                      SecureCase{" AXSecureTextField", "AXSecureTextField ", false, false},
                      SecureCase{"AXTextField", std::nullopt, false, false},
                      SecureCase{std::nullopt, std::nullopt, false, false}));

TEST(RedactionTitle, NeverReadsWhenSecure) {
  int reads = 0;
  const auto failingReader = [&]() -> std::optional<std::string> {
    ++reads;
    throw std::runtime_error("must not be read");
  };
  EXPECT_EQ(Redaction::title(true, failingReader), "<redacted>");
  EXPECT_EQ(reads, 0);
  EXPECT_THROW(Redaction::title(false, failingReader), std::runtime_error);
  EXPECT_EQ(reads, 1);
}

TEST(RedactionTitle, ReadsWhenClear) {
  EXPECT_EQ(Redaction::title(false, [] { return std::optional<std::string>(); }), "");
  EXPECT_EQ(Redaction::title(false, [] { return std::optional<std::string>(" Save "); }), " Save ");
}

struct SnapshotCase {
  const char* label;
  const char* input;
  const char* expected;
};

class RedactSnapshot : public ::testing::TestWithParam<SnapshotCase> {};

TEST_P(RedactSnapshot, StripsOnlyTheNamedKeys) {
  EXPECT_EQ(Redaction::redactSnapshot(parse(GetParam().input)), parse(GetParam().expected))
      << GetParam().label;
}

INSTANTIATE_TEST_SUITE_P(
    Redaction, RedactSnapshot,
    ::testing::Values(
        SnapshotCase{
            "secret keys",
            R"({"role":"AXSecureTextField","title":"Password","description":"pw","label":7,"value":"hunter2",
                         "placeholder":"Enter","selectedText":"hun","frame":{"x":1,"y":2,"width":3,"height":4},
                         "enabled":true,"isSecure":false})",
            R"({"role":"AXSecureTextField","title":"<redacted>","description":"","label":"",
                         "frame":{"x":1,"y":2,"width":3,"height":4},"enabled":true,"isSecure":true,"redacted":true})"},
        SnapshotCase{"absent keys stay absent", R"({"role":"AXTextField"})",
                     R"({"role":"AXTextField","isSecure":true,"redacted":true})"},
        SnapshotCase{
            "selector path cut down",
            R"({"title":"","selector":{"version":1,"platform":"macos","bundleId":"b",
                         "window":{"role":"AXWindow","title":"Login"},
                         "path":[{"role":"AXGroup","title":"Form","siblingIndex":0,"description":"d"},
                                 {"role":"AXSecureTextField","subrole":"s","identifier":"i","domId":"m",
                                  "title":"Password","siblingIndex":2,"other":1}]}})",
            R"({"title":"<redacted>","selector":{"version":1,"platform":"macos","bundleId":"b",
                         "window":{"role":"AXWindow","title":"Login"},
                         "path":[{"role":"AXGroup","siblingIndex":0},
                                 {"role":"AXSecureTextField","subrole":"s","identifier":"i","domId":"m",
                                  "siblingIndex":2}]},
                         "isSecure":true,"redacted":true})"},
        SnapshotCase{"selector not an object", R"({"selector":"AXButton"})",
                     R"({"selector":"AXButton","isSecure":true,"redacted":true})"},
        SnapshotCase{"selector without path", R"({"selector":{"bundleId":"b"}})",
                     R"({"selector":{"bundleId":"b"},"isSecure":true,"redacted":true})"},
        SnapshotCase{
            "path not an array", R"({"selector":{"path":{"role":"r","title":"t"}}})",
            R"({"selector":{"path":{"role":"r","title":"t"}},"isSecure":true,"redacted":true})"},
        SnapshotCase{
            "path not all objects", R"({"selector":{"path":[{"role":"r","title":"t"},3]}})",
            R"({"selector":{"path":[{"role":"r","title":"t"},3]},"isSecure":true,"redacted":true})"}));

TEST(RedactKeyboardPayload, KeepsOnlyTheOtherKeys) {
  EXPECT_EQ(
      Redaction::redactKeyboardPayload(parse(
          R"({"keyCode":0,"characters":"a","charactersIgnoringModifiers":"a","modifiers":["cmd"],"action":"down"})")),
      parse(R"({"action":"down","isSecure":true,"redacted":true})"));
  EXPECT_EQ(
      Redaction::redactKeyboardPayload(parse(R"({"isSecure":false,"element":{"title":"x"}})")),
      parse(R"({"isSecure":true,"element":{"title":"x"},"redacted":true})"));
}

}  // namespace
}  // namespace torvix
