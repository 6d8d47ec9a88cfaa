// The exclusion queries other areas ask (not visible on the wire by
// themselves), on the simulated desktop.
#include "capture/capture_exclusions.hpp"

#include <gtest/gtest.h>

#include "helper/helper_test_support.hpp"
#include "helper/sim_context.hpp"
#include "torvix/core/params.hpp"
#include "torvix/core/provider_error.hpp"

namespace torvix {
namespace {

using platform::Point;
using testing::SimContext;

// Front to back: 8000 (an overlay at layer -1), 4242 (Notes, over the lower
// right corner of 9000), 9000 and 9001 (Torvix, 701).
//
//   (0,0) ┌────8000──┐─────────────┐
//         │ overlay  │   9000      │
//         └──────────┘      ┌──────┼────┐
//         │                 │ 4242 │    │
//         └─────────────────┼──────┘    │
//   (0,400) ┌ 9001 ┐        └───────────┘
constexpr const char* kScenario = R"({
  "applications": [
    {"pid": 701, "bundleId": "net.torvix.desktop", "name": "Torvix", "startedAtMs": 1760000000000,
     "windows": [{"number": 9000, "bounds": {"x": 0, "y": 0, "width": 400, "height": 300}},
                 {"number": 9001, "bounds": {"x": 0, "y": 400, "width": 200, "height": 100}}]},
    {"pid": 702, "bundleId": "com.example.notes", "name": "Notes",
     "windows": [{"number": 4242, "bounds": {"x": 300, "y": 200, "width": 300, "height": 300}}]}
  ],
  "windows": [{"number": 8000, "owner": 703, "layer": -1, "bounds": {"x": 0, "y": 0, "width": 100, "height": 100}}],
  "zOrder": [8000, 4242, 9000, 9001]
})";

constexpr const char* kGeneration = "3f2b8c1e-9a4d-4e2b-8f7a-0c1d2e3f4a5b";

Params replaceParams(json::array windows) {
  return Params(json::object{
      {"ownerGeneration", kGeneration},
      {"supervisor", {{"processId", 701}, {"processStartedAt", "2025-10-09T08:53:20.000Z"}}},
      {"windows", std::move(windows)},
  });
}

class ExclusionQueries : public ::testing::Test {
 protected:
  SimContext sim{kScenario};
  HelperContext& ctx = sim.context;

  void exclude(json::array windows) {
    (void)ctx.exclusions.replace(replaceParams(std::move(windows)), ctx.desktop.windowServer,
                                 ctx.desktop.system);
  }
  bool anythingExcluded() {
    return Capture::isExcluded(ctx, Point{10, 10}) || Capture::isExcludedPid(ctx, 701) ||
           Capture::isExcludedWindow(ctx, 9000) || Capture::verifiedGeneration(ctx, kGeneration);
  }
};

TEST_F(ExclusionQueries, APointCountsForTheFrontmostWindowThere) {
  exclude(json::array{json::object{{"windowId", "9000"}}});
  EXPECT_TRUE(Capture::isExcluded(ctx, Point{10, 10}));
  EXPECT_TRUE(Capture::isExcluded(ctx, Point{200, 100}));
  // Covered by Notes: Notes takes the point.
  EXPECT_FALSE(Capture::isExcluded(ctx, Point{350, 250}));
  // Torvix's other window is not excluded; nothing at all is far away.
  EXPECT_FALSE(Capture::isExcluded(ctx, Point{50, 450}));
  EXPECT_FALSE(Capture::isExcluded(ctx, Point{2000, 2000}));
  // The far edges of a window lie outside it.
  EXPECT_FALSE(Capture::isExcluded(ctx, Point{400, 10}));
}

