#include "linux/atspi_text.hpp"

namespace torvix::platform::atspi {

Got<std::string> textOf(const Session& s, const ObjectRef& o, std::int32_t start,
                        std::int32_t end) {
  CallResult r = s.call(o, kText, "GetText", [&](Writer& w) {
    w.int32(start);
    w.int32(end);
  });
  if (r.error != AXError::success) return failed<std::string>(r.error);
  std::optional<std::string> text = Reader(r.reply.get()).string();
  if (!text) return failed<std::string>(AXError::failure);
  return Got<std::string>{AXError::success, std::move(*text)};
}

Got<std::string> wholeTextOf(const Session& s, const ObjectRef& o) {
  Got<std::string> text = textOf(s, o, 0, -1);
  if (!text.ok() || !text.value.empty()) return text;
  CallResult r = s.property(o, kText, "CharacterCount");
  if (r.error != AXError::success) return text;
  std::optional<Reader> v = variantOf(r);
  const std::optional<std::int32_t> count = v ? v->int32() : std::nullopt;
  if (!count || *count <= 0) return text;
  return textOf(s, o, 0, *count);
}

Got<TextRange> selectionOf(const Session& s, const ObjectRef& o) {
  CallResult r = s.call(o, kText, "GetSelection", [](Writer& w) { w.int32(0); });
  if (r.error != AXError::success) return failed<TextRange>(r.error);
  Reader reader(r.reply.get());
  std::optional<std::int32_t> start = reader.int32();
  std::optional<std::int32_t> end = reader.int32();
  if (!start || !end) return failed<TextRange>(AXError::failure);
  return Got<TextRange>{AXError::success, TextRange{*start, *end}};
}

}  // namespace torvix::platform::atspi
