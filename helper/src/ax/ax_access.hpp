#pragma once
// The helper's one doorway to other applications' user interfaces: every read
// of an accessibility attribute goes through here, so that the platform's
// result codes turn into errors in exactly one place:
//
//   absent    no value, not implemented, attribute unsupported, invalid
//             element, plain failure (a vanished element or a missing
//             attribute is never an error)
//   refusal   "permission_denied" (accessibility withdrawn) and "ax_timeout"
//             (the application did not answer), both with dispatch "none"
//   error     "ax_error" with the platform's code, for anything else
//
// Also the password state of an element, the NodeProperties the selectors
// match on, and the two selector trees over the live hierarchy.
//
// Thread safety: nothing here keeps state; every call may run on any thread and
// blocks for at most the messaging time-out of the element it reads.
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "torvix/core/selector.hpp"
#include "torvix/platform/accessibility.hpp"
#include "torvix/platform/geometry.hpp"
#include "torvix/platform/types.hpp"

namespace torvix {

struct HelperContext;

namespace AX {

using platform::Element;

// What every element handle gets before it is queried.
inline constexpr double messagingTimeoutSeconds = 1.0;

// "clear" is the only state in which an element's title and description are
// read for reporting; "secure" and "unknown" elements are redacted.
enum class PasswordState { clear, secure, unknown };
[[nodiscard]] std::string_view name(PasswordState state);

// One consistent look at the applications for as long as it lives: what one
// step of a request read, the next step is answered with, within the look and
// never after it (platform::Accessibility::beginLook). `join` uses the look
// already open on this thread, if any; `fresh` starts anew, for a lookup that
// is tried again and must see what changed. A look holds no action: the
// platform empties it at an action or a write made through it, and input
// sent another way must be sent outside any look.
class Look {
 public:
  enum class Start { join, fresh };
  explicit Look(HelperContext& context, Start start = Start::join);
  // Continues on this thread a look another thread kept (Look::kept), which
  // that thread no longer uses: one event's reads where it happened, then
  // its description on a queue.
  Look(HelperContext& context, const std::shared_ptr<void>& kept);
  // What of this look another thread may continue once it has ended here;
  // nullptr where the platform keeps nothing.
  [[nodiscard]] std::shared_ptr<void> kept(HelperContext& context) const;
  // Whether the platform keeps what is read in the look; where it does not,
  // reads are cheap and asking for them together would only add reads.
  [[nodiscard]] bool keeps() const { return look_ != nullptr; }

