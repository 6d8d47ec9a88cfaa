// Accessibility reads on the simulated desktop: the one mapping of result
// codes, lists, frames, windows, password states and the two selector trees.
#include "ax/ax_access.hpp"

#include <gtest/gtest.h>

#include <string>

#include "helper/sim_context.hpp"
#include "torvix/core/provider_error.hpp"

namespace torvix {
namespace {

using AX::PasswordState;
using platform::Element;
using testing::SimContext;

// Notes (501) has one window:
//
//   doc (AXWindow "Doc")
//   ├── save      AXButton "Save", frame, enabled
//   ├── probe     AXButton whose attributes AXCode<n> fail with result code -<n>
//   ├── secret    AXTextField / AXSecureTextField, with title and DOM id
//   ├── lock      AXSecureTextField
//   ├── blank     no role
//   ├── odd       AXUnknown
//   ├── shaky     AXButton whose subrole read fails (-25200)
//   └── quiet     AXButton with subrole present but valueless (-25212)
//
// Stuck (502) never answers accessibility queries.
constexpr const char* kScenario = R"({
  "system": {"osVersion": "14.5.0"},
  "applications": [
    {"pid": 501, "bundleId": "com.example.notes", "name": "Notes", "active": true,
     "windows": [
       {"number": 11, "name": "Doc", "bounds": {"x": 0, "y": 0, "width": 800, "height": 600},
        "ax": {"id": "doc", "identifier": "doc-window", "children": [
          {"id": "save", "role": "AXButton", "identifier": "save", "title": "Save", "description": "Saves",
           "domId": "save-dom", "enabled": true, "frame": {"x": 10, "y": 20, "width": 30, "height": 40},
           "attributes": {"AXLinked": ["not", "elements"]}},
          {"id": "probe", "role": "AXButton", "identifier": "probe",
           "errors": {"AXCode25212": -25212, "AXCode25208": -25208, "AXCode25205": -25205,
                      "AXCode25202": -25202, "AXCode25200": -25200, "AXCode25211": -25211,
                      "AXCode25204": -25204, "AXCode25201": -25201, "AXCode25206": -25206,
                      "AXCode25214": -25214}},
          {"id": "secret", "role": "AXTextField", "subrole": "AXSecureTextField", "identifier": "secret",
           "title": "Password", "description": "Your password", "domId": "pw"},
          {"id": "lock", "role": "AXSecureTextField", "identifier": "lock", "title": "PIN"},
          {"id": "blank", "identifier": "blank", "title": "No role"},
          {"id": "odd", "role": "AXUnknown", "identifier": "odd", "title": "Odd"},
          {"id": "shaky", "role": "AXButton", "identifier": "shaky", "title": "Shaky", "errors": {"AXSubrole": -25200}},
          {"id": "quiet", "role": "AXButton", "identifier": "quiet", "title": "Quiet", "subrole": null}
        ]}},
       {"number": 12, "name": "Other", "bounds": {"x": 0, "y": 0, "width": 100, "height": 100},
        "ax": {"id": "other", "children": [{"id": "inner", "role": "AXButton", "identifier": "inner"}]}}
     ]},
    {"pid": 502, "bundleId": "com.example.stuck", "name": "Stuck", "axTimeout": true,
     "windows": [{"number": 21, "name": "Stuck", "bounds": {"x": 0, "y": 0, "width": 10, "height": 10}, "ax": {}}]}
  ]
})";

// GoogleTest builds a new fixture for each test, so a test may withdraw trust, turn on secure
// input or remove a node without the next one seeing the change.
class AXAccess : public ::testing::Test {
 protected:
  SimContext sim{kScenario};
  // This reference is bound to a member of sim, so sim has to stay declared above it; members are
  // initialised in declaration order.
  HelperContext& ctx = sim.context;
};

struct CodeCase {
  // The negative result code itself. Its positive form names the attribute to read, and the code
  // comes back as axError in the generic failure.
  int code;
  const char* error;  // nullptr: the read is absent
};

class AXResultCodes : public AXAccess, public ::testing::WithParamInterface<CodeCase> {};

