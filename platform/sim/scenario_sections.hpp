#pragma once
// What the readers of the scenario's sections share among themselves, beside
// the public readers of scenario_reader.hpp: key checks, small typed readers
// and the readers of the sections readScenario puts together. Internal to the
// scenario reader (scenario_*.cpp); the control requests use the public header.
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "sim/scenario_reader.hpp"

namespace torvix::platform::sim {

bool contains(std::initializer_list<std::string_view> list, std::string_view key);
// Throws on the first key of `o` not in `keys`.
void allowKeys(const json::object& o, const std::string& path,
               std::initializer_list<std::string_view> keys);
const json::value* member(const json::object& o, std::string_view key);

std::optional<std::string> readNonEmptyStringOrNull(const json::value& v, const std::string& path);
std::vector<std::string> readNameList(const json::value& v, const std::string& path);
std::uint32_t readUnsigned32(const json::value& v, const std::string& path);
// "fails:<description>"-style settings: one of the fixed words or a prefix
// followed by a non-empty description.
std::string readChoice(const json::value& v, const std::string& path,
                       std::initializer_list<std::string_view> words,
                       std::initializer_list<std::string_view> prefixes,
                       const std::string& expected);

// Every node of a tree, parents before children.
template <class F>
void forEachNode(Node& node, F&& f) {
  f(node);
  for (auto& child : node.children) forEachNode(*child, f);
}

// Adds the ids of the tree to `ids`; throws when one is there already.
void collectNodeIds(Node& root, const std::string& path, std::set<std::string>& ids);

// The sections.
std::vector<Display> readDisplays(const json::value& v, const std::string& path);
Signing readSigning(const json::value& v, const std::string& path, const Counters& counters);
Installed readInstalled(const json::value& v, const std::string& path, Counters& counters);
void readWindowList(const json::value& v, const std::string& path, WindowPlace place,
                    Counters& counters, std::vector<std::unique_ptr<Window>>& out);
std::vector<WindowId> readZOrder(const json::value& v, const std::string& path, const Model& model);

}  // namespace torvix::platform::sim
