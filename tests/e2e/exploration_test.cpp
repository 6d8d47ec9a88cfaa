// Bound exploration end to end on the desktop of exploration.json: observe
// with a strict element.tree, prepare, commit; every change between the steps
// that must refuse, with the desktop's control socket making the change; the
// digest rules of prepare; and the lifecycles of observation and preparation.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2e/element_desktop.hpp"
#include "exploration/bound_exploration.hpp"

namespace torvix::testing {
namespace {

// The tests walk a simulated desktop through observe, prepare and commit, building each request
// from the reply before it: observe yields an Observed, prepareParams turns that into a prepare
// request, and commitParams copies the identifying keys out of the prepare reply. The helper
// process keeps the observation and the preparation between calls. A successful prepare uses up
// the observation, and a commit naming the right id uses up the preparation, so another action has
// to start again at observe. Refusals are compared by code, message and the dispatch detail, and
// press counts taken from the desktop show whether the button was really touched.
constexpr std::string_view kFixture = "exploration.json";
constexpr std::string_view kClick = "mac.element.click";
constexpr std::string_view kInput = "mac.element.input";
// Only its form is checked.
const std::string kValueDigest(43, 'v');

json::object segment(std::string_view role, std::string_view identifier) {
  return json::object{{"role", role}, {"identifier", identifier}};
}

// The path leads from the window down to the element, one segment per level.
json::object notes(json::array path) {
  return json::object{{"bundleId", "com.example.notes"},
                      {"window", json::object{{"role", "AXWindow"}, {"title", "Untitled"}}},
                      {"path", std::move(path)}};
}

json::object saveButton() {
  // Two levels: the toolbar by role alone, then the button inside it by role and identifier.
  return notes({json::object{{"role", "AXToolbar"}}, segment("AXButton", "save")});
}
json::object field(std::string_view identifier) {
  // Text fields are addressed directly under the window, so a single segment is enough.
  return notes({segment("AXTextField", identifier)});
}

// What a strict element.tree handed out.
struct Observed {
  // Kept as it was sent, because prepare has to name the same requested selector as the
  // observation.
  json::object requested;
  json::object binding;
  json::object selector;  // the root node's: the element's canonical selector
};

Observed observe(ElementDesktop& desktop, const json::object& requested) {
  const json::object r =
      desktop.result("element.tree", {{"selector", requested}, {"strict", true}, {"maxDepth", 1}});
  // Each at() throws when its key is missing, so an incomplete reply ends the test here and not in
  // a later step.
  return Observed{requested, r.at("binding").as_object(),
                  r.at("nodes").at(0).at("selector").as_object()};
}

// Builds a request that fits its observation; tests of a refusal then spoil one part of it.
json::object prepareParams(const Observed& o, std::string_view operationType,
                           std::optional<std::string> text = std::nullopt) {
  // The selector travels as text, and the digest is taken over that same string. Changing the text
  // later without a new digest makes the two disagree.
  const std::string selectorText = boost::json::serialize(o.selector);
  json::object p{{"jobId", "job-7"},
                 {"operationId", "op-3"},
                 {"operationType", operationType},
                 {"requested", o.requested},
                 {"selector", selectorText},
                 {"binding", o.binding},
                 {"passwordState", "clear"},
                 {"locatorDigest", BoundExploration::digest(selectorText)},
                 {"valueDigest", kValueDigest}};
  // No text means no key at all, while an empty string is still sent as a key. The end of
  // PrepareChecksDigestsBindingAndAction relies on that difference.
  if (text) p["text"] = *text;
  return p;
}

// Neither binding nor selector is sent again, so commit has to act on what was kept at prepare.
json::object commitParams(const json::object& prepared) {
  return json::object{{"preparationId", prepared.at("preparationId")},
                      {"jobId", prepared.at("jobId")},
                      {"operationId", prepared.at("operationId")},
                      {"operationType", prepared.at("operationType")}};
}

// Observes anew on each call, since an earlier successful prepare has used up the observation
// before it.
json::object prepare(ElementDesktop& desktop, const json::object& requested,
                     std::string_view operationType = kClick,
                     std::optional<std::string> text = std::nullopt) {
  return desktop.result("exploration.prepare",
                        prepareParams(observe(desktop, requested), operationType, text));
}

// A missing detail comes back as the text "(absent)", so the comparison fails with a readable
// message where at() would throw.
std::string dispatch(const json::object& error) {
  const json::value* details = error.if_contains("details");
  if (!details || !details->as_object().contains("dispatch")) return "(absent)";
  return std::string(details->at("dispatch").as_string());
}

// The default "none" says that no action was sent; failures after the action has been tried pass
// "unknown".
void expectRefusal(const json::object& error, std::string_view code, std::string_view message,
                   std::string_view dispatched = "none") {
  EXPECT_EQ(errorCode(error), code);
  EXPECT_EQ(errorMessage(error), message);
  EXPECT_EQ(dispatch(error), dispatched);
}

TEST(ExplorationTest, ClickIsObservedPreparedAndCommittedOnce) {
  ElementDesktop desktop(kFixture);
  const Observed observed = observe(desktop, saveButton());
  const json::object prepared =
      desktop.result("exploration.prepare", prepareParams(observed, kClick));
  // Someone else comes to the front between approval and commit.
  desktop.control({{"op", "update"}, {"app", 503}, {"set", {{"active", true}}}});

  std::set<std::string> keys;
  // Comparing whole key sets catches an extra key as well as a missing one, whatever their order.
  for (const auto& member : prepared) keys.insert(std::string(member.key()));
  EXPECT_EQ(keys, (std::set<std::string>{"preparationId", "jobId", "operationId", "operationType",
                                         "binding", "selector", "passwordState", "locatorDigest",
                                         "valueDigest"}));
  EXPECT_EQ(prepared.at("selector"), observed.selector);
  EXPECT_EQ(prepared.at("binding"), observed.binding);
  EXPECT_EQ(prepared.at("passwordState"), json::value("clear"));
  EXPECT_EQ(desktop.pressed("save"), 0) << "preparing touches nothing";

  const json::object committed = desktop.result("exploration.commit", commitParams(prepared));
  // The commit reply is the prepare reply without its id and with two flags added. Comparing whole
  // objects also shows that binding, selector and digests come back unchanged.
  json::object expected = prepared;
  expected.erase("preparationId");
  expected["dispatched"] = true;
  expected["verified"] = true;
  EXPECT_EQ(committed, expected);
  EXPECT_EQ(desktop.pressed("save"), 1);
  // The approved window was brought forward for the press.
  const json::object state = desktop.state()["state"].as_object();
  // Application 0 owns the approved window and application 2 is the one activated above, so commit
  // has reversed that activation.
  EXPECT_EQ(state.at("applications").at(0).at("active"), json::value(true));
  EXPECT_EQ(state.at("applications").at(2).at("active"), json::value(false));

  // The first commit used up the id. The count below must stay at 1, as a repeated request may not
  // press twice.
  expectRefusal(desktop.failure("exploration.commit", commitParams(prepared)),
                "exploration_conflict", "The preparation is missing or expired");
  EXPECT_EQ(desktop.pressed("save"), 1);
}

TEST(ExplorationTest, InputSetsTheValueAndReadsItBack) {
  ElementDesktop desktop(kFixture);
  const json::object prepared = prepare(desktop, field("name"), kInput, "Grace Hopper");
  const json::object committed = desktop.result("exploration.commit", commitParams(prepared));
  EXPECT_EQ(committed.at("verified"), json::value(true));
  // Read from the desktop and not from the reply, so the helper's own claim of success is not what
  // is tested.
  EXPECT_EQ(desktop.storedValue("name"), json::value("Grace Hopper"));
}

TEST(ExplorationTest, FailuresAfterTheActionSayItMayHaveBeenSent) {
  struct Case {
    const char* name;
    std::function<void(ElementDesktop&)> change;
    json::object requested;
    std::string_view operationType;
    std::optional<std::string> text;
    std::string code;
    std::string message;
    // Set only where an AX call itself fails; a value that reads back differently has no such
    // number.
    std::optional<std::int64_t> axError;
  };
  // In the first case the set call succeeds but the field keeps a trimmed value, so reading it
  // back does not give "  padded  " and verification fails.
  const std::vector<Case> cases{
      {"a field that trims what it is given",
       {},
       field("trimmed"),
       kInput,
       "  padded  ",
       "verification_failed",
       "The same-element value could not be verified",
       std::nullopt},
      {"the press fails",
       [](ElementDesktop& d) {
         // The button still offers AXPress and only performing it fails, so the problem cannot
         // show before commit. The same number must reappear as axError.
         d.update("save", {{"actionResults", {{"AXPress", -25200}}}});
       },
       saveButton(), kClick, std::nullopt, "exploration_ax_error", "The bound AX action failed",
       -25200},
      {"the value cannot be set",
       [](ElementDesktop& d) {
         // Here setting the value fails, so commit reports the AX error and not a failed
         // verification.
         d.update("name", {{"setResults", {{"AXValue", -25204}}}});
       },
       field("name"), kInput, "Grace", "exploration_ax_error", "The bound AX action failed",
       -25204},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ElementDesktop desktop(kFixture);
    // Unlike in the next test, the change comes before prepare. It only fixes the result of a
    // later action, so prepare still succeeds.
    if (c.change) c.change(desktop);
    const json::object prepared = prepare(desktop, c.requested, c.operationType, c.text);
    const json::object error = desktop.failure("exploration.commit", commitParams(prepared));
    // The action was already attempted, so the reply may not claim that nothing was sent.
    expectRefusal(error, c.code, c.message, "unknown");
    if (c.axError) {
      EXPECT_EQ(error.at("details").at("axError"), json::value(*c.axError));
    }
  }
}

TEST(ExplorationTest, ChangesBetweenPrepareAndCommitRefuseBeforeAnyAction) {
  struct Case {
    const char* name;
    std::function<void(ElementDesktop&)> change;
    std::string code;
    std::string message;
  };
  // The relaunched application has the same bundle id, window title and save button as the old
  // one. The selector alone would accept it, so the refusal has to come from the bound identity.
  const json::object newNotes{
      {"bundleId", "com.example.notes"},
      {"name", "Notes"},
      {"executable", "/Applications/Notes.app/Contents/MacOS/Notes"},
      {"active", true},
      {"windows",
       json::array{json::object{
           {"name", "Untitled"},
           {"bounds", {{"x", 100}, {"y", 100}, {"width", 800}, {"height", 600}}},
           {"ax",
            {{"id", "doc2"},
             {"children",
              json::array{json::object{
                  {"role", "AXToolbar"},
                  {"children", json::array{json::object{{"role", "AXButton"},
                                                        {"identifier", "save"},
                                                        {"title", "Save"},
                                                        {"actions", {"AXPress"}}}}}}}}}}}}}};
  const std::vector<Case> cases{
      {"the application was relaunched",
       [&](ElementDesktop& d) {
         // The old process goes first, so at commit the new window is the only one that fits the
         // selector.
         d.control({{"op", "quit"}, {"pid", 501}});
         d.control({{"op", "addApp"}, {"app", newNotes}});
       },
       "exploration_conflict", "The approved window changed"},
      {"the window title changed",
       [](ElementDesktop& d) {
         // More than the edited marker differs here; the marker alone is accepted in
         // OnlyTheEditedMarkerMayChangeInTheTitle.
         d.update("doc", {{"title", "Untitled 2"}});
       },
       "window_not_found", "The approved accessibility window changed"},
      {"a look-alike window appeared",
       [](ElementDesktop& d) {
         // The approved window itself is unchanged, but now two windows fit its locator and commit
         // must not pick one.
         d.update("drafts", {{"title", "Untitled"}});
       },
       "element_ambiguous", "Several windows match the approved locator"},
      {"a look-alike button appeared",
       [](ElementDesktop& d) {
         // Same toolbar, role and identifier, so the last path segment matches two buttons.
         d.control({{"op", "insert"},
                    {"parent", "toolbar"},
                    {"node",
                     {{"role", "AXButton"},
                      {"identifier", "save"},
                      {"title", "Save"},
                      {"actions", {"AXPress"}}}}});
       },
       "element_ambiguous", "Several elements match the selector"},
      {"another application took the focus",
       [](ElementDesktop& d) {
         // An application that is merely active is displaced by commit, as the first test shows.
         // With stealsFocus as well, activating the approved window does not succeed.
         d.control(
             {{"op", "update"}, {"app", 503}, {"set", {{"stealsFocus", true}, {"active", true}}}});
       },
       "exploration_focus_failed", "Activation did not focus the approved window"},
      {"the button was disabled",
       [](ElementDesktop& d) {
         // Prepare refuses a disabled element too; this button was enabled then, so commit has to
         // look again.
         d.update("save", {{"enabled", false}});
       },
       "exploration_conflict", "The approved element is disabled"},
      {"secure input came on",
       [](ElementDesktop& d) {
         d.setSystem({{"secureInput", true}});
       },
       "secure_input_active", "Secure Input is active"},
      {"accessibility was withdrawn",
       [](ElementDesktop& d) {
         // The permission was there for prepare, so an answer remembered from that step would be
         // wrong by now.
         d.setSystem({{"trusted", false}});
       },
       "permission_denied", "Accessibility permission is required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh desktop for each case, because withdrawn permission or secure input would stop the
    // following ones.
    ElementDesktop desktop(kFixture);
    const json::object prepared = prepare(desktop, saveButton());
    c.change(desktop);
    expectRefusal(desktop.failure("exploration.commit", commitParams(prepared)), c.code, c.message);
    EXPECT_EQ(desktop.pressed("save"), 0);
    const json::object state = desktop.state();
    // The list may hold other actions, as commit can get as far as activation before it refuses;
    // only a press is ruled out.
    for (const json::value& performed : state.at("performed").as_array()) {
      EXPECT_NE(performed.at("action"), json::value("AXPress")) << "nothing was pressed";
    }
    // Whatever the failure, the preparation is used up.
    expectRefusal(desktop.failure("exploration.commit", commitParams(prepared)),
                  "exploration_conflict", "The preparation is missing or expired");
  }
}

TEST(ExplorationTest, OnlyTheEditedMarkerMayChangeInTheTitle) {
  // The marker is added in the first round; in the second the title stays the same, as a
  // comparison.
  for (const char* title : {"Untitled \u2014 Edited", "Untitled"}) {
    SCOPED_TRACE(title);
    ElementDesktop desktop(kFixture);
    const json::object prepared = prepare(desktop, saveButton());
    desktop.update("doc", {{"title", title}});
    desktop.result("exploration.commit", commitParams(prepared));
    EXPECT_EQ(desktop.pressed("save"), 1);
  }
  // Approved while edited, committed after saving.
  ElementDesktop desktop(kFixture);
  desktop.update("doc", {{"title", "Untitled \u2014 Edited"}});
  json::object requested = saveButton();
  // The helper function writes the plain title, so the selector is adjusted to the title the
  // window has at this moment.
  requested["window"].as_object()["title"] = "Untitled \u2014 Edited";
  const json::object prepared = prepare(desktop, requested);
  desktop.update("doc", {{"title", "Untitled"}});
  desktop.result("exploration.commit", commitParams(prepared));
  EXPECT_EQ(desktop.pressed("save"), 1);
}

TEST(ExplorationTest, PreparationLifecycle) {
  // One desktop serves all the steps, so the press count adds up: it is 1 after the first good
  // commit and must still be 1 at the end.
  ElementDesktop desktop(kFixture);
  // A wrong id leaves the preparation for the right one.
  json::object prepared = prepare(desktop, saveButton());
  json::object wrong = commitParams(prepared);
  wrong["preparationId"] = "00000000-0000-4000-8000-000000000000";
  expectRefusal(desktop.failure("exploration.commit", wrong), "exploration_conflict",
                "The preparation is missing or expired");
  desktop.result("exploration.commit", commitParams(prepared));
  EXPECT_EQ(desktop.pressed("save"), 1);

  // Another operation named at commit uses the preparation up.
  prepared = prepare(desktop, saveButton());
  json::object other = commitParams(prepared);
  // The id is right and only the operation differs, so the preparation is taken before its
  // identity is compared.
  other["operationType"] = kInput;
  expectRefusal(desktop.failure("exploration.commit", other), "exploration_conflict",
                "The prepared operation identity changed");
  expectRefusal(desktop.failure("exploration.commit", commitParams(prepared)),
                "exploration_conflict", "The preparation is missing or expired");

  // A parameter error after the preparation was taken says nothing was sent.
  prepared = prepare(desktop, saveButton());
  json::object missing = commitParams(prepared);
  // The id is looked up before jobId is read, which is why even a malformed request costs the
  // preparation.
  missing.erase("jobId");
  expectRefusal(desktop.failure("exploration.commit", missing), "invalid_params",
                "jobId is required");
  expectRefusal(desktop.failure("exploration.commit", commitParams(prepared)),
                "exploration_conflict", "The preparation is missing or expired");

  // Expired, then gone.
  json::object shortLived = prepareParams(observe(desktop, saveButton()), kClick);
  shortLived["approvalLifetimeMillis"] = 1;
  prepared = desktop.result("exploration.prepare", shortLived);
  // 20 ms is well past the lifetime of 1 ms. The first commit finds the preparation, reports its
  // expiry and removes it, so the second finds nothing.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  expectRefusal(desktop.failure("exploration.commit", commitParams(prepared)),
                "exploration_conflict", "The preparation expired");
  expectRefusal(desktop.failure("exploration.commit", commitParams(prepared)),
                "exploration_conflict", "The preparation is missing or expired");

  // Every prepare drops the previous preparation, even one that fails.
  prepared = prepare(desktop, saveButton());
  // This request fails on its parameters, yet the earlier preparation is gone: dropping it comes
  // before the new request is checked.
  EXPECT_EQ(errorCode(desktop.failure("exploration.prepare", {{"bogus", 1}})), "invalid_params");
  expectRefusal(desktop.failure("exploration.commit", commitParams(prepared)),
                "exploration_conflict", "The preparation is missing or expired");
  // Still the single press from the first part; none of the refused commits added one.
  EXPECT_EQ(desktop.pressed("save"), 1);
}

TEST(ExplorationTest, PrepareNeedsTheMatchingObservation) {
  ElementDesktop desktop(kFixture);
  // The client's copy can be sent again and again; whether it is accepted depends on the
  // observation the helper holds at that time.
  const Observed observed = observe(desktop, saveButton());
  // Another requested selector: refused, and the observation stays.
  json::object differing = prepareParams(observed, kClick);
  // Only the requested selector differs. That the next prepare succeeds without a new listing
  // proves the observation survived this refusal.
  differing["requested"] = field("name");
  expectRefusal(desktop.failure("exploration.prepare", differing), "exploration_conflict",
                "The strict accessibility observation is missing");
  // Written differently but the same selector: accepted.
  json::object written = prepareParams(observed, kClick);
  // The two added keys change the text of the selector but not what it selects, so a comparison of
  // plain text would refuse it wrongly.
  written["requested"].as_object()["version"] = 1;
  written["requested"].as_object()["platform"] = "macos";
  const json::object prepared = desktop.result("exploration.prepare", written);
  // Used up by that prepare.
  expectRefusal(desktop.failure("exploration.prepare", prepareParams(observed, kClick)),
                "exploration_conflict", "The strict accessibility observation is missing");
  // And that failed prepare dropped the preparation.
  expectRefusal(desktop.failure("exploration.commit", commitParams(prepared)),
                "exploration_conflict", "The preparation is missing or expired");

  // A lenient listing observes nothing.
  desktop.result("element.tree", {{"selector", saveButton()}});
  expectRefusal(desktop.failure("exploration.prepare", prepareParams(observed, kClick)),
                "exploration_conflict", "The strict accessibility observation is missing");

  // The element was replaced by a look-alike between observation and prepare.
  const Observed again = observe(desktop, saveButton());
  desktop.control({{"op", "remove"}, {"node", "save"}});
  // The new button goes to index 0 with the same role, identifier, title and action. Only its
  // identity differs, so matching by attributes would not notice the exchange.
  desktop.control({{"op", "insert"},
                   {"parent", "toolbar"},
                   {"index", 0},
                   {"node",
                    {{"role", "AXButton"},
                     {"identifier", "save"},
                     {"title", "Save"},
                     {"actions", {"AXPress"}}}}});
  expectRefusal(desktop.failure("exploration.prepare", prepareParams(again, kClick)),
                "exploration_conflict", "The observed accessibility window or element changed");
}

TEST(ExplorationTest, PrepareChecksDigestsBindingAndAction) {
  using Edit = std::function<void(json::object&)>;
  struct Case {
    const char* name;
    json::object requested;
    std::string_view operationType;
    // Applied to a request built from a fresh observation; empty when the element or the operation
    // itself is what gets refused.
    Edit edit;
    std::string code;
    std::string message;
  };
  const std::string changed = "The observed accessibility binding changed before preparation";
  // Key and value are captured by copy because the returned function runs long after this call has
  // ended.
  const auto set = [](std::string key, json::value value) -> Edit {
    return [key, value](json::object& p) { p[key] = value; };
  };
  const auto upperDigest = [](json::object& p) {
    std::string digest(p["locatorDigest"].as_string());
    // The cast to unsigned char is needed because toupper is undefined for negative values, which
    // a plain char may have.
    for (char& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    p["locatorDigest"] = digest;
  };
  // A selector other than the canonical one, with a digest that fits it.
  const auto otherSelector = [](json::object& p) {
    json::object selector = boost::json::parse(p["selector"].as_string()).as_object();
    selector["path"].as_array().back().as_object()["title"] = "Save as";
    const std::string text = boost::json::serialize(selector);
    p["selector"] = text;
    // Recomputed so that the digest fits the new text; only the difference from the observed
    // selector is left to cause the refusal.
    p["locatorDigest"] = BoundExploration::digest(text);
  };
  // The selector and its digest still fit, so the instance in the binding is the only thing wrong.
  const auto otherInstance = [](json::object& p) {
    p["binding"].as_object()["windowInstance"] = "00000000-0000-4000-8000-000000000000";
  };
  // A value digest has 43 characters. One case has 44, while 42 plus "+" or "/" has the right
  // length but a character that is not allowed, so length and alphabet are tested apart.
  const std::vector<Case> cases{
      {"upper-case locator digest", saveButton(), kClick, upperDigest, "exploration_conflict",
       changed},
      {"value digest of 44 characters", saveButton(), kClick,
       set("valueDigest", json::value(std::string_view(std::string(44, 'v')))),
       "exploration_conflict", changed},
      {"value digest with a plus", saveButton(), kClick,
       set("valueDigest", json::value(std::string_view(std::string(42, 'v') + "+"))),
       "exploration_conflict", changed},
      {"value digest with a slash", saveButton(), kClick,
       set("valueDigest", json::value(std::string_view(std::string(42, 'v') + "/"))),
       "exploration_conflict", changed},
      {"password state not clear", saveButton(), kClick, set("passwordState", "secure"),
       "exploration_conflict", changed},
      {"selector text that is no JSON", saveButton(), kClick,
       [](json::object& p) {
         p["selector"] = "{\"path\":";
         // The digest fits the broken text, so the refusal comes from the text not being JSON.
         p["locatorDigest"] = BoundExploration::digest("{\"path\":");
       },
       "exploration_conflict", changed},
      {"another selector", saveButton(), kClick, otherSelector, "exploration_conflict", changed},
      {"another window instance", saveButton(), kClick, otherInstance, "exploration_conflict",
       changed},
      {"a click with text", saveButton(), kClick, set("text", "a"), "invalid_params",
       "Invalid bound macOS action"},
      {"an unknown operation",
       saveButton(),
       "mac.element.drag",
       {},
       "invalid_params",
       "Invalid bound macOS action"},
      {"no requested selector", saveButton(), kClick, [](json::object& p) { p.erase("requested"); },
       "invalid_params", "Invalid bound macOS action"},
      // Read only once everything before it holds.
      {"no password state", saveButton(), kClick, [](json::object& p) { p.erase("passwordState"); },
       "invalid_params", "passwordState is required"},
      {"no job id", saveButton(), kClick, [](json::object& p) { p.erase("jobId"); },
       "invalid_params", "jobId is required"},
      {"a lifetime of 0", saveButton(), kClick, set("approvalLifetimeMillis", 0), "invalid_params",
       "approvalLifetimeMillis must be between 1 and 9223372036854775807"},
      {"a password field",
       field("pin"),
       kInput,
       {},
       "secure_or_unknown_field",
       "The accessibility field is protected"},
      {"a click on a text field",
       field("name"),
       kClick,
       {},
       "exploration_conflict",
       "The approved element has no AX press action"},
      {"input into a button",
       saveButton(),
       kInput,
       {},
       "exploration_conflict",
       "The approved element has no writable AX value"},
      {"a disabled button",
       notes({json::object{{"role", "AXButton"}, {"identifier", "disabled"}}}),
       kClick,
       {},
       "exploration_conflict",
       "The approved element is disabled"},
  };
  // One desktop is enough, since a refused prepare presses nothing and changes no element.
  ElementDesktop desktop(kFixture);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Observed again for each case, so a case does not depend on whether the one before it used up
    // the observation. The input cases are sent without a text key.
    json::object params = prepareParams(observe(desktop, c.requested), c.operationType);
    if (c.edit) c.edit(params);
    const json::object error = desktop.failure("exploration.prepare", params);
    EXPECT_EQ(errorCode(error), c.code);
    EXPECT_EQ(errorMessage(error), c.message);
    // For parameter errors this test makes no demand on the dispatch detail.
    if (c.code != "invalid_params") {
      EXPECT_EQ(dispatch(error), "none");
    }
  }
  // An empty text is no text for a click.
  json::object params = prepareParams(observe(desktop, saveButton()), kClick, "");
  EXPECT_TRUE(desktop.call("exploration.prepare", params).at("ok").as_bool());
}

// The end of a connection forgets observation, preparation and window
// instances; the generation stays.
TEST(ExplorationTest, NewConnectionStartsWithoutExplorationState) {
  // Declared before the helper, so it is destroyed after it and the directory outlives the process
  // whose socket lies in it.
  TempDir dir;
  const std::string socket = dir.file("h.sock");
  // The helper is started by hand because this test needs one process that outlives a connection.
  HelperProcess helper(HelperProcess::standardArguments(socket),
                       {{"TORVIX_AUTOMATION_PLATFORM",
                         "sim:" + std::string(TORVIX_FIXTURES_DIR) + "/exploration.json"}});
  ASSERT_TRUE(helper.waitForSocket(socket, 10s)) << helper.stderrText();

  // These outlive the block below: the second connection has to send exactly what the first one
  // was given.
  json::object params;
  json::object prepared;
  std::string generation;
  {
    // The connection ends with this block, which is the event under test; the helper keeps
    // running.
    LineClient client(socket);
    const json::object tree =
        client.call("element.tree", {{"selector", saveButton()}, {"strict", true}})["result"]
            .as_object();
    const Observed observed{saveButton(), tree.at("binding").as_object(),
                            tree.at("nodes").at(0).at("selector").as_object()};
    // Remembered to show later that both connections spoke to the same generation.
    generation = std::string(observed.binding.at("helperGeneration").as_string());
    params = prepareParams(observed, kClick);
    prepared = client.call("exploration.prepare", params)["result"].as_object();
    // Leaves an observation behind as well.
    client.call("element.tree", {{"selector", saveButton()}, {"strict", true}});
  }
  const std::unique_ptr<LineClient> next = connectAsClient(socket);
  ASSERT_TRUE(next);
  // Commit has to be tried before prepare: any prepare drops the preparation, and the refusal
  // would then say nothing about the new connection.
  expectRefusal(next->call("exploration.commit", commitParams(prepared))["error"].as_object(),
                "exploration_conflict", "The preparation is missing or expired");
  // The first observation was used up by the prepare in the block. Only the second listing there
  // makes this refusal show that the end of the connection dropped an observation.
  expectRefusal(next->call("exploration.prepare", params)["error"].as_object(),
                "exploration_conflict", "The strict accessibility observation is missing");
  // The window is still open and the generation unchanged, so it is the forgotten window instance
  // that makes the old binding useless.
  expectRefusal(
      next->call("exploration.picture", {{"binding", params.at("binding")}})["error"].as_object(),
      "exploration_conflict", "The inspected window changed");
  const json::object tree =
      next->call("element.tree", {{"selector", saveButton()}, {"strict", true}})["result"]
          .as_object();
  // The generation stays the same across connections, so it alone cannot reveal a binding from an
  // earlier one.
  EXPECT_EQ(tree.at("binding").at("helperGeneration"), json::value(generation));
  // The same window gets a new instance once it is observed over the new connection, which is what
  // sets old bindings apart.
  EXPECT_NE(tree.at("binding").at("windowInstance"), params.at("binding").at("windowInstance"));
}

}  // namespace
}  // namespace torvix::testing