// Every code goes through the same AX::attribute call on the same element, so the outcome depends
// on the result code alone. Error details are compared as whole objects, which makes an extra or
// missing key fail as well.
TEST_P(AXResultCodes, MapToAbsentRefusalOrError) {
  const CodeCase c = GetParam();
  const Element probe = sim.element(501, "probe");
  // Negating the code gives the scenario's attribute name: -25212 becomes "AXCode25212", and the
  // errors map of probe makes that read fail with -25212.
  const std::string attribute = "AXCode" + std::to_string(-c.code);
  // Absent cases end here, because an exception from the read would already fail the test and
  // there are no error details to compare.
  if (!c.error) {
    EXPECT_TRUE(AX::attribute(ctx, probe, attribute).isAbsent());
    return;
  }
  try {
    (void)AX::attribute(ctx, probe, attribute);
    // FAIL records the failure and returns, so a read that wrongly succeeds cannot pass by
    // skipping the catch block.
    FAIL() << "no error for " << c.code;
  } catch (const ProviderError& e) {
    EXPECT_EQ(e.code(), c.error);
    const json::object& d = e.details();
    // The code picks which message and details are expected. Refusal and timeout both carry
    // dispatch "none", while the generic failure carries the raw code, for example axError -25201.
    if (e.code() == "permission_denied") {
      EXPECT_EQ(e.message(), "Accessibility permission is required");
      EXPECT_EQ(d, (json::object{{"permission", "accessibility"}, {"dispatch", "none"}}));
    } else if (e.code() == "ax_timeout") {
      EXPECT_EQ(e.message(), "The application did not answer accessibility queries in time");
      EXPECT_EQ(d, (json::object{{"pid", 501}, {"dispatch", "none"}}));
    } else {
      EXPECT_EQ(e.message(), "Accessibility query failed");
      // Not a refusal: the failure may have reached the application.
      EXPECT_EQ(d, (json::object{{"axError", c.code}}));
    }
  }
}

// Five codes read as absent, one as a missing permission, one as a timeout and three as the
// generic error. A code that moves to another group in the mapping has to move here too.
INSTANTIATE_TEST_SUITE_P(
    Codes, AXResultCodes,
    ::testing::Values(CodeCase{-25212, nullptr}, CodeCase{-25208, nullptr},
                      CodeCase{-25205, nullptr}, CodeCase{-25202, nullptr},
                      CodeCase{-25200, nullptr}, CodeCase{-25211, "permission_denied"},
                      CodeCase{-25204, "ax_timeout"}, CodeCase{-25201, "ax_error"},
                      CodeCase{-25206, "ax_error"}, CodeCase{-25214, "ax_error"}));

TEST_F(AXAccess, AnApplicationThatNeverAnswersTimesOutWithItsPid) {
  // The element is made outside the try block: obtaining a handle to an unresponsive application
  // has to work, and only reads through it may time out.
  const Element stuck = AX::applicationElement(ctx, 502);
  // A list read, an inspection and a frame read must all let the timeout through. Turning it into
  // an empty list or an empty optional would make a hung application look like one without
  // content. The lambdas capture by reference, which is fine because they run inside this loop.
  for (const auto& read : std::vector<std::function<void()>>{
           [&] { (void)AX::elements(ctx, stuck, "AXWindows"); },
           [&] { (void)AX::inspectedProperties(ctx, stuck); },
           [&] { (void)AX::frame(ctx, stuck); },
       }) {
    try {
      read();
      FAIL() << "the read succeeded";
    } catch (const ProviderError& e) {
      EXPECT_EQ(e.code(), "ax_timeout");
      EXPECT_EQ(e.details().at("pid"), 502);
      EXPECT_EQ(e.details().at("dispatch"), "none");
    }
  }
  // Classification never fails: an unanswered role is an unknown element.
  EXPECT_EQ(AX::passwordState(ctx, stuck), PasswordState::unknown);
}

TEST_F(AXAccess, TrustWithdrawnWhileRunningRefusesReadsWithoutPrompting) {
  // The handle is taken while access is still trusted, so the refusal below comes from the read
  // and not from looking the element up.
  const Element save = sim.element(501, "save");
  AX::requireTrusted(ctx);  // trusted: returns
  sim.setSystem({{"trusted", false}});

  try {
    (void)AX::attribute(ctx, save, "AXTitle");
    FAIL() << "read while untrusted";
  } catch (const ProviderError& e) {
    EXPECT_EQ(e.code(), "permission_denied");
    EXPECT_EQ(e.details(), (json::object{{"permission", "accessibility"}, {"dispatch", "none"}}));
  }
  // Checked before requireTrusted runs below, since that call raises the count to one. The plain
  // read also reports no "prompted" key, unlike requireTrusted.
  EXPECT_EQ(sim.prompts("accessibility"), 0);

  // The second round shows that the error stays the same, including prompted true, although no
  // second prompt is counted afterwards.
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      AX::requireTrusted(ctx);
      FAIL() << "requireTrusted passed while untrusted";
    } catch (const ProviderError& e) {
      EXPECT_EQ(e.code(), "permission_denied");
      EXPECT_EQ(e.message(), "Accessibility permission is required");
      EXPECT_EQ(e.details(),
                (json::object{
                    {"permission", "accessibility"},
                    {"dispatch", "none"},
                    {"prompted", true},
                    {"recommendedAction",
                     "Allow Torvix in System Settings > Privacy & Security > Accessibility."}}));
    }
  }
  // The system prompt appears once however often the check fails.
  EXPECT_EQ(sim.prompts("accessibility"), 1);
}

