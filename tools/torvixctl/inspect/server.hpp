#pragma once
// The inspector's web server (Boost.Beast): the page's files, the API, and a
// WebSocket that carries the helper's event lines to the page as they come.
// It listens on 127.0.0.1 only; every request must carry the token and come
// from the page's own origin (see access.hpp).
#include <memory>
#include <string>

#include "helper_link.hpp"

namespace torvix::ctl::inspect {

class Server {
 public:
  // Binds 127.0.0.1:port (0: any free port) and starts serving on threads of
  // its own. Throws CtlError when it cannot listen.
  Server(int port, std::string token);
  // Stops serving (see stop()).
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Where to send API calls. Requires: called once, before the page can know
  // the address (the URL is printed after).
  void attach(HelperLink& link);

  [[nodiscard]] unsigned short port() const;
  [[nodiscard]] std::string url() const;

  // Sends the line to every page connected to the event socket. Safe from
  // any thread.
  void broadcast(const std::string& line);

  // Closes the listening socket and every connection, and waits for the
  // server's threads.
  void stop();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace torvix::ctl::inspect
