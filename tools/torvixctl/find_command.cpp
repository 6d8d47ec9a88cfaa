#include "find_command.hpp"

#include <cctype>
#include <cstdio>
#include <set>
#include <utility>

#include "commands.hpp"
#include "ctl_error.hpp"
#include "json_text.hpp"
#include "session.hpp"

namespace torvix::ctl {
namespace {

constexpr int maxResults = 100;
// findAll never waits; this is the client's wait for its answer.
constexpr std::chrono::milliseconds answerTime{30000};

void print(std::FILE* stream, const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stream);
  std::fputc('\n', stream);
  std::fflush(stream);
}

std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// One line a person reads: the role, the title and description in quotes.
std::string matchHeading(const json::object& element) {
  std::string line = stringAt(element, "role").value_or("AXUnknown");
  for (const char* key : {"title", "description"}) {
    const std::optional<std::string> value = stringAt(element, key);
    if (value && !value->empty()) line += " " + compact(json::value(*value));
  }
  return line;
}

struct Search {
  std::vector<json::object> elements;
  bool truncated = false;
};

// One findAll; a failure answer is printed and ends the run with status 1.
std::optional<Search> search(Session& session, const json::object& params) {
  const Exchange exchange = session.exchange("element.findAll", params, answerTime);
  switch (exchange.outcome) {
    case Exchange::Outcome::answered:
      break;
    case Exchange::Outcome::timedOut:
      throw CtlError("no answer to element.findAll within " + std::to_string(answerTime.count()) +
                     " ms");
    case Exchange::Outcome::closed:
      throw CtlError(session.connectionLost());
    case Exchange::Outcome::interrupted:
      throw Interrupted{};
  }
  const json::value* result = exchange.line.if_contains("result");
  if (!result || !result->is_object()) {
    print(stderr, "torvixctl: " + exchange.raw);
    return std::nullopt;
  }
  Search out;
  for (const json::value& element : result->at("elements").as_array())
    out.elements.push_back(element.as_object());
  out.truncated = result->at("truncated") == json::value(true);
  return out;
}

}  // namespace

std::optional<UsageError> readFindArguments(const std::vector<std::string>& positional,
                                            Options& options) {
  if (positional.size() < 3 || positional[1].empty() || positional[2].empty())
    return UsageError{"find needs a BUNDLE_ID and a ROLE"};
  if (positional.size() > 4) return UsageError{"find takes a BUNDLE_ID, a ROLE and at most a TEXT"};
  options.arguments.assign(positional.begin() + 1, positional.end());
  return std::nullopt;
}

std::string roleNamed(std::string_view name) {
  if (name.starts_with("AX")) return std::string(name);
  static const std::pair<std::string_view, std::string_view> known[] = {
      {"button", "AXButton"},
      {"checkbox", "AXCheckBox"},
      {"radio", "AXRadioButton"},
      {"radiobutton", "AXRadioButton"},
      {"textfield", "AXTextField"},
      {"field", "AXTextField"},
      {"textarea", "AXTextArea"},
      {"text", "AXStaticText"},
      {"statictext", "AXStaticText"},
      {"link", "AXLink"},
      {"menu", "AXMenu"},
      {"menuitem", "AXMenuItem"},
      {"menubutton", "AXMenuButton"},
      {"popupbutton", "AXPopUpButton"},
      {"slider", "AXSlider"},
      {"tab", "AXRadioButton"},
      {"tabgroup", "AXTabGroup"},
      {"list", "AXList"},
      {"table", "AXTable"},
      {"row", "AXRow"},
      {"cell", "AXCell"},
      {"image", "AXImage"},
      {"group", "AXGroup"},
      {"toolbar", "AXToolbar"},
      {"combobox", "AXComboBox"},
      {"window", "AXWindow"}};
  const std::string wanted = lowered(name);
  for (const auto& [shortName, role] : known) {
    if (wanted == shortName) return std::string(role);
  }
  std::string role = "AX" + std::string(name);
  role[2] = static_cast<char>(std::toupper(static_cast<unsigned char>(role[2])));
  return role;
}

json::object findParams(const std::string& bundleId, const std::string& role,
                        const std::optional<std::string>& text, std::string_view field,
                        const std::optional<std::string>& windowTitle) {
  json::object segment{{"role", role}, {"descendant", true}};
  if (text) {
    segment[field] = *text;
    segment["operators"] = json::object{{field, "containsIgnoringCase"}};
  }
  json::object selector{{"bundleId", bundleId}, {"path", json::array{std::move(segment)}}};
  // Part of a title, as a person remembers it: many applications add to
  // theirs ("— Edited", a file name).
  if (windowTitle) {
    selector["window"] = json::object{{"role", "AXWindow"},
                                      {"title", *windowTitle},
                                      {"operators", {{"title", "containsIgnoringCase"}}}};
  }
  return json::object{{"selector", std::move(selector)}, {"maxResults", maxResults}};
}

int runFind(const Options& options, Interrupts& interrupts) {
  const std::string& bundleId = options.arguments.at(0);
  const std::string role = roleNamed(options.arguments.at(1));
  const std::optional<std::string> text =
      options.arguments.size() > 2 ? std::optional(options.arguments[2]) : std::nullopt;

  std::optional<Session> opened;
  openSession(opened, options, interrupts);
  Session& session = *opened;
  int status = exitFailureAnswer;
  try {
    std::set<std::string> shown;
    bool truncated = false;
    bool answered = true;
    // A person's "text" is the title on some elements and the description
    // on others: both are searched, each match shown once.
    for (const char* field : text ? std::vector<const char*>{"title", "description"}
                                  : std::vector<const char*>{"title"}) {
      const std::optional<Search> found =
          search(session, findParams(bundleId, role, text, field, options.windowTitle));
      if (!found) {
        answered = false;
        break;
      }
      truncated = truncated || found->truncated;
      for (const json::object& element : found->elements) {
        const json::value* selector = element.if_contains("selector");
        const std::string canonical = selector ? compact(*selector) : std::string("(no selector)");
        if (!shown.insert(canonical).second) continue;
        print(stdout, matchHeading(element));
        print(stdout, "  " + canonical);
      }
    }
    if (answered) {
      print(stderr, std::to_string(shown.size()) + (shown.size() == 1 ? " match" : " matches") +
                        (truncated ? " (more than " + std::to_string(maxResults) +
                                         " for one field: only the first shown)"
                                   : ""));
      if (!shown.empty()) status = exitOk;
    }
  } catch (const Interrupted&) {
    session.finish();
    throw;
  }
  session.finish();
  return status;
}

}  // namespace torvix::ctl
