#include "soak_client.hpp"

#include <stdexcept>
#include <utility>

#include "torvix/core/json_writer.hpp"

namespace torvix::soak {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kFaultsKept = 10;
// Each burst of user input: a click on the bare desktop and one key typed.
// Each of the four events is recorded as one capture line.
constexpr std::int64_t kEventsPerBurst = 4;

json::object selector(std::string_view bundleId, json::array path) {
  return json::object{{"bundleId", bundleId}, {"path", std::move(path)}};
}

json::array userBurst() {
  const auto mouse = [](std::string_view type) {
    return json::object{{"type", type}, {"x", 60}, {"y", 850}};
  };
  const auto key = [](std::string_view type) {
    return json::object{
        {"type", type}, {"keyCode", 0}, {"characters", "a"}, {"charactersIgnoringModifiers", "a"}};
  };
  return json::array{mouse("leftMouseDown"), mouse("leftMouseUp"), key("keyDown"), key("keyUp")};
}

}  // namespace

std::vector<RequestKind> interleave(const std::vector<RequestShare>& shares) {
  int total = 0;
  for (const RequestShare& share : shares) total += share.weight;
  std::vector<int> current(shares.size(), 0);
  std::vector<RequestKind> round;
  for (int slot = 0; slot < total; ++slot) {
    std::size_t best = 0;
    for (std::size_t i = 0; i < shares.size(); ++i) {
      current[i] += shares[i].weight;
      if (current[i] > current[best]) best = i;
    }
    current[best] -= total;
    round.push_back(shares[best].kind);
  }
  return round;
}

// What one connection has seen so far.
struct SoakClient::Session {
  std::unique_ptr<testing::LineClient> client;
  std::map<std::string, std::string> inFlight;  // id to method
  std::int64_t nextSequence = 1;
  SessionResult result;

  void fault(std::string what) {
    if (result.faults.size() < kFaultsKept) result.faults.push_back(std::move(what));
  }

  // Reads one line and accounts for it; the answer it was, if any.
  std::optional<json::object> read(std::chrono::milliseconds timeout) {
    const std::optional<std::string> text = client->readLine(timeout);
    if (!text) throw std::runtime_error("no line from the helper within the time-out");
    boost::json::error_code ec;
    json::value value = boost::json::parse(*text, ec);
    if (ec || !value.is_object()) {
      fault("a line that is not one JSON object: " + text->substr(0, 200));
      return std::nullopt;
    }
    json::object& line = value.get_object();
    if (line.size() == 2 && line.contains("event") && line.contains("payload")) {
      event(line, *text);
      return std::nullopt;
    }
    if (!line.contains("id") || !line.contains("ok")) {
      fault("neither an answer nor an event: " + text->substr(0, 200));
      return std::nullopt;
    }
    answer(line, *text);
    return std::move(line);
  }

  void event(const json::object& line, const std::string& text) {
    const json::value& name = line.at("event");
    const json::value* sequence = line.at("payload").is_object()
                                      ? line.at("payload").as_object().if_contains("sequence")
                                      : nullptr;
    if (name == "capture") {
      ++result.captureLines;
    } else if (name == "capture.gap") {
      ++result.gapLines;
      fault("a gap in the recording: " + text.substr(0, 200));
    } else {
      return;  // recording.ended and the like carry no number
    }
    if (sequence == nullptr || !sequence->is_int64() || sequence->get_int64() != nextSequence) {
      fault("recording line out of sequence (expected " + std::to_string(nextSequence) +
            "): " + text.substr(0, 200));
    }
    ++nextSequence;
  }

  void answer(const json::object& line, const std::string& text) {
    const json::value& id = line.at("id");
    const auto found =
        id.is_string() ? inFlight.find(std::string(id.get_string())) : inFlight.end();
    if (found == inFlight.end()) {
      fault("an answer to no request in flight: " + text.substr(0, 200));
      return;
    }
    inFlight.erase(found);
    ++result.answered;
    if (line.at("ok") != json::value(true)) fault("a request failed: " + text.substr(0, 300));
  }

  void send(const std::string& id, const json::object& request) {
    inFlight.emplace(id, std::string(request.at("method").as_string()));
    if (!client->sendLine(json::text(request)))
      throw std::runtime_error("the helper closed the connection");
  }

  // Sends one request outside the mix and reads up to its answer.
  json::object call(const std::string& id, std::string_view method, json::object params) {
    send(id, json::object{{"id", id}, {"method", method}, {"params", std::move(params)}});
    for (;;) {
      std::optional<json::object> line = read(30s);
      if (line && line->at("id") == json::value(id)) return std::move(*line);
    }
  }
};

SoakClient::SoakClient(std::string helperSocket, std::string controlSocket)
    : helperSocket_(std::move(helperSocket)),
      control_(std::make_unique<testing::LineClient>(controlSocket)) {}

