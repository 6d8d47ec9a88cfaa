// element.tree end to end on the desktop of exploration.json: the breadth-first
// listing and its three stopping reasons, off-screen children, redaction of
// protected nodes, values, parameters, and the bind hook of strict listings.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "e2e/element_desktop.hpp"

namespace torvix::testing {
namespace {

constexpr std::string_view kFixture = "exploration.json";

json::object segment(std::string_view role, std::string_view identifier = {}) {
  json::object s{{"role", role}};
  if (!identifier.empty()) s["identifier"] = identifier;
  return s;
}

// A selector under the notes document window.
json::object notes(json::array path = {}) {
  return json::object{{"bundleId", "com.example.notes"},
                      {"window", json::object{{"role", "AXWindow"}, {"title", "Untitled"}}},
                      {"path", std::move(path)}};
}

json::object tree(ElementDesktop& desktop, json::object params) {
  return desktop.result("element.tree", std::move(params));
}

const json::array& nodes(const json::object& result) { return result.at("nodes").as_array(); }

// The node whose automationId (else name) is `key`; fails the test if none.
json::object nodeNamed(const json::object& result, std::string_view key) {
  for (const json::value& n : nodes(result)) {
    const json::object& o = n.as_object();
    if (o.at("automationId") == json::value(key) || o.at("name") == json::value(key)) return o;
  }
  ADD_FAILURE() << "no node " << key;
  return {};
}

std::int64_t maxDepthListed(const json::object& result) {
  std::int64_t deepest = 0;
  for (const json::value& n : nodes(result)) deepest = std::max(deepest, n.at("depth").as_int64());
  return deepest;
}

const json::object& lastSegment(const json::object& node) {
  return node.at("selector").at("path").as_array().back().as_object();
}

TEST(ElementTreeTest, ListsBreadthFirstWithParentsBeforeChildren) {
  ElementDesktop desktop(kFixture);
  const json::object r = tree(desktop, {{"selector", notes()}});
  const json::array& list = nodes(r);
  ASSERT_FALSE(list.empty());
  EXPECT_EQ(r.at("count"), json::value(list.size()));
  EXPECT_EQ(r.at("window"), (json::object{{"name", "Untitled"},
                                          {"className", "AXWindow"},
                                          {"processName", "Notes"},
                                          {"windowState", "normal"},
                                          {"minimized", false}}));

  std::int64_t previousDepth = 0;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const json::object& node = list[i].as_object();
    const std::int64_t depth = node.at("depth").as_int64();
    const std::int64_t parent = node.at("parent").as_int64();
    EXPECT_GE(depth, previousDepth) << "level by level, node " << i;
    previousDepth = depth;
    if (i == 0) {
      EXPECT_EQ(parent, -1);
      continue;
    }
    ASSERT_GE(parent, 0);
    ASSERT_LT(static_cast<std::size_t>(parent), i) << "a parent precedes its children";
    EXPECT_EQ(list[static_cast<std::size_t>(parent)].at("depth").as_int64() + 1, depth);
    // Each selector extends its parent's by exactly one segment.
    EXPECT_EQ(
        node.at("selector").at("path").as_array().size(),
        list[static_cast<std::size_t>(parent)].at("selector").at("path").as_array().size() + 1);
  }

  const json::object root = list[0].as_object();
  std::set<std::string> keys;
  for (const auto& member : root) keys.insert(std::string(member.key()));
  EXPECT_EQ(keys,
            (std::set<std::string>{"depth", "parent", "controlType", "name", "automationId",
                                   "className", "frameworkId", "isPassword", "isEnabled",
                                   "isOffscreen", "bounds", "selector", "value", "passwordState"}));
  EXPECT_EQ(root.at("controlType"), json::value("AXWindow"));
  EXPECT_EQ(root.at("frameworkId"), json::value("AX"));
  EXPECT_EQ(root.at("selector").at("path"), json::array{});
  EXPECT_FALSE(r.contains("binding"));

