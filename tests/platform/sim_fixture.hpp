/*
 * Loads a simulated desktop inside the test process and talks to it in JSON. A fixture file is
 * read to text, load() builds the desktop from that text with simOptions(), and state() is one
 * request sent through control(). The caller owns the desktop it gets.
 */
#pragma once
// Small helpers for the simulated desktop's tests: load a scenario in-process,
// reach its elements, and send it control requests.
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>

#include "sim/sim_desktop.hpp"
#include "torvix/core/json.hpp"

namespace torvix::platform::sim::testing {

inline DesktopOptions simOptions() {
  DesktopOptions options;
  options.platform = "sim";
  options.parentPid = static_cast<Pid>(::getppid());
  return options;
}

// A file that can't be opened gives an empty string, with no error from here.
inline std::string fixtureText(const std::string& name) {
  std::ifstream in(std::string(TORVIX_FIXTURES_DIR) + "/" + name);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline std::unique_ptr<SimDesktop> load(std::string_view scenario) {
  return SimDesktop::fromText(scenario, simOptions());
}

inline std::unique_ptr<SimDesktop> loadFixture(const std::string& name) {
  return load(fixtureText(name));
}

inline json::object control(SimDesktop& desktop, std::string_view request) {
  // Malformed JSON throws here, before the desktop sees it.
  return desktop.control(boost::json::parse(request));
}

inline json::object state(SimDesktop& desktop) { return control(desktop, R"({"op":"state"})"); }

}  // namespace torvix::platform::sim::testing
