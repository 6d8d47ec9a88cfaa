// window.describe, window.dismiss and window.close over the helper's socket on
// the apps.json desktop, given dialogs with default and cancel buttons, a
// document that asks to save before it closes, and a pop-up that closes on
// Escape.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "e2e/apps_desktop.hpp"
#include "torvix/core/json.hpp"

namespace torvix::testing {
namespace {

// Gives back a reference into the scenario itself, so assignments through it change what the
// desktop will be started with. An unknown pid throws, so a mistyped number stops the test instead
// of quietly adding an application.
json::object& applicationOf(json::object& scenario, std::int64_t pid) {
  for (json::value& app : scenario["applications"].as_array()) {
    if (app.as_object().at("pid") == pid) return app.as_object();
  }
  throw std::runtime_error("no application " + std::to_string(pid));
}

// Reaches the accessibility node of the first window in the application's list. The index is not
// checked, so the application must have a window there whose "ax" is an object. Windows that a
// scenario appends later leave index 0 alone, so this still finds the document window after
// dialogs() has run.
json::object& firstWindowNode(json::object& scenario, std::int64_t pid) {
  return applicationOf(scenario, pid)["windows"].as_array()[0].as_object()["ax"].as_object();
}

json::object rect(int x, int y, int width, int height) {
  return json::object{{"x", x}, {"y", y}, {"width", width}, {"height", height}};
}

// Pressable button of a fixed 80 by 24 size. The id is its handle in three places: the "element"
// entries of a window's attributes, desktop.pressed(), which counts its presses, and
// desktop.update(), which changes a node.
json::object button(std::string_view id, std::string_view title, int x, int y) {
  return json::object{{"id", id},
                      {"role", "AXButton"},
                      {"title", title},
                      {"actions", json::array{"AXPress"}},
                      {"frame", rect(x, y, 80, 24)}};
}

// Built from button() and then stripped of its title, so only the subrole tells what it is. The
// node alone is not enough: the window must also name its id under AXCloseButton, as dialogs()
// does for each window it gives one.
json::object closeButton(std::string_view id, int x, int y) {
  json::object b = button(id, "close", x, y);
  b["subrole"] = "AXCloseButton";
  b.erase("title");
  return b;
}

// The save dialog Writer's "Report" opens when asked to close.
json::object saveDialog() {
  // pressCloses scripts what a press takes away. Cancel closes only the dialog, so the document
  // survives a dismissal; the two other buttons would take the document too, which makes a wrong
  // press visible in the window list as well as in the press counts.
  json::object dontSave = button("dont-save", "Don't Save", 260, 330);
  dontSave["pressCloses"] = "windowAndDocument";
  json::object cancel = button("cancel", "Cancel", 440, 330);
  cancel["pressCloses"] = "window";
  json::object save = button("save", "Save", 530, 330);
  save["pressCloses"] = "windowAndDocument";
  // The focus sits on the default button, so a single control has to carry both marks in describe:
  // "button "Save" (default, focused)".
  save["focused"] = true;
  // No window number is given, so tests read the dialog's id from the answer. The order of the
  // children matters: describe lists controls in this order, giving Don't Save, Cancel and Save
  // the indexes 0, 1 and 2, while the static text goes to "texts" and takes no index.
  return json::object{
      {"name", "Save changes?"},
      {"bounds", rect(250, 250, 380, 120)},
      {"ax",
       json::object{
           {"id", "save-dialog"},
           {"subrole", "AXDialog"},
           {"attributes", json::object{{"AXDefaultButton", json::object{{"element", "save"}}},
                                       {"AXCancelButton", json::object{{"element", "cancel"}}}}},
           {"children", json::array{json::object{{"role", "AXStaticText"},
                                                 {"value",
                                                  "Save the changes to “Report” before "
                                                  "closing?"},
                                                 {"frame", rect(260, 270, 360, 20)}},
                                    dontSave, cancel, save}}}}};
}

// Notes' "Find" pop-up: no cancel button, closes on Escape, and holds a field,
// a password field, a check box and a list for describe.
json::object findPopUp() {
  // The default button has no pressCloses, and its press count lets the dismiss test show that the
  // pop-up went away without it.
  json::object find = button("find-button", "Find", 840, 420);
  json::object field{{"id", "find-text"},     {"role", "AXTextField"},
                     {"title", "Search for"}, {"value", "needle"},
                     {"focused", true},       {"frame", rect(810, 300, 200, 24)}};
  // Role and title look like those of the plain field above; the secure subrole is what sets it
  // apart. It carries both a title and a value so that the describe test can check that neither
  // comes out.
  json::object secret{
      {"id", "find-secret"},  {"role", "AXTextField"}, {"subrole", "AXSecureTextField"},
      {"title", "Vault key"}, {"value", "hunter2"},    {"frame", rect(810, 330, 200, 24)}};
  // The number 1 is reported unchanged as the control's value, but the summary words it as "on".
  json::object matchCase{{"id", "match-case"},
                         {"role", "AXCheckBox"},
                         {"title", "Match case"},
                         {"value", 1},
                         {"actions", json::array{"AXPress"}},
                         {"frame", rect(810, 360, 200, 20)}};
  // The rows are folded into the list's own entry: two children give itemCount 2, and the one with
  // AXSelected true gives selected "All notes". They do not appear as controls of their own.
  json::object scope{
      {"id", "scope"},
      {"role", "AXList"},
      {"title", "Look in"},
      {"frame", rect(810, 385, 200, 30)},
      {"children", json::array{json::object{{"role", "AXRow"},
                                            {"title", "This note"},
                                            {"attributes", json::object{{"AXSelected", false}}}},
                               json::object{{"role", "AXRow"},
                                            {"title", "All notes"},
                                            {"attributes", json::object{{"AXSelected", true}}}}}}};
  // Same kind of node as the Find button, pressable and titled, so its position is the only ground
  // for leaving it out of the listing.
  json::object hidden = button("find-hidden", "Hidden", -5000, -5000);
  // The number is fixed because dialogs() names this window as the focused one. The attributes
  // name a default button but no cancel button, which leaves Escape as the way to dismiss it, and
  // closesOnEscape makes the simulated window obey.
  return json::object{
      {"number", 4250},
      {"name", "Find"},
      {"bounds", rect(800, 280, 260, 170)},
      {"ax",
       json::object{{"id", "find-popup"},
                    {"subrole", "AXFloatingWindow"},
                    {"closesOnEscape", true},
                    {"attributes",
                     json::object{{"AXDefaultButton", json::object{{"element", "find-button"}}}}},
                    {"children", json::array{field, secret, matchCase, scope, find, hidden}}}}};
}

// Notes (501): its document gets a close button, and the Find pop-up is
// focused in front of it. Writer (530): "Report" asks to save. Draw (511):
// an alert whose one button is its default, which Escape does not close.
// Torvix (777, the desktop application): window 9000, registered excluded.
void dialogs(json::object& scenario) {
  // This reference points into the first element of the windows array that findPopUp() is appended
  // to below. Growing the array may move its elements, so the edits through doc are finished
  // before the push_back.
  json::object& doc = firstWindowNode(scenario, 501);
  doc["children"] = json::array{closeButton("notes-close", 105, 105)};
  // Children put the button in the tree; this attribute is the window's own pointer to it. The two
  // must use the same id.
  doc["attributes"] = json::object{{"AXCloseButton", json::object{{"element", "notes-close"}}}};
  json::object& notes = applicationOf(scenario, 501);
  notes["windows"].as_array().push_back(findPopUp());
  // Focused and main window differ on purpose of the scenario: the pop-up 4250 has the focus while
  // the document 4242 stays main. A test that needs the document focused has to set focusedWindow
  // back, as the sheet test does.
  notes["focusedWindow"] = 4250;
  notes["mainWindow"] = 4242;

  json::object& report = firstWindowNode(scenario, 530);
  report["children"] = json::array{closeButton("report-close", 205, 155)};
  report["attributes"] = json::object{{"AXCloseButton", json::object{{"element", "report-close"}}}};
  // The dialog is stored here as data and is not yet a window. It enters Writer's window list when
  // the close button is pressed, so the list grows from one window to two. Setting this key to
  // null makes the document close without asking.
  report["asksToSave"] = saveDialog();

  // Appended behind "Sketch 2", so firstWindowNode(scenario, 511) still means the sketch. The
  // alert has neither closesOnEscape nor a cancel button, so a dismissal that refuses to press the
  // default button cannot get rid of it.
  applicationOf(scenario, 511)["windows"].as_array().push_back(json::object{
      {"number", 5111},
      {"name", "Alert"},
      {"bounds", rect(40, 40, 200, 100)},
      {"ax", json::object{{"id", "alert"},
                          {"subrole", "AXDialog"},
                          {"attributes", json::object{{"AXDefaultButton",
                                                       json::object{{"element", "alert-ok"}}}}},
                          {"children", json::array{button("alert-ok", "OK", 60, 100)}}}}});
  applicationOf(scenario, 511)["focusedWindow"] = 5111;

  // Appending here may move the application objects, so none of the references taken above may be
  // used after this point. The start time in milliseconds is the same instant as processStartedAt
  // in excludeTorvix(); change the two together.
  scenario["applications"].as_array().push_back(json::object{
      {"pid", 777},
      {"bundleId", "net.torvix.desktop"},
      {"name", "Torvix"},
      {"startedAtMs", 1760000000000},
      {"windows", json::array{json::object{
                      {"number", 9000},
                      {"name", "Torvix"},
                      {"bounds", rect(600, 500, 200, 100)},
                      {"ax", json::object{{"id", "torvix-window"}, {"subrole", "AXDialog"}}}}}}});
}

// Picks the application by bundle id and the window by title. Windows of one application therefore
// need different titles in these scenarios, or the selector would fit more than one.
json::object windowSelector(std::string_view bundleId, std::string_view title) {
  return json::object{{"bundleId", bundleId}, {"window", json::object{{"title", title}}}};
}

json::object report() { return windowSelector("com.example.writer", "Report"); }
json::object saveChanges() { return windowSelector("com.example.writer", "Save changes?"); }

// Registers window 9000 through the helper's own method, so it needs a running desktop whose
// scenario includes pid 777. Window ids are strings on the socket, "9000", while the scenario
// holds the number 9000. Tests call it before the cases that expect the window to be refused.
void excludeTorvix(AppsDesktop& desktop) {
  desktop.result(
      "capture.exclusions.replace",
      {{"ownerGeneration", "8c1f2c1e-6a0b-4d55-9d8e-2f7f1a5e0b11"},
       {"supervisor", {{"processId", 777}, {"processStartedAt", "2025-10-09T08:53:20Z"}}},
       {"windows", json::array{json::object{{"windowId", "9000"}}}}});
}

// Reads the raw answer's "ok" flag instead of expecting success, so absence is a result and not a
// test failure. Any error of window.get counts as false, not only a window that was not found.
bool exists(AppsDesktop& desktop, const json::object& selector) {
  return desktop.call("window.get", {{"selector", selector}}).at("ok").as_bool();
}

TEST(WindowClose, PressesTheCloseButtonAndWaitsUntilTheWindowHasGone) {
  AppsDesktop desktop(dialogs);
  // dialogs() gives this document a close button but no asksToSave, so one press is enough to
  // close it.
  const json::object result = desktop.result(
      "window.close", {{"selector", windowSelector("com.example.notes", "Untitled")}});
  EXPECT_EQ(result.at("closedWith"), "closeButton");
  EXPECT_EQ(result.at("windowId"), "4242");
  EXPECT_EQ(result.at("window").at("title"), "Untitled");
  // The key is present and null when no dialog came up, so callers can read it without first
  // testing for it.
  EXPECT_EQ(result.at("dialog"), nullptr);
  EXPECT_EQ(result.at("verification"), (json::object{{"scope", "window"}, {"gone", true}}));
  // The count shows that the window went by its own button, and by one press only.
  EXPECT_EQ(desktop.pressed("notes-close"), 1);
  EXPECT_FALSE(exists(desktop, windowSelector("com.example.notes", "Untitled")));
  // The application goes on with its other window.
  EXPECT_FALSE(desktop.terminated(501));
}

// The document asks to save: the answer says so and names the dialog, which
// describe reads and dismiss cancels; "Don't Save" is never pressed.
TEST(WindowClose, AWindowThatAsksToSaveIsReportedThenDescribedAndDismissed) {
  // One desktop is carried through the whole story: refused, described, dismissed, saved, closed.
  // Each stage starts from the state the one before it left, so the blocks cannot be reordered.
  AppsDesktop desktop(dialogs);
  const json::object refused = desktop.failure("window.close", {{"selector", report()}});
  EXPECT_EQ(refused.at("code"), "close_refused") << json::value(refused);
  EXPECT_EQ(refused.at("message"), "The window did not close: it asks to save changes");
  // The call failed although the press did go out. "dispatched" tells the caller that the
  // application has been acted on, in contrast to "none" in refusals made beforehand.
  EXPECT_EQ(refused.at("details").at("dispatch"), "dispatched");
  const json::object& dialog = refused.at("details").at("dialog").as_object();
  EXPECT_EQ(dialog.at("title"), "Save changes?");
  EXPECT_EQ(dialog.at("subrole"), "AXDialog");
  // It has the focus of its application.
  EXPECT_EQ(desktop.application(530).at("focusedWindow"),
            std::stoll(std::string(dialog.at("windowId").as_string())));
  // Refused means the document is still there, now with the dialog beside it.
  EXPECT_TRUE(exists(desktop, report()));
  // Asked again, the same dialog comes forward: no second one.
  EXPECT_EQ(
      desktop.failure("window.close", {{"selector", report()}, {"timeoutMs", 300}}).at("code"),
      "verification_failed");
  // Two windows, the document and one dialog, after two close requests. The second request gets
  // verification_failed and not close_refused, since no new dialog appeared for it to report; its
  // short timeout keeps that wait brief.
  EXPECT_EQ(desktop.application(530).at("windows").as_array().size(), 2U);

  const json::object described = desktop.result("window.describe", {{"selector", saveChanges()}});
  EXPECT_EQ(described.at("texts"), (json::array{"Save the changes to “Report” before closing?"}));
  const json::array& controls = described.at("controls").as_array();
  // An assertion that ends the test, because the checks below index into the array up to 2. The
  // answer is printed when the count is off.
  ASSERT_EQ(controls.size(), 3U) << json::value(described);
  EXPECT_EQ(controls[0].at("title"), "Don't Save");
  // A mark that does not apply is left out of a control, not set to false, so the test looks for
  // the key and not for its value.
  EXPECT_FALSE(controls[0].as_object().contains("default"));
  EXPECT_EQ(controls[1].at("cancel"), true);
  EXPECT_EQ(controls[2].at("default"), true);
  EXPECT_EQ(described.at("defaultButton").at("title"), "Save");
  EXPECT_EQ(described.at("cancelButton").at("title"), "Cancel");
  EXPECT_EQ(described.at("focused").at("title"), "Save");
  // The summary is compared as a whole, which pins the order of its parts: heading, texts, one
  // line for each control, then the focused control again with the same marks as in its own line.
  EXPECT_EQ(described.at("summary"),
            "Dialog \"Save changes?\" of Writer\n"
            "Save the changes to “Report” before closing?\n"
            "button \"Don't Save\"\n"
            "button \"Cancel\" (cancel)\n"
            "button \"Save\" (default, focused)\n"
            "Focused: button \"Save\" (default, focused)");
  // Each control's selector finds it.
  EXPECT_EQ(desktop.result("element.find", {{"selector", controls[1].at("selector")}})
                .at("element")
                .at("title"),
            "Cancel");

  // The dialog is dismissed by its own selector here; the sheet tests reach theirs through the
  // window that holds it.
  const json::object dismissed = desktop.result("window.dismiss", {{"selector", saveChanges()}});
  EXPECT_EQ(dismissed.at("dismissedWith"), "cancelButton");
  EXPECT_EQ(dismissed.at("verification"), (json::object{{"scope", "window"}, {"gone", true}}));
  // Exactly one press of Cancel and none of the others proves which button was used; the dialog's
  // disappearance alone would not, since every one of the three closes it.
  EXPECT_EQ(desktop.pressed("cancel"), 1);
  EXPECT_EQ(desktop.pressed("dont-save"), 0);
  EXPECT_EQ(desktop.pressed("save"), 0);
  EXPECT_FALSE(exists(desktop, saveChanges()));
  // The document has the focus back. Once saved, it closes.
  EXPECT_EQ(desktop.application(530).at("focusedWindow"), 5300);
  // Stands for the user having saved: without asksToSave the same close request that was refused
  // at the start now goes through.
  desktop.update("report", {{"asksToSave", nullptr}});
  EXPECT_EQ(desktop.result("window.close", {{"selector", report()}}).at("closedWith"),
            "closeButton");
  // An empty list rules out a leftover dialog as well as the document.
  EXPECT_TRUE(desktop.application(530).at("windows").as_array().empty());
}

// Force ends the application, and only where that ends nothing but the window.
TEST(WindowClose, ForceEndsTheApplicationOnlyWhenTheWindowIsAllItShows) {
  {
    // The inner block gives this half its own desktop and ends it before the second one is
    // created, so the terminated application does not reach the other half.
    AppsDesktop desktop(dialogs);
    const json::object result =
        desktop.result("window.close", {{"selector", report()}, {"force", true}});
    // Force is the last resort, not a shortcut: the answer still carries the dialog, which shows
    // that the close button was tried first and the application asked to save.
    EXPECT_EQ(result.at("closedWith"), "forceQuit");
    EXPECT_EQ(result.at("dialog").at("title"), "Save changes?");
    EXPECT_TRUE(desktop.terminated(530));
    EXPECT_EQ(desktop.pressed("dont-save"), 0);
  }
  AppsDesktop desktop([](json::object& scenario) {
    dialogs(scenario);
    // Added on top of the common scenario, this second document is the one difference between the
    // two halves, and it turns a forced quit into a refusal.
    applicationOf(scenario, 530)["windows"].as_array().push_back(
        json::object{{"number", 5301},
                     {"name", "Draft"},
                     {"bounds", rect(220, 170, 400, 300)},
                     {"ax", json::object{{"id", "draft"}}}});
  });
  const json::object refused =
      desktop.failure("window.close", {{"selector", report()}, {"force", true}});
  EXPECT_EQ(refused.at("code"), "close_refused") << json::value(refused);
  // Writer shows three windows at this point, "Report", its save dialog and "Draft", and the count
  // is 1. Neither the window to close nor the dialog it opened counts as another window; otherwise
  // the first half, with two windows, could not have been forced either.
  EXPECT_EQ(refused.at("details").at("otherWindows"), 1);
  EXPECT_EQ(refused.at("details").at("dialog").at("title"), "Save changes?");
  EXPECT_FALSE(desktop.terminated(530));
}

// As macOS asks: a sheet on the document. The sheet is the dialog reported,
// and dismissing the document dismisses it.
TEST(WindowClose, ASheetThatAsksToSaveIsReportedAndDismissed) {
  AppsDesktop desktop([](json::object& scenario) {
    dialogs(scenario);
    json::object dialog = saveDialog();
    // Role and subrole change together. With AXDialog left in place the node would have two signs
    // of being a dialog, and the test could not tell that the sheet role is enough.
    dialog["ax"].as_object()["role"] = "AXSheet";
    dialog["ax"].as_object().erase("subrole");
    // Replaces the dialog that dialogs() stored a moment earlier, so this has to come after that
    // call.
    firstWindowNode(scenario, 530)["asksToSave"] = dialog;
  });
  const json::object refused = desktop.failure("window.close", {{"selector", report()}});
  EXPECT_EQ(refused.at("code"), "close_refused") << json::value(refused);
  EXPECT_EQ(refused.at("details").at("dialog").at("role"), "AXSheet");
  // One window, where the separate dialog gave two: the sheet lives inside the document's tree and
  // adds no entry to the list.
  EXPECT_EQ(desktop.application(530).at("windows").as_array().size(), 1U);

  const json::object dismissed = desktop.result("window.dismiss", {{"selector", report()}});
  EXPECT_EQ(dismissed.at("dismissedWith"), "cancelButton");
  EXPECT_EQ(desktop.pressed("cancel"), 1);
  EXPECT_EQ(desktop.pressed("dont-save"), 0);
  // Cancel closes only the sheet, so the document that was named in the selector outlives its own
  // dismissal.
  EXPECT_TRUE(exists(desktop, report()));
}

TEST(WindowClose, RefusesBeforeAnythingIsSent) {
  AppsDesktop desktop([](json::object& scenario) {
    dialogs(scenario);
    // Draw's "Sketch 2" gets a close button that is disabled.
    json::object& sketch = firstWindowNode(scenario, 511);
    json::object disabled = closeButton("sketch-close", 5, 5);
    // The button exists and is named by AXCloseButton, so this case gets past the check for a
    // missing button and reaches the one for a disabled button.
    disabled["enabled"] = false;
    sketch["children"] = json::array{disabled};
    sketch["attributes"] =
        json::object{{"AXCloseButton", json::object{{"element", "sketch-close"}}}};
  });
  excludeTorvix(desktop);
  // Each entry gives a name, the parameters, the expected code and the expected message. Two cases
  // share a code and differ only in the message, so the message is what tells which check refused.
  const std::vector<ErrorCase> cases = {
      {"an excluded Torvix window",
       {{"selector", windowSelector("net.torvix.desktop", "Torvix")}},
       "element_not_actionable",
       "The window is an excluded Torvix window"},
      // The simulated desktop plays macOS: no window manager takes requests.
      {"no close button",
       {{"selector", windowSelector("com.example.draw", "Alert")}},
       "element_not_actionable",
       "The window has no close button and no window manager to ask"},
      {"a disabled close button",
       {{"selector", windowSelector("com.example.draw", "Sketch 2")}},
       "element_not_actionable",
       "The window's close button is disabled"},
      {"no application",
       {{"selector", json::object{{"bundleId", "com.example.calc"}}}},
       "target_app_not_running",
       "The application is not running"},
      {"no selector", {}, "invalid_params", "selector is required"},
      {"force not a boolean",
       {{"selector", report()}, {"force", 1}},
       "invalid_params",
       "force must be a boolean"},
  };
  expectErrors(desktop, "window.close", cases);
  // Backs up the error with the effect: no press reached the disabled button, and the excluded
  // window below is still there.
  EXPECT_EQ(desktop.pressed("sketch-close"), 0);
  EXPECT_TRUE(exists(desktop, windowSelector("net.torvix.desktop", "Torvix")));
}

TEST(WindowDismiss, SendsEscapeToAPopUpWithoutCancelButtonOnceItHasTheFocus) {
  AppsDesktop desktop(dialogs);
  // Writer is frontmost: the pop-up has to get the focus before Escape goes out.
  desktop.updateApp(530, {{"active", true}});
  // The pop-up has the focus within Notes, but Notes is not the active application. Without being
  // brought forward first, the key would go to Writer.
  const json::object result =
      desktop.result("window.dismiss", {{"selector", windowSelector("com.example.notes", "Find")}});
  EXPECT_EQ(result.at("dismissedWith"), "escape");
  EXPECT_EQ(result.at("windowId"), "4250");
  EXPECT_FALSE(exists(desktop, windowSelector("com.example.notes", "Find")));
  const json::array keys = eventsOfType(desktop.posted(), "keyDown");
  // One keyDown only, and its code 53 is Escape on macOS: no other key was typed on the way, and
  // the default button was not used.
  ASSERT_EQ(keys.size(), 1U);
  EXPECT_EQ(keys[0].at("keyCode"), 53);
  EXPECT_EQ(desktop.pressed("find-button"), 0);
}

// The ids of the buttons are derived from the sheet's own: "print" gives "print-cancel" and
// "print-ok", the names used with pressed(). Both variants close on Escape, so when a cancel
// button exists and the answer says "cancelButton", the button was preferred, not merely the only
// thing that worked.
json::object sheet(std::string_view id, bool withCancel) {
  json::object cancel = button(std::string(id) + "-cancel", "Cancel", 400, 200);
  cancel["pressCloses"] = "window";
  json::object ok = button(std::string(id) + "-ok", "Print", 500, 200);
  ok["pressCloses"] = "window";
  json::object buttons{{"AXDefaultButton", json::object{{"element", std::string(id) + "-ok"}}}};
  // Without a cancel button both the attribute and the child node are left out, so neither a
  // pointer nor a titled button remains to be found.
  if (withCancel)
    buttons["AXCancelButton"] = json::object{{"element", std::string(id) + "-cancel"}};
  return json::object{{"id", id},
                      {"role", "AXSheet"},
                      {"closesOnEscape", true},
                      {"frame", rect(300, 120, 300, 120)},
                      {"attributes", buttons},
                      {"children", withCancel ? json::array{cancel, ok} : json::array{ok}}};
}

// A sheet blocks its window: dismissing the window dismisses the sheet, and
// the window stays.
TEST(WindowDismiss, DismissesTheSheetAWindowHolds) {
  AppsDesktop desktop([](json::object& scenario) {
    dialogs(scenario);
    // The push_back relies on dialogs() having set "children" to an array, which already holds the
    // close button.
    firstWindowNode(scenario, 501)["children"].as_array().push_back(sheet("print", true));
    // dialogs() leaves the Find pop-up focused; the document that holds the sheet takes the focus
    // back here.
    applicationOf(scenario, 501)["focusedWindow"] = 4242;
  });
  const json::object untitled = windowSelector("com.example.notes", "Untitled");
  EXPECT_EQ(
      desktop.result("window.describe", {{"selector", untitled}}).at("cancelButton").at("title"),
      "Cancel");
  const json::object dismissed = desktop.result("window.dismiss", {{"selector", untitled}});
  EXPECT_EQ(dismissed.at("dismissedWith"), "cancelButton");
  // The answer names the sheet separately because the selector named the document, and what was
  // dismissed is not what was asked for by name.
  EXPECT_EQ(dismissed.at("sheet").at("role"), "AXSheet");
  EXPECT_EQ(desktop.pressed("print-cancel"), 1);
  EXPECT_EQ(desktop.pressed("print-ok"), 0);
  EXPECT_TRUE(exists(desktop, untitled));

  // A sheet that names no cancel button goes with Escape.
  desktop.control({{"op", "insert"}, {"parent", "doc"}, {"node", sheet("export", false)}});
  const json::object escaped = desktop.result("window.dismiss", {{"selector", untitled}});
  EXPECT_EQ(escaped.at("dismissedWith"), "escape");
  EXPECT_EQ(desktop.pressed("export-ok"), 0);
  EXPECT_TRUE(exists(desktop, untitled));
  // Looking up a node that is no longer in the tree throws, which proves that the sheet itself has
  // gone while its window is still there.
  EXPECT_THROW(desktop.node("export"), std::runtime_error);
}

TEST(WindowDismiss, NeverPressesTheDefaultButtonAndSaysWhenTheWindowStays) {
  AppsDesktop desktop(dialogs);
  excludeTorvix(desktop);
  // Escape does nothing to Draw's alert: the answer says it went out.
  const json::object stays = desktop.failure(
      "window.dismiss",
      {{"selector", windowSelector("com.example.draw", "Alert")}, {"timeoutMs", 300}});
  // The whole error is compared, so an extra or missing detail fails too. It names the means used
  // even though the means did not work, and the short timeout bounds the wait for a window that
  // stays.
  EXPECT_EQ(stays, errorOf("verification_failed", "The window did not close",
                           {{"dispatch", "dispatched"}, {"dismissedWith", "escape"}}));
  EXPECT_EQ(desktop.pressed("alert-ok"), 0);
  EXPECT_TRUE(exists(desktop, windowSelector("com.example.draw", "Alert")));
}

TEST(WindowDismiss, RefusesBeforeAnythingIsSent) {
  AppsDesktop desktop([](json::object& scenario) {
    dialogs(scenario);
    // Writer's report names its close button as its cancel and default button too.
    json::object& node = firstWindowNode(scenario, 530);
    // Makes the document pass as a dialog. Without this it would be refused as a plain document
    // window, before its cancel button is looked at.
    node["subrole"] = "AXDialog";
    // The whole attributes object is replaced, so what dialogs() put there is gone. Cancel and
    // default now name one and the same element, and the rule against pressing the default button
    // wins over the wish to cancel.
    node["attributes"] =
        json::object{{"AXCancelButton", json::object{{"element", "report-close"}}},
                     {"AXDefaultButton", json::object{{"element", "report-close"}}}};
  });
  excludeTorvix(desktop);
  const std::vector<ErrorCase> cases = {
      {"an excluded Torvix window",
       {{"selector", windowSelector("net.torvix.desktop", "Torvix")}},
       "element_not_actionable",
       "The window is an excluded Torvix window"},
      {"a document window",
       {{"selector", windowSelector("com.example.notes", "Untitled")}},
       "element_not_actionable",
       "The window is not a dialog, sheet or pop-up"},
      {"a cancel button that is the default one",
       {{"selector", report()}},
       "element_not_actionable",
       "The window's cancel button is its default button"},
      {"no window",
       {{"selector", json::object{{"bundleId", "com.example.alarm"}}}},
       "window_not_found",
       "The application has no window"},
      {"no selector", {}, "invalid_params", "selector is required"},
  };
  expectErrors(desktop, "window.dismiss", cases);
  // Input events and accessibility presses are recorded apart, so both are checked: nothing was
  // posted in any of the cases, and the button was not pressed.
  EXPECT_TRUE(desktop.posted().empty());
  EXPECT_EQ(desktop.pressed("report-close"), 0);
}

TEST(WindowDescribe, TellsControlsStatesAndMarksWithSecureFieldsRedacted) {
  AppsDesktop desktop(dialogs);
  const json::object described = desktop.result(
      "window.describe", {{"selector", windowSelector("com.example.notes", "Find")}});
  EXPECT_EQ(described.at("window").at("windowId"), "4250");
  const json::array& controls = described.at("controls").as_array();
  // The button far off every display is left out.
  ASSERT_EQ(controls.size(), 5U) << json::value(described);
  EXPECT_EQ(controls[0].at("value"), "needle");
  EXPECT_EQ(controls[0].at("focused"), true);
  const json::object& secret = controls[1].as_object();
  EXPECT_EQ(secret.at("title"), "<redacted>");
  EXPECT_EQ(secret.at("isSecure"), true);
  EXPECT_FALSE(secret.contains("value"));
  // The selector is a second way for the title to get out, so it must leave it out as well as the
  // control's own entry does.
  EXPECT_FALSE(secret.at("selector").at("path").at(0).as_object().contains("title"));
  EXPECT_EQ(controls[2].at("value"), 1);
  EXPECT_EQ(controls[3].at("itemCount"), 2);
  EXPECT_EQ(controls[3].at("selected"), (json::array{"All notes"}));
  EXPECT_EQ(described.at("defaultButton").at("title"), "Find");
  // At the top level a missing cancel button is an explicit null, unlike the marks on a control,
  // which are left out.
  EXPECT_EQ(described.at("cancelButton"), nullptr);
  EXPECT_EQ(described.at("focused").at("title"), "Search for");
  EXPECT_EQ(described.at("summary"),
            "Pop-up window \"Find\" of Notes\n"
            "text field \"Search for\": \"needle\" (focused)\n"
            "text field \"<redacted>\"\n"
            "check box \"Match case\": on\n"
            "list \"Look in\": 2 items, selected \"All notes\"\n"
            "button \"Find\" (default)\n"
            "Focused: text field \"Search for\": \"needle\" (focused)");
  EXPECT_EQ(described.at("summary").as_string().find("hunter2"), std::string::npos);
  EXPECT_EQ(described.at("truncated"), false);

  // Bounded: two nodes looked at, then the listing stops and says so.
  const json::object cut =
      desktop.result("window.describe",
                     {{"selector", windowSelector("com.example.notes", "Find")}, {"maxNodes", 2}});
  EXPECT_EQ(cut.at("truncated"), true);
  // Two visited nodes and two controls: both nodes looked at are controls, so the window's root is
  // not charged to the limit.
  EXPECT_EQ(cut.at("visitedNodes"), 2);
  EXPECT_EQ(cut.at("controls").as_array().size(), 2U);
  // The default button is named even where the walk did not reach it.
  EXPECT_EQ(cut.at("defaultButton").at("title"), "Find");

  // Registered only now, after the describes above. An excluded window is reported here as
  // element_not_found, where close and dismiss call it element_not_actionable.
  excludeTorvix(desktop);
  // The value 0 is the first one below the allowed range, and its selector is valid, so maxNodes
  // is the only thing that can be refused.
  const std::vector<ErrorCase> cases = {
      {"an excluded Torvix window",
       {{"selector", windowSelector("net.torvix.desktop", "Torvix")}},
       "element_not_found",
       "The target window is excluded"},
      {"maxNodes out of range",
       {{"selector", report()}, {"maxNodes", 0}},
       "invalid_params",
       "maxNodes must be between 1 and 2000"},
      {"no selector", {}, "invalid_params", "selector is required"},
  };
  expectErrors(desktop, "window.describe", cases);
}

}  // namespace
}  // namespace torvix::testing
