#include "apps/window_owned.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "apps/server_windows.hpp"
#include "ax/ax_access.hpp"
#include "ax/resolution.hpp"
#include "ax/snapshots.hpp"
#include "context/helper_context.hpp"
#include "elements/queries.hpp"
#include "torvix/core/provider_error.hpp"

namespace torvix::Apps {

using platform::Element;
using platform::RunningApplication;
using platform::WindowKind;

namespace {

// Window-list bounds within this many points of a frame count as the same
// place, as for a snapshot's windowId.
constexpr double frameTolerance = 2.0;
// How far a chain of transient windows is followed: farther than any real
// stack of dialogs, short enough to stop a loop some client made.
constexpr int maxTransientSteps = 16;

// One window the application owns besides the one given: what accessibility
// shows of it, what the window server lists, or both.
struct Relative {
  std::optional<Element> element;
  // For a sheet: the window it is attached to.
  std::optional<Element> attachedTo;
  std::optional<std::size_t> server;
  json::object snapshot;
  std::optional<json::value> selector = std::nullopt;
};

bool nearlyEqual(const platform::Rect& a, const platform::Rect& b) {
  return std::fabs(a.origin.x - b.origin.x) < frameTolerance &&
         std::fabs(a.origin.y - b.origin.y) < frameTolerance &&
         std::fabs(a.size.width - b.size.width) < frameTolerance &&
         std::fabs(a.size.height - b.size.height) < frameTolerance;
}

std::optional<std::size_t> indexOf(const std::vector<ServerWindow>& windows, std::int64_t number) {
  for (std::size_t i = 0; i < windows.size(); ++i) {
    if (windows[i].links.number == number) return i;
  }
  return std::nullopt;
}

// The window server's entry for an accessibility window: the one its
// snapshot names, else the first one not yet taken at its frame (pop-ups and
// sheets are not at the snapshot's layer), a title that agrees breaking ties.
std::optional<std::size_t> serverEntry(HelperContext& context, const Element& element,
                                       const json::object& snapshot,
                                       const std::vector<ServerWindow>& windows,
                                       const std::set<std::size_t>& taken) {
  if (const json::value* id = snapshot.if_contains("windowId"); id && id->is_string()) {
    const std::optional<std::size_t> named =
        indexOf(windows, std::stoll(std::string(id->as_string())));
    if (named && taken.count(*named) == 0) return named;
  }
  std::optional<platform::Rect> frame;
  try {
    frame = AX::frame(context, element);
  } catch (const ProviderError&) {
    // Without a frame nothing but its number could tell the window.
  }
  if (!frame) return std::nullopt;
  const json::value* title = snapshot.if_contains("title");
  std::optional<std::size_t> best;
  int bestScore = 0;
  for (std::size_t i = 0; i < windows.size(); ++i) {
    const platform::WindowLinks& w = windows[i].links;
    if (taken.count(i) != 0 || !w.bounds || !nearlyEqual(*w.bounds, *frame)) continue;
    const int score = 2 + (title && w.name && *title == json::value(*w.name) ? 1 : 0);
    if (score > bestScore) {
      best = i;
      bestScore = score;
    }
  }
  return best;
}

bool isTransient(const ServerWindow& w) {
  return w.links.transientFor.has_value() || w.links.transientForGroup;
}

// Whether `from` belongs to `to` through a chain of WM_TRANSIENT_FOR.
bool reaches(const std::vector<ServerWindow>& windows, const ServerWindow& from,
             const ServerWindow& to) {
  const ServerWindow* current = &from;
  for (int step = 0; step < maxTransientSteps; ++step) {
    if (!current->links.transientFor) return false;
    if (*current->links.transientFor == to.links.number) return true;
    const std::optional<std::size_t> next = indexOf(windows, *current->links.transientFor);
    if (!next) return false;
    current = &windows[*next];
  }
  return false;
}

bool sameGroup(const ServerWindow& a, const ServerWindow& b) {
  return !a.links.leader || !b.links.leader || *a.links.leader == *b.links.leader;
}

// How `other` stands to the given window by the window server's word.
std::string_view relationByServer(const std::vector<ServerWindow>& windows,
                                  const ServerWindow& given, const ServerWindow& other) {
  if (reaches(windows, other, given)) return "child";
  if (reaches(windows, given, other)) return "parent";
  // A window transient for its group belongs to each of the group's windows
  // that is transient for nothing.
  if (other.links.transientForGroup && !isTransient(given) && sameGroup(given, other))
    return "child";
  if (given.links.transientForGroup && !isTransient(other) && sameGroup(given, other))
    return "parent";
  return "sibling";
}

std::string_view kindName(WindowKind kind) {
  switch (kind) {
    case WindowKind::dialog:
      return "dialog";
    case WindowKind::utility:
      return "utility";
    case WindowKind::popup:
      return "popup";
    case WindowKind::normal:
      break;
  }
  return "window";
}

// A sheet by its role; else what the window server's hints say; else the
// accessibility subrole; else the layer the window is listed at.
std::string_view kindOf(const Relative& r, const std::vector<ServerWindow>& windows) {
  const json::value* role = r.snapshot.if_contains("role");
  if (role && *role == "AXSheet") return "sheet";
  const ServerWindow* server = r.server ? &windows[*r.server] : nullptr;
  if (server && server->hinted) return kindName(server->links.kind);
  const json::value* subrole = r.snapshot.if_contains("subrole");
  if (r.element && subrole) {
    if (*subrole == "AXDialog" || *subrole == "AXSystemDialog") return "dialog";
    if (*subrole == "AXFloatingWindow") return "utility";
  }
  if (server) return kindName(server->links.kind);
  return "window";
}

bool modal(HelperContext& context, const Relative& r, const std::vector<ServerWindow>& windows) {
  if (r.server && windows[*r.server].links.modal) return true;
  return r.element && AX::attribute(context, *r.element, "AXModal").isTrue();
}

int rank(std::string_view relation) {
  if (relation == "sheet") return 0;
  if (relation == "child") return 1;
  if (relation == "parent") return 2;
  return 3;
}

std::vector<Element> sheetsOf(HelperContext& context, const Element& window) {
  std::vector<Element> sheets;
  for (const Element& child : AX::elements(context, window, "AXChildren")) {
    if (AX::stringAttribute(context, child, "AXRole") == "AXSheet") sheets.push_back(child);
  }
  return sheets;
}

// Reads one relative's snapshot and server entry; false when it vanished or
// cannot be read, which leaves it out as an ambiguity's candidate list does.
bool describe(HelperContext& context, Relative& r, const std::vector<ServerWindow>& windows,
              const RunningApplication& application, std::set<std::size_t>& taken) {
  try {
    r.snapshot = AX::windowSnapshot(context, *r.element, std::nullopt);
    r.server = serverEntry(context, *r.element, r.snapshot, windows, taken);
    if (application.bundleIdentifier) {
      r.selector = AX::selector(context, *r.element, r.attachedTo.value_or(*r.element),
                                *application.bundleIdentifier)
                       .json();
    }
  } catch (const ProviderError&) {
    return false;
  }
  if (r.server) taken.insert(*r.server);
  return true;
}

json::object entryOf(HelperContext& context, const Relative& r, std::string_view relation,
                     const std::vector<ServerWindow>& windows) {
  json::array sources;
  if (r.element) sources.emplace_back("accessibility");
  if (r.server) sources.emplace_back("windowServer");
  json::object out{{"relation", relation},
                   {"kind", kindOf(r, windows)},
                   {"modal", modal(context, r, windows)},
                   {"sources", std::move(sources)}};
  if (r.server) {
    const platform::WindowLinks& links = windows[*r.server].links;
    out["windowId"] = std::to_string(links.number);
    if (links.transientFor) out["ownerWindowId"] = std::to_string(*links.transientFor);
  }
  out["window"] = r.snapshot;
  if (r.selector) out["selector"] = *r.selector;
  return out;
}

}  // namespace

json::object windowOwned(HelperContext& context, const Params& params) {
  const MacSelector selector = Elements::selectorParam(params);
  const AnyWindowChoice choice = anyWindow(context, selector);
  const RunningApplication& application = choice.application();
  const json::object given = anyWindowSnapshot(context, choice);

  const std::vector<ServerWindow> windows =
      choice.server ? choice.server->applicationWindows
                    : applicationWindows(serverWindows(context), application.pid);
  std::set<std::size_t> taken;
  std::optional<std::size_t> givenEntry;
  std::vector<Relative> relatives;
  if (choice.accessible) {
    const Element& window = choice.accessible->window;
    givenEntry = serverEntry(context, window, given, windows, taken);
    if (givenEntry) taken.insert(*givenEntry);
    const Element app = AX::applicationElement(context, application.pid);
    for (const Element& w : AX::elements(context, app, "AXWindows")) {
      if (w != window) relatives.push_back(Relative{w, std::nullopt, std::nullopt, {}});
      for (const Element& sheet : sheetsOf(context, w))
        relatives.push_back(Relative{sheet, w, std::nullopt, {}});
    }
    std::erase_if(relatives,
                  [&](Relative& r) { return !describe(context, r, windows, application, taken); });
  } else {
    givenEntry = indexOf(windows, choice.server->window.links.number);
    if (givenEntry) taken.insert(*givenEntry);
  }
  for (std::size_t i = 0; i < windows.size(); ++i) {
    if (taken.count(i) != 0) continue;
    relatives.push_back(Relative{std::nullopt, std::nullopt, i,
                                 serverWindowSnapshot(context, windows[i], windows, std::nullopt)});
  }

  struct Ranked {
    std::string_view relation;
    const Relative* relative;
  };
  std::vector<Ranked> ranked;
  for (const Relative& r : relatives) {
    std::string_view relation = "sibling";
    if (r.attachedTo && choice.accessible && *r.attachedTo == choice.accessible->window) {
      relation = "sheet";
    } else if (givenEntry) {
      // A sheet stands to the given window as the window it is attached to.
      std::optional<std::size_t> entry = r.server;
      if (r.attachedTo) {
        for (const Relative& other : relatives)
          if (other.element && *other.element == *r.attachedTo) entry = other.server;
      }
      if (entry) relation = relationByServer(windows, windows[*givenEntry], windows[*entry]);
    }
    ranked.push_back(Ranked{relation, &r});
  }
  std::stable_sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
    return rank(a.relation) < rank(b.relation);
  });
  json::array owned;
  for (const Ranked& r : ranked)
    owned.emplace_back(entryOf(context, *r.relative, r.relation, windows));
  return json::object{{"window", given}, {"owned", std::move(owned)}};
}

}  // namespace torvix::Apps
