#include "sim/sim_desktop.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "sim/sim_control.hpp"
#include "sim/sim_control_server.hpp"
#include "sim/sim_script.hpp"
#include "sim/sim_services.hpp"

namespace torvix::platform {

namespace sim {

SimDesktop::SimDesktop(std::shared_ptr<World> world)
    : world_(std::move(world)), accessibility_(std::make_unique<SimAccessibility>(world_)),
      workspace_(std::make_unique<SimWorkspace>(world_)),
      windowServer_(std::make_unique<SimWindowServer>(world_)),
      screenCapture_(std::make_unique<SimScreenCapture>(world_)),
      events_(std::make_unique<SimEvents>(world_)),
      codeSigning_(std::make_unique<SimCodeSigning>(world_)),
      system_(std::make_unique<SimSystem>(world_)),
      clipboard_(std::make_unique<SimClipboard>(world_)) {}

SimDesktop::~SimDesktop() = default;

std::unique_ptr<SimDesktop> SimDesktop::fromText(std::string_view scenario,
                                                 const DesktopOptions& options) {
  Counters counters;
  counters.parentPid = options.parentPid;
  counters.selfPid = static_cast<Pid>(::getpid());
  Model model = readScenario(parseScenarioText(scenario), counters);
  const json::array script = std::move(model.script);
  model.script.clear();
  auto world = std::make_shared<World>(std::move(model), counters);
  {
    // The script's changes are checked against the desktop they start on.
    std::lock_guard<std::mutex> lock(world->mu);
    armScript(*world, script, "script");
  }
  return std::unique_ptr<SimDesktop>(new SimDesktop(std::move(world)));
}

std::unique_ptr<SimDesktop> SimDesktop::fromFile(const std::string& path,
                                                 const DesktopOptions& options) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    throw DesktopError("TORVIX_AUTOMATION_PLATFORM: cannot read scenario " + path + ": " +
                       std::strerror(errno));
  std::ostringstream text;
  text << in.rdbuf();
  return fromText(text.str(), options);
}

std::unique_ptr<SimDesktop> SimDesktop::demo(const DesktopOptions& options) {
  return fromText(demoScenario(), options);
}

Desktop SimDesktop::desktop() {
  return Desktop{*accessibility_, *workspace_, *windowServer_, *screenCapture_, *events_,
                 *codeSigning_,   *system_,    facts_,         *clipboard_};
}

json::object SimDesktop::control(const json::value& request) {
  return runControlRequest(*world_, request);
}

Element SimDesktop::element(const std::string& nodeId) {
  std::lock_guard<std::mutex> lock(world_->mu);
  const Node* n = world_->nodeById(nodeId);
  if (!n) return Element();
  return Element(std::make_shared<const SimElementRef>(world_.get(), SimElementRef::Kind::node,
                                                       n->pid, n->uid));
}

void SimDesktop::serveControl(const std::string& path) {
  control_.reset();
  control_ = std::make_unique<ControlServer>(world_, path);
}

}  // namespace sim

std::unique_ptr<DesktopBackend> makeSimDesktop(const DesktopOptions& options) {
  std::unique_ptr<sim::SimDesktop> desktop;
  if (options.platform == "sim") {
    desktop = sim::SimDesktop::demo(options);
  } else if (options.platform.rfind("sim:", 0) == 0 && options.platform.size() > 4) {
    desktop = sim::SimDesktop::fromFile(options.platform.substr(4), options);
  } else {
    throw DesktopError("TORVIX_AUTOMATION_PLATFORM: " + options.platform +
                       " is not sim or sim:<scenario path>");
  }
  if (options.simControlSocket) desktop->serveControl(*options.simControlSocket);
  return desktop;
}

}  // namespace torvix::platform