TEST_F(AXAccess, ListsKeepPlatformOrderAndGetTheMessagingTimeout) {
  const Element doc = sim.windows(501).at(0);
  const std::vector<Element> children = AX::elements(ctx, doc, "AXChildren");
  // A fatal assertion, because children[7] below would index past the end of a shorter list.
  ASSERT_EQ(children.size(), 8u);
  EXPECT_EQ(children[0], sim.element(501, "save"));
  EXPECT_EQ(children[7], sim.element(501, "quiet"));
  // The simulator reports timeouts by node id. Checking the first and the last child shows that
  // the setting is applied along the list and not just to its first entry.
  const json::object timeouts = sim.state()["timeouts"].as_object();
  EXPECT_EQ(timeouts.at("save"), 1.0);
  EXPECT_EQ(timeouts.at("quiet"), 1.0);

  const Element save = sim.element(501, "save");
  // No children, an unknown attribute and a value of the wrong type all give an empty vector
  // instead of an error, so callers can loop over the result without checking first.
  EXPECT_TRUE(AX::elements(ctx, save, "AXChildren").empty());
  EXPECT_TRUE(AX::elements(ctx, save, "AXNoSuchList").empty());
  EXPECT_TRUE(AX::elements(ctx, save, "AXLinked").empty())
      << "an array of strings is no element list";
  EXPECT_TRUE(AX::elements(ctx, save, "AXTitle").empty()) << "a string is no element list";
}

TEST_F(AXAccess, FrameNeedsBothAPointAndASize) {
  const Element save = sim.element(501, "save");
  EXPECT_EQ(AX::frame(ctx, save), platform::Rect::make(10, 20, 30, 40));
  // The scenario gives probe no frame, so the result is an empty optional and not a rectangle of
  // zeros.
  EXPECT_FALSE(AX::frame(ctx, sim.element(501, "probe")));
}

TEST_F(AXAccess, AVanishedElementReadsAsAbsent) {
  // The handle must be fetched before the node is removed; the test is about reads through a
  // handle that has outlived its element.
  const Element save = sim.element(501, "save");
  sim.control({{"op", "remove"}, {"node", "save"}});
  EXPECT_TRUE(AX::attribute(ctx, save, "AXRole").isAbsent());
  EXPECT_TRUE(AX::elements(ctx, save, "AXChildren").empty());
  EXPECT_FALSE(AX::frame(ctx, save));
  // Equality with a default-constructed value means that no property at all may be filled in, and
  // that the read does not throw.
  EXPECT_EQ(AX::properties(ctx, save, false), NodeProperties{});
  EXPECT_FALSE(AX::window(ctx, save));
}

TEST_F(AXAccess, WindowOfAWindowIsItselfAndOfAButtonItsWindow) {
  const Element doc = sim.windows(501).at(0);
  EXPECT_EQ(AX::window(ctx, doc), doc);
  EXPECT_EQ(AX::window(ctx, sim.element(501, "save")), doc);
  // The application element sits above its windows, so there is no window to find and the result
  // is empty.
  EXPECT_FALSE(AX::window(ctx, AX::applicationElement(ctx, 501)));
}

struct StateCase {
  const char* identifier;
  PasswordState state;
  // What inspectedProperties reports besides role and identifier.
  std::optional<std::string> subrole;
  // An empty value means the text must not be reported, even if the element has one: lock is
  // titled "PIN" in the scenario, yet its case expects no title.
  std::optional<std::string> title;
};

class AXPasswordStates : public AXAccess, public ::testing::WithParamInterface<StateCase> {};

