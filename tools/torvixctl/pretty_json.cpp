#include "pretty_json.hpp"

#include <system_error>

namespace torvix::ctl {
namespace {

void indent(std::string& out, int depth) { out.append(static_cast<std::size_t>(depth) * 2, ' '); }

void write(std::string& out, const json::value& value, int depth) {
  if (const auto* object = value.if_object(); object && !object->empty()) {
    out += "{\n";
    bool first = true;
    for (const auto& member : *object) {
      if (!first) out += ",\n";
      first = false;
      indent(out, depth + 1);
      out += boost::json::serialize(json::value(member.key()));
      out += ": ";
      write(out, member.value(), depth + 1);
    }
    out += "\n";
    indent(out, depth);
    out += "}";
  } else if (const auto* array = value.if_array(); array && !array->empty()) {
    out += "[\n";
    for (std::size_t i = 0; i < array->size(); ++i) {
      if (i > 0) out += ",\n";
      indent(out, depth + 1);
      write(out, (*array)[i], depth + 1);
    }
    out += "\n";
    indent(out, depth);
    out += "]";
  } else {
    out += boost::json::serialize(value);
  }
}

}  // namespace

std::string prettyJson(const json::value& value) {
  std::string out;
  write(out, value, 0);
  return out;
}

std::string prettyLine(const std::string& raw) {
  std::error_code error;
  json::value value = boost::json::parse(raw, error);
  return error ? raw : prettyJson(value);
}

}  // namespace torvix::ctl
