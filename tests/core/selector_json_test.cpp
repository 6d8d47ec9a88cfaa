// Reading and writing the JSON form of selectors and segments.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "torvix/core/provider_error.hpp"
#include "torvix/core/selector.hpp"

namespace torvix {
namespace {

json::object parseObject(const std::string& text) { return boost::json::parse(text).as_object(); }

// The error that reading `text` as a selector raises, or std::nullopt when it reads.
std::optional<ProviderError> selectorError(const std::string& text) {
  try {
    MacSelector::fromJson(parseObject(text));
    return std::nullopt;
  } catch (const ProviderError& e) {
    return e;
  }
}

struct RejectedCase {
  const char* input;
  const char* message;
};

class SelectorRejects : public ::testing::TestWithParam<RejectedCase> {};

TEST_P(SelectorRejects, WithTheFirstFaultItFinds) {
  const std::optional<ProviderError> error = selectorError(GetParam().input);
  ASSERT_TRUE(error.has_value()) << GetParam().input;
  EXPECT_EQ(error->code(), "invalid_params");
  EXPECT_EQ(error->message(), GetParam().message);
  EXPECT_TRUE(error->details().empty());
}

constexpr const char* platformMessage = "Selector platform must be macos";
constexpr const char* versionMessage = "Selector version must be 1";
constexpr const char* bundleMessage = "Selector bundleId is required";
constexpr const char* windowMessage = "Selector window must be an object";
constexpr const char* pathMessage = "Selector path must be an array";
constexpr const char* segmentsMessage = "Selector path segments must be objects";
constexpr const char* roleMessage = "Every selector segment needs a role";
constexpr const char* indexMessage = "Selector siblingIndex must be a non-negative integer";

INSTANTIATE_TEST_SUITE_P(
    Selector, SelectorRejects,
    ::testing::Values(
        // platform, checked first
        RejectedCase{R"({"bundleId":"a","platform":"MacOS"})", platformMessage},
        RejectedCase{R"({"bundleId":"a","platform":" macos"})", platformMessage},
        RejectedCase{R"({"bundleId":"a","platform":"linux","version":2})", platformMessage},
        RejectedCase{R"({"platform":"linux"})", platformMessage},
        // version, before the bundle identifier
        RejectedCase{R"({"bundleId":"a","version":2})", versionMessage},
        RejectedCase{R"({"bundleId":"a","version":0.5})", versionMessage},
        RejectedCase{R"({"bundleId":"a","version":false})", versionMessage},
        RejectedCase{R"({"version":-1})", versionMessage},
        // bundle identifier
        RejectedCase{R"({})", bundleMessage}, RejectedCase{R"({"bundleId":""})", bundleMessage},
        RejectedCase{R"({"bundleId":5})", bundleMessage},
        RejectedCase{R"({"bundleId":null})", bundleMessage},
        RejectedCase{R"({"window":[],"path":5})", bundleMessage},
        // window
        RejectedCase{R"({"bundleId":"a","window":[]})", windowMessage},
        RejectedCase{R"({"bundleId":"a","window":"AXWindow"})", windowMessage},
        RejectedCase{R"({"bundleId":"a","window":1,"path":5})", windowMessage},
        RejectedCase{R"({"bundleId":"a","window":{"role":null}})", roleMessage},
        RejectedCase{R"({"bundleId":"a","window":{"role":""}})", roleMessage},
        RejectedCase{R"({"bundleId":"a","window":{"title":3}})", "Selector title must be a string"},
        // path: the first faulty element decides
        RejectedCase{R"({"bundleId":"a","path":"AXButton"})", pathMessage},
        RejectedCase{R"({"bundleId":"a","path":{"role":"AXButton"}})", pathMessage},
        RejectedCase{R"({"bundleId":"a","path":[{"role":"AXButton"},5]})", segmentsMessage},
        RejectedCase{R"({"bundleId":"a","path":[{},5]})", roleMessage},
        RejectedCase{R"({"bundleId":"a","path":[null]})", segmentsMessage},
        RejectedCase{
            R"({"bundleId":"a","path":[{"role":"AXGroup"},{"role":"AXButton","siblingIndex":-1}]})",
            indexMessage}));

struct SegmentCase {
  const char* input;
  // The error message, or nullptr when the segment reads.
  const char* message;
  // The segment written back, when it reads.
  const char* written;
};

class SegmentReading : public ::testing::TestWithParam<SegmentCase> {};

TEST_P(SegmentReading, ValidatesFieldsInOrderAndWritesBackWhatItRead) {
  const SegmentCase& c = GetParam();
  if (c.message != nullptr) {
    try {
      SelectorSegment::fromJson(parseObject(c.input));
      ADD_FAILURE() << "expected failure for " << c.input;
    } catch (const ProviderError& e) {
      EXPECT_EQ(e.code(), "invalid_params");
      EXPECT_EQ(e.message(), c.message) << c.input;
      EXPECT_TRUE(e.details().empty());
    }
    return;
  }
  const SelectorSegment segment = SelectorSegment::fromJson(parseObject(c.input));
  EXPECT_EQ(json::value(segment.json()), boost::json::parse(c.written)) << c.input;
}

INSTANTIATE_TEST_SUITE_P(
    Segment, SegmentReading,
    ::testing::Values(
        // role
        SegmentCase{R"({})", roleMessage, nullptr},
        SegmentCase{R"({"role":null})", roleMessage, nullptr},
        SegmentCase{R"({"role":""})", roleMessage, nullptr},
        SegmentCase{R"({"role":7})", roleMessage, nullptr},
        SegmentCase{R"({"role":"  "})", nullptr, R"({"role":"  "})"},
        SegmentCase{R"({"role":"AXButton","title":5})", "Selector title must be a string", nullptr},
        // role is checked before the optional strings
        SegmentCase{R"({"title":5})", roleMessage, nullptr},
        // the optional strings, in the order subrole, identifier, title, description, domId
        SegmentCase{R"({"role":"r","domId":1,"subrole":[]})", "Selector subrole must be a string",
                    nullptr},
        SegmentCase{R"({"role":"r","domId":1,"identifier":{}})",
                    "Selector identifier must be a string", nullptr},
        SegmentCase{R"({"role":"r","domId":1,"description":true})",
                    "Selector description must be a string", nullptr},
        SegmentCase{R"({"role":"r","domId":1})", "Selector domId must be a string", nullptr},
        SegmentCase{R"({"role":"r","siblingIndex":"x","domId":1})",
                    "Selector domId must be a string", nullptr},
        // strings are kept as given: blanks, case, the empty string; null is absent
        SegmentCase{
            R"({"role":"AXButton","title":"","description":null,"subrole":" Sub ","unknown":1})",
            nullptr, R"({"role":"AXButton","title":"","subrole":" Sub "})"},
        SegmentCase{
            R"({"role":"r","subrole":"s","identifier":"i","title":"t","description":"d","domId":"m",
                       "siblingIndex":3})",
            nullptr,
            R"({"role":"r","subrole":"s","identifier":"i","title":"t","description":"d","domId":"m",
                       "siblingIndex":3})"},
        // siblingIndex: numbers (booleans included) truncated toward zero
        SegmentCase{R"({"role":"r","siblingIndex":-1})", indexMessage, nullptr},
        SegmentCase{R"({"role":"r","siblingIndex":-1.5})", indexMessage, nullptr},
        SegmentCase{R"({"role":"r","siblingIndex":"1"})", indexMessage, nullptr},
        SegmentCase{R"({"role":"r","siblingIndex":[1]})", indexMessage, nullptr},
        SegmentCase{R"({"role":"r","siblingIndex":-0.5})", nullptr,
                    R"({"role":"r","siblingIndex":0})"},
        SegmentCase{R"({"role":"r","siblingIndex":2.9})", nullptr,
                    R"({"role":"r","siblingIndex":2})"},
        SegmentCase{R"({"role":"r","siblingIndex":true})", nullptr,
                    R"({"role":"r","siblingIndex":1})"},
        SegmentCase{R"({"role":"r","siblingIndex":false})", nullptr,
                    R"({"role":"r","siblingIndex":0})"},
        SegmentCase{R"({"role":"r","siblingIndex":null})", nullptr, R"({"role":"r"})"},
        SegmentCase{R"({"role":"r","siblingIndex":18446744073709551615})", nullptr,
                    R"({"role":"r","siblingIndex":9223372036854775807})"},
        SegmentCase{R"({"role":"r","siblingIndex":1e300})", nullptr,
                    R"({"role":"r","siblingIndex":9223372036854775807})"},
        SegmentCase{R"({"role":"r","siblingIndex":-1e300})", indexMessage, nullptr}));

