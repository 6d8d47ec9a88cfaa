#include "torvix/core/framing.hpp"

#include <cmath>
#include <utility>

#include "torvix/core/json_writer.hpp"
#include "torvix/core/text.hpp"
#include "torvix/core/wire.hpp"

namespace torvix::Framing {
namespace {

ParseFailure failed(std::optional<std::string> id, const char* code, const char* message) {
  return ParseFailure{std::move(id), ProviderError(code, message)};
}

// Strict JSON: no comments, no trailing commas, only well-formed UTF-8, nesting
// bounded by maxDepth. The parser keeps its own stack, so even a megabyte of
// '[' is refused without deep recursion.
std::optional<json::object> readObject(std::string_view line) {
  boost::json::parse_options options;
  options.max_depth = maxDepth;
  options.allow_comments = false;
  options.allow_trailing_commas = false;
  options.allow_invalid_utf8 = false;
  unsigned char scratch[4096];
  boost::json::parser parser(boost::json::storage_ptr(), options, scratch, sizeof scratch);
  boost::json::error_code ec;
  parser.write(line.data(), line.size(), ec);
  if (ec) return std::nullopt;
  json::value value = parser.release();
  // The reader turns a number beyond the double range into infinity, which no
  // JSON writer can give back; treat such a line as unreadable.
  if (!value.is_object() || !json::allNumbersFinite(value)) return std::nullopt;
  return std::move(value.get_object());
}

// Counting user-perceived characters only matters past 128 bytes, since each
// takes at least one; beyond that only the first 128 need to be found.
bool idLengthAccepted(std::string_view id) {
  if (id.empty()) return false;
  if (id.size() <= Wire::maxIdLength) return true;
  return text::firstGraphemes(id, Wire::maxIdLength).size() == id.size();
}

const json::string* nonEmptyString(const json::object& object, std::string_view key) {
  const json::value* value = object.if_contains(key);
  if (value == nullptr || !value->is_string() || value->get_string().empty()) return nullptr;
  return &value->get_string();
}

// What writing a value needs to know beforehand: whether the writer can take it
// at all, and roughly how long the text will be.
struct Scan {
  bool finite = true;
  std::size_t bytes = 0;
};

void scan(const json::value& value, Scan& result) {
  switch (value.kind()) {
    case json::kind::double_:
      if (!std::isfinite(value.get_double())) result.finite = false;
      result.bytes += 24;
      return;
    case json::kind::string:
      result.bytes += value.get_string().size() + 3;  // quotes and a separator
      return;
    case json::kind::array:
      result.bytes += 2;
      for (const json::value& element : value.get_array()) {
        if (!result.finite) return;
        scan(element, result);
      }
      return;
    case json::kind::object:
      result.bytes += 2;
      for (const auto& member : value.get_object()) {
        if (!result.finite) return;
        result.bytes += member.key().size() + 3;
        scan(member.value(), result);
      }
      return;
    default:
      result.bytes += 21;  // the longest 64-bit integer and a separator
      return;
  }
}

// Compact UTF-8. The writer never escapes '/' and escapes every control
// character, so the only raw newline is the one appended here. Reserving from
// the scan saves the regrowth of a large line.
std::string serializeLine(const json::value& value, std::size_t estimate) {
  std::string line;
  line.reserve(estimate + 1);
  json::appendText(line, value);
  line.push_back('\n');
  return line;
}

std::string writeLine(json::value envelope) {
  Scan found;
  scan(envelope, found);
  if (!found.finite) return "{}\n";
  // The writer copies string bytes as they are and escapes only into ASCII, so
  // the line is valid UTF-8 exactly when every string and key is. Checking the
  // line once is cheaper than checking each string.
  std::string line = serializeLine(envelope, found.bytes);
  if (text::isValidUtf8(line)) return line;
  return serializeLine(sanitize(std::move(envelope)), found.bytes);
}

json::value idValue(const std::optional<std::string>& id) {
  if (id) return json::value(*id);
  return json::value(nullptr);
}

}  // namespace

ParseResult parse(std::string_view line) {
  std::optional<json::object> object = readObject(line);
  if (!object) return failed(std::nullopt, "invalid_json", "Request is not a JSON object");

  const json::string* id = nonEmptyString(*object, "id");
  if (id == nullptr || !idLengthAccepted(*id)) {
    return failed(std::nullopt, "invalid_request",
                  "Request id must be a non-empty string of at most 128 characters");
  }
  Request request;
  request.id = std::string(*id);

  const json::string* method = nonEmptyString(*object, "method");
  if (method == nullptr) return failed(request.id, "invalid_request", "Request method is required");
  request.method = std::string(*method);

  // Missing and null params both mean none.
  json::value* params = object->if_contains("params");
  if (params != nullptr && !params->is_null()) {
    if (!params->is_object()) {
      return failed(request.id, "invalid_params", "params must be an object");
    }
    request.params = std::move(params->get_object());
  }
  return request;
}

std::string response(const std::optional<std::string>& id, json::object result) {
  json::object envelope;
  envelope.reserve(3);
  envelope.emplace("id", idValue(id));
  envelope.emplace("ok", true);
  envelope.emplace("result", std::move(result));
  return writeLine(std::move(envelope));
}

std::string failure(const std::optional<std::string>& id, const ProviderError& error) {
  json::object envelope;
  envelope.reserve(3);
  envelope.emplace("id", idValue(id));
  envelope.emplace("ok", false);
  envelope.emplace("error", error.json());
  return writeLine(std::move(envelope));
}

std::string event(std::string_view name, json::object payload) {
  json::object envelope;
  envelope.reserve(2);
  envelope.emplace("event", name);
  envelope.emplace("payload", std::move(payload));
  return writeLine(std::move(envelope));
}

std::string encode(json::object object) { return writeLine(std::move(object)); }

json::value sanitize(json::value value) {
  switch (value.kind()) {
    case json::kind::string:
      if (!text::isValidUtf8(value.get_string())) {
        value = json::string(text::toValidUtf8(value.get_string()));
      }
      return value;
    case json::kind::array:
      for (json::value& element : value.get_array()) element = sanitize(std::move(element));
      return value;
    case json::kind::object: {
      // Keys cannot be changed in place; build the object again.
      json::object repaired;
      repaired.reserve(value.get_object().size());
      for (auto& member : value.get_object()) {
        repaired[text::toValidUtf8(member.key())] = sanitize(std::move(member.value()));
      }
      return repaired;
    }
    default:
      return value;
  }
}

}  // namespace torvix::Framing
