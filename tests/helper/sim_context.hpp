#pragma once
// A HelperContext on an in-process simulated desktop, for tests of the helper's
// reading layer (accessibility access, snapshots, lookup and resolution,
// permissions, exclusions).
//
//   SimContext sim(R"({"applications": [{"pid": 501, "bundleId": "com.example.notes", ...}]})");
//   platform::Element save = sim.element(501, "save");   // by AXIdentifier
//   json::object shot = AX::snapshot(sim.context, save, true);
//   sim.control({{"op", "update"}, {"system", {{"trusted", false}}}});
//
// The context's log lines are kept (logLines) and its temporary directory is
// a fresh folder of its own unless the test names one.
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "context/helper_context.hpp"
#include "runtime/log.hpp"
#include "sim/sim_desktop.hpp"
#include "support/forwarding_system.hpp"
#include "support/helper_process.hpp"
#include "torvix/core/json.hpp"
#include "torvix/platform/accessibility.hpp"
#include "torvix/platform/system.hpp"

namespace torvix::testing {

// The simulated desktop's System with the log kept and the temporary
// directory (and, on request, the marker file's errno) replaced.
class ObservedSystem final : public ForwardingSystem {
 public:
  ObservedSystem(platform::System& inner, std::string temporaryDirectory)
      : ForwardingSystem(inner), temporaryDirectory_(std::move(temporaryDirectory)) {}

  std::string temporaryDirectory() override { return temporaryDirectory_; }
  void log(platform::LogLevel level, std::string_view message) override {
    std::lock_guard<std::mutex> hold(mutex_);
    lines_.push_back(std::string(level == platform::LogLevel::error ? "error: " : "info: ") +
                     std::string(message));
  }
  int createExclusiveFile(const std::string& path, mode_t mode) override {
    if (markerErrno) return *markerErrno;
    return ForwardingSystem::createExclusiveFile(path, mode);
  }

  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return lines_;
  }

  // When set, every exclusive file creation fails with this errno.
  std::optional<int> markerErrno;

 private:
  std::string temporaryDirectory_;
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

class SimContext {
 public:
  // `temporaryDirectory` empty: a fresh one, removed with the context.
  // `workspace`, when given, stands in for the simulated one (it must outlive
  // the context).
  explicit SimContext(std::string_view scenario, std::string launchScope = "4711-1760000000000",
                      std::string temporaryDirectory = "", platform::Workspace* workspace = nullptr)
      : sim_(platform::sim::SimDesktop::fromText(scenario, platform::DesktopOptions{})),
        system_(sim_->desktop().system,
                temporaryDirectory.empty() ? tmp_.path() : temporaryDirectory),
        log_(system_, false), context(desktopWith(*sim_, system_, workspace), log_) {
    context.launchScope = std::move(launchScope);
  }

  // A control request; fails the test when the desktop refuses it.
  json::object control(const json::object& request) {
    json::object answer = sim_->control(request);
    EXPECT_EQ(answer["ok"], json::value(true)) << json::value(answer);
    return answer;
  }
  void setSystem(const json::object& keys) {
    control(json::object{{"op", "update"}, {"system", keys}});
  }
  json::object state() { return control(json::object{{"op", "state"}}); }
  // How often the platform was asked to prompt for a permission.
  std::int64_t prompts(std::string_view permission) {
    json::object s = state();
    const json::value* count = s["prompts"].as_object().if_contains(permission);
    return count ? count->to_number<std::int64_t>() : 0;
  }

  platform::Accessibility& ax() { return context.desktop.accessibility; }
  platform::Element application(platform::Pid pid) { return ax().createApplication(pid); }

  // The element of `pid` whose attribute `attribute` is the string `value`,
  // found by walking the application's windows and children breadth first.
  platform::Element element(platform::Pid pid, std::string_view value,
                            std::string_view attribute = "AXIdentifier") {
    std::deque<platform::Element> queue = children(application(pid), "AXWindows");
    while (!queue.empty()) {
      platform::Element e = queue.front();
      queue.pop_front();
      const platform::AttributeResult read = ax().copyAttributeValue(e, attribute);
      if (read.value.string() && *read.value.string() == value) return e;
      for (platform::Element& child : children(e, "AXChildren")) queue.push_back(std::move(child));
    }
    throw std::runtime_error("no element with " + std::string(attribute) + " " +
                             std::string(value));
  }
  // The application's windows in its own order.
  std::vector<platform::Element> windows(platform::Pid pid) {
    const std::deque<platform::Element> all = children(application(pid), "AXWindows");
    return {all.begin(), all.end()};
  }

  std::vector<std::string> logLines() const { return system_.lines(); }
  ObservedSystem& system() { return system_; }
  const std::string& temporaryDirectory() const { return tmp_.path(); }

 private:
  static platform::Desktop desktopWith(platform::sim::SimDesktop& sim, platform::System& system,
                                       platform::Workspace* workspace) {
    platform::Desktop d = sim.desktop();
    return platform::Desktop{d.accessibility, workspace ? *workspace : d.workspace,
                             d.windowServer,  d.screenCapture,
                             d.events,        d.codeSigning,
                             system,          d.facts,
                             d.clipboard};
  }

  std::deque<platform::Element> children(const platform::Element& e, std::string_view attribute) {
    std::deque<platform::Element> out;
    const platform::AttributeResult read = ax().copyAttributeValue(e, attribute);
    if (const platform::AXArray* array = read.value.array()) {
      for (const platform::AXValue& item : *array) {
        if (const platform::Element* child = item.element()) out.push_back(*child);
      }
    }
    return out;
  }

  TempDir tmp_;
  std::unique_ptr<platform::sim::SimDesktop> sim_;
  ObservedSystem system_;
  Log log_;

 public:
  HelperContext context;
};

// `scenario` with two chains of nested AXGroup nodes appended below the first
// window of the first application: one 64 levels deep (identifier "deep64",
// titles L1..L64) and one 65 levels deep ("deep65", M1..M65).
inline std::string withNestedGroupChains(std::string_view scenario) {
  json::value parsed = boost::json::parse(scenario);
  json::array& top =
      parsed.at("applications").at(0).at("windows").at(0).at("ax").at("children").as_array();
  for (const auto& [prefix, depth] : {std::pair{"L", 64}, std::pair{"M", 65}}) {
    json::object node{{"role", "AXGroup"}, {"identifier", "deep" + std::to_string(depth)}};
    for (int level = depth; level >= 1; --level) {
      if (level < depth) node = json::object{{"role", "AXGroup"}, {"children", json::array{node}}};
      node["title"] = prefix + std::to_string(level);
    }
    top.push_back(node);
  }
  return boost::json::serialize(parsed);
}

}  // namespace torvix::testing