 private:
  std::shared_ptr<void> look_;
};

// Asks for these attributes of these elements together, so that the reads
// that follow in the open look are answered at once. Changes no answer.
// Returns whether the platform keeps the reads (false: it keeps none).
bool prefetch(HelperContext& context, const std::vector<Element>& elements,
              std::initializer_list<std::string_view> attributes);

// prefetch() of several groups at once, each its attributes of its elements.
bool prefetchEach(HelperContext& context,
                  const std::vector<platform::Accessibility::PrefetchGroup>& groups);

// prefetch() of what inspectedProperties reads of each element: the
// identifying fields, then title and description of the clear ones only.
void prefetchProperties(HelperContext& context, const std::vector<Element>& elements);

// Gives the element the 1.0-second messaging time-out and returns it. Every
// handle the helper creates or obtains from an attribute passes through here.
Element withTimeout(HelperContext& context, Element element);
// The application element of a process, with the time-out set.
[[nodiscard]] Element applicationElement(HelperContext& context, platform::Pid pid);
// The element's process id; 0 when the platform cannot say.
[[nodiscard]] platform::Pid pid(HelperContext& context, const Element& element);
// Whether some application holds secure keyboard input system-wide.
[[nodiscard]] bool secureInputActive(HelperContext& context);

// Returns when the helper is trusted for accessibility. Otherwise shows the
// system prompt (once per launch) and throws the "permission_denied" refusal
// with `permission`, `prompted` and `recommendedAction`.
void requireTrusted(HelperContext& context);

// One attribute, with the error mapping above. Throws ProviderError.
[[nodiscard]] platform::AXValue attribute(HelperContext& context, const Element& element,
                                          std::string_view name);
// attribute() taken as a string; any other value is absent.
[[nodiscard]] std::optional<std::string> stringAttribute(HelperContext& context,
                                                         const Element& element,
                                                         std::string_view name);
// An attribute holding elements, each given the time-out, in the platform's
// order; empty when the value is absent or not an array of elements. Throws.
[[nodiscard]] std::vector<Element> elements(HelperContext& context, const Element& element,
                                            std::string_view name);
// "AXPosition" and "AXSize" as a rectangle; absent unless both are there as a
// point and a size with finite coordinates. Throws.
[[nodiscard]] std::optional<platform::Rect> frame(HelperContext& context, const Element& element);
// The element itself when it is a window, else its "AXWindow". Throws.
[[nodiscard]] std::optional<Element> window(HelperContext& context, const Element& element);

struct Classification {
  std::optional<std::string> subrole;
  PasswordState state = PasswordState::unknown;
};

// The password state of an element whose role the caller has read, from a
// raw read of its subrole: "clear" only when that read was clean (a string,
// no value, or an unsupported attribute). Never fails. Shared with selector
// synthesis, which classifies every node of a path.
[[nodiscard]] Classification passwordClassification(HelperContext& context, const Element& element,
                                                    const std::optional<std::string>& role);
// "secure" at once while secure input is on; "unknown" when the role cannot be
// read as a string; else the classification's state. Never fails.
[[nodiscard]] PasswordState passwordState(HelperContext& context, const Element& element);

// The NodeProperties of an element whose role and subrole the caller has read.
// A protected element has its title and description left unread. Throws.
[[nodiscard]] NodeProperties properties(HelperContext& context, const Element& element,
                                        const std::optional<std::string>& role,
                                        const std::optional<std::string>& subrole, bool protect);

struct Inspected {
  NodeProperties properties;
  PasswordState state = PasswordState::unknown;
};

// The properties fit for reporting: title and description only for a "clear"
// element, and the subrole only when it was read cleanly. Throws.
[[nodiscard]] Inspected inspectedProperties(HelperContext& context, const Element& element);

// With redactSecureText, the properties of inspectedProperties; without, every
// field whatever the element is, which the selector trees use for matching
// only (those properties are never reported). Throws.
[[nodiscard]] NodeProperties properties(HelperContext& context, const Element& element,
                                        bool redactSecureText);

// The live accessibility hierarchy as a selector tree.
struct AXTree {
  using Node = Element;
  HelperContext* context;
  // Whether children() asks for every matching field of the children it
  // lists (for searches that read them all); without, the resolver asks for
  // what its segment needs through prefetchRoles and prefetch.
  bool prefetchChildren = true;

  [[nodiscard]] NodeProperties properties(const Node& node) const;
  [[nodiscard]] std::vector<Node> children(const Node& node) const;
  // "AXRole" alone: a descendant search reads the rest only of nodes whose
  // role it wants.
  [[nodiscard]] std::optional<std::string> role(const Node& node) const;
  // The properties of a node whose role was just read.
  [[nodiscard]] NodeProperties properties(const Node& node,
                                          const std::optional<std::string>& role) const;
  // One of the other properties alone: a search reads the soft fields only of
  // nodes that pass the hard ones. A subrole that cannot be read leaves the
  // node without one, as properties() has it.
  [[nodiscard]] std::optional<std::string> field(const Node& node, NodeField field) const;
  // Asks for the roles, or the given fields, of these nodes together, so that
  // the reads the resolver makes of them next cost no wait each.
  void prefetchRoles(const std::vector<Node>& nodes) const;
  void prefetch(const std::vector<Node>& nodes, const std::vector<NodeField>& fields) const;
};

// One application with a fixed list of windows: below an application element
// are exactly those windows, and below them nothing.
struct WindowList {
  using Node = Element;
  HelperContext* context;
  std::vector<Element> windows;
  // The application they were read from, when known.
  Element application = {};

  [[nodiscard]] NodeProperties properties(const Node& node) const;
  // Never fails: an unreadable role gives no children.
  [[nodiscard]] std::vector<Node> children(const Node& node) const;
  void prefetchRoles(const std::vector<Node>& nodes) const;
  void prefetch(const std::vector<Node>& nodes, const std::vector<NodeField>& fields) const;
};

// Brings the application forward, raises the window and makes it main. The
// platform's answers are not looked at: the focus checks that follow every
// use are what tell whether it worked.
void bringWindowForward(HelperContext& context, platform::Pid pid, const platform::Element& window);

}  // namespace AX
}  // namespace torvix
