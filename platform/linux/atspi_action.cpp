#include "linux/atspi_action.hpp"

#include <cstdint>

#include "linux/atspi_roles.hpp"

namespace torvix::platform::atspi {

Got<std::vector<ActionEntry>> actionsOf(const Session& s, const ObjectRef& o) {
  CallResult r = s.property(o, kAction, "NActions");
  if (r.error != AXError::success) return failed<std::vector<ActionEntry>>(r.error);
  std::optional<Reader> v = variantOf(r);
  const std::optional<std::int32_t> count = v ? v->int32() : std::nullopt;
  if (!count || *count < 0) return failed<std::vector<ActionEntry>>(AXError::failure);
  // Names, not the localized ones: what an action does is told by its own
  // name whatever the user's language.
  std::vector<ActionEntry> actions;
  for (std::int32_t i = 0; i < *count; ++i) {
    CallResult named = s.call(o, kAction, "GetName", [i](Writer& w) { w.int32(i); });
    if (named.error != AXError::success) return failed<std::vector<ActionEntry>>(named.error);
    std::optional<std::string> name = Reader(named.reply.get()).string();
    if (!name) return failed<std::vector<ActionEntry>>(AXError::failure);
    actions.push_back(ActionEntry{*name, platformAction(*name)});
  }
  return Got<std::vector<ActionEntry>>{AXError::success, std::move(actions)};
}

AXError doAction(const Session& s, const ObjectRef& o, std::size_t index) {
  return doneOrFailure(s.call(o, kAction, "DoAction",
                              [index](Writer& w) { w.int32(static_cast<std::int32_t>(index)); }));
}

}  // namespace torvix::platform::atspi
