// What pointer input and presses do to the simulated applications beyond
// clicking and typing: hover effects, drops, toggles and selections. Every
// function here requires the world's mutex held.
#include <algorithm>
#include <vector>

#include "sim/sim_world.hpp"

namespace torvix::platform::sim {

namespace {

bool roleIs(const Node& n, std::string_view role) {
  const json::value* r = n.props.if_contains("role");
  return r && r->is_string() && r->get_string() == role;
}

bool flagSet(const Node& n, std::string_view key) {
  const json::value* v = n.props.if_contains(key);
  return v && v->is_bool() && v->get_bool();
}

bool isSelectable(const Node& n) {
  const json::value* attributes = n.props.if_contains("attributes");
  return attributes && attributes->is_object() && attributes->get_object().contains("AXSelected");
}

bool hasOnOffValue(const Node& n) {
  const json::value* v = n.props.if_contains("value");
  return v && (v->is_bool() || v->is_number());
}

bool isOn(const json::value& v) {
  if (v.is_bool()) return v.get_bool();
  if (v.is_int64()) return v.get_int64() != 0;
  if (v.is_uint64()) return v.get_uint64() != 0;
  return v.is_double() && v.get_double() != 0;
}

// Keeps the scenario's own kind of value: a boolean stays a boolean.
json::value onOffLike(const json::value& old, bool on) {
  if (old.is_bool()) return json::value(on);
  return json::value(static_cast<std::int64_t>(on ? 1 : 0));
}

void setSelected(Node& n, bool selected) {
  n.props["attributes"].get_object()["AXSelected"] = selected;
}

const Node* nodeWithId(const Node* n) {
  while (n && !n->id) n = n->parent;
  return n;
}

}  // namespace

bool World::pressEffects(Node& n) {
  if (flagSet(n, "ignoresPress")) return false;
  if (roleIs(n, "AXCheckBox") && hasOnOffValue(n)) {
    json::value& v = n.props["value"];
    v = onOffLike(v, !isOn(v));
    return true;
  }
  if (roleIs(n, "AXRadioButton") && hasOnOffValue(n)) {
    if (n.parent) {
      for (auto& sibling : n.parent->children)
        if (sibling.get() != &n && roleIs(*sibling, "AXRadioButton") && hasOnOffValue(*sibling))
          sibling->props["value"] = onOffLike(sibling->props["value"], false);
    }
    n.props["value"] = onOffLike(n.props["value"], true);
    return true;
  }
  if (isSelectable(n)) {
    selectItem(n);
    return true;
  }
  return false;
}

void World::selectItem(Node& item) {
  if (!isSelectable(item)) return;
  if (item.parent) {
    for (auto& sibling : item.parent->children)
      if (sibling.get() != &item && isSelectable(*sibling)) setSelected(*sibling, false);
  }
  setSelected(item, true);
  // A pop-up button or combo box shows the item it holds as its value.
  const json::value* title = item.props.if_contains("title");
  for (Node* up = item.parent; up; up = up->parent) {
    if (!roleIs(*up, "AXPopUpButton") && !roleIs(*up, "AXComboBox")) continue;
    if (title && title->is_string()) up->props["value"] = *title;
    break;
  }
}

void World::pointerMoved() {
  Window* top = windowAt(cursor, std::nullopt);
  std::vector<Node*> owners;
  for (const auto& [uid, n] : nodes_)
    if (n->props.contains("hoverChildren")) owners.push_back(n);
  // In uid order, so hover children appear in the same order on every run.
  std::sort(owners.begin(), owners.end(),
            [](const Node* a, const Node* b) { return a->uid < b->uid; });
  for (Node* owner : owners) {
    const std::optional<Rect> frame = frameOf(*owner);
    const bool over = top && top->number == owner->window && frame && frame->contains(cursor);
    if (over && owner->hoverShown.empty()) {
      const json::array& children = owner->props.at("hoverChildren").get_array();
      for (std::size_t i = 0; i < children.size(); ++i) {
        // Checked when the scenario was read, so this cannot throw.
        std::unique_ptr<Node> child =
            readNode(children[i], indexPath("hoverChildren", i), counters);
        owner->hoverShown.push_back(child->uid);
        insertChild(*owner, owner->children.size(), std::move(child));
      }
    } else if (!over && !owner->hoverShown.empty()) {
      for (std::uint64_t uid : owner->hoverShown)
        if (Node* shown = node(uid); shown && shown->parent == owner) removeNode(*shown);
      owner->hoverShown.clear();
    }
  }
}

bool World::dropAt(Point p) {
  Window* w = windowAt(p, std::nullopt);
  if (!w || !w->ax) return false;
  Node* target = deepestNodeAt(*w->ax, p);
  while (target && !flagSet(*target, "dropTarget")) target = target->parent;
  if (!target) return false;
  const Node* source = mouseDownNode_ ? nodeWithId(node(*mouseDownNode_)) : nullptr;
  drops.push_back(
      json::object{{"source", source ? json::value(*source->id) : json::value(nullptr)},
                   {"target", target->id ? json::value(*target->id) : json::value(nullptr)},
                   {"x", p.x},
                   {"y", p.y}});
  return true;
}

}  // namespace torvix::platform::sim