struct AcceptedCase {
  const char* input;
  const char* written;
};

class SelectorRoundTrip : public ::testing::TestWithParam<AcceptedCase> {};

TEST_P(SelectorRoundTrip, AddsVersionAndPlatformAndDropsUnknownKeys) {
  const MacSelector selector = MacSelector::fromJson(parseObject(GetParam().input));
  EXPECT_EQ(json::value(selector.json()), boost::json::parse(GetParam().written))
      << GetParam().input;
}

INSTANTIATE_TEST_SUITE_P(
    Selector, SelectorRoundTrip,
    ::testing::Values(
        AcceptedCase{
            R"({"bundleId":"com.example.notes"})",
            R"({"version":1,"platform":"macos","bundleId":"com.example.notes","path":[]})"},
        // a platform or version that is not of the checked type is ignored
        AcceptedCase{R"({"bundleId":"a","platform":7,"version":"2"})",
                     R"({"version":1,"platform":"macos","bundleId":"a","path":[]})"},
        AcceptedCase{R"({"bundleId":"a","platform":null,"version":null})",
                     R"({"version":1,"platform":"macos","bundleId":"a","path":[]})"},
        AcceptedCase{R"({"bundleId":"a","platform":"macos","version":1.5})",
                     R"({"version":1,"platform":"macos","bundleId":"a","path":[]})"},
        AcceptedCase{R"({"bundleId":"a","version":true})",
                     R"({"version":1,"platform":"macos","bundleId":"a","path":[]})"},
        // the window gets its role when it has none; null is no window
        AcceptedCase{
            R"({"bundleId":"a","window":{}})",
            R"({"version":1,"platform":"macos","bundleId":"a","path":[],"window":{"role":"AXWindow"}})"},
        AcceptedCase{R"({"bundleId":"a","window":{"role":"AXPanel","title":" Doc "}})",
                     R"({"version":1,"platform":"macos","bundleId":"a","path":[],
                         "window":{"role":"AXPanel","title":" Doc "}})"},
        AcceptedCase{R"({"bundleId":"a","window":null,"path":null})",
                     R"({"version":1,"platform":"macos","bundleId":"a","path":[]})"},
        // blanks and case survive; segments keep their order; unknown keys go
        AcceptedCase{R"({"bundleId":" A ","extra":[1],"path":[{"role":"AXGroup","x":1},
                        {"role":"AXButton","title":"Save","siblingIndex":1}]})",
                     R"({"version":1,"platform":"macos","bundleId":" A ",
                         "path":[{"role":"AXGroup"},{"role":"AXButton","title":"Save","siblingIndex":1}]})"}));