  // Siblings in the order the application reports them.
  const json::object save = nodeNamed(r, "save");
  EXPECT_EQ(save.at("bounds"),
            asRead(json::object{{"x", 110.0}, {"y", 105.0}, {"width", 60.0}, {"height", 30.0}}));
  EXPECT_EQ(
      save.at("selector"),
      (json::object{{"version", 1},
                    {"platform", "macos"},
                    {"bundleId", "com.example.notes"},
                    {"path", json::array{segment("AXToolbar"), json::object{{"role", "AXButton"},
                                                                            {"identifier", "save"},
                                                                            {"title", "Save"}}}},
                    {"window", json::object{{"role", "AXWindow"}, {"title", "Untitled"}}}}));
  EXPECT_EQ(nodeNamed(r, "disabled").at("isEnabled"), json::value(false));
  EXPECT_EQ(save.at("isEnabled"), json::value(true));
}

TEST(ElementTreeTest, LimitsTellWhyTheListingStopped) {
  ElementDesktop desktop(kFixture);
  struct Case {
    const char* name;
    json::object params;
    std::int64_t deepest;
    bool truncated;
    bool depthLimited;
    std::size_t count;  // 0: not checked
  };
  const json::object save = notes({segment("AXToolbar"), segment("AXButton", "save")});
  const std::vector<Case> cases{
      // level-1 ... level-8 hang below the window; depth 6 has children.
      {"defaults stop at depth 6", {{"selector", notes()}}, 6, false, true, 0},
      {"maxDepth 1: the root and its on-screen children",
       {{"selector", notes()}, {"maxDepth", 1}},
       1,
       false,
       true,
       0},
      {"maxNodes 1 with children: truncated",
       {{"selector", notes()}, {"maxNodes", 1}},
       0,
       true,
       false,
       1},
      {"maxNodes 1 without children: complete",
       {{"selector", save}, {"maxNodes", 1}},
       0,
       false,
       false,
       1},
      {"maxNodes 3 bounds the entries queued",
       {{"selector", notes()}, {"maxNodes", 3}},
       1,
       true,
       false,
       3},
      {"deep enough: nothing left out",
       {{"selector", notes()}, {"maxDepth", 16}},
       8,
       false,
       false,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const json::object r = tree(desktop, c.params);
    EXPECT_EQ(maxDepthListed(r), c.deepest);
    EXPECT_EQ(r.at("truncated"), json::value(c.truncated));
    EXPECT_EQ(r.at("depthLimited"), json::value(c.depthLimited));
    if (c.count != 0) {
      EXPECT_EQ(nodes(r).size(), c.count);
    }
  }
}

TEST(ElementTreeTest, OffscreenChildrenAreLeftOutButStillCountForSiblingIndexes) {
  ElementDesktop desktop(kFixture);
  const json::object toolbar = notes({segment("AXToolbar")});
  const json::object visible = tree(desktop, {{"selector", toolbar}});
  std::vector<std::string> names;
  for (const json::value& n : nodes(visible)) names.emplace_back(n.at("name").as_string());
  // same-2 lies outside every display; the frameless button is listed.
  EXPECT_EQ(names, (std::vector<std::string>{"", "Save", "Same", "No frame"}));
  const json::object same1 = nodes(visible)[2].as_object();
  // same-2 is not listed, yet it still makes same-1 need an index, counted
  // among every button of the toolbar.
  EXPECT_EQ(lastSegment(same1).at("siblingIndex"), json::value(1));
  const json::object frameless = nodeNamed(visible, "frameless");
  EXPECT_TRUE(frameless.at("bounds").is_null());
  EXPECT_EQ(frameless.at("isOffscreen"), json::value(false));
  EXPECT_FALSE(lastSegment(nodeNamed(visible, "save")).contains("siblingIndex"));

  const json::object all = tree(desktop, {{"selector", toolbar}, {"includeOffscreen", true}});
  ASSERT_EQ(nodes(all).size(), 5U);
  const json::object same2 = nodes(all)[3].as_object();
  EXPECT_EQ(same2.at("isOffscreen"), json::value(true));
  EXPECT_EQ(lastSegment(same2).at("siblingIndex"), json::value(2));
  // The listed selector finds that very element again.
  const json::object found = desktop.result("element.find", {{"selector", same2.at("selector")}});
  EXPECT_EQ(found.at("element").at("frame").at("x").to_number<double>(), 3000.0);
}

TEST(ElementTreeTest, MinimizedWindowListsOnlyItsRoot) {
  ElementDesktop desktop(kFixture);
  desktop.update("doc", {{"minimized", true}});
  const json::object r = tree(desktop, {{"selector", notes()}});
  ASSERT_EQ(nodes(r).size(), 1U);
  EXPECT_EQ(nodes(r)[0].at("isOffscreen"), json::value(true));
  EXPECT_EQ(r.at("window").at("windowState"), json::value("minimized"));
  EXPECT_EQ(r.at("window").at("minimized"), json::value(true));
  EXPECT_EQ(r.at("truncated"), json::value(false));
  // With includeOffscreen the children come back, all of them off screen.
  const json::object all =
      tree(desktop, {{"selector", notes()}, {"includeOffscreen", true}, {"maxDepth", 1}});
  ASSERT_GT(nodes(all).size(), 1U);
  for (const json::value& n : nodes(all)) EXPECT_EQ(n.at("isOffscreen"), json::value(true));
}

TEST(ElementTreeTest, ProtectedNodesAreRedacted) {
  ElementDesktop desktop(kFixture);
  const json::object r = tree(desktop, {{"selector", notes()}, {"maxDepth", 1}});
  const json::object pin = nodeNamed(r, "pin");
  EXPECT_EQ(pin.at("isPassword"), json::value(true));
  EXPECT_EQ(pin.at("name"), json::value("<redacted>"));
  EXPECT_TRUE(pin.at("value").is_null());
  EXPECT_EQ(pin.at("passwordState"), json::value("secure"));
  EXPECT_EQ(lastSegment(pin),
            (json::object{
                {"role", "AXTextField"}, {"subrole", "AXSecureTextField"}, {"identifier", "pin"}}));
  const json::object name = nodeNamed(r, "name");
  EXPECT_EQ(name.at("value"), json::value("Ada"));
  EXPECT_EQ(name.at("passwordState"), json::value("clear"));

  // Secure input protects everything, the window included.
  desktop.setSystem({{"secureInput", true}});
  const json::object secure = tree(desktop, {{"selector", notes()}, {"maxDepth", 1}});
  EXPECT_EQ(secure.at("window").at("name"), json::value("<redacted>"));
  for (const json::value& n : nodes(secure)) {
    EXPECT_EQ(n.at("name"), json::value("<redacted>"));
    EXPECT_TRUE(n.at("value").is_null());
    EXPECT_EQ(n.at("passwordState"), json::value("secure"));
    EXPECT_FALSE(n.at("selector").at("window").as_object().contains("title"));
    for (const json::value& s : n.at("selector").at("path").as_array())
      EXPECT_FALSE(s.as_object().contains("title"));
  }
}

TEST(ElementTreeTest, LongValuesAreCutTo4096Characters) {
  ElementDesktop desktop(kFixture);
  // Two bytes a character, so a cut by bytes would show too little.
  std::string value;
  for (int i = 0; i < 5000; ++i) value += "\xC3\xA9";
  desktop.update("name", {{"value", value}});
  const json::object r = tree(desktop, {{"selector", notes({segment("AXTextField", "name")})}});
  const std::string shown(nodes(r)[0].at("value").as_string());
  EXPECT_EQ(shown, value.substr(0, 2 * 4096));

  desktop.update("name", {{"value", 42}});
  EXPECT_EQ(
      nodes(tree(desktop, {{"selector", notes({segment("AXTextField", "name")})}}))[0].at("value"),
      json::value(42));
}

TEST(ElementTreeTest, ParameterErrors) {
  ElementDesktop desktop(kFixture);
  expectErrors(desktop, "element.tree",
               {
                   {"unknown key first",
                    {{"depth", 3}, {"maxDepth", 99}},
                    "invalid_params",
                    "Unknown parameters: depth"},
                   {"no selector", {}, "invalid_params", "selector is required"},
                   {"maxDepth range",
                    {{"selector", notes()}, {"maxDepth", 17}},
                    "invalid_params",
                    "maxDepth must be between 1 and 16"},
                   {"maxNodes range",
                    {{"selector", notes()}, {"maxNodes", 0}},
                    "invalid_params",
                    "maxNodes must be between 1 and 2000"},
                   {"strict ambiguity",
                    {{"selector", notes({segment("AXToolbar"),
                                         json::object{{"role", "AXButton"}, {"title", "Same"}}})},
                     {"strict", true}},
                    "element_ambiguous",
                    "Several elements match the selector"},
               });
}

TEST(ElementTreeTest, StrictListingCarriesTheBinding) {
  ElementDesktop desktop(kFixture);
  const json::object r = tree(desktop, {{"selector", notes()}, {"strict", true}, {"maxDepth", 1}});
  const json::object& binding = r.at("binding").as_object();
  EXPECT_EQ(binding.at("bundleId"), json::value("com.example.notes"));
  EXPECT_EQ(binding.at("processId"), json::value(501));
  EXPECT_EQ(binding.at("imagePath"), json::value("/Applications/Notes.app/Contents/MacOS/Notes"));
  EXPECT_EQ(binding.at("helperGeneration"),
            desktop.result("capabilities").at("exploration").at("helperGeneration"));
  EXPECT_EQ(binding.size(), 5U);
  // The same window keeps its instance; another window gets its own.
  const json::object again =
      tree(desktop, {{"selector", notes()}, {"strict", true}, {"maxDepth", 1}});
  EXPECT_EQ(again.at("binding").at("windowInstance"), binding.at("windowInstance"));
  json::object drafts = notes();
  drafts["window"].as_object()["title"] = "Drafts";
  const json::object other = tree(desktop, {{"selector", drafts}, {"strict", true}});
  EXPECT_NE(other.at("binding").at("windowInstance"), binding.at("windowInstance"));

  // An application without an executable path cannot be bound.
  desktop.control({{"op", "update"}, {"app", 501}, {"set", {{"executable", nullptr}}}});
  const json::object error =
      desktop.failure("element.tree", {{"selector", notes()}, {"strict", true}});
  EXPECT_EQ(errorMessage(error), "The observed window has no executable identity");
  EXPECT_EQ(error.at("details").at("dispatch"), json::value("none"));
}

}  // namespace
}  // namespace torvix::testing
