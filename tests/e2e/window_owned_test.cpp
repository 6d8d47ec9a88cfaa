// window.owned, and the windows of an application without accessibility that
// window.get and window.wait find in the window server's list, over the
// helper's socket on the apps.json desktop.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "e2e/apps_desktop.hpp"
#include "torvix/core/json.hpp"

namespace torvix::testing {
namespace {

using std::chrono::milliseconds;

// Hands out a reference into the scenario, so edits through it land in the data the desktop starts
// from; an unknown pid throws. It has the same name as a helper of the dialog tests, and the
// unnamed namespace keeps the two from clashing.
json::object& applicationOf(json::object& scenario, std::int64_t pid) {
  for (json::value& app : scenario["applications"].as_array()) {
    if (app.as_object().at("pid") == pid) return app.as_object();
  }
  throw std::runtime_error("no application " + std::to_string(pid));
}

// One shape for both the bounds of a window in the list and the frame of an accessibility node,
// which lets the two be compared directly.
json::object bounds(int x, int y, int width, int height) {
  return json::object{{"x", x}, {"y", y}, {"width", width}, {"height", height}};
}

// Notes' document window gets a sheet (a window of its own in the list, at
// the sheet's place), a modal dialog beside it, and an open pop-up menu that
// accessibility does not show.
//
//   4242 "Untitled"     the document, focused      ├─ sheet "Save" (4244 in the list)
//   4243 "Preferences"  AXDialog, AXModal
//   4245                layer 101, list only
void ownedNotesWindows(json::object& scenario) {
  // The reference is to the array, not to one of its elements, so it stays good across the
  // push_backs below even if the elements move.
  json::array& windows = applicationOf(scenario, 501)["windows"].as_array();
  windows[0].as_object()["ax"].as_object()["children"] =
      json::array{json::object{{"id", "save-sheet"},
                               {"role", "AXSheet"},
                               {"title", "Save"},
                               {"frame", bounds(150, 122, 500, 200)}}};
  // A full accessibility window of its own, not a child of the document. Its subrole gives the
  // kind "dialog" and AXModal gives "modal": true in the answer.
  windows.push_back(json::object{
      {"number", 4243},
      {"name", "Preferences"},
      {"bounds", bounds(300, 200, 400, 300)},
      {"ax", json::object{
                 {"id", "prefs"}, {"subrole", "AXDialog"}, {"attributes", {{"AXModal", true}}}}}});
  // This entry has no name and no accessibility node, so its bounds are all that ties it to the
  // sheet. They must stay equal to the sheet's frame, 150, 122, 500, 200; otherwise the sheet
  // would have no list entry to take its window id from.
  windows.push_back(
      json::object{{"number", 4244}, {"bounds", bounds(150, 122, 500, 200)}, {"ax", nullptr}});
  // Like 4244 it has no name and no node, but its bounds fit no accessibility element, so it stays
  // an entry of its own. The layer sets it apart from ordinary windows and goes with the kind
  // "popup".
  windows.push_back(json::object{
      {"number", 4245}, {"layer", 101}, {"bounds", bounds(120, 130, 160, 90)}, {"ax", nullptr}});
}

TEST(WindowOwned, ListsSheetsDialogsAndPopUpsWithTheirRelation) {
  AppsDesktop desktop(ownedNotesWindows);
  const json::object result =
      desktop.result("window.owned", {{"selector", windowOf("com.example.notes")}});

  EXPECT_EQ(result.at("window").at("windowId"), "4242");
  EXPECT_EQ(result.at("window").at("application").at("pid"), 501);
  const json::array& owned = result.at("owned").as_array();
  // Three entries, though the scenario adds one sheet node and three windows: the sheet and window
  // 4244 are one thing seen from two sides and are merged. The assertion ends the test on another
  // count because the indexes below need all three.
  ASSERT_EQ(owned.size(), 3U) << json::value(result);

  const json::object& sheet = owned[0].as_object();
  EXPECT_EQ(sheet.at("relation"), "sheet");
  EXPECT_EQ(sheet.at("kind"), "sheet");
  // Both sources are named because the title comes from accessibility and the id 4244 from the
  // window server's list.
  EXPECT_EQ(sheet.at("sources"), (json::array{"accessibility", "windowServer"}));
  EXPECT_EQ(sheet.at("windowId"), "4244");
  EXPECT_EQ(sheet.at("window").at("title"), "Save");
  EXPECT_EQ(sheet.at("selector").at("path"),
            (json::array{json::object{{"role", "AXSheet"}, {"title", "Save"}}}));
  // The selector finds the sheet again.
  EXPECT_EQ(desktop.result("element.find", {{"selector", sheet.at("selector")}})
                .at("element")
                .at("title"),
            "Save");

  const json::object& dialog = owned[1].as_object();
  EXPECT_EQ(dialog.at("relation"), "sibling");
  EXPECT_EQ(dialog.at("kind"), "dialog");
  EXPECT_EQ(dialog.at("modal"), true);
  EXPECT_EQ(dialog.at("windowId"), "4243");
  EXPECT_EQ(dialog.at("window").at("subrole"), "AXDialog");
  EXPECT_EQ(dialog.at("selector").at("window").at("title"), "Preferences");
  // The application is told once, on the window asked about, and not repeated in each owned entry.
  EXPECT_FALSE(dialog.at("window").as_object().contains("application"));

  const json::object& popUp = owned[2].as_object();
  EXPECT_EQ(popUp.at("relation"), "sibling");
  EXPECT_EQ(popUp.at("kind"), "popup");
  EXPECT_EQ(popUp.at("modal"), false);
  EXPECT_EQ(popUp.at("sources"), json::array{"windowServer"});
  EXPECT_EQ(popUp.at("window").at("source"), "windowServer");
  EXPECT_EQ(popUp.at("window").at("windowId"), "4245");
  // A selector works through accessibility, and this window is not there, so the entry offers none
  // instead of one that could not be resolved.
  EXPECT_FALSE(popUp.contains("selector"));

  // From the dialog, the document is a sibling and the sheet is not its own.
  const json::object fromDialog = desktop.result(
      "window.owned", {{"selector",
                        {{"bundleId", "com.example.notes"},
                         {"window", {{"role", "AXWindow"}, {"title", "Preferences"}}}}}});
  EXPECT_EQ(fromDialog.at("window").at("windowId"), "4243");
  // Relation and kind are joined into one string for each entry, as in "sibling popup", so that a
  // single comparison checks both together with their order.
  std::vector<std::string> relations;
  for (const json::value& entry : fromDialog.at("owned").as_array())
    relations.push_back(std::string(entry.at("relation").as_string()) + " " +
                        std::string(entry.at("kind").as_string()));
  // The same sheet that was "sheet sheet" from the document is "sibling sheet" from here: the kind
  // belongs to the window, while the relation depends on which window was asked about.
  EXPECT_EQ(relations,
            (std::vector<std::string>{"sibling window", "sibling sheet", "sibling popup"}));
}

TEST(WindowOwned, AWindowAloneOwnsNothingAndLookupsFailAsForWindowGet) {
  // Runs on the unchanged apps.json desktop, where Writer has a single window. The answer for it
  // is an empty array, not an error.
  AppsDesktop desktop;
  EXPECT_EQ(
      desktop.result("window.owned", {{"selector", windowOf("com.example.writer")}}).at("owned"),
      json::array{});
  // Carries the complete error object, so the details are compared too: the bundle id that was
  // looked for, and "dispatch": "none" to say that nothing was done.
  struct Case {
    const char* name;
    json::object params;
    json::object error;
  };
  const Case cases[] = {
      {"no selector", {}, errorOf("invalid_params", "selector is required")},
      {"no application",
       {{"selector", windowOf("com.example.calc")}},
       errorOf("target_app_not_running", "The application is not running",
               {{"bundleId", "com.example.calc"}, {"dispatch", "none"}})},
      // Viewer is accessible: its window that accessibility does not show
      // is not chosen, as window.get does not choose it.
      {"an accessible application without windows",
       {{"selector", windowOf("com.example.viewer")}},
       errorOf("window_not_found", "The application has no window",
               {{"bundleId", "com.example.viewer"}, {"dispatch", "none"}})},
      {"no such window",
       {{"selector", {{"bundleId", "com.example.notes"}, {"window", {{"title", "Nope"}}}}}},
       errorOf("window_not_found", "No window matches the selector",
               {{"bundleId", "com.example.notes"}, {"dispatch", "none"}})},
  };
  for (const Case& c : cases) {
    // Adds the case's name to a failure message; without it a failing comparison in the loop would
    // not say which entry it came from.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(desktop.failure("window.owned", c.params), c.error);
  }
}

// Term (570) exposes no accessibility at all, as a plain X client: its two
// windows are known to the window server alone.
void terminalWithoutAccessibility(json::object& scenario) {
  // "sh" is listed before "top", and the tests lean on that order: the first window is taken as
  // the main one and is the one found when the selector names only the application.
  scenario["applications"].as_array().push_back(json::object{
      {"pid", 570},
      {"bundleId", "com.example.term"},
      {"name", "Term"},
      {"accessible", false},
      {"windows",
       json::array{
           json::object{{"number", 5700}, {"name", "sh"}, {"bounds", bounds(400, 300, 480, 320)}},
           json::object{
               {"number", 5701}, {"name", "top"}, {"bounds", bounds(420, 320, 480, 320)}}}}});
  // An application without a "windows" entry, for the case where the window server has nothing to
  // offer either.
  scenario["applications"].as_array().push_back(json::object{
      {"pid", 580}, {"bundleId", "com.example.daemon"}, {"name", "Daemon"}, {"accessible", false}});
}

// Asks for the role AXWindow although Term has no accessibility. It still matches, because windows
// taken from the window server's list are given that role.
json::object termWindow(std::string_view title) {
  return json::object{{"bundleId", "com.example.term"},
                      {"window", {{"role", "AXWindow"}, {"title", title}}}};
}

TEST(WindowsWithoutAccessibility, WindowGetDescribesThemFromTheWindowServer) {
  AppsDesktop desktop(terminalWithoutAccessibility);
  const json::object application{{"pid", 570}, {"name", "Term"}, {"bundleId", "com.example.term"}};
  // A copy, since the frame is taken out of it further down before the rest is compared.
  json::object got = desktop.result("window.get", {{"selector", windowOf("com.example.term")}})
                         .at("window")
                         .as_object();
  // The frame as numbers, whatever form the answer writes them in.
  const json::object frame = got.at("frame").as_object();
  for (const auto& [key, value] :
       {std::pair{"x", 400}, {"y", 300}, {"width", 480}, {"height", 320}})
    EXPECT_EQ(frame.at(key).to_number<double>(), value) << key;
  // The frame was checked number by number above and is removed here, because a comparison of the
  // whole object would also depend on whether 400 is written as an integer or as a floating-point
  // number.
  got.erase("frame");
  // "main" is true and "focused" false: 5700 is Term's first window, but Term is not the active
  // application. "source" marks the answer as coming from the list and not from accessibility.
  EXPECT_EQ(got, (json::object{{"title", "sh"},
                               {"windowId", "5700"},
                               {"role", "AXWindow"},
                               {"main", true},
                               {"focused", false},
                               {"minimized", false},
                               {"application", application},
                               {"source", "windowServer"}}))
      << json::value(got);
  const json::object top =
      desktop.result("window.get", {{"selector", termWindow("top")}}).at("window").as_object();
  EXPECT_EQ(top.at("windowId"), "5701");
  EXPECT_EQ(top.at("main"), false);

  EXPECT_EQ(desktop.failure("window.get", {{"selector", termWindow("vi")}}),
            errorOf("window_not_found", "No window matches the selector",
                    {{"bundleId", "com.example.term"}, {"dispatch", "none"}}));
  // A window part with only a role fits both windows and is refused as ambiguous, whereas the
  // selector without any window part settled on 5700 above. Asking for a window by its properties
  // must lead to exactly one.
  const json::object ambiguous = desktop.failure(
      "window.get",
      {{"selector", {{"bundleId", "com.example.term"}, {"window", {{"role", "AXWindow"}}}}}});
  EXPECT_EQ(ambiguous.at("code"), "element_ambiguous") << json::value(ambiguous);
  ASSERT_EQ(ambiguous.at("details").at("candidates").as_array().size(), 2U)
      << json::value(ambiguous);
  // Candidates keep the order of the list, and each has its window id, so a caller can tell them
  // apart.
  EXPECT_EQ(ambiguous.at("details").at("candidates").at(1).at("windowId"), "5701");
  EXPECT_EQ(desktop.failure("window.get", {{"selector", windowOf("com.example.daemon")}}),
            errorOf("window_not_found", "The application has no window",
                    {{"bundleId", "com.example.daemon"}, {"dispatch", "none"}}));
  // Nothing can be found inside: element methods stand on accessibility.
  EXPECT_EQ(desktop
                .failure("element.find", {{"selector",
                                           {{"bundleId", "com.example.term"},
                                            {"path", json::array{{{"role", "AXButton"}}}}}},
                                          {"timeoutMs", 100}})
                .at("code"),
            "operation_timeout");

  // The kind is "window" here, as neither Term window has a layer or an accessibility subrole that
  // would make it something else.
  const json::object owned =
      desktop.result("window.owned", {{"selector", windowOf("com.example.term")}});
  ASSERT_EQ(owned.at("owned").as_array().size(), 1U) << json::value(owned);
  const json::object& other = owned.at("owned").at(0).as_object();
  EXPECT_EQ(other.at("relation"), "sibling");
  EXPECT_EQ(other.at("kind"), "window");
  EXPECT_EQ(other.at("window").at("title"), "top");
  EXPECT_EQ(other.at("sources"), json::array{"windowServer"});
}

TEST(WindowsWithoutAccessibility, WindowWaitFollowsThemInTheWindowServersList) {
  AppsDesktop desktop(terminalWithoutAccessibility);
  const json::object focused{{"selector", windowOf("com.example.term")}, {"state", "focused"}};
  // A copy, so that the short timeout applies only to the wait that is meant to fail; the later
  // wait uses the parameters without it.
  json::object briefly = focused;
  briefly["timeoutMs"] = 300;
  // Term is not active yet, so its window cannot be focused and the wait runs out.
  EXPECT_EQ(desktop.failure("window.wait", briefly).at("code"), "operation_timeout");
  {
    // Activation comes 300 ms later, so the wait begins while the state is still unmet and has to
    // notice the change. Declared after the desktop, this object is destroyed before it, which
    // keeps the reference in the lambda good.
    Later front(milliseconds(300), [&] { desktop.updateApp(570, {{"active", true}}); });
    const json::object result = desktop.result("window.wait", focused);
    EXPECT_EQ(result.at("window").at("windowId"), "5700");
    EXPECT_EQ(result.at("window").at("focused"), true);
  }
  // Gone once the window server lists neither window.
  Later close(milliseconds(300), [&] {
    // Both windows have to go, since the selector names only the application: with 5700 closed,
    // 5701 would still match it.
    desktop.control({{"op", "closeWindow"}, {"window", 5700}});
    desktop.control({{"op", "closeWindow"}, {"window", 5701}});
  });
  EXPECT_EQ(desktop.result("window.wait",
                           {{"selector", windowOf("com.example.term")}, {"state", "gone"}}),
            (json::object{{"window", nullptr}, {"state", "gone"}}));
}

// The acting window methods on the same windows. The simulated desktop plays
// macOS: no window manager takes requests, so only what its application can
// do for it (coming forward with its front window) is possible, and the rest
// says why not.
TEST(WindowsWithoutAccessibility, ActingMethodsUseTheWindowServerOrSayWhyNot) {
  // The steps share one desktop and build on each other: 5701 must stay open through the refusals,
  // because the wait at the end needs it.
  AppsDesktop desktop(terminalWithoutAccessibility);
  const json::object activated =
      desktop.result("window.activate", {{"selector", termWindow("sh")}});
  EXPECT_EQ(activated.at("window").at("windowId"), "5700") << json::value(activated);
  EXPECT_EQ(activated.at("window").at("focused"), true) << json::value(activated);
  EXPECT_EQ(activated.at("window").at("source"), "windowServer");
  // Focus is checked after the request and reported, even though only the window server's list can
  // tell it.
  EXPECT_EQ(activated.at("verification"), (json::object{{"scope", "focus"}, {"focused", true}}));
  // Its application comes forward with its front window, not with this one.
  EXPECT_EQ(
      desktop.failure("window.activate", {{"selector", termWindow("top")}, {"timeoutMs", 200}}),
      errorOf("activation_failed", "The window did not become frontmost and focused",
              {{"dispatch", "dispatched"}}));

  // Details shared by three of the four refusals below. They name the window that was found, so
  // the refusal is about what can be done with it and not about finding it. The error of
  // window.close has only "dispatch".
  const json::object top{{"windowId", "5701"}, {"source", "windowServer"}, {"dispatch", "none"}};
  struct Case {
    const char* method;
    json::object params;
    json::object error;
  };
  const Case cases[] = {
      {"window.setState",
       {{"selector", termWindow("top")}, {"state", "minimized"}},
       errorOf("element_not_actionable",
               "The window cannot be put in that state: no window manager keeps its states, and "
               "its application exposes no accessibility",
               top)},
      {"window.describe",
       {{"selector", termWindow("top")}},
       errorOf("element_not_found",
               "The window's application exposes no accessibility: nothing in it can be described",
               top)},
      {"window.dismiss",
       {{"selector", termWindow("top")}},
       errorOf("element_not_actionable",
               "The window's application exposes no accessibility: it cannot be dismissed", top)},
      {"window.close",
       {{"selector", termWindow("top")}},
       errorOf("element_not_actionable",
               "The window has no close button and no window manager to ask",
               {{"dispatch", "none"}})},
  };
  // None of the refusals changes anything, so the cases could run in another order.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    EXPECT_EQ(desktop.failure(c.method, c.params), c.error);
  }

