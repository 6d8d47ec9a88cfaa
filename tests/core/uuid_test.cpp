#include "torvix/core/uuid.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace torvix {
namespace {

using Uuid::LetterCase;

struct UuidCase {
  std::string text;
  std::optional<std::string> lower;
};

class UuidCanonical : public ::testing::TestWithParam<UuidCase> {};

TEST_P(UuidCanonical, AcceptsOnlyTheHyphenatedFormInEitherCase) {
  EXPECT_EQ(Uuid::canonical(GetParam().text, LetterCase::lower), GetParam().lower)
      << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UuidCanonical,
    ::testing::Values(
        UuidCase{"3f2b8c1e-9a4d-4e2b-8f7a-0c1d2e3f4a5b", "3f2b8c1e-9a4d-4e2b-8f7a-0c1d2e3f4a5b"},
        UuidCase{"3F2B8C1E-9A4D-4E2B-8F7A-0C1D2E3F4A5B", "3f2b8c1e-9a4d-4e2b-8f7a-0c1d2e3f4a5b"},
        UuidCase{"3f2B8c1E-9a4d-4E2b-8F7a-0C1d2e3F4a5B", "3f2b8c1e-9a4d-4e2b-8f7a-0c1d2e3f4a5b"},
        UuidCase{"3f2b8c1e9a4d4e2b8f7a0c1d2e3f4a5b", std::nullopt},
        UuidCase{"{3f2b8c1e-9a4d-4e2b-8f7a-0c1d2e3f4a5b}", std::nullopt},
        UuidCase{"urn:uuid:3f2b8c1e-9a4d-4e2b-8f7a-0c1d2e3f4a5b", std::nullopt},
        UuidCase{" 3f2b8c1e-9a4d-4e2b-8f7a-0c1d2e3f4a5b", std::nullopt},
        UuidCase{"3f2b8c1e-9a4d-4e2b-8f7a-0c1d2e3f4a5b ", std::nullopt},
        UuidCase{"3f2b8c1e-9a4d-4e2b-8f7a-0c1d2e3f4a5g", std::nullopt},
        UuidCase{"3f2b8c1e-9a4d-4e2b-8f7a+0c1d2e3f4a5b", std::nullopt},
        UuidCase{std::string("3f2b8c1e-9a4d-4e2b-8f7a-0c1d2e3f4a5\0", 36), std::nullopt},
        UuidCase{"", std::nullopt}));

TEST(UuidFormat, WritesEitherCaseFromTheSameBytes) {
  const std::optional<Uuid::Bytes> bytes = Uuid::parse("00112233-4455-6677-8899-aabbccddeeff");
  ASSERT_TRUE(bytes);
  EXPECT_EQ((*bytes)[0], 0x00);
  EXPECT_EQ((*bytes)[15], 0xff);
  EXPECT_EQ(Uuid::format(*bytes, LetterCase::upper), "00112233-4455-6677-8899-AABBCCDDEEFF");
  EXPECT_EQ(Uuid::format(*bytes, LetterCase::lower), "00112233-4455-6677-8899-aabbccddeeff");
}

TEST(UuidRandom, IsAFreshVersion4UuidInTheAskedCase) {
  for (const LetterCase letterCase : {LetterCase::upper, LetterCase::lower}) {
    const std::string first = Uuid::random(letterCase);
    const std::string second = Uuid::random(letterCase);
    EXPECT_NE(first, second);
    const std::optional<Uuid::Bytes> bytes = Uuid::parse(first);
    ASSERT_TRUE(bytes) << first;
    EXPECT_EQ(Uuid::format(*bytes, letterCase), first) << "not in its canonical case";
    EXPECT_EQ((*bytes)[6] >> 4, 4) << "version";
    EXPECT_EQ((*bytes)[8] >> 6, 2) << "variant";
  }
}

}  // namespace
}  // namespace torvix
