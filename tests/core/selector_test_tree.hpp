#pragma once
// A small in-memory tree for resolver tests, written as nested literals, and a
// clock the tests move by hand.
#include <map>
#include <string>
#include <vector>

#include "torvix/core/provider_error.hpp"
#include "torvix/core/selector.hpp"

namespace torvix::testing {

struct TestNode {
  std::string name;
  NodeProperties properties;
  std::vector<TestNode> children = {};
  // Reading this node's properties or children throws an "ax_error".
  bool failsProperties = false;
  bool failsChildren = false;
};

inline TestNode node(std::string name, NodeProperties properties,
                     std::vector<TestNode> children = {}) {
  return TestNode{std::move(name), std::move(properties), std::move(children)};
}

// How often each node's properties and children were read, by node name.
struct TreeReads {
  std::map<std::string, int> properties;
  std::map<std::string, int> children;
};

class TestTree {
 public:
  using Node = const TestNode*;

  explicit TestTree(TreeReads* reads = nullptr) : reads_(reads) {}

  NodeProperties properties(Node n) const {
    if (reads_ != nullptr) ++reads_->properties[n->name];
    if (n->failsProperties) throw ProviderError("ax_error", "properties of " + n->name);
    return n->properties;
  }

  std::vector<Node> children(Node n) const {
    if (reads_ != nullptr) ++reads_->children[n->name];
    if (n->failsChildren) throw ProviderError("ax_error", "children of " + n->name);
    std::vector<Node> out;
    for (const TestNode& child : n->children) out.push_back(&child);
    return out;
  }

 private:
  TreeReads* reads_;
};

inline std::vector<std::string> names(const std::vector<const TestNode*>& nodes) {
  std::vector<std::string> out;
  for (const TestNode* n : nodes) out.push_back(n->name);
  return out;
}

// Reads a time that the test owns; every reading advances it by `step`, so a
// test can let the deadline pass after a known number of readings.
struct ManualClock {
  Deadline* time;
  ResolveClock::duration step = ResolveClock::duration::zero();

  Deadline now() const {
    const Deadline t = *time;
    *time += step;
    return t;
  }
};

}  // namespace torvix::testing