json::object SoakClient::control(const json::object& request) {
  if (!control_->sendLine(json::text(request))) throw std::runtime_error("control socket closed");
  json::object answer = control_->readObject(30s);
  if (answer.at("ok") != json::value(true)) {
    throw std::runtime_error("control request refused: " + json::text(answer));
  }
  return answer;
}

// One request of the mix; `index` makes each typed text different.
json::object SoakClient::request(RequestKind kind, std::int64_t index) {
  const json::object save = selector(
      "com.example.notes",
      {json::object{{"role", "AXToolbar"}}, json::object{{"role", "AXButton"}, {"title", "Save"}}});
  const json::object search = selector(
      "com.example.notes", {json::object{{"role", "AXTextField"}, {"subrole", "AXSearchField"}}});
  const json::object one =
      selector("com.example.calc", {json::object{{"role", "AXButton"}, {"title", "1"}}});
  switch (kind) {
    case RequestKind::health:
      return {{"method", "health"}, {"params", json::object{}}};
    case RequestKind::find:
      return {{"method", "element.find"}, {"params", {{"selector", save}}}};
    case RequestKind::tree:
      return {
          {"method", "element.tree"},
          {"params",
           {{"selector", selector("com.example.notes", {})}, {"maxDepth", 3}, {"maxNodes", 40}}}};
    case RequestKind::click:
      // Physical: the click is posted as events (which the recording must
      // recognise as the helper's own), and the simulated desktop's record
      // of posted events is emptied as the run goes, while its record of
      // accessibility actions is not.
      return {{"method", "element.click"},
              {"params", {{"selector", one}, {"interactionMode", "physical"}}}};
    case RequestKind::input:
      return {
          {"method", "element.input"},
          {"params",
           {{"selector", search}, {"text", "soak " + std::to_string(index)}, {"mode", "replace"}}}};
    case RequestKind::keys:
      return {{"method", "keyboard.sendKeys"}, {"params", {{"keys", "cmd+a"}}}};
    case RequestKind::capture:
      break;
  }
  return {{"method", "screen.capture"},
          {"params",
           {{"target", "screen"},
            {"region", {{"x", 100}, {"y", 100}, {"width", 64}, {"height", 48}}},
            {"returnData", true}}}};
}

SessionResult SoakClient::runSession(const SessionPlan& plan, const Progress& progress) {
  std::string prefix = std::to_string(++sessions_);
  prefix.insert(0, 1, 's').push_back('-');
  Session session;
  session.client = testing::connectAsClient(helperSocket_, 10s);
  if (!session.client) throw std::runtime_error("the helper did not accept the client");

  const json::object started =
      session.call(prefix + "start", "recording.start", {{"enrichElements", true}});
  if (started.at("ok") != json::value(true)) throw std::runtime_error("recording.start failed");

  std::int64_t sent = 0;
  for (;;) {
    while (sent < plan.requests && static_cast<int>(session.inFlight.size()) < plan.inFlight) {
      json::object request =
          SoakClient::request(plan.mix[static_cast<std::size_t>(sent) % plan.mix.size()], sent);
      const std::string id = prefix + std::to_string(sent);
      request["id"] = id;
      session.send(id, request);
      ++sent;
      if (sent % plan.inputEvery == 0) {
        control(json::object{{"op", "userInput"}, {"events", userBurst()}});
        session.result.injectedEvents += kEventsPerBurst;
      }
      if (sent % plan.clearEvery == 0) control(json::object{{"op", "clearPosted"}});
    }
    if (session.inFlight.empty()) break;
    if (session.read(30s)) progress(answeredBefore_ + session.result.answered);
  }

  // Every injected event is recorded before the recording stops.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (session.result.captureLines < session.result.injectedEvents &&
         std::chrono::steady_clock::now() < deadline) {
    try {
      session.read(1s);
    } catch (const std::runtime_error&) {
    }
  }
  const json::object stopped = session.call(prefix + "stop", "recording.stop", {});
  if (stopped.at("ok") != json::value(true)) {
    session.fault("recording.stop failed: " + json::text(stopped));
  } else {
    const json::object& counts = stopped.at("result").as_object();
    if (counts.at("events") != json::value(session.result.captureLines) ||
        counts.at("gaps") != json::value(session.result.gapLines)) {
      session.fault("recording.stop counts " + json::text(counts) + " but " +
                    std::to_string(session.result.captureLines) + " capture and " +
                    std::to_string(session.result.gapLines) + " gap lines arrived");
    }
  }
  if (session.result.captureLines != session.result.injectedEvents) {
    session.fault(std::to_string(session.result.injectedEvents) + " input events injected but " +
                  std::to_string(session.result.captureLines) + " recorded");
  }
  if (!session.inFlight.empty())
    session.fault(std::to_string(session.inFlight.size()) + " requests unanswered");
  session.result.answered -= 2;  // recording.start and recording.stop are not part of the mix
  answeredBefore_ += session.result.answered;
  session.client->close();
  return session.result;
}

}  // namespace torvix::soak
