#pragma once
// One client of a long run: a connection to the helper that keeps a few
// requests in flight, a mix of the methods a desktop application calls most,
// while a recording runs and the user's own input arrives through the
// simulated desktop's control socket. It checks every line it reads:
//
//   - each line is one whole JSON object, either an answer or an event;
//   - each answer names a request still in flight and succeeds;
//   - the recording's lines are numbered 1, 2, 3 ... without a hole, and
//     every injected input event becomes exactly one capture line;
//   - when the session ends, no request is left unanswered and recording.stop
//     counts exactly the lines that arrived.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/helper_process.hpp"
#include "torvix/core/json.hpp"

namespace torvix::soak {

// The requests of the mix, by the names --mix takes, with how many of each
// come in every 200 of the default mix. The three that post input or render
// a whole frame take 20 to 30 ms each by design, the others well under one;
// so they come seldom, and a million requests take a quarter of an hour.
enum class RequestKind { health, find, tree, click, input, keys, capture };
struct RequestShare {
  std::string_view name;
  RequestKind kind;
  int weight;
};
inline constexpr RequestShare kRequestKinds[] = {
    {"health", RequestKind::health, 46}, {"find", RequestKind::find, 56},
    {"tree", RequestKind::tree, 42},     {"input", RequestKind::input, 50},
    {"click", RequestKind::click, 2},    {"keys", RequestKind::keys, 2},
    {"capture", RequestKind::capture, 2}};

// One round of the mix: each kind as often as its weight, spread evenly
// through the round (smooth weighted round robin), so that slow requests
// never come in a row.
[[nodiscard]] std::vector<RequestKind> interleave(const std::vector<RequestShare>& shares);

struct SessionPlan {
  std::vector<RequestKind> mix;  // one round, sent over and over
  std::int64_t requests = 0;
  int inFlight = 4;               // requests sent ahead of their answers
  std::int64_t inputEvery = 50;   // one burst of user input per this many requests
  std::int64_t clearEvery = 500;  // the simulated desktop's record of posted events is emptied
};

struct SessionResult {
  std::int64_t answered = 0;
  std::int64_t captureLines = 0;
  std::int64_t gapLines = 0;
  std::int64_t injectedEvents = 0;
  std::vector<std::string> faults;  // the first few things that went wrong
};

class SoakClient {
 public:
  // Called after every answer with the number answered so far (all sessions).
  using Progress = std::function<void(std::int64_t answered)>;

  SoakClient(std::string helperSocket, std::string controlSocket);

  // One connection from connect to disconnect.
  SessionResult runSession(const SessionPlan& plan, const Progress& progress);

 private:
  struct Session;

  json::object control(const json::object& request);
  static json::object request(RequestKind kind, std::int64_t index);

  std::string helperSocket_;
  std::unique_ptr<testing::LineClient> control_;
  std::int64_t answeredBefore_ = 0;
  int sessions_ = 0;
};

}  // namespace torvix::soak
