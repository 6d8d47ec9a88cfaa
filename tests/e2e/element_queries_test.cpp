// element.find, .findAll, .wait, .getDetails, .inspectPoint and .inspectFocus
// end to end on the desktop of elements.json (pictured there).
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "e2e/element_desktop.hpp"

namespace torvix::testing {
namespace {

// Builds a selector of several levels, outermost first, where ElementDesktop::selector builds just
// one. In the calls the outer braces are the list, the next pair is one segment and the innermost
// pairs are its fields. No window is named.
json::object path(std::initializer_list<json::object> segments,
                  std::string_view bundleId = "com.example.notes") {
  json::array p;
  for (const json::object& s : segments) p.push_back(s);
  return json::object{{"bundleId", bundleId}, {"path", std::move(p)}};
}

// Keeps the order of the answer, so comparisons with it check order as well as content. An element
// without a string title throws, so use it only where every expected element has one.
std::vector<std::string> titles(const json::array& elements) {
  std::vector<std::string> out;
  for (const json::value& e : elements) out.emplace_back(e.as_object().at("title").as_string());
  return out;
}

std::string code(const json::object& error) { return errorCode(error); }
std::string message(const json::object& error) { return errorMessage(error); }

// ---- element.find

// Inserts a button "late" into the Notes window 300 ms after construction.
class LateButton {
 public:
  // The thread holds a reference to the desktop, so declare the desktop first: it is then
  // destroyed last. The insertion goes through the control socket while the test waits on the
  // helper's own socket. Until this object is gone, the test must not use the control socket
  // itself, which `update`, `state`, `posted` and `pressed` all do.
  explicit LateButton(ElementDesktop& desktop)
      : thread_([&desktop] {
          // The delay must outlast a request that is meant to miss the button and stay well below
          // the 3000 ms of the one that waits for it.
          std::this_thread::sleep_for(300ms);
          desktop.control(
              {{"op", "insert"},
               {"parent", "doc"},
               {"node", {{"id", "late"}, {"role", "AXButton"}, {"identifier", "late"}}}});
        }) {}
  // Waits for the insertion to finish. Tests rely on this: once the block that holds a LateButton
  // has ended, the button is on the desktop.
  ~LateButton() { thread_.join(); }
  LateButton(const LateButton&) = delete;
  LateButton& operator=(const LateButton&) = delete;

