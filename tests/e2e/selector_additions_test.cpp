// The selector additions through the wire on the simulated desktop: a button
// five anonymous groups down found by a descendant segment, text operators,
// explained failures, healing, and findAll over descendants.
#include <gtest/gtest.h>

#include <string>

#include "element_desktop.hpp"

namespace torvix::testing {
namespace {

// Notes' document window with a font chooser added: five anonymous groups,
// then the button "Sans Regular" beside "Sans Bold".
json::object fontButton(const char* id, const char* title) {
  // Both font buttons get this same role, action and frame; only id and title differ, so the title
  // is what can tell them apart in a selector. The id is the handle the tests pass to pressed().
  return json::object{{"id", id},
                      {"role", "AXButton"},
                      {"title", title},
                      {"actions", json::array{"AXPress"}},
                      {"frame", {{"x", 500}, {"y", 500}, {"width", 90}, {"height", 20}}}};
}

// Edits the scenario before the simulated desktop uses it. The tree is built from the inside out:
// g5 with the two buttons comes first, then each pass wraps the result in one more group.
void addFontChooser(json::object& scenario) {
  json::value inner = json::object{{"id", "g5"},
                                   {"role", "AXGroup"},
                                   {"children", json::array{fontButton("sans", "Sans Regular"),
                                                            fontButton("bold", "Sans Bold")}}};
  // Counting down from 4 to 1 leaves g1 outermost and g5 around the buttons. A full path to "Sans
  // Regular" therefore has five groups plus the button, six segments.
  for (int level = 4; level >= 1; --level) {
    // The old value is moved into the new group's children before the assignment replaces it, so
    // the subtree is handed on rather than copied at each level.
    inner = json::object{{"id", "g" + std::to_string(level)},
                         {"role", "AXGroup"},
                         {"children", json::array{std::move(inner)}}};
  }
  // References are followed down to the first window of the first application, so the change lands
  // in the scenario itself. If one of these levels is missing or of another kind, as_array or
  // as_object throws and the test fails during setup.
  json::object& window =
      scenario["applications"].as_array()[0].as_object()["windows"].as_array()[0].as_object();
  // Appending puts the chooser after the window's existing children, whose positions stay as they
  // were.
  window["ax"].as_object()["children"].as_array().push_back(std::move(inner));
}

// Builds a selector for the Notes application from path segments. An empty path is allowed and
// leaves the window as the only thing to resolve.
json::object selectorWith(json::array path, json::object window = {}) {
  json::object selector{{"bundleId", "com.example.notes"}, {"path", std::move(path)}};
  // An empty window constraint is left out altogether, so the request has no "window" key instead
  // of an empty object.
  if (!window.empty()) selector["window"] = std::move(window);
  return selector;
}

// Shared by several tests. The descendant flag lets this single segment reach through the five
// groups; the same role and title without it find nothing.
const json::object sansAnywhere{
    {"role", "AXButton"}, {"title", "Sans Regular"}, {"descendant", true}};

// GoogleTest constructs a new fixture object for each test, so renamed elements, press counts and
// posted input from one test don't carry over to the next.
class SelectorAdditions : public ::testing::Test {
 protected:
  ElementDesktop desktop{"elements.json", addFontChooser};
};

TEST_F(SelectorAdditions, ADescendantSegmentFindsTheButtonAndAnswersItsFullPath) {
  const json::object found =
      desktop.result("element.find", {{"selector", selectorWith({sansAnywhere})}});
  const json::object& element = found.at("element").as_object();
  EXPECT_EQ(element.at("title"), "Sans Regular");
  // The canonical selector names every level, as it always does.
  const json::array& path = element.at("selector").at("path").as_array();
  // An assertion rather than an expectation, because the lines below index the path up to 5 and
  // must not run on a shorter one.
  ASSERT_EQ(path.size(), 6u);
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(path[i].at("role"), "AXGroup");
  // The whole object is compared, so the canonical button segment must hold role and title only:
  // the descendant flag of the request must not come back in it.
  EXPECT_EQ(path[5], (json::value{{"role", "AXButton"}, {"title", "Sans Regular"}}));
  EXPECT_FALSE(found.contains("healing"));

  // The same element through the pasted canonical selector, and a click on it.
  json::object canonical = element.at("selector").as_object();
  // This selector names the levels one by one and has no descendant flag, so the click shows that
  // the answered path resolves on its own. The press count then proves it reached the same button.
  desktop.result("element.click", {{"selector", canonical}});
  EXPECT_EQ(desktop.pressed("sans"), 1);
}

// Without the descendant flag the segment looks only among the window's direct children, and the
// font button sits five groups lower. Both requests fail the same way; only the explain flag adds
// to the answer.
TEST_F(SelectorAdditions, APlainSelectorFailsAsSpecifiedUnlessAnExplanationIsAskedFor) {
  const json::object plain{{"role", "AXButton"}, {"title", "Sans Regular"}};
  const json::object silent =
      desktop.failure("element.find", {{"selector", selectorWith({plain})}, {"timeoutMs", 200}});
  EXPECT_EQ(silent.at("code"), "operation_timeout");
  // Comparing the complete details object also proves that no explanation slips in when none was
  // requested.
  EXPECT_EQ(silent.at("details"),
            (json::value{{"lastError", "element_not_found"}, {"dispatch", "none"}}));

  const json::object explained = desktop.failure(
      "element.find", {{"selector", selectorWith({plain})}, {"timeoutMs", 200}, {"explain", true}});
  EXPECT_EQ(explained.at("code"), "operation_timeout");
  EXPECT_EQ(explained.at("message"), "The condition was not met within 200 ms");
  EXPECT_EQ(explained.at("details").at("lastError"), "element_not_found");
  const json::object& why = explained.at("details").at("explanation").as_object();
  EXPECT_EQ(why.at("segment"), 0);
  // Hard matches here agree on role but not necessarily on title. The font buttons are not
  // counted, since they lie below the level being searched.
  EXPECT_EQ(why.at("hardMatchCount"), 6);  // the window's own buttons
  const json::array& nearest = why.at("nearest").as_array();
  // Six elements match on role but only three are listed, so the list of nearest candidates is
  // shorter than the hard match count.
  ASSERT_EQ(nearest.size(), 3u);
  EXPECT_EQ(nearest[0].at("snapshot").at("role"), "AXButton");
  // The role agreed, so the title is the only field reported as differing.
  EXPECT_EQ(nearest[0].at("disagreeing"), (json::array{"title"}));
}

TEST_F(SelectorAdditions, ExplanationsNameTheFailingSegmentAndRedactHiddenText) {
  // No element.find wait: getDetails answers the first failure as it is.
  const json::object error = desktop.failure(
      "element.getDetails",
      {{"selector", selectorWith({json::object{{"role", "AXTextField"},
                                               {"subrole", "AXSecureTextField"},
                                               {"title", "word"},
                                               {"operators", {{"title", "contains"}}}}})}});
  EXPECT_EQ(error.at("code"), "element_not_found");
  EXPECT_EQ(error.at("message"), "No element matches the selector");
  const json::object& details = error.at("details").as_object();
  EXPECT_EQ(details.at("bundleId"), "com.example.notes");
  const json::object& why = details.at("explanation").as_object();
  // Role and subrole match one field. The title fails its operator but doesn't reduce this count,
  // which is how the field can still appear among the nearest candidates.
  EXPECT_EQ(why.at("hardMatchCount"), 1);
  const json::object& nearest = why.at("nearest").as_array()[0].as_object();
  // The password field: its title never shown, never matched by containment.
  EXPECT_EQ(nearest.at("snapshot").at("title"), "<redacted>");
  EXPECT_EQ(nearest.at("snapshot").at("description"), "");
  EXPECT_EQ(nearest.at("snapshot").at("redacted"), true);
  EXPECT_EQ(nearest.at("disagreeing"), (json::array{"title"}));
  // Searching the serialized error covers every nested field at once, including ones the checks
  // above don't name.
  EXPECT_EQ(boost::json::serialize(error).find("Secret"), std::string::npos);
}

// The text "sans" is contained, ignoring case, in both "Sans Regular" and "Sans Bold", so a method
// that needs one element must refuse and report two candidates. Their role is the same, which
// leaves the title as the distinguishing field.
TEST_F(SelectorAdditions, AmbiguityAddsTheFieldThatTellsTheCandidatesApart) {
  const json::object error = desktop.failure(
      "element.getDetails",
      {{"selector",
        selectorWith({json::object{{"role", "AXButton"},
                                   {"title", "sans"},
                                   {"descendant", true},
                                   {"operators", {{"title", "containsIgnoringCase"}}}}})}});
  EXPECT_EQ(error.at("code"), "element_ambiguous");
  EXPECT_EQ(error.at("message"), "Several elements match the selector");
  EXPECT_EQ(error.at("details").at("candidates").as_array().size(), 2u);
  EXPECT_EQ(error.at("details").at("explanation").at("distinguishingField"), "title");
}

TEST_F(SelectorAdditions, TextOperatorsCompareAsAsked) {
  // The segment is taken by value so that the flag can be added without touching the caller's
  // object. The title is returned by value too, since the response it is read from is a temporary
  // that ends with the statement.
  const auto titleOf = [&](json::object segment) {
    segment["descendant"] = true;
    return desktop.result("element.getDetails", {{"selector", selectorWith({std::move(segment)})}})
        .at("element")
        .at("title");
  };
  // The operator compares the whole title and ignores only case.
  EXPECT_EQ(titleOf({{"role", "AXButton"},
                     {"title", "sans regular"},
                     {"operators", {{"title", "equalsIgnoringCase"}}}}),
            "Sans Regular");
  // Containment without the IgnoringCase suffix: "Bold" has the same case in the title and is
  // found as a part of "Sans Bold".
  EXPECT_EQ(
      titleOf({{"role", "AXButton"}, {"title", "Bold"}, {"operators", {{"title", "contains"}}}}),
      "Sans Bold");
}

TEST_F(SelectorAdditions, FindAllSearchesDescendantsAndFiltersByTheOperators) {
  const json::object buttons = desktop.result(
      "element.findAll",
      {{"selector", selectorWith({json::object{{"role", "AXButton"}, {"descendant", true}}})}});
  // Six in the window, the list's "Add", and the two font buttons.
  EXPECT_EQ(buttons.at("elements").as_array().size(), 9u);
  EXPECT_EQ(buttons.at("truncated"), false);

  // Two buttons contain "SANS" when case is ignored, but maxResults allows one. "Sans Regular"
  // comes first in the tree and is kept, and truncated becomes true because "Sans Bold" was
  // dropped.
  const json::object sans = desktop.result(
      "element.findAll",
      {{"selector",
        selectorWith({json::object{{"role", "AXButton"},
                                   {"title", "SANS"},
                                   {"descendant", true},
                                   {"operators", {{"title", "containsIgnoringCase"}}}}})},
       {"maxResults", 1}});
  ASSERT_EQ(sans.at("elements").as_array().size(), 1u);
  EXPECT_EQ(sans.at("elements").as_array()[0].at("title"), "Sans Regular");
  EXPECT_EQ(sans.at("truncated"), true);
}

// The first two cases break the selector itself and give "invalid_selector"; the last two break
// parameters beside it and give "invalid_params". The number 1 for explain shows that a numeric
// value is not taken as a boolean.
TEST_F(SelectorAdditions, MalformedAdditionsAreRefusedBeforeAnyLookup) {
  // Faults of the selector form and of parameters carry no details, like
  // every "invalid_params".
  const ErrorCase cases[] = {
      {"descendant not a boolean",
       {{"selector", selectorWith({json::object{{"role", "AXButton"}, {"descendant", "yes"}}})}},
       "invalid_selector",
       "Selector descendant must be true or false"},
      {"unknown operator",
       {{"selector",
         selectorWith({json::object{
             {"role", "AXButton"}, {"title", "x"}, {"operators", {{"title", "like"}}}}})}},
       "invalid_selector",
       "Selector operator for title must be equals, equalsIgnoringCase, contains or "
       "containsIgnoringCase"},
      {"repair mode",
       {{"selector", selectorWith({sansAnywhere})}, {"repair", "always"}},
       "invalid_params",
       "repair must be report or act"},
      {"explain flag",
       {{"selector", selectorWith({sansAnywhere})}, {"explain", 1}},
       "invalid_params",
       "explain must be a boolean"}};
  for (const ErrorCase& c : cases) {
    // Names the case in failure output, since the loop runs the same expectations for all of them.
    SCOPED_TRACE(c.name);
    const json::object error = desktop.failure("element.find", c.params);
    EXPECT_EQ(errorCode(error), c.code);
    EXPECT_EQ(errorMessage(error), c.message);
    EXPECT_FALSE(error.contains("details"));
  }
}

// Has no descendant flag, so it looks for Save among the window's own children. Tests that rename
// the button use it as the outdated selector.
const json::object saveByTitle{{"role", "AXButton"}, {"title", "Save"}};

TEST_F(SelectorAdditions, ARenamedButtonIsHealedAndReportedWithoutBeingActedOn) {
  // The escaped bytes are the UTF-8 form of an ellipsis. The new title still starts with "Save"
  // but no longer equals it, so the plain selector stops matching.
  desktop.update("save", {{"title", "Save As\xE2\x80\xA6"}});
  const json::object found = desktop.result(
      "element.find", {{"selector", selectorWith({saveByTitle})}, {"repair", "report"}});
  EXPECT_EQ(found.at("element").at("title"), "Save As\xE2\x80\xA6");
  const json::object& healing = found.at("healing").as_object();
  // A healed answer lists each changed field with its path index and its old and new value. The
  // selector beside it already carries the new title, so a caller can store it in place of the old
  // one.
  EXPECT_EQ(
      healing.at("changes"),
      (json::array{json::object{
          {"segment", 0}, {"field", "title"}, {"from", "Save"}, {"to", "Save As\xE2\x80\xA6"}}}));
  EXPECT_EQ(healing.at("selector").at("path").as_array()[0].at("title"), "Save As\xE2\x80\xA6");

  // Acting on it needs the request's leave; without it the click fails at
  // once, says what it found, and presses nothing.
  const json::object refused = desktop.failure(
      "element.click", {{"selector", selectorWith({saveByTitle})}, {"repair", "report"}});
  EXPECT_EQ(refused.at("code"), "element_not_found");
  EXPECT_EQ(refused.at("message"), "No element matches the selector");
  EXPECT_EQ(refused.at("details").at("dispatch"), "none");
  EXPECT_EQ(refused.at("details").at("healing").at("changes"), healing.at("changes"));
  // Checked before the next request, so the single press counted at the end can only come from the
  // call with "act".
  EXPECT_EQ(desktop.pressed("save"), 0);

  // The same request as the refused one, with only the repair mode changed.
  const json::object clicked = desktop.result(
      "element.click", {{"selector", selectorWith({saveByTitle})}, {"repair", "act"}});
  EXPECT_EQ(clicked.at("healing").at("changes"), healing.at("changes"));
  EXPECT_EQ(desktop.pressed("save"), 1);
}

TEST_F(SelectorAdditions, HealingNeverCrossesAHardFieldOrAnApplication) {
  desktop.update("save", {{"title", "Save As\xE2\x80\xA6"}});
  // The first selector asks for another role under the same title, the second for another
  // application with the same path. Even with "act", neither may be turned into the renamed Notes
  // button.
  for (const json::object& selector :
       {selectorWith({json::object{{"role", "AXCheckBox"}, {"title", "Save"}}}),
        json::object{{"bundleId", "com.example.calculator"}, {"path", json::array{saveByTitle}}}}) {
    const json::object error = desktop.failure(
        "element.find", {{"selector", selector}, {"repair", "act"}, {"timeoutMs", 200}});
    EXPECT_NE(error.at("code"), "ok");
    EXPECT_FALSE(error.at("details").as_object().contains("healing"));
  }
  // Without repair the renamed button is simply not there.
  EXPECT_EQ(
      desktop
          .failure("element.find", {{"selector", selectorWith({saveByTitle})}, {"timeoutMs", 200}})
          .at("code"),
      "operation_timeout");
}

TEST_F(SelectorAdditions, AWindowTitleWithAModifiedMarkerIsHealed) {
  desktop.control(json::object{
      {"op", "update"}, {"window", 4242}, {"set", {{"name", "Untitled \xE2\x80\x94 Edited"}}}});
  // The path still fits; only the window title is outdated. The failure below therefore names the
  // window, not the element, as its last error.
  const json::object selector = selectorWith({sansAnywhere}, json::object{{"title", "Untitled"}});
  EXPECT_EQ(desktop.failure("element.find", {{"selector", selector}, {"timeoutMs", 200}})
                .at("details")
                .at("lastError"),
            "window_not_found");
  const json::object found =
      desktop.result("element.find", {{"selector", selector}, {"repair", "report"}});
  // For a window the segment is the string "window", where a path segment would be reported by its
  // index.
  EXPECT_EQ(found.at("healing").at("changes"),
            (json::array{json::object{{"segment", "window"},
                                      {"field", "title"},
                                      {"from", "Untitled"},
                                      {"to", "Untitled \xE2\x80\x94 Edited"}}}));
  EXPECT_EQ(found.at("healing").at("selector").at("window").at("title"),
            "Untitled \xE2\x80\x94 Edited");
}

TEST_F(SelectorAdditions, FindAllBelowEveryLevelReadsNoMoreOfANodeOfAnotherRole) {
  // A link deep in the web area does not answer for its title; no button
  // search needs it.
  desktop.update("link-docs", {{"errors", {{"AXTitle", -25204}}}});
  // Succeeds although one node in the tree fails on its title: a node whose role already differs
  // is passed over before its title is read.
  const json::object all = desktop.result(
      "element.findAll",
      {{"selector", selectorWith({json::object{{"role", "AXButton"}, {"descendant", true}}})}});
  EXPECT_GE(all.at("elements").as_array().size(), 5u);  // the toolbar's and the font chooser's
  // With the role changed to AXLink the failing node does match, its title is needed, and the read
  // error surfaces as the error of the whole search.
  EXPECT_EQ(
      errorCode(desktop.failure(
          "element.findAll",
          {{"selector", selectorWith({json::object{{"role", "AXLink"}, {"descendant", true}}})}})),
      "ax_timeout");
}

// Every method that resolves one element takes `explain` and `repair` with
// the same rules: explained failures, healed answers reported, and no input
// sent for a healed element without "act".
struct ElementMethod {
  const char* method;
  // What the method needs besides the selector; the tests merge the selector and the explain or
  // repair settings into it.
  json::object params;
  // True when the method does something to the element, so that "report" must end in a refusal;
  // false when it only reads and may answer with the healed element.
  bool acts;
};

const ElementMethod elementMethods[] = {{"element.wait", {{"state", "exists"}}, false},
                                        {"element.getDetails", {}, false},
                                        {"keyboard.sendKeys", {{"keys", "tab"}}, true},
                                        {"element.hover", {}, true},
                                        {"element.drag", {{"to", {{"x", 10}, {"y", 10}}}}, true},
                                        {"element.toggle", {{"state", true}}, true},
                                        {"element.select", {{"index", 0}}, true}};

// Works on a copy of the first argument, so the shared tables stay unchanged between requests. On
// a duplicate key the value from the second argument wins.
json::object withParams(json::object params, const json::object& more) {
  for (const auto& [key, value] : more) params[key] = value;
  return params;
}

const json::array renamedSave{json::object{
    {"segment", 0}, {"field", "title"}, {"from", "Save"}, {"to", "Save As\xE2\x80\xA6"}}};

// The rename is made once and holds for the whole loop. Each method is first called with explain
// and no repair, which must fail, then with "report", which answers or refuses depending on the
// acts flag.
TEST_F(SelectorAdditions, EveryElementMethodExplainsAndHealsAlike) {
  desktop.update("save", {{"title", "Save As\xE2\x80\xA6"}});
  for (const ElementMethod& m : elementMethods) {
    SCOPED_TRACE(m.method);
    const json::object explained =
        desktop.failure(m.method, withParams(m.params, {{"selector", selectorWith({saveByTitle})},
                                                        {"timeoutMs", 200},
                                                        {"explain", true}}));
    const json::object& why = explained.at("details").at("explanation").as_object();
    EXPECT_EQ(why.at("segment"), 0);
    EXPECT_FALSE(why.at("nearest").as_array().empty());

    const json::object report =
        withParams(m.params, {{"selector", selectorWith({saveByTitle})}, {"repair", "report"}});
    if (!m.acts) {
      EXPECT_EQ(desktop.result(m.method, report).at("healing").at("changes"), renamedSave);
      continue;
    }
    const json::object refused = desktop.failure(m.method, report);
    EXPECT_EQ(refused.at("code"), "element_not_found");
    EXPECT_EQ(refused.at("details").at("dispatch"), "none");
    EXPECT_EQ(refused.at("details").at("healing").at("changes"), renamedSave);
    // Refused methods must leave no trace, neither posted input nor a press. This also keeps the
    // record empty for the count after the loop.
    EXPECT_TRUE(desktop.posted().empty());
    EXPECT_EQ(desktop.pressed("save"), 0);
  }

  // With "act" the keys go to the healed button, and the answer says so.
  const json::object sent = desktop.result(
      "keyboard.sendKeys",
      {{"keys", "tab"}, {"selector", selectorWith({saveByTitle})}, {"repair", "act"}});
  EXPECT_EQ(sent.at("healing").at("changes"), renamedSave);
  // Nothing had been posted before this call, so both events belong to the one tab key.
  EXPECT_EQ(desktop.posted().size(), 2u);
}

TEST_F(SelectorAdditions, EveryWindowMethodExplainsAndHealsTheWindowSegment) {
  desktop.control(json::object{
      {"op", "update"}, {"window", 4242}, {"set", {{"name", "Untitled \xE2\x80\x94 Edited"}}}});
  // An empty path makes the window title the only thing that can fail or be healed.
  const json::object stale = selectorWith({}, json::object{{"title", "Untitled"}});
  const json::array changes{json::object{{"segment", "window"},
                                         {"field", "title"},
                                         {"from", "Untitled"},
                                         {"to", "Untitled \xE2\x80\x94 Edited"}}};
  struct WindowMethod {
    const char* method;
    json::object params;
    bool acts;
  };
  const WindowMethod methods[] = {{"window.get", {}, false},
                                  {"window.wait", {{"state", "exists"}}, false},
                                  {"window.activate", {}, true},
                                  {"window.setState", {{"state", "minimized"}}, true}};
  for (const WindowMethod& m : methods) {
    SCOPED_TRACE(m.method);
    const json::object explained = desktop.failure(
        m.method,
        withParams(m.params, {{"selector", stale}, {"timeoutMs", 200}, {"explain", true}}));
    const json::object& why = explained.at("details").at("explanation").as_object();
    EXPECT_EQ(why.at("segment"), "window");
    // The window still counts as a hard match even though its title differs, which is what makes
    // it a candidate for healing.
    EXPECT_EQ(why.at("hardMatchCount"), 1);

    const json::object report = withParams(m.params, {{"selector", stale}, {"repair", "report"}});
    if (!m.acts) {
      const json::object found = desktop.result(m.method, report);
      EXPECT_EQ(found.at("window").at("title"), "Untitled \xE2\x80\x94 Edited");
      EXPECT_EQ(found.at("healing").at("changes"), changes);
      continue;
    }
    const json::object refused = desktop.failure(m.method, report);
    EXPECT_EQ(refused.at("code"), "window_not_found");
    EXPECT_EQ(refused.at("details").at("healing").at("changes"), changes);
  }
  // The loop asked to minimize the window in "report" mode and was refused; this reads the state
  // back to prove nothing happened. The read itself needs "report" too, because the selector still
  // has the old title.
  EXPECT_EQ(desktop.result("window.get", {{"selector", stale}, {"repair", "report"}})
                .at("window")
                .at("minimized"),
            false);

  // With "act" the healed window really is activated, and the answer carries both the title change
  // and the verified focus.
  const json::object activated =
      desktop.result("window.activate", {{"selector", stale}, {"repair", "act"}});
  EXPECT_EQ(activated.at("healing").at("changes"), changes);
  EXPECT_EQ(activated.at("verification").at("focused"), true);
}

// When the goal is absence, not finding the element is the success being waited for, and healing
// would put a similar element in its place. Save has not been renamed here, so the refusal comes
// from the combination of parameters alone.
TEST_F(SelectorAdditions, WaitingForSomethingToBeGoneIsNeverHealed) {
  for (const char* method : {"element.wait", "window.wait"}) {
    SCOPED_TRACE(method);
    const json::object error = desktop.failure(
        method, {{"selector", selectorWith({saveByTitle})}, {"state", "gone"}, {"repair", "act"}});
    EXPECT_EQ(errorCode(error), "invalid_params");
    EXPECT_EQ(errorMessage(error), "repair cannot be used with state gone");
  }
}

}  // namespace
}  // namespace torvix::testing
