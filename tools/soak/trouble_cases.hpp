#pragma once
// The soak's trouble cases, run after the long sessions against the same
// helper: what a clumsy client or a crowded machine does to the connection.
//
//   reconnectAtOnce    close and connect again at once, many times: every
//                      client is served, none refused as busy
//   orphanedRequests   a burst of slow clicks, the client gone after the
//                      first answer: no click it sent after that is started
//   descriptorLimit    the helper out of descriptors while a client
//                      connects: that client is served once they are back
#include <sys/types.h>

#include <string>
#include <vector>

namespace torvix::soak {

struct CaseResult {
  std::string name;
  std::string summary;
  std::vector<std::string> faults;
};

CaseResult reconnectAtOnce(const std::string& socket, int rounds);
CaseResult orphanedRequests(const std::string& socket, const std::string& control);
CaseResult descriptorLimit(const std::string& socket, pid_t helper);

}  // namespace torvix::soak
