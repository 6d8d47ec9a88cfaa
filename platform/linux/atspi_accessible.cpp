#include "linux/atspi_accessible.hpp"

#include <string_view>

namespace torvix::platform::atspi {

namespace {

std::uint32_t interfaceBit(std::string_view name) {
  if (name == kComponent) return kHasComponent;
  if (name == kAction) return kHasAction;
  if (name == kText) return kHasText;
  if (name == kEditableText) return kHasEditableText;
  if (name == kValue) return kHasValue;
  if (name == kCollection) return kHasCollection;
  if (name == kSelection) return kHasSelection;
  return 0;
}

}  // namespace

Got<std::uint32_t> roleOf(const Session& s, const ObjectRef& o) {
  CallResult r = s.call(o, kAccessible, "GetRole");
  if (r.error != AXError::success) return failed<std::uint32_t>(r.error);
  std::optional<std::uint32_t> role = Reader(r.reply.get()).uint32();
  if (!role) return failed<std::uint32_t>(AXError::failure);
  return Got<std::uint32_t>{AXError::success, *role};
}

Got<StateSet> statesOf(const Session& s, const ObjectRef& o) {
  CallResult r = s.call(o, kAccessible, "GetState");
  if (r.error != AXError::success) return failed<StateSet>(r.error);
  std::optional<Reader> words = Reader(r.reply.get()).recurse();
  StateSet states;
  for (int i = 0; i < 2 && words; ++i) {
    std::optional<std::uint32_t> w = words->uint32();
    if (!w) break;
    states.words[i] = *w;
  }
  return Got<StateSet>{AXError::success, states};
}

Got<ObjectRef> parentOf(const Session& s, const ObjectRef& o) {
  CallResult r = s.property(o, kAccessible, "Parent");
  if (r.error != AXError::success) return failed<ObjectRef>(r.error);
  std::optional<Reader> v = variantOf(r);
  std::optional<ObjectRef> parent = v ? v->objectRef() : std::nullopt;
  if (!parent) return failed<ObjectRef>(AXError::failure);
  return Got<ObjectRef>{AXError::success, std::move(*parent)};
}

Got<std::vector<ObjectRef>> childrenOf(const Session& s, const ObjectRef& o) {
  CallResult r = s.call(o, kAccessible, "GetChildren");
  if (r.error != AXError::success) return failed<std::vector<ObjectRef>>(r.error);
  std::optional<Reader> array = Reader(r.reply.get()).recurse();
  std::vector<ObjectRef> children;
  while (array && !array->atEnd()) {
    std::optional<ObjectRef> child = array->objectRef();
    if (!child) return failed<std::vector<ObjectRef>>(AXError::failure);
    if (!child->isNull()) children.push_back(std::move(*child));
  }
  return Got<std::vector<ObjectRef>>{AXError::success, std::move(children)};
}

Got<std::unordered_map<std::string, std::string>> attributesOf(const Session& s,
                                                               const ObjectRef& o) {
  using Map = std::unordered_map<std::string, std::string>;
  CallResult r = s.call(o, kAccessible, "GetAttributes");
  if (r.error != AXError::success) return failed<Map>(r.error);
  std::optional<Reader> array = Reader(r.reply.get()).recurse();
  Map out;
  while (array && !array->atEnd()) {
    std::optional<Reader> entry = array->recurse();
    std::optional<std::string> key = entry ? entry->string() : std::nullopt;
    std::optional<std::string> value = entry ? entry->string() : std::nullopt;
    if (!key || !value) return failed<Map>(AXError::failure);
    out[std::move(*key)] = std::move(*value);
  }
  return Got<Map>{AXError::success, std::move(out)};
}

Got<std::string> localizedRoleNameOf(const Session& s, const ObjectRef& o) {
  CallResult r = s.call(o, kAccessible, "GetLocalizedRoleName");
  if (r.error != AXError::success) return failed<std::string>(r.error);
  std::optional<std::string> text = Reader(r.reply.get()).string();
  if (!text) return failed<std::string>(AXError::failure);
  return Got<std::string>{AXError::success, std::move(*text)};
}

Got<std::uint32_t> interfacesOf(const Session& s, const ObjectRef& o) {
  CallResult r = s.call(o, kAccessible, "GetInterfaces");
  if (r.error != AXError::success) return failed<std::uint32_t>(r.error);
  std::optional<Reader> names = Reader(r.reply.get()).recurse();
  std::uint32_t bits = 0;
  while (names && !names->atEnd()) {
    std::optional<std::string> name = names->string();
    if (!name) return failed<std::uint32_t>(AXError::failure);
    bits |= interfaceBit(*name);
  }
  return Got<std::uint32_t>{AXError::success, bits};
}

}  // namespace torvix::platform::atspi
