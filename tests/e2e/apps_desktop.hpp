#pragma once
// What the application and window tests share: the helper on the apps.json
// desktop (see the picture at the top of that file), the facts the desktop
// reports about its applications, and changes made to the desktop while a
// request is waiting.
//
//   AppsDesktop desktop;
//   Later quit(300ms, [&] { desktop.control({{"op", "quit"}, {"pid", 530}}); });
//   desktop.result("window.wait", {{"selector", windowOf("com.example.writer")}, {"state",
//   "gone"}});
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "e2e/element_desktop.hpp"
#include "torvix/core/json.hpp"

namespace torvix::testing {

class AppsDesktop : public ElementDesktop {
 public:
  explicit AppsDesktop(const Edit& edit = {}) : ElementDesktop("apps.json", edit) {}

  // The application as the desktop describes it now.
  json::object application(std::int64_t pid) {
    json::object s = state();
    for (const json::value& app : s["state"].as_object()["applications"].as_array()) {
      const json::value& p = app.as_object().at("pid");
      if (p.is_int64() && p.get_int64() == pid) return app.as_object();
    }
    throw std::runtime_error("no application " + std::to_string(pid));
  }
  bool terminated(std::int64_t pid) { return application(pid).at("terminated").as_bool(); }
  bool frontmost(std::int64_t pid) { return application(pid).at("active").as_bool(); }
  // The pids of every application the desktop lists with that bundle identifier.
  std::vector<std::int64_t> pidsOf(std::string_view bundleId) {
    std::vector<std::int64_t> pids;
    json::object s = state();
    for (const json::value& app : s["state"].as_object()["applications"].as_array()) {
      const json::object& o = app.as_object();
      if (o.at("bundleId") == json::value(bundleId)) pids.push_back(o.at("pid").as_int64());
    }
    return pids;
  }
  // One record per open request the workspace received, oldest first.
  json::array launches() { return state()["launches"].as_array(); }
  void updateApp(std::int64_t pid, json::object set) {
    control(json::object{{"op", "update"}, {"app", pid}, {"set", std::move(set)}});
  }
};

// A selector for an application's window: the focused one, else the first.
inline json::object windowOf(std::string_view bundleId) {
  return json::object{{"bundleId", bundleId}};
}

// Runs `action` on its own thread after `delay`; joins on destruction.
class Later {
 public:
  Later(std::chrono::milliseconds delay, std::function<void()> action)
      : thread_([delay, action = std::move(action)] {
          std::this_thread::sleep_for(delay);
          try {
            action();
          } catch (const std::exception& e) {
            ADD_FAILURE() << "the delayed change failed: " << e.what();
          }
        }) {}
  ~Later() { thread_.join(); }
  Later(const Later&) = delete;
  Later& operator=(const Later&) = delete;

 private:
  std::thread thread_;
};

// {code, message[, details]} as a failure line carries it.
inline json::object errorOf(std::string_view code, std::string_view message,
                            json::object details = {}) {
  json::object e{{"code", code}, {"message", message}};
  if (!details.empty()) e["details"] = std::move(details);
  return e;
}

}  // namespace torvix::testing