TEST_F(ExclusionQueries, ProcessWindowAndGenerationQueries) {
  EXPECT_FALSE(anythingExcluded());
  exclude(json::array{json::object{{"windowId", "9000"}}});
  EXPECT_TRUE(Capture::isExcludedPid(ctx, 701));
  EXPECT_FALSE(Capture::isExcludedPid(ctx, 702));
  EXPECT_TRUE(Capture::isExcludedWindow(ctx, 9000));
  EXPECT_FALSE(Capture::isExcludedWindow(ctx, 9001));
  EXPECT_TRUE(Capture::verifiedGeneration(ctx, kGeneration));
  EXPECT_FALSE(Capture::verifiedGeneration(ctx, "00112233-4455-6677-8899-aabbccddeeff"));

  Capture::resetExclusions(ctx);
  EXPECT_FALSE(anythingExcluded());
}

TEST_F(ExclusionQueries, AnEmptyOrInvalidatedRecordExcludesNothing) {
  exclude(json::array{});
  EXPECT_FALSE(anythingExcluded()) << "a generation holding no windows is not verified";

  exclude(json::array{json::object{{"windowId", "9000"}}});
  EXPECT_THROW(exclude(json::array{json::object{{"windowId", "4242"}}}), ProviderError);
  EXPECT_FALSE(anythingExcluded()) << "a failed replace leaves nothing excluded";
}

// A window list entry as a test writes it.
platform::WindowInfo entry(std::optional<std::int64_t> number, std::optional<std::int64_t> layer,
                           std::optional<platform::Rect> bounds) {
  platform::WindowInfo info;
  info.number = number;
  info.ownerPid = 701;
  info.layer = layer;
  info.bounds = bounds;
  return info;
}

TEST_F(ExclusionQueries, OverlaysBelowLayerZeroAndUnusableEntriesAreLookedThrough) {
  exclude(json::array{json::object{{"windowId", "9000"}}});
  const platform::Rect everywhere = platform::Rect::make(0, 0, 1000, 1000);
  testing::FakeWindowServer windows;
  windows.list = std::vector<platform::WindowInfo>{
      entry(8000, -1, everywhere),                       // an overlay in front: skipped
      entry(8001, 0, std::nullopt),                      // no bounds: skipped
      entry(8002, 0, platform::Rect::make(0, 0, 5, 5)),  // elsewhere
      entry(9000, 0, everywhere),
  };
  EXPECT_TRUE(ctx.exclusions.isExcludedPoint(Point{10, 10}, windows));
  // On screen only, desktop elements left out.
  EXPECT_EQ(windows.listOptions, (std::vector<unsigned>{17}));
  EXPECT_FALSE(ctx.exclusions.isExcludedPoint(Point{2, 2}, windows));

  // Without a usable layer an entry takes the point; without a number it is window 0.
  windows.list->insert(windows.list->begin(), entry(std::nullopt, std::nullopt, everywhere));
  EXPECT_FALSE(ctx.exclusions.isExcludedPoint(Point{10, 10}, windows));
  windows.list = std::nullopt;
  EXPECT_FALSE(ctx.exclusions.isExcludedPoint(Point{10, 10}, windows));

  // Nothing excluded: the window list is not even read.
  ctx.exclusions.reset();
  windows.listOptions.clear();
  EXPECT_FALSE(ctx.exclusions.isExcludedPoint(Point{10, 10}, windows));
  EXPECT_TRUE(windows.listOptions.empty());
}

TEST(CanonicalUuid, LowerCasesOrRefuses) {
  EXPECT_EQ(Capture::canonicalUuid("3F2B8C1E-9A4D-4E2B-8F7A-0C1D2E3F4A5B"), kGeneration);
  try {
    (void)Capture::canonicalUuid("3f2b8c1e9a4d4e2b8f7a0c1d2e3f4a5b");
    FAIL() << "accepted a UUID without hyphens";
  } catch (const ProviderError& e) {
    EXPECT_EQ(e.code(), "invalid_params");
    EXPECT_EQ(e.message(), "ownerGeneration must be a UUID");
  }
}

}  // namespace
}  // namespace torvix