// The state is obtained twice, directly and through inspectedProperties, and both must agree;
// otherwise texts could be reported under a state that should hold them back.
TEST_P(AXPasswordStates, DecideWhatInspectionReads) {
  const StateCase c = GetParam();
  const Element e = sim.element(501, c.identifier);
  EXPECT_EQ(AX::passwordState(ctx, e), c.state);
  const AX::Inspected inspected = AX::inspectedProperties(ctx, e);
  EXPECT_EQ(inspected.state, c.state);
  EXPECT_EQ(inspected.properties.identifier, c.identifier);
  EXPECT_EQ(inspected.properties.subrole, c.subrole);
  EXPECT_EQ(inspected.properties.title, c.title);
  // The description follows the same rule as the title. The secret element shows it: its
  // description "Your password" has to be left out because its state is secure.
  if (c.state != PasswordState::clear) {
    EXPECT_FALSE(inspected.properties.description);
  }
}

// One sign is enough for secure: secret has it in the subrole, lock in the role. AX::attribute
// reads both -25200 and -25212 as absent, but here they differ: shaky (-25200) becomes unknown and
// loses its title, while quiet (-25212) counts as having no subrole and stays clear.
INSTANTIATE_TEST_SUITE_P(
    Elements, AXPasswordStates,
    ::testing::Values(StateCase{"save", PasswordState::clear, std::nullopt, "Save"},
                      StateCase{"secret", PasswordState::secure, "AXSecureTextField", std::nullopt},
                      StateCase{"lock", PasswordState::secure, std::nullopt, std::nullopt},
                      StateCase{"blank", PasswordState::unknown, std::nullopt, std::nullopt},
                      StateCase{"odd", PasswordState::unknown, std::nullopt, std::nullopt},
                      // A failed subrole read leaves nothing trustworthy to report.
                      StateCase{"shaky", PasswordState::unknown, std::nullopt, std::nullopt},
                      StateCase{"quiet", PasswordState::clear, std::nullopt, "Quiet"}));

TEST_F(AXAccess, ASecureFieldKeepsItsIdentifiersButNotItsTexts) {
  const AX::Inspected secret = AX::inspectedProperties(ctx, sim.element(501, "secret"));
  // The whole struct is compared, so title and description must be empty here, while role,
  // subrole, identifier and DOM id remain.
  EXPECT_EQ(secret.properties, (NodeProperties{.role = "AXTextField",
                                               .subrole = "AXSecureTextField",
                                               .identifier = "secret",
                                               .domId = "pw"}));
  // Matching reads everything; those properties are never reported.
  EXPECT_EQ(AX::properties(ctx, sim.element(501, "secret"), false).title, "Password");
  // The last argument decides: with true the title is left out, with false the same element gives
  // "Password".
  EXPECT_EQ(AX::properties(ctx, sim.element(501, "secret"), true).title, std::nullopt);
}

TEST_F(AXAccess, SecureInputMakesEveryElementSecure) {
  sim.setSystem({{"secureInput", true}});
  // These elements are clear or unknown without secure input, so the system-wide setting has to
  // win over both a plain role and a failed classification.
  for (const char* id : {"save", "blank", "shaky"}) {
    EXPECT_EQ(AX::passwordState(ctx, sim.element(501, id)), PasswordState::secure) << id;
    EXPECT_FALSE(AX::inspectedProperties(ctx, sim.element(501, id)).properties.title) << id;
  }
}

TEST_F(AXAccess, WindowListOffersItsWindowsBelowTheApplicationOnly) {
  const std::vector<Element> windows = sim.windows(501);
  ASSERT_EQ(windows.size(), 2u);
  // The windows are passed in reverse on purpose: children must return the given list in the given
  // order, not a fresh one read from the platform.
  const AX::WindowList list{&ctx, {windows[1], windows[0]}};
  const Element application = AX::applicationElement(ctx, 501);
  EXPECT_EQ(list.children(application), (std::vector<Element>{windows[1], windows[0]}));
  // This tree stops at the windows, although both have children in the scenario.
  EXPECT_TRUE(list.children(windows[0]).empty());
  EXPECT_TRUE(list.children(windows[1]).empty());
  // An application that does not answer has no role, so no windows either.
  EXPECT_TRUE(list.children(AX::applicationElement(ctx, 502)).empty());

  // AXTree, in contrast, reads the real hierarchy: the second window yields its one child, inner.
  // Its properties include the secure field's title, so they serve matching and must not be passed
  // on as a report.
  const AX::AXTree tree{&ctx};
  EXPECT_EQ(tree.children(windows[1]).size(), 1u);
  EXPECT_EQ(tree.properties(sim.element(501, "secret")).title, "Password");
}

}  // namespace
}  // namespace torvix