 private:
  std::thread thread_;
};

TEST(ElementFindTest, ReturnsTheSnapshotAndTheSoftMismatches) {
  ElementDesktop desktop;
  // Role and identifier fit the Save button but the title does not. A differing title does not
  // prevent the match; it is reported as role and field, "AXButton.title".
  json::object selector =
      path({{{"role", "AXButton"}, {"identifier", "save"}, {"title", "Store"}}});
  const json::object r = desktop.result("element.find", {{"selector", selector}});
  const json::object& element = r.at("element").as_object();
  EXPECT_EQ(element.at("role"), json::value("AXButton"));
  EXPECT_EQ(element.at("identifier"), json::value("save"));
  EXPECT_EQ(r.at("diagnostics").as_object().at("softMismatches"), (json::array{"AXButton.title"}));
}

TEST(ElementFindTest, WaitsForAnElementThatAppearsLater) {
  ElementDesktop desktop;
  LateButton later(desktop);
  // `call` is used instead of `result` because it returns an error answer rather than throwing, so
  // the expectation can print the whole answer.
  const json::object answer = desktop.call(
      "element.find", {{"selector", ElementDesktop::selector("late")}, {"timeoutMs", 3000}});
  EXPECT_EQ(answer.at("ok"), json::value(true)) << json::value(answer);
}

TEST(ElementFindTest, TimeOutsReportTheLastError) {
  ElementDesktop desktop;
  struct Case {
    const char* name;
    json::object selector;
    std::string code;
    std::string lastError;  // empty: no lastError expected
  };
  // The first two cases run out of time and name what was missing last in lastError. An
  // application that is not running is reported under its own code instead, so neither the message
  // nor lastError is checked for it.
  const Case cases[] = {
      {"element never appears", ElementDesktop::selector("nothing"), "operation_timeout",
       "element_not_found"},
      {"window never appears",
       json::object{{"bundleId", "com.example.notes"},
                    {"window", {{"role", "AXWindow"}, {"title", "Nope"}}}},
       "operation_timeout", "window_not_found"},
      {"application not running", ElementDesktop::selector("save", "AXButton", "com.example.none"),
       "target_app_not_running", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const json::object error =
        desktop.failure("element.find", {{"selector", c.selector}, {"timeoutMs", 300}});
    EXPECT_EQ(code(error), c.code);
    if (!c.lastError.empty()) {
      // The message repeats the timeoutMs of the request above, so the two numbers must be changed
      // together.
      EXPECT_EQ(message(error), "The condition was not met within 300 ms");
      EXPECT_EQ(error.at("details").as_object().at("lastError"), json::value(c.lastError));
    }
  }
}

TEST(ElementFindTest, ParameterErrorsComeBeforeTheLookup) {
  ElementDesktop desktop;
  // The first case proves the order: its selector matches nothing, so a lookup made first would
  // end in a time-out instead of invalid_params. It also shows that the presence of `heal` counts,
  // not its value.
  expectErrors(desktop, "element.find",
               {{"heal, even null",
                 {{"heal", nullptr}, {"selector", ElementDesktop::selector("nothing")}},
                 "invalid_params",
                 "Healing controls are not supported by the macOS helper yet"},
                {"no selector", {}, "invalid_params", "selector is required"},
                {"selector not an object",
                 {{"selector", "save"}},
                 "invalid_params",
                 "selector must be an object"},
                {"timeoutMs zero",
                 {{"selector", ElementDesktop::selector("save")}, {"timeoutMs", 0}},
                 "invalid_params",
                 "timeoutMs must be between 1 and 300000"}});
}

// ---- element.findAll

TEST(ElementFindAllTest, MatchesTheLastSegmentsHardFieldsUnderTheParent) {
  ElementDesktop desktop;
  const json::object listTexts =
      path({{{"role", "AXList"}, {"identifier", "list"}},
            // The title is soft: it plays no part in findAll.
            {{"role", "AXStaticText"}, {"title", "two"}, {"siblingIndex", 2}}});
  const json::object r = desktop.result("element.findAll", {{"selector", listTexts}});
  // All three texts come back although the last segment asks for title "two" and sibling index 2,
  // so neither field narrows the result. Only the role is matched, among the children of the list
  // that the first segment finds.
  EXPECT_EQ(titles(r.at("elements").as_array()), (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_EQ(r.at("truncated"), json::value(false));
}

TEST(ElementFindAllTest, TruncatedOnlyWhenOneMoreMatchExists) {
  ElementDesktop desktop;
  const json::object listTexts =
      path({{{"role", "AXList"}, {"identifier", "list"}}, {{"role", "AXStaticText"}}});
  struct Case {
    std::int64_t maxResults;
    std::size_t count;
    bool truncated;
  };
  // The list holds three texts. A limit of 2 returns two and reports truncation, while a limit of
  // 3 returns exactly three and does not: reaching the limit is not enough, a further match must
  // exist. 500 is the largest limit accepted.
  for (const Case& c :
       {Case{2, 2, true}, Case{3, 3, false}, Case{1, 1, true}, Case{500, 3, false}}) {
    SCOPED_TRACE(c.maxResults);
    const json::object r =
        desktop.result("element.findAll", {{"selector", listTexts}, {"maxResults", c.maxResults}});
    EXPECT_EQ(r.at("elements").as_array().size(), c.count);
    EXPECT_EQ(r.at("truncated"), json::value(c.truncated));
  }
}

TEST(ElementFindAllTest, OneSegmentSearchesTheWindowAndAWebParentSearchesDeep) {
  ElementDesktop desktop;
  const json::object buttons =
      desktop.result("element.findAll", {{"selector", path({{{"role", "AXButton"}}})}});
  // Direct children of the window only: the list's button is not among them.
  EXPECT_EQ(titles(buttons.at("elements").as_array()),
            (std::vector<std::string>{"Save", "More", "Stuck", "Off", "Flat", "Covered"}));

  // Under a web area the search is not limited to direct children, unlike the window search above,
  // so the links are found at whatever depth they lie.
  const json::object links = desktop.result(
      "element.findAll",
      {{"selector", path({{{"role", "AXWebArea"}, {"identifier", "web"}}, {{"role", "AXLink"}}})}});
  EXPECT_EQ(titles(links.at("elements").as_array()),
            (std::vector<std::string>{"About", "Docs", "Help"}));
}

TEST(ElementFindAllTest, AMissingParentIsNoMatchButAnAmbiguousOneFails) {
  ElementDesktop desktop;
  // No parent means there can be no matches, so this is a success with an empty list and not
  // element_not_found.
  const json::object none = desktop.result(
      "element.findAll", {{"selector", path({{{"role", "AXList"}, {"identifier", "nope"}},
                                             {{"role", "AXStaticText"}}})}});
  EXPECT_EQ(none.at("elements"), json::array{});
  EXPECT_EQ(none.at("truncated"), json::value(false));

  // The window has several text fields, among them "name" and "password", so a parent given by
  // role alone fits more than one. The request fails rather than searching under one of them.
  expectErrors(desktop, "element.findAll",
               {{"ambiguous parent",
                 {{"selector", path({{{"role", "AXTextField"}}, {{"role", "AXStaticText"}}})}},
                 "element_ambiguous",
                 "The parent path of findAll is ambiguous"}});
}

TEST(ElementFindAllTest, AnswersAtOnceWithoutWaiting) {
  ElementDesktop desktop;
  const json::object lateButtons = path({{{"role", "AXButton"}, {"identifier", "late"}}});
  {
    // The block sets the order of events: the request runs while the insertion is still pending,
    // and the closing brace waits until it is done. The same request after the block must then
    // find exactly one button.
    LateButton later(desktop);
    // Asked before the button exists, answered before it does, whatever timeoutMs says.
    const json::object r =
        desktop.result("element.findAll", {{"selector", lateButtons}, {"timeoutMs", 5000}});
    EXPECT_EQ(r.at("elements"), json::array{});
  }
  EXPECT_EQ(desktop.result("element.findAll", {{"selector", lateButtons}})
                .at("elements")
                .as_array()
                .size(),
            1U);

  // A missing window is an error, where a missing parent inside the window only gives an empty
  // list.
  const json::object error = desktop.failure(
      "element.findAll",
      {{"selector", json::object{{"bundleId", "com.example.notes"},
                                 {"window", {{"role", "AXWindow"}, {"title", "Nope"}}},
                                 {"path", json::array{json::object{{"role", "AXButton"}}}}}}});
  EXPECT_EQ(code(error), "window_not_found");
}

TEST(ElementFindAllTest, ParameterErrors) {
  ElementDesktop desktop;
  const json::object texts = path({{{"role", "AXStaticText"}}});
  // The limits are tested just outside the range, 0 and 501; the truncation test above covers the
  // accepted ends, 1 and 500. timeoutMs is validated even though findAll does not wait.
  expectErrors(desktop, "element.findAll",
               {{"empty path",
                 {{"selector", json::object{{"bundleId", "com.example.notes"}}}},
                 "invalid_params",
                 "findAll needs a selector path"},
                {"maxResults zero",
                 {{"selector", texts}, {"maxResults", 0}},
                 "invalid_params",
                 "maxResults must be between 1 and 500"},
                {"maxResults 501",
                 {{"selector", texts}, {"maxResults", 501}},
                 "invalid_params",
                 "maxResults must be between 1 and 500"},
                {"timeoutMs zero, though unused",
                 {{"selector", texts}, {"timeoutMs", 0}},
                 "invalid_params",
                 "timeoutMs must be between 1 and 300000"}});
}

// ---- element.wait

TEST(ElementWaitTest, StatesThatHoldSucceedAtOnce) {
  ElementDesktop desktop;
  // Nothing has keyboard focus on a fresh desktop, so the last case needs this before the loop
  // starts.
  desktop.update("name", {{"focused", true}});
  struct Case {
    const char* state;  // nullptr: not given
    std::string identifier;
    std::string role;
  };
  const Case cases[] = {
      {nullptr, "save", "AXButton"},        {"exists", "save", "AXButton"},
      {"visible", "save", "AXButton"},      {"enabled", "save", "AXButton"},
      {"enabled", "badge", "AXStaticText"},  // no AXEnabled: counts as enabled
      {"focused", "name", "AXTextField"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.state ? c.state : "(none)") + " " + c.identifier);
    json::object params{{"selector", ElementDesktop::selector(c.identifier, c.role)},
                        {"timeoutMs", 1000}};
    // The key is left out altogether when no state is given, rather than sent as null, so that
    // case tests the default. The answer must then name "exists".
    if (c.state) params["state"] = c.state;
    const json::object r = desktop.result("element.wait", params);
    EXPECT_EQ(r.at("state"), json::value(c.state ? c.state : "exists"));
    EXPECT_EQ(r.at("element").as_object().at("identifier"), json::value(c.identifier));
  }
}

TEST(ElementWaitTest, StatesThatNeverHoldTimeOut) {
  ElementDesktop desktop;
  struct Case {
    const char* state;
    std::string identifier;
    std::string role;
  };
  // Each case finds its element, but the state asked for does not hold, so the wait runs to its
  // end. The "name" field is unfocused again because every test starts its own desktop.
  const Case cases[] = {
      {"visible", "zero", "AXStaticText"},  // zero width
      {"enabled", "disabled", "AXButton"},
      {"focused", "badge", "AXStaticText"},  // no AXFocused: not focused
      {"focused", "name", "AXTextField"},    // focusable, not focused
      {"gone", "save", "AXButton"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.state) + " " + c.identifier);
    const json::object error = desktop.failure(
        "element.wait", {{"selector", ElementDesktop::selector(c.identifier, c.role)},
                         {"state", c.state},
                         {"timeoutMs", 250}});
    EXPECT_EQ(code(error), "operation_timeout");
  }
}

TEST(ElementWaitTest, GoneSucceedsOnEveryKindOfAbsence) {
  ElementDesktop desktop;
  // The three ways to be absent: no such element, no such window, no such application.
  // element.find reports each of them as an error, while waiting for "gone" takes each as success
  // with a null element.
  const json::object cases[] = {
      ElementDesktop::selector("nothing"),
      json::object{{"bundleId", "com.example.notes"},
                   {"window", {{"role", "AXWindow"}, {"title", "Nope"}}}},
      ElementDesktop::selector("save", "AXButton", "com.example.none"),
  };
  for (const json::object& selector : cases) {
    SCOPED_TRACE(json::value(selector));
    const json::object r = desktop.result(
        "element.wait", {{"selector", selector}, {"state", "gone"}, {"timeoutMs", 300}});
    EXPECT_EQ(r.at("element"), json::value(nullptr));
    EXPECT_EQ(r.at("state"), json::value("gone"));
  }
}

TEST(ElementWaitTest, GoneWaitsForRemovalAndEnabledForTheFlag) {
  ElementDesktop desktop;
  // The changes come in the order of the two waits below: Save is removed after about 300 ms and
  // the other button enabled about 300 ms later. If the first wait returns late, the second finds
  // its state already reached and still succeeds. This thread uses only the control socket, the
  // main thread only the helper's.
  std::thread changer([&] {
    std::this_thread::sleep_for(300ms);
    desktop.control({{"op", "remove"}, {"node", "save"}});
    std::this_thread::sleep_for(300ms);
    desktop.update("disabled", {{"enabled", true}});
  });
  // `call` returns an error answer where `result` would throw. An exception between here and the
  // join would destroy a running std::thread, which terminates the whole test program.
  const json::object gone = desktop.call(
      "element.wait",
      {{"selector", ElementDesktop::selector("save")}, {"state", "gone"}, {"timeoutMs", 3000}});
  const json::object enabled =
      desktop.call("element.wait", {{"selector", ElementDesktop::selector("disabled")},
                                    {"state", "enabled"},
                                    {"timeoutMs", 3000}});
  // Joined before the expectations, so both changes have been made and the thread no longer uses
  // the desktop when the results are judged.
  changer.join();
  EXPECT_EQ(gone.at("ok"), json::value(true)) << json::value(gone);
  EXPECT_EQ(enabled.at("ok"), json::value(true)) << json::value(enabled);
}

TEST(ElementWaitTest, AmbiguityIsRetriedNotTakenAsGone) {
  ElementDesktop desktop;
  // The role alone fits several text fields. That is neither one element still present nor none at
  // all, so "gone" must not succeed, and the error names the ambiguity instead of
  // operation_timeout.
  const json::object error = desktop.failure(
      "element.wait",
      {{"selector", path({{{"role", "AXTextField"}}})}, {"state", "gone"}, {"timeoutMs", 300}});
  EXPECT_EQ(code(error), "element_ambiguous");
}

TEST(ElementWaitTest, StateIsCaseSensitive) {
  ElementDesktop desktop;
  // The value differs from an accepted one only in its capital letter, and it is refused instead
  // of falling back to the default state.
  expectErrors(desktop, "element.wait",
               {{"Exists",
                 {{"selector", ElementDesktop::selector("save")}, {"state", "Exists"}},
                 "invalid_params",
                 "state must be exists, visible, enabled, focused or gone"}});
}

// ---- element.getDetails

TEST(ElementGetDetailsTest, ReadsTheNamedAttributes) {
  ElementDesktop desktop;
  const json::object r = desktop.result(
      "element.getDetails", {{"selector", ElementDesktop::selector("save")},
                             {"attributes", json::array{"AXTitle", "AXEnabled", "AXPosition",
                                                        "AXMissing", "AXRole", "AXRole"}}});
  const json::object& attributes = r.at("element").as_object().at("attributes").as_object();
  // A point and a missing attribute are left out; a name given twice is read twice.
  EXPECT_EQ(attributes,
            (json::object{{"AXTitle", "Save"}, {"AXEnabled", true}, {"AXRole", "AXButton"}}));
  // The selector names only role and identifier, and both fit, so the list of mismatches is
  // present but empty.
  EXPECT_TRUE(r.at("diagnostics").as_object().at("softMismatches").as_array().empty());
}

TEST(ElementGetDetailsTest, SecureElementsHideTheirTextInEveryAttribute) {
  ElementDesktop desktop;
  // Gives the field a recognisable value, so the search through the answer below has something to
  // find if it leaks.
  desktop.update("password", {{"value", "hunter2"}});
  const json::object secureAsk{
      {"attributes", json::array{"AXTitle", "AXValue", "AXDescription", "AXPlaceholderValue",
                                 "AXSelectedText", "AXRole", "AXRoleDescription"}}};
  json::object params = secureAsk;
  params["selector"] = ElementDesktop::selector("password", "AXTextField");
  const json::object r = desktop.result("element.getDetails", params);
  // The title is replaced by a marker, and the value, description, placeholder and selected text
  // do not appear at all. The role and its description say nothing about the content and stay
  // readable.
  EXPECT_EQ(r.at("element").as_object().at("attributes"),
            (json::object{{"AXTitle", "<redacted>"},
                          {"AXRole", "AXTextField"},
                          {"AXRoleDescription", "secure text field"}}));
  // Searches the whole serialized answer and not just the attributes, so the value may not turn up
  // in the snapshot or the diagnostics either.
  EXPECT_EQ(boost::json::serialize(r).find("hunter2"), std::string::npos);

  // While secure input is on, every element is treated so.
  desktop.setSystem({{"secureInput", true}});
  // Only the selector is replaced, so the ordinary field is asked for the same seven attributes.
  // Its title is now hidden too, although the field itself is not a secure one.
  params["selector"] = ElementDesktop::selector("name", "AXTextField");
  const json::object plain = desktop.result("element.getDetails", params);
  EXPECT_EQ(plain.at("element").as_object().at("attributes"),
            (json::object{{"AXTitle", "<redacted>"}, {"AXRole", "AXTextField"}}));
}

TEST(ElementGetDetailsTest, IgnoresAnAttributeListOfTheWrongShapeAndReadsAtMost32) {
  ElementDesktop desktop;
  // A single string, a list with one item that is not a string, null and an object. The second
  // case shows that one wrong item discards the whole list: "AXTitle" is not read either.
  const json::value wrongShapes[] = {json::value("AXTitle"), json::value(json::array{"AXTitle", 5}),
                                     json::value(nullptr),
                                     json::value(json::object{{"AXTitle", true}})};
  for (const json::value& attributes : wrongShapes) {
    SCOPED_TRACE(attributes);
    const json::object r = desktop.result(
        "element.getDetails",
        {{"selector", ElementDesktop::selector("save")}, {"attributes", attributes}});
    // A malformed list is not invalid_params: the request succeeds and the attributes are an empty
    // object.
    EXPECT_EQ(r.at("element").as_object().at("attributes"), json::object{});
  }

  // The order matters. Entries 0 to 31 are AXRole and fill the limit of 32, and AXTitle first
  // appears at entry 32. Reading one entry too many would add "Save" to the answer, while the 32
  // equal names give a single member.
  json::array forty;
  for (int i = 0; i < 32; ++i) forty.push_back("AXRole");
  for (int i = 0; i < 8; ++i) forty.push_back("AXTitle");
  const json::object r =
      desktop.result("element.getDetails",
                     {{"selector", ElementDesktop::selector("save")}, {"attributes", forty}});
  EXPECT_EQ(r.at("element").as_object().at("attributes"), (json::object{{"AXRole", "AXButton"}}));
}

TEST(ElementGetDetailsTest, DoesNotWaitAndPassesReadErrorsOn) {
  ElementDesktop desktop;
  {
    // The request in this block runs before the button exists and must fail at once; were it to
    // wait, it would find the button after 300 ms. Leaving the block waits for the insertion, so
    // the next request succeeds.
    LateButton later(desktop);
    EXPECT_EQ(code(desktop.failure("element.getDetails",
                                   {{"selector", ElementDesktop::selector("late")}})),
              "element_not_found");
  }
  EXPECT_EQ(desktop.result("element.getDetails", {{"selector", ElementDesktop::selector("late")}})
                .at("element")
                .as_object()
                .at("identifier"),
            json::value("late"));

  // A failed read ends the whole request with an error, unlike an attribute the element does not
  // have, which is merely left out.
  desktop.update("badge", {{"errors", {{"AXHelp", -25204}}}});
  const json::object error = desktop.failure(
      "element.getDetails", {{"selector", ElementDesktop::selector("badge", "AXStaticText")},
                             {"attributes", json::array{"AXHelp"}}});
  EXPECT_EQ(code(error), "ax_timeout");
}

// ---- element.inspectPoint and element.inspectFocus

TEST(ElementInspectTest, PointFindsTheDeepestElementThere) {
  ElementDesktop desktop;
  // Save is a direct child of the window, so both lie under this point and the answer must be the
  // inner one. The coordinates also show that a fraction and a whole number are both accepted.
  const json::object r = desktop.result("element.inspectPoint", {{"x", 130.5}, {"y", 120}});
  EXPECT_EQ(r.at("element").as_object().at("identifier"), json::value("save"));
  EXPECT_EQ(code(desktop.failure("element.inspectPoint", {{"x", 5}, {"y", 5}})),
            "element_not_found");
}

TEST(ElementInspectTest, PointParameterErrors) {
  ElementDesktop desktop;
  // Presence is checked for both coordinates together, with one shared message, while a wrong type
  // is reported for the coordinate concerned. A numeric string such as "10" is not converted.
  expectErrors(desktop, "element.inspectPoint",
               {{"y only", {{"y", 10}}, "invalid_params", "x and y are required"},
                {"x only", {{"x", 10}}, "invalid_params", "x and y are required"},
                {"x a string", {{"x", "10"}, {"y", 10}}, "invalid_params", "x must be a number"},
                {"y a boolean", {{"x", 10}, {"y", true}}, "invalid_params", "y must be a number"}});
}

TEST(ElementInspectTest, PointOverAnExcludedWindowIsRefused) {
  ElementDesktop desktop;
  // Not excluded yet: the Torvix window answers like any other.
  EXPECT_EQ(desktop.result("element.inspectPoint", {{"x", 620}, {"y", 520}})
                .at("element")
                .as_object()
                .at("identifier"),
            json::value("record"));
  // From here on the same point must be refused. The successful lookup above shows that the point
  // does hit the window, so the refusal can only come from this exclusion. The window number is
  // sent as a string.
  desktop.result(
      "capture.exclusions.replace",
      {{"ownerGeneration", "8c1f2c1e-6a0b-4d55-9d8e-2f7f1a5e0b11"},
       {"supervisor", {{"processId", 777}, {"processStartedAt", "2025-10-09T08:53:20Z"}}},
       {"windows", json::array{json::object{{"windowId", "9000"}}}}});
  expectErrors(desktop, "element.inspectPoint",
               {{"excluded",
                 {{"x", 620}, {"y", 520}},
                 "element_not_found",
                 "The point is inside an excluded Torvix window"}});
}

TEST(ElementInspectTest, FocusReportsTheFocusedElementOrRefuses) {
  ElementDesktop desktop;
  // A fresh desktop has no focused element, which is reported as an error and not as a null
  // element.
  const json::object none = desktop.failure("element.inspectFocus");
  EXPECT_EQ(code(none), "element_not_found");
  EXPECT_EQ(message(none), "No element has keyboard focus");

  desktop.update("name", {{"focused", true}});
  // The unknown parameter must not disturb the request, as inspectFocus needs no parameters.
  const json::object r = desktop.result("element.inspectFocus", {{"ignored", 1}});
  EXPECT_EQ(r.at("element").as_object().at("identifier"), json::value("name"));
}

TEST(ElementInspectTest, BothNeedAccessibilityTrust) {
  ElementDesktop desktop;
  // Withdraws the permission while the helper is already running, so the methods must look at the
  // current state and not at one remembered from the start.
  desktop.setSystem({{"trusted", false}});
  for (const char* method : {"element.inspectPoint", "element.inspectFocus"}) {
    SCOPED_TRACE(method);
    // Trust is checked before the parameters are read.
    const json::object error = desktop.failure(method);
    // inspectPoint is called here without x and y, which would give invalid_params if the
    // parameters were read first.
    EXPECT_EQ(code(error), "permission_denied");
  }
}

}  // namespace
}  // namespace torvix::testing
