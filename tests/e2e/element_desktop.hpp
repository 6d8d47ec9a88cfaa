#pragma once
// A helper process on a simulated desktop for the element tests, with the
// desktop's control socket open beside the helper's own, so a test can act
// through the wire and then look at what happened: the events posted, the
// presses counted, the values fields hold.
//
//   ElementDesktop desktop;                                   // fixture elements.json
//   desktop.result("element.click", {{"selector", desktop.selector("save")}});
//   EXPECT_EQ(desktop.pressed("save"), 1);
//   json::array events = desktop.posted();
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "support/helper_process.hpp"
#include "torvix/core/json.hpp"

#ifndef TORVIX_FIXTURES_DIR
#define TORVIX_FIXTURES_DIR ""
#endif

namespace torvix::testing {

class ElementDesktop {
 public:
  using Edit = std::function<void(json::object& scenario)>;

  // `fixture` names a scenario in the fixtures folder (comments allowed);
  // `edit`, when given, changes it before the helper starts.
  explicit ElementDesktop(std::string_view fixture = "elements.json", const Edit& edit = {}) {
    json::object scenario = readScenario(fixture);
    if (edit) edit(scenario);
    const std::string scenarioPath = dir_.file("scenario.json");
    std::ofstream(scenarioPath) << json::value(scenario);
    const std::string socket = dir_.file("h.sock");
    const std::string controlSocket = dir_.file("ctl.sock");
    helper_.emplace(
        HelperProcess::standardArguments(socket),
        HelperProcess::Environment{{"TORVIX_AUTOMATION_PLATFORM", "sim:" + scenarioPath},
                                   {"TORVIX_AUTOMATION_SIM_CONTROL", controlSocket}});
    if (!helper_->waitForSocket(socket, 10s) ||
        !eventually([&] { return fileExists(controlSocket); })) {
      throw std::runtime_error("the helper did not start: " + helper_->stderrText());
    }
    client_.emplace(socket);
    control_.emplace(controlSocket);
  }

  // A selector for the element of com.example.notes with that identifier and
  // role (the window is the focused one).
  static json::object selector(std::string_view identifier, std::string_view role = "AXButton",
                               std::string_view bundleId = "com.example.notes") {
    return json::object{
        {"bundleId", bundleId},
        {"path", json::array{json::object{{"role", role}, {"identifier", identifier}}}}};
  }

  // The whole answer line.
  json::object call(std::string_view method, json::object params = {}) {
    const json::object request{
        {"id", std::to_string(++requests_)}, {"method", method}, {"params", std::move(params)}};
    if (!client_->sendLine(boost::json::serialize(request)))
      throw std::runtime_error("the request could not be sent");
    return client_->readObject(30s);
  }
  json::object result(std::string_view method, json::object params = {}) {
    json::object answer = call(method, std::move(params));
    if (!answer["ok"].as_bool())
      throw std::runtime_error("expected success: " + boost::json::serialize(answer));
    return answer["result"].as_object();
  }
  json::object failure(std::string_view method, json::object params = {}) {
    json::object answer = call(method, std::move(params));
    if (answer["ok"].as_bool())
      throw std::runtime_error("expected failure: " + boost::json::serialize(answer));
    return answer["error"].as_object();
  }

  // What the helper has logged so far.
  std::string logText() const { return helper_->stderrText(); }

  // A control request that must succeed.
  json::object control(const json::object& request) {
    if (!control_->sendLine(boost::json::serialize(request)))
      throw std::runtime_error("control send failed");
    json::object answer = control_->readObject(10s);
    if (answer["ok"] != json::value(true))
      throw std::runtime_error("control refused: " + boost::json::serialize(answer));
    return answer;
  }
  void update(std::string_view node, json::object set) {
    control(json::object{{"op", "update"}, {"node", node}, {"set", std::move(set)}});
  }
  void setSystem(json::object keys) {
    control(json::object{{"op", "update"}, {"system", std::move(keys)}});
  }
  json::object state() { return control(json::object{{"op", "state"}}); }
  json::array posted() { return state()["posted"].as_array(); }
  void clearPosted() { control(json::object{{"op", "clearPosted"}}); }
  std::int64_t pressed(std::string_view node) {
    json::object s = state();
    const json::value* count = s["pressed"].as_object().if_contains(node);
    return count ? count->to_number<std::int64_t>() : 0;
  }
  // The node with that id as the desktop describes it now.
  json::object node(std::string_view id) {
    json::object s = state();
    if (std::optional<json::object> found = findNode(s["state"], id)) return *found;
    throw std::runtime_error("no node " + std::string(id));
  }
  // What the field was given (before its value filter).
  json::value storedValue(std::string_view id) {
    json::object n = node(id);
    const json::value* v = n.if_contains("value");
    return v ? *v : json::value(nullptr);
  }

 private:
  static json::object readScenario(std::string_view name) {
    std::ifstream in(std::string(TORVIX_FIXTURES_DIR) + "/" + std::string(name));
    if (!in) throw std::runtime_error("missing fixture " + std::string(name));
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    boost::json::parse_options options;
    options.allow_comments = true;
    return boost::json::parse(text, {}, options).as_object();
  }

  static std::optional<json::object> findNode(const json::value& v, std::string_view id) {
    if (const json::object* o = v.if_object()) {
      const json::value* nodeId = o->if_contains("id");
      if (nodeId && nodeId->is_string() && nodeId->get_string() == id) return *o;
      for (const auto& member : *o) {
        if (std::optional<json::object> found = findNode(member.value(), id)) return found;
      }
    } else if (const json::array* a = v.if_array()) {
      for (const json::value& item : *a) {
        if (std::optional<json::object> found = findNode(item, id)) return found;
      }
    }
    return std::nullopt;
  }

  TempDir dir_;
  std::optional<HelperProcess> helper_;
  std::optional<LineClient> client_;
  std::optional<LineClient> control_;
  int requests_ = 0;
};

inline std::string errorCode(const json::object& error) {
  return std::string(error.at("code").as_string());
}
inline std::string errorMessage(const json::object& error) {
  return std::string(error.at("message").as_string());
}

// A request that must fail with `code` and `message`.
struct ErrorCase {
  const char* name;
  json::object params;
  std::string code;
  std::string message;
};

// Runs each case; a refusal (any code but "invalid_params") must also say
// that nothing was dispatched.
inline void expectErrors(ElementDesktop& desktop, std::string_view method,
                         const std::vector<ErrorCase>& cases) {
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    const json::object error = desktop.failure(method, c.params);
    EXPECT_EQ(errorCode(error), c.code);
    EXPECT_EQ(errorMessage(error), c.message);
    if (c.code != "invalid_params") {
      const json::value* details = error.if_contains("details");
      ASSERT_TRUE(details && details->is_object());
      EXPECT_EQ(details->as_object().at("dispatch"), json::value("none"));
    }
  }
}

// The events of one type among those posted.
inline json::array eventsOfType(const json::array& posted, std::string_view type) {
  json::array out;
  for (const json::value& e : posted) {
    if (e.as_object().at("type").as_string() == type) out.push_back(e);
  }
  return out;
}

}  // namespace torvix::testing
