// Scenario nodes: one accessibility element and its subtree.
#include "sim/scenario_sections.hpp"

#include <algorithm>
#include <array>
#include <limits>

namespace torvix::platform::sim {

namespace {

// Accessibility attributes that a node states with a key of its own; its
// "attributes" map may not name them, so one attribute has one source.
constexpr std::array<std::string_view, 20> kDedicatedAttributes = {
    "AXRole",          "AXSubrole",   "AXIdentifier",       "AXTitle",    "AXDescription",
    "AXDOMIdentifier", "AXValue",     "AXPlaceholderValue", "AXEnabled",  "AXFocused",
    "AXMain",          "AXMinimized", "AXFullScreen",       "AXPosition", "AXSize",
    "AXFrame",         "AXParent",    "AXChildren",         "AXWindow",   "AXTopLevelUIElement"};

// The range is checked on the 64-bit value before the cast, which would otherwise change an
// oversized code without notice: 4294967297 would become 1.
std::int32_t readResultCode(const json::value& v, const std::string& path, bool allowZero) {
  const std::int64_t code = readInteger(v, path);
  if (code < std::numeric_limits<std::int32_t>::min() ||
      code > std::numeric_limits<std::int32_t>::max()) {
    failAt(path, "must be a 32-bit result code");
  }
  if (code == 0 && !allowZero) failAt(path, "must be a non-zero result code");
  return static_cast<std::int32_t>(code);
}

// Checks a map from names to result codes and throws the codes away, as the node keeps the JSON.
// Zero is refused under "errors" but accepted under "actionResults" and "setResults".
void checkCodeMap(const json::value& v, const std::string& path, bool allowZero) {
  const json::object& o = readObject(v, path);
  for (const auto& entry : o) {
    if (entry.key().empty()) failAt(path, "attribute and action names must not be empty");
    readResultCode(entry.value(), keyPath(path, entry.key()), allowZero);
  }
}

void checkStringOrNull(const json::value& v, const std::string& path) { readStringOrNull(v, path); }

void checkBoolOrNull(const json::value& v, const std::string& path) {
  if (!v.is_null()) readBool(v, path);
}

}  // namespace

// Checks one key of a node and stores nothing; readNode copies the JSON into props once this
// returns. "id" and "children" are handled by readNode itself and would end up as unknown keys
// here. Later code may therefore depend on the type of a stored property, though many of them may
// still be null.
void checkNodeProperty(std::string_view key, const json::value& v, const std::string& path) {
  if (contains({"role", "subrole", "identifier", "title", "description", "domId", "placeholder"},
               key)) {
    checkStringOrNull(v, path);
  } else if (key == "value") {
    // Scalars and null pass; arrays and objects do not.
    if (!v.is_null() && !v.is_string() && !v.is_number() && !v.is_bool())
      failAt(path, "must be a string, a number, a boolean or null");
  } else if (contains({"enabled", "focused", "main", "minimized", "fullScreen"}, key)) {
    checkBoolOrNull(v, path);
  } else if (key == "frame") {
    if (!v.is_null()) readRect(v, path);
  } else if (key == "actions" || key == "settable" || key == "setsIgnored") {
    readNameList(v, path);
  } else if (key == "attributes") {
    const json::object& o = readObject(v, path);
    for (const auto& entry : o) {
      if (entry.key().empty()) failAt(path, "attribute names must not be empty");
      // A map with "AXTitle" fails here, because the title belongs under the node's "title" key.
      if (std::find(kDedicatedAttributes.begin(), kDedicatedAttributes.end(), entry.key()) !=
          kDedicatedAttributes.end())
        failAt(keyPath(path, entry.key()),
               "this attribute has a key of its own or is derived; it cannot be given here");
    }
  } else if (key == "errors") {
    checkCodeMap(v, path, false);
  } else if (key == "actionResults" || key == "setResults") {
    checkCodeMap(v, path, true);
  } else if (key == "costMs") {
    checkCost(v, path);
  } else if (key == "hangs") {
    readHangs(v, path);
  } else if (key == "dropTarget" || key == "ignoresPress" || key == "closesOnEscape") {
    readBool(v, path);
  } else if (key == "asksToSave") {
    // Read now only to check it; each close request that opens it makes it afresh.
    Counters scratch;
    // The scratch counters keep this trial read from using up real numbers. Null skips the read.
    if (!v.is_null()) (void)readWindow(v, path, WindowPlace::installed, scratch);
  } else if (key == "savesFor") {
    if (!v.is_null()) (void)readUnsigned32(v, path);
  } else if (key == "pressCloses") {
    // A value that is not a string becomes an empty one, which matches neither word, so 5 and
    // "tab" give the same message. "valueFilter" below works the same way.
    const std::string s = v.is_string() ? std::string(v.get_string()) : std::string();
    if (s != "window" && s != "windowAndDocument")
      failAt(path, "must be \"window\" or \"windowAndDocument\"");
  } else if (key == "hoverChildren") {
    if (!v.is_array()) failAt(path, "must be an array of nodes");
    // Read now only to check them; each hover makes them afresh.
    Counters scratch;
    // The nodes are built only for their checks and then dropped; they never join the children of
    // the node being read.
    for (std::size_t i = 0; i < v.get_array().size(); ++i)
      (void)readNode(v.get_array()[i], indexPath(path, i), scratch);
  } else if (key == "valueFilter") {
    const std::string s = v.is_string() ? std::string(v.get_string()) : std::string();
    if (s != "none" && s != "trim" && s != "appendNewline")
      failAt(path, "must be \"none\", \"trim\" or \"appendNewline\"");
  } else {
    // A new node key needs a branch above, or scenarios that use it stop here.
    failAt(path, "unknown key");
  }
}

// Builds a subtree by recursion. A node takes its uid before its children are read, so numbering
// runs parent first: starting from 1, a root with children A and B, where A has one child, gives
// root 1, A 2, A's child 3 and B 4. For text read by parseScenarioText, the parser's depth limit
// also bounds this recursion.
std::unique_ptr<Node> readNode(const json::value& v, const std::string& path, Counters& counters) {
  const json::object& o = readObject(v, path);
  auto node = std::make_unique<Node>();
  node->uid = counters.nextUid++;
  for (const auto& entry : o) {
    const std::string p = keyPath(path, entry.key());
    if (entry.key() == "id") {
      node->id = readString(entry.value(), p);
      if (node->id->empty()) failAt(p, "must not be empty");
    } else if (entry.key() == "children") {
      if (!entry.value().is_array()) failAt(p, "must be an array");
      const json::array& a = entry.value().get_array();
      for (std::size_t i = 0; i < a.size(); ++i) {
        node->children.push_back(readNode(a[i], indexPath(p, i), counters));
        // The parent is a plain pointer into a node owned by a unique_ptr. It stays valid when
        // that unique_ptr is returned or moved into a vector, because the node itself does not
        // move. The root's parent is not set here.
        node->children.back()->parent = node.get();
      }
    } else {
      checkNodeProperty(entry.key(), entry.value(), p);
      // Reached only after the check above has passed, so no unchecked value enters props.
      node->props.emplace(entry.key(), entry.value());
    }
  }
  return node;
}

// The caller passes the same set for tree after tree, which makes ids unique across all of them.
// Nodes without an id are skipped. The path in the error is that of the tree, not of the node.
void collectNodeIds(Node& root, const std::string& path, std::set<std::string>& ids) {
  forEachNode(root, [&](Node& n) {
    if (n.id && !ids.insert(*n.id).second)
      failAt(path, "element id \"" + *n.id + "\" is used twice");
  });
}

}  // namespace torvix::platform::sim
