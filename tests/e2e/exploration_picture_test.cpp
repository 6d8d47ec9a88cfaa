// exploration.picture end to end on the desktop of exploration.json: a window
// bound by a strict element.tree is captured only when a walk over it finds
// nothing sensitive and the window server lists it exactly once.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "e2e/capture_image_decoding.hpp"
#include "e2e/element_desktop.hpp"

namespace torvix::testing {
namespace {

// A strict element.tree hands out a binding for a window, and the tests pass that binding to
// exploration.picture on a freshly started desktop. Small helpers build the selector, fetch the
// binding and add elements under the calculator. Apart from the password field, the refusal cases
// change the desktop after binding, so the picture call has to notice state newer than the binding
// it is given. The last test leaves the desktop alone and spoils the request instead, one key at a
// time.
constexpr std::string_view kFixture = "exploration.json";

json::object window(std::string_view bundleId, std::string_view title) {
  // With an empty path the selector ends at the window itself, not at an element inside it.
  return json::object{{"bundleId", bundleId},
                      {"window", json::object{{"role", "AXWindow"}, {"title", title}}},
                      {"path", json::array{}}};
}

json::object calculator() { return window("com.example.calc", "Calculator"); }

// The listing stops at depth 1, but the walk made by exploration.picture does not: the 501
// elements case counts texts that sit inside a group.
json::object bind(ElementDesktop& desktop, const json::object& selector) {
  return desktop.result("element.tree", {{"selector", selector}, {"strict", true}, {"maxDepth", 1}})
      .at("binding")
      .as_object();
}

// A group of `count` static texts, to make the window larger.
json::object groupOf(std::size_t count) {
  // The group counts as an element too, so a call adds count + 1 of them to the window.
  json::array children;
  for (std::size_t i = 0; i < count; ++i)
    children.push_back(json::object{{"role", "AXStaticText"}});
  return json::object{{"role", "AXGroup"}, {"children", std::move(children)}};
}

void insertIntoCalculator(ElementDesktop& desktop, json::object node) {
  desktop.control({{"op", "insert"}, {"parent", "calc"}, {"node", std::move(node)}});
}

TEST(ExplorationPictureTest, PicturesABoundWindow) {
  ElementDesktop desktop(kFixture);
  const json::object picture =
      desktop.result("exploration.picture", {{"binding", bind(desktop, calculator())}});
  // The id is text in the reply; the number 4243 would not compare equal.
  EXPECT_EQ(picture.at("windowId"), json::value("4243"));
  EXPECT_EQ(picture.at("target"), json::value("window"));
  EXPECT_EQ(picture.at("format"), json::value("jpeg"));
  // 300 by 400 points at two pixels a point, within the profile's 1920.
  EXPECT_EQ(picture.at("width"), json::value(600));
  EXPECT_EQ(picture.at("height"), json::value(800));
  const std::optional<std::vector<std::uint8_t>> bytes = fromBase64(picture.at("data").as_string());
  // Stops the test here, because the next line dereferences the optional.
  ASSERT_TRUE(bytes);
  const std::optional<DecodedImage> image = decodeJpeg(*bytes);
  ASSERT_TRUE(image);
  // Measured on the decoded bytes, so a reply whose width field disagrees with its image fails.
  EXPECT_EQ(image->width, 600);
  // The calculator's own colour, #cc6633, give or take the encoder.
  const DecodedImage::Rgb centre = image->at(300, 400);
  // The sampled pixel is the middle of 600 by 800. Red 0xCC is 204, so 196 to 212 passes.
  EXPECT_NEAR(centre.r, 0xCC, 8);
  EXPECT_NEAR(centre.g, 0x66, 8);
  EXPECT_NEAR(centre.b, 0x33, 8);
}

TEST(ExplorationPictureTest, RefusesWindowsThatCannotBeShownSafely) {
  struct Case {
    const char* name;
    json::object selector;
    // Runs after the binding was handed out; empty when the fixture is refused as loaded.
    std::function<void(ElementDesktop&)> change;
    std::string code;
    std::string message;
  };
  const std::string sensitive = "The window contains sensitive or uninspectable content";
  const std::string tooLarge = "The window cannot be fully inspected for sensitive fields";
  // The window, its four elements and a group: 494 more make 500 in all.
  const std::vector<Case> cases{
      {"a password field",
       window("com.example.notes", "Untitled"),
       {},
       "exploration_conflict",
       sensitive},
      {"a payment title", calculator(),
       [](ElementDesktop& d) {
         // Upper-case letters and an underscore must not keep the title from being recognised.
         d.update("calc-1", {{"title", "Card_Holder"}});
       },
       "exploration_conflict", sensitive},
      {"an identifier in another letter case", calculator(),
       [](ElementDesktop& d) {
         d.update("calc-2", {{"identifier", "userPassWord"}});
       },
       "exploration_conflict", sensitive},
      {"a web area", calculator(),
       [](ElementDesktop& d) {
         // The node carries nothing but its role, so the role alone has to cause the refusal.
         insertIntoCalculator(d, json::object{{"role", "AXWebArea"}});
       },
       "exploration_conflict", sensitive},
      {"an element without a role", calculator(),
       [](ElementDesktop& d) {
         // What cannot be classified is refused just like what is known to be sensitive.
         insertIntoCalculator(d, json::object{{"identifier", "mystery"}});
       },
       "exploration_conflict", sensitive},
      {"501 elements", calculator(),
       [](ElementDesktop& d) { insertIntoCalculator(d, groupOf(495)); }, "exploration_conflict",
       tooLarge},
      {"two on-screen windows with its frame", calculator(),
       [](ElementDesktop& d) {
         // Gives window 4244 the calculator's frame, so matching by frame finds two candidates and
         // neither may be chosen.
         d.control(
             {{"op", "update"},
              {"window", 4244},
              {"set", {{"bounds", {{"x", 950}, {"y", 100}, {"width", 300}, {"height", 400}}}}}});
       },
       "exploration_conflict", "The inspected window has no unique capture target"},
      {"secure input", calculator(),
       [](ElementDesktop& d) {
         d.setSystem({{"secureInput", true}});
       },
       "secure_input_active", "Secure Input is active"},
      {"the application quit", calculator(),
       [](ElementDesktop& d) {
         d.control({{"op", "quit"}, {"pid", 502}});
       },
       "exploration_conflict", "The inspected window changed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The changes last as long as the desktop does, so sharing one would carry secure input or a
    // quit application into the next case.
    ElementDesktop desktop(kFixture);
    // Bind before the change: afterwards the binding would already describe the new state, and in
    // the quit case no window would be left to bind.
    const json::object binding = bind(desktop, c.selector);
    // Calling an empty std::function throws, hence the test for the password field case.
    if (c.change) c.change(desktop);
    const json::object error = desktop.failure("exploration.picture", {{"binding", binding}});
    EXPECT_EQ(errorCode(error), c.code);
    EXPECT_EQ(errorMessage(error), c.message);
    EXPECT_EQ(error.at("details").at("dispatch"), json::value("none"));
  }
}

TEST(ExplorationPictureTest, FiveHundredElementsAreStillInspected) {
  ElementDesktop desktop(kFixture);
  // The largest count still accepted; one text more is refused above. The group goes in before
  // binding here, so the window does not change in between.
  insertIntoCalculator(desktop, groupOf(494));
  EXPECT_EQ(desktop.result("exploration.picture", {{"binding", bind(desktop, calculator())}})
                .at("windowId"),
            json::value("4243"));
}

TEST(ExplorationPictureTest, TheBindingMustNameAKnownWindow) {
  ElementDesktop desktop(kFixture);
  // One binding serves the whole table. The last two rows expect other messages than the changed
  // one, which they get only if the window is still known after the earlier refusals.
  const json::object binding = bind(desktop, calculator());
  const std::string changed = "The inspected window changed";
  // Works on a copy, so each row differs from the good binding in a single key.
  const auto with = [&](std::string key, json::value value) {
    json::object b = binding;
    b[key] = std::move(value);
    return json::object{{"binding", b}};
  };
  json::object noInstance = binding;
  noInstance.erase("windowInstance");
  // The out-of-range process id 4294967797 is 2^32 + 501: cut to 32 bits it would name the running
  // process 501, so the range has to be checked before narrowing.
  expectErrors(
      desktop, "exploration.picture",
      {
          {"unknown key",
           {{"binding", binding}, {"format", "png"}},
           "invalid_params",
           "Unknown parameters: format"},
          {"binding of another type",
           {{"binding", "x"}},
           "invalid_params",
           "binding must be an object"},
          {"no binding", {}, "exploration_conflict", changed},
          {"no window instance", {{"binding", noInstance}}, "exploration_conflict", changed},
          {"an instance never handed out",
           with("windowInstance", "00000000-0000-4000-8000-000000000000"), "exploration_conflict",
           changed},
          {"a process id out of range", with("processId", 4294967797LL), "exploration_conflict",
           changed},
          {"a process id as text", with("processId", "502"), "exploration_conflict", changed},
          {"no such process", with("processId", 9999), "exploration_conflict", changed},
          // The window is known, but the binding no longer describes it.
          {"another application's process", with("processId", 501), "exploration_conflict",
           "The observed window has no executable identity"},
          {"another generation", with("helperGeneration", "00000000-0000-4000-8000-000000000000"),
           "exploration_conflict", "The inspected window is unavailable"},
      });
}

}  // namespace
}  // namespace torvix::testing
