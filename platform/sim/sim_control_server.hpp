#pragma once
// The control socket: a Unix socket (mode 600, this user's processes only)
// taking JSON Lines control requests, one answer line per request, served on
// its own thread ("torvix-sim-ctl") for any number of clients at once.
#include <memory>
#include <string>
#include <thread>

#include "sim/sim_world.hpp"

namespace torvix::platform::sim {

class ControlServer {
 public:
  // Binds and listens at `path`; a socket file already there is replaced, any
  // other file is left alone and refused. Throws DesktopError.
  ControlServer(std::shared_ptr<World> world, std::string path);
  // Stops serving, closes every connection and removes the socket file.
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  const std::string& path() const { return path_; }

 private:
  void loop();

  std::shared_ptr<World> world_;
  std::string path_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};  // a byte here ends the loop
  std::thread thread_;
};

}  // namespace torvix::platform::sim
