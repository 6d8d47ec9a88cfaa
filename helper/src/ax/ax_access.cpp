#include "ax/ax_access.hpp"

#include <cmath>
#include <utility>

#include "context/helper_context.hpp"
#include "permissions/permissions.hpp"
#include "torvix/core/provider_error.hpp"
#include "torvix/core/redaction.hpp"
#include "torvix/core/selector_resolver.hpp"
#include "torvix/platform/workspace.hpp"

namespace torvix::AX {

static_assert(SelectorTree<AXTree>);
static_assert(SelectorTree<WindowList>);

using platform::AXError;
using platform::AXValue;

namespace {

platform::Accessibility& ax(HelperContext& context) { return context.desktop.accessibility; }

std::optional<std::string> asString(const AXValue& value) {
  if (const std::string* s = value.string()) return *s;
  return std::nullopt;
}

ProviderError permissionDenied() {
  return ProviderError::refused("permission_denied", "Accessibility permission is required",
                                json::object{{"permission", "accessibility"}});
}

// The one mapping of result codes. Returns normally for the codes that read as
// absent; throws for the rest.
void throwUnlessAbsent(HelperContext& context, const Element& element, AXError error) {
  switch (error) {
    case AXError::success:
    case AXError::noValue:
    case AXError::notImplemented:
    case AXError::attributeUnsupported:
    case AXError::invalidUIElement:
    case AXError::failure:
      return;
    case AXError::apiDisabled:
      throw permissionDenied();
    case AXError::cannotComplete:
      throw ProviderError::refused("ax_timeout",
                                   "The application did not answer accessibility queries in time",
                                   json::object{{"pid", pid(context, element)}});
    default:
      throw ProviderError("ax_error", "Accessibility query failed",
                          json::object{{"axError", platform::code(error)}});
  }
}

bool allFinite(const platform::Rect& r) {
  return std::isfinite(r.origin.x) && std::isfinite(r.origin.y) && std::isfinite(r.size.width) &&
         std::isfinite(r.size.height);
}

}  // namespace

std::string_view name(PasswordState state) {
  switch (state) {
    case PasswordState::clear:
      return "clear";
    case PasswordState::secure:
      return "secure";
    case PasswordState::unknown:
      break;
  }
  return "unknown";
}

Look::Look(HelperContext& context, Start start)
    : look_(ax(context).beginLook(start == Start::fresh)) {}

Look::Look(HelperContext& context, const std::shared_ptr<void>& kept)
    : look_(ax(context).resumeLook(kept)) {}

std::shared_ptr<void> Look::kept(HelperContext& context) const {
  return look_ ? ax(context).keepLook() : nullptr;
}

bool prefetch(HelperContext& context, const std::vector<Element>& elements,
              std::initializer_list<std::string_view> attributes) {
  if (elements.empty()) return false;
  return ax(context).prefetch(elements, std::vector<std::string_view>(attributes));
}

bool prefetchEach(HelperContext& context,
                  const std::vector<platform::Accessibility::PrefetchGroup>& groups) {
  return ax(context).prefetchEach(groups);
}

void prefetchProperties(HelperContext& context, const std::vector<Element>& elements) {
  // Where nothing is kept, classifying the elements here would only add reads.
  if (!prefetch(context, elements, {"AXRole", "AXSubrole", "AXIdentifier", "AXDOMIdentifier"}))
    return;
  std::vector<Element> clear;
  for (const Element& element : elements)
    if (passwordState(context, element) == PasswordState::clear) clear.push_back(element);
  prefetch(context, clear, {"AXTitle", "AXDescription"});
}

Element withTimeout(HelperContext& context, Element element) {
  // The time-out is what bounds every later read of this handle; a handle
  // that refuses it is still usable, so the result is not checked.
  if (element) (void)ax(context).setMessagingTimeout(element, messagingTimeoutSeconds);
  return element;
}

Element applicationElement(HelperContext& context, platform::Pid processId) {
  return withTimeout(context, ax(context).createApplication(processId));
}

platform::Pid pid(HelperContext& context, const Element& element) {
  const platform::PidResult result = ax(context).getPid(element);
  return result.error == AXError::success ? result.pid : 0;
}

bool secureInputActive(HelperContext& context) {
  return context.desktop.windowServer.isSecureEventInputEnabled();
}

void requireTrusted(HelperContext& context) {
  if (ax(context).isProcessTrusted()) return;
  Permissions::promptOnce(context, Permissions::accessibility);
  ProviderError error = permissionDenied();
  error.details()["prompted"] = Permissions::promptsAreShown(context);
  error.details()["recommendedAction"] =
      Permissions::recommendedAction(context, Permissions::accessibility);
  throw error;
}

AXValue attribute(HelperContext& context, const Element& element, std::string_view attributeName) {
  platform::AttributeResult result = ax(context).copyAttributeValue(element, attributeName);
  throwUnlessAbsent(context, element, result.error);
  if (result.error != AXError::success) return AXValue();
  return std::move(result.value);
}

std::optional<std::string> stringAttribute(HelperContext& context, const Element& element,
                                           std::string_view attributeName) {
  return asString(attribute(context, element, attributeName));
}

std::vector<Element> elements(HelperContext& context, const Element& element,
                              std::string_view attributeName) {
  const AXValue value = attribute(context, element, attributeName);
  const platform::AXArray* array = value.array();
  if (!array) return {};
  std::vector<Element> out;
  out.reserve(array->size());
  for (const AXValue& item : *array) {
    // An array holding anything but elements is not an element list at all.
    const Element* child = item.element();
    if (!child) return {};
    out.push_back(*child);
  }
  for (Element& child : out) child = withTimeout(context, std::move(child));
  return out;
}

std::optional<platform::Rect> frame(HelperContext& context, const Element& element) {
  const AXValue position = attribute(context, element, "AXPosition");
  if (position.isAbsent()) return std::nullopt;
  const AXValue size = attribute(context, element, "AXSize");
  if (size.isAbsent()) return std::nullopt;
  const platform::Point* origin = position.point();
  const platform::Size* extent = size.size();
  if (!origin || !extent) return std::nullopt;
  const platform::Rect rect{*origin, *extent};
  // A frame that JSON cannot carry is no frame: it would spoil the whole answer.
  if (!allFinite(rect)) return std::nullopt;
  return rect;
}

std::optional<Element> window(HelperContext& context, const Element& element) {
  if (stringAttribute(context, element, "AXRole") == "AXWindow") return element;
  const AXValue value = attribute(context, element, "AXWindow");
  if (const Element* found = value.element()) return withTimeout(context, *found);
  return std::nullopt;
}

Classification passwordClassification(HelperContext& context, const Element& element,
                                      const std::optional<std::string>& role) {
  // Read raw: the result code itself decides whether the subrole is trusted.
  const platform::AttributeResult raw = ax(context).copyAttributeValue(element, "AXSubrole");
  const std::optional<std::string> subrole = asString(raw.value);

  if (Redaction::isSecure(role, subrole, secureInputActive(context)))
    return {subrole, PasswordState::secure};
  if (!role || *role == "AXUnknown") return {subrole, PasswordState::unknown};

  const bool cleanRead = (raw.error == AXError::success && subrole) ||
                         raw.error == AXError::noValue ||
                         raw.error == AXError::attributeUnsupported;
  if (cleanRead) return {subrole, PasswordState::clear};
  return {std::nullopt, PasswordState::unknown};
}

PasswordState passwordState(HelperContext& context, const Element& element) {
  if (secureInputActive(context)) return PasswordState::secure;
  const platform::AttributeResult role = ax(context).copyAttributeValue(element, "AXRole");
  if (role.error != AXError::success || !role.value.string()) return PasswordState::unknown;
  return passwordClassification(context, element, *role.value.string()).state;
}

NodeProperties properties(HelperContext& context, const Element& element,
                          const std::optional<std::string>& role,
                          const std::optional<std::string>& subrole, bool protect) {
  NodeProperties out;
  out.role = role;
  out.subrole = subrole;
  out.identifier = stringAttribute(context, element, "AXIdentifier");
  if (!protect) {
    out.title = stringAttribute(context, element, "AXTitle");
    out.description = stringAttribute(context, element, "AXDescription");
  }
  out.domId = stringAttribute(context, element, "AXDOMIdentifier");
  return out;
}

Inspected inspectedProperties(HelperContext& context, const Element& element) {
  const std::optional<std::string> role = stringAttribute(context, element, "AXRole");
  Classification classification = passwordClassification(context, element, role);
  const bool protect = classification.state != PasswordState::clear;
  return Inspected{properties(context, element, role, classification.subrole, protect),
                   classification.state};
}

namespace {

// A subrole that one element fails to give (-25201, -25204) leaves it
// without one, as the tree listing reads it, instead of failing every lookup
// in its window; withdrawn trust still fails at once.
std::optional<std::string> matchingSubrole(HelperContext& context, const Element& element) {
  const platform::AttributeResult subrole = ax(context).copyAttributeValue(element, "AXSubrole");
  if (subrole.error == AXError::apiDisabled) throwUnlessAbsent(context, element, subrole.error);
  return asString(subrole.value);
}

std::string_view attributeOf(NodeField field) {
  switch (field) {
    case NodeField::subrole:
      return "AXSubrole";
    case NodeField::identifier:
      return "AXIdentifier";
    case NodeField::title:
      return "AXTitle";
    case NodeField::description:
      return "AXDescription";
    case NodeField::domId:
      break;
  }
  return "AXDOMIdentifier";
}

void prefetchFields(HelperContext& context, const std::vector<Element>& nodes,
                    const std::vector<NodeField>& fields,
                    std::initializer_list<std::string_view> also = {}) {
  if (nodes.empty() || fields.empty()) return;
  std::vector<std::string_view> names(also);
  names.reserve(fields.size() + also.size() + 1);
  for (NodeField field : fields) {
    // The role is what a subrole is made of: asked with it, not after it.
    if (field == NodeField::subrole) names.emplace_back("AXRole");
    names.push_back(attributeOf(field));
  }
  (void)ax(context).prefetch(nodes, names);
}

}  // namespace

NodeProperties properties(HelperContext& context, const Element& element, bool redactSecureText) {
  if (redactSecureText) return inspectedProperties(context, element).properties;
  const std::optional<std::string> role = stringAttribute(context, element, "AXRole");
  return properties(context, element, role, matchingSubrole(context, element), false);
}

NodeProperties AXTree::properties(const Node& node) const {
  return AX::properties(*context, node, false);
}

std::vector<AXTree::Node> AXTree::children(const Node& node) const {
  std::vector<Node> out = elements(*context, node, "AXChildren");
  // The resolver reads the role of every child and the other fields of those
  // whose role it wants, for matching only: asked together, they cost one
  // wait instead of one each.
  if (prefetchChildren) {
    AX::prefetch(
        *context, out,
        {"AXRole", "AXSubrole", "AXIdentifier", "AXTitle", "AXDescription", "AXDOMIdentifier"});
  }
  return out;
}

// Children listed with prefetchChildren had all of this asked for already.
void AXTree::prefetchRoles(const std::vector<Node>& nodes) const {
  if (!prefetchChildren) AX::prefetch(*context, nodes, {"AXRole"});
}

void AXTree::prefetch(const std::vector<Node>& nodes, const std::vector<NodeField>& fields) const {
  if (!prefetchChildren) prefetchFields(*context, nodes, fields);
}

std::optional<std::string> AXTree::role(const Node& node) const {
  return stringAttribute(*context, node, "AXRole");
}

NodeProperties AXTree::properties(const Node& node, const std::optional<std::string>& role) const {
  return AX::properties(*context, node, role, matchingSubrole(*context, node), false);
}

std::optional<std::string> AXTree::field(const Node& node, NodeField which) const {
  switch (which) {
    case NodeField::subrole:
      return matchingSubrole(*context, node);
    case NodeField::identifier:
      return stringAttribute(*context, node, "AXIdentifier");
    case NodeField::title:
      return stringAttribute(*context, node, "AXTitle");
    case NodeField::description:
      return stringAttribute(*context, node, "AXDescription");
    case NodeField::domId:
      break;
  }
  return stringAttribute(*context, node, "AXDOMIdentifier");
}

NodeProperties WindowList::properties(const Node& node) const {
  return AX::properties(*context, node, false);
}

std::vector<WindowList::Node> WindowList::children(const Node& node) const {
  // The application the windows were just read from is known as such.
  if (application && node == application) return windows;
  try {
    if (stringAttribute(*context, node, "AXRole") == "AXApplication") return windows;
  } catch (const ProviderError&) {
    // A window list offers windows below its application and nothing else;
    // an unreadable node is simply not that application.
  }
  return {};
}

void WindowList::prefetchRoles(const std::vector<Node>& nodes) const {
  AX::prefetch(*context, nodes, {"AXRole"});
}

void WindowList::prefetch(const std::vector<Node>& nodes,
                          const std::vector<NodeField>& fields) const {
  // A window's role depends on whether its parent is the application: asked
  // with the rest instead of after the role.
  prefetchFields(*context, nodes, fields, {"AXParent"});
}

void bringWindowForward(HelperContext& context, platform::Pid pid,
                        const platform::Element& window) {
  platform::Accessibility& ax = context.desktop.accessibility;
  (void)context.desktop.workspace.activate(pid, platform::kActivateIgnoringOtherApps);
  (void)ax.performAction(window, "AXRaise");
  (void)ax.setAttributeValue(window, "AXMain", platform::AXValue::boolean(true));
}

}  // namespace torvix::AX