  // waitGone waits for the one window it chose, in the window server's list.
  EXPECT_EQ(
      desktop.failure("window.waitGone", {{"selector", termWindow("top")}, {"timeoutMs", 200}})
          .at("code"),
      "operation_timeout");
  // The change is handed over with its delay in a single call, so nothing in the test has to run
  // while window.waitGone blocks. The 300 ms leave time for the window to be found before it
  // closes.
  desktop.control(
      {{"op", "schedule"},
       {"steps",
        json::array{{{"afterMs", 300}, {"change", {{"op", "closeWindow"}, {"window", 5701}}}}}}});
  const json::object gone = desktop.result("window.waitGone", {{"selector", termWindow("top")}});
  EXPECT_EQ(gone.at("windowId"), "5701") << json::value(gone);
  EXPECT_EQ(gone.at("state"), "gone");
  // The window is described although it no longer exists, so its description was kept from when it
  // was chosen.
  EXPECT_EQ(gone.at("window").at("title"), "top") << json::value(gone);
  EXPECT_EQ(gone.at("window").at("source"), "windowServer");
  // The same call, now that 5701 has been closed: a window must be there to be chosen before it
  // can be waited for, so one that is already gone is an error and not an immediate success.
  EXPECT_EQ(desktop.failure("window.waitGone", {{"selector", termWindow("top")}}).at("code"),
            "window_not_found");
}

}  // namespace
}  // namespace torvix::testing
