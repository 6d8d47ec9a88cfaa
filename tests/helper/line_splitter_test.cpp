#include "runtime/line_splitter.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace torvix {
namespace {

constexpr std::size_t limit = 16;

// What the splitter makes of the chunks, in order; "!" marks tooLarge.
std::vector<std::string> split(const std::vector<std::string>& chunks) {
  LineSplitter splitter(limit);
  std::vector<std::string> out;
  for (const std::string& chunk : chunks) {
    splitter.append(chunk);
    for (LineSplitter::Next next = splitter.next(); next.status != LineSplitter::Status::needMore;
         next = splitter.next()) {
      if (next.status == LineSplitter::Status::tooLarge) {
        out.push_back("!");
        return out;
      }
      out.push_back(next.line);
    }
  }
  return out;
}

struct SplitCase {
  const char* name;
  std::vector<std::string> chunks;
  std::vector<std::string> lines;
};

class LineSplitterTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(LineSplitterTest, Splits) { EXPECT_EQ(split(GetParam().chunks), GetParam().lines); }

INSTANTIATE_TEST_SUITE_P(
    Cases, LineSplitterTest,
    ::testing::Values(
        SplitCase{"oneLine", {"abc\n"}, {"abc"}},
        SplitCase{"crlfDropsOneCarriageReturn", {"abc\r\n"}, {"abc"}},
        SplitCase{"onlyTheLastCarriageReturnGoes", {"abc\r\r\n"}, {"abc\r"}},
        SplitCase{"loneCarriageReturnInsideStays", {"a\rb\n"}, {"a\rb"}},
        SplitCase{"emptyLinesSkipped", {"\n\r\n\na\n\n"}, {"a"}},
        SplitCase{"severalInOneRead", {"a\nb\nc\n"}, {"a", "b", "c"}},
        SplitCase{"splitOverReads", {"ab", "c", "d\ne", "f\n"}, {"abcd", "ef"}},
        SplitCase{"crSplitFromNewline", {"abc\r", "\n"}, {"abc"}},
        SplitCase{"partialLineWaits", {"abc"}, {}},
        SplitCase{
            "exactLimitAccepted", {std::string(limit, 'x') + "\n"}, {std::string(limit, 'x')}},
        SplitCase{"exactLimitWithCrlfAccepted",
                  {std::string(limit, 'x') + "\r\n"},
                  {std::string(limit, 'x')}},
        SplitCase{"oneOverLimitRefused", {std::string(limit + 1, 'x') + "\n"}, {"!"}},
        SplitCase{"linesBeforeTheLongOneAnswered",
                  {"a\n" + std::string(limit + 1, 'x') + "\nb\n"},
                  {"a", "!"}},
        SplitCase{"partialOverLimitRefusedWithoutNewline", {std::string(limit, 'x'), "y"}, {"!"}},
        SplitCase{"partialAtLimitWaits", {std::string(limit, 'x')}, {}},
        // A full-length line whose carriage return has arrived but not its
        // newline may still be a valid line.
        SplitCase{"partialAtLimitPlusCarriageReturnWaits",
                  {std::string(limit, 'x') + "\r", "\n"},
                  {std::string(limit, 'x')}},
        SplitCase{
            "partialCheckedAfterCompleteLines", {"a\n" + std::string(limit + 1, 'x')}, {"a", "!"}}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(LineSplitterSpentTest, StaysTooLargeAndDropsInput) {
  LineSplitter splitter(limit);
  splitter.append(std::string(limit + 1, 'x'));
  EXPECT_EQ(splitter.next().status, LineSplitter::Status::tooLarge);
  splitter.append("ok\n");
  EXPECT_EQ(splitter.next().status, LineSplitter::Status::tooLarge);
  EXPECT_EQ(splitter.pendingBytes(), 0u);
}

TEST(LineSplitterBufferTest, HoldsOnlyTheUnconsumedTail) {
  LineSplitter splitter(limit);
  for (int i = 0; i < 1000; ++i) {
    splitter.append("line\npart");
    ASSERT_EQ(splitter.next().line, i == 0 ? "line" : "partline");
    ASSERT_EQ(splitter.next().status, LineSplitter::Status::needMore);
  }
  EXPECT_EQ(splitter.pendingBytes(), 4u);
}

}  // namespace
}  // namespace torvix
