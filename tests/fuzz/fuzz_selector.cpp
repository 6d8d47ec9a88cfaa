// Reading selectors from JSON. A selector either reads or is refused with
// invalid_params (invalid_selector for a malformed addition); one that reads writes a form that
// reads back to the same selector, and every segment matches the node it describes.
#include <string>

#include "fuzz_support.hpp"
#include "torvix/core/provider_error.hpp"
#include "torvix/core/redaction.hpp"
#include "torvix/core/selector.hpp"

namespace {

using namespace torvix;

NodeProperties describedBy(const SelectorSegment& segment) {
  return NodeProperties{.role = segment.role,
                        .subrole = segment.subrole,
                        .identifier = segment.identifier,
                        .title = segment.title,
                        .description = segment.description,
                        .domId = segment.domId};
}

void checkSegment(const SelectorSegment& segment) {
  TORVIX_FUZZ_CHECK(!segment.role.empty());
  TORVIX_FUZZ_CHECK(SelectorSegment::fromJson(segment.json()) == segment);
  const NodeProperties node = describedBy(segment);
  // A text operator never compares text a node does not show.
  if (!segment.usesAdditions() || exposesText(node, false))
    TORVIX_FUZZ_CHECK(segment.matchesExactly(node, segment.siblingIndex.value_or(0)));
  // Comparison is on normalised text, which must be a fixed point.
  for (const std::optional<std::string>& text :
       {segment.title, segment.description, segment.domId}) {
    if (!text) continue;
    const std::string once = normalized(*text);
    TORVIX_FUZZ_CHECK(normalized(once) == once);
    TORVIX_FUZZ_CHECK(same(text, once) && same(once, text));
  }
}

void checkSelector(const json::object& object) {
  MacSelector selector;
  try {
    selector = MacSelector::fromJson(object);
  } catch (const ProviderError& error) {
    // invalid_selector: a malformed addition (descendant, operators).
    TORVIX_FUZZ_CHECK(error.code() == "invalid_params" || error.code() == "invalid_selector");
    TORVIX_FUZZ_CHECK(error.message().starts_with("Selector ") ||
                      error.message().starts_with("Every selector"));
    return;
  }
  TORVIX_FUZZ_CHECK(!selector.bundleId.empty());
  const json::object written = selector.json();
  const MacSelector again = MacSelector::fromJson(written);
  TORVIX_FUZZ_CHECK(again.json() == written);
  if (selector.window) checkSegment(*selector.window);
  for (const SelectorSegment& segment : selector.path) checkSegment(segment);

  // A secure element's snapshot keeps only the identifying keys of its path.
  const json::object redacted =
      Redaction::redactSnapshot(json::object{{"selector", written}, {"value", "secret"}});
  TORVIX_FUZZ_CHECK(!redacted.contains("value"));
  for (const json::value& segment : redacted.at("selector").at("path").as_array()) {
    for (const auto& member : segment.as_object()) {
      TORVIX_FUZZ_CHECK(member.key() != "title" && member.key() != "description");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::optional<json::value> value = fuzz::strictJson(fuzz::asText(data, size));
  if (!value || !value->is_object()) return 0;
  checkSelector(value->get_object());
  // The same object read as a single segment, as element.tree's filters are.
  try {
    checkSegment(SelectorSegment::fromJson(value->get_object()));
  } catch (const ProviderError& error) {
    TORVIX_FUZZ_CHECK(error.code() == "invalid_params" || error.code() == "invalid_selector");
  }
  return 0;
}