TEST(SelectorJson, WritesItsKeysInAFixedOrder) {
  MacSelector selector{
      "a", SelectorSegment{.role = "AXWindow"}, {SelectorSegment{.role = "AXButton"}}};
  EXPECT_EQ(boost::json::serialize(selector.json()),
            R"({"version":1,"platform":"macos","bundleId":"a","path":[{"role":"AXButton"}],)"
            R"("window":{"role":"AXWindow"}})");
}

TEST(SelectorJson, ReadsEveryFieldIntoTheModel) {
  const MacSelector selector = MacSelector::fromJson(parseObject(
      R"({"bundleId":"b","window":{"title":"T"},"path":[{"role":"AXGroup","identifier":"g","siblingIndex":2}]})"));
  EXPECT_EQ(selector.bundleId, "b");
  ASSERT_TRUE(selector.window.has_value());
  EXPECT_EQ(*selector.window, (SelectorSegment{.role = "AXWindow", .title = "T"}));
  ASSERT_EQ(selector.path.size(), 1u);
  EXPECT_EQ(selector.path[0],
            (SelectorSegment{.role = "AXGroup", .identifier = "g", .siblingIndex = 2}));
}

TEST(NodePropertiesEquality, IsExactWithoutNormalising) {
  EXPECT_EQ((NodeProperties{.role = "AXButton"}), (NodeProperties{.role = "AXButton"}));
  EXPECT_NE((NodeProperties{.role = "AXButton"}), (NodeProperties{.role = "AXButton "}));
  EXPECT_NE((NodeProperties{.title = ""}), (NodeProperties{}));
}

}  // namespace
}  // namespace torvix
