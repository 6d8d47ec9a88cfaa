#pragma once
// A helper process on a simulated desktop for the capture tests: the scenario
// is a fixture file, optionally edited by the test before the helper starts
// (so one fixture serves many cases), and requests go over the real socket.
//
//   CaptureDesktop desktop("capture-desktop.json", [](json::object& s) {
//     s["system"].as_object()["capture"] = "noFrame";
//   });
//   json::object error = desktop.failure("screen.capture");
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "e2e/capture_image_decoding.hpp"
#include "support/helper_process.hpp"
#include "torvix/core/json.hpp"

#ifndef TORVIX_FIXTURES_DIR
#define TORVIX_FIXTURES_DIR ""
#endif

namespace torvix::testing {

// The whole file; empty when it cannot be read.
inline std::vector<std::uint8_t> readFile(const std::string& path) {
  std::error_code error;
  const auto size = std::filesystem::file_size(path, error);
  if (error) return {};
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
  std::ifstream in(path, std::ios::binary);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!in) return {};
  return bytes;
}

inline json::object readFixture(std::string_view name) {
  const std::vector<std::uint8_t> bytes =
      readFile(std::string(TORVIX_FIXTURES_DIR) + "/" + std::string(name));
  if (bytes.empty()) throw std::runtime_error("missing fixture " + std::string(name));
  return boost::json::parse(
             std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()))
      .as_object();
}

class CaptureDesktop {
 public:
  using Edit = std::function<void(json::object& scenario)>;

  // Starts the helper on the fixture after `edit` has changed it. With a
  // `workingDirectory`, the helper runs there (relative paths start there).
  explicit CaptureDesktop(std::string_view fixture, const Edit& edit = {},
                          const std::string& workingDirectory = {}) {
    json::object scenario = readFixture(fixture);
    if (edit) edit(scenario);
    const std::string scenarioPath = dir_.file("scenario.json");
    std::ofstream(scenarioPath) << json::value(scenario);
    const std::string socket = dir_.file("h.sock");
    {
      // The child inherits the working directory at fork; restore ours at once.
      const std::string ours = std::filesystem::current_path().string();
      if (!workingDirectory.empty()) std::filesystem::current_path(workingDirectory);
      helper_.emplace(
          HelperProcess::standardArguments(socket),
          HelperProcess::Environment{{"TORVIX_AUTOMATION_PLATFORM", "sim:" + scenarioPath}});
      std::filesystem::current_path(ours);
    }
    if (!helper_->waitForSocket(socket, 10s)) {
      throw std::runtime_error("the helper did not start: " + helper_->stderrText());
    }
    client_.emplace(socket);
  }

  const TempDir& dir() const { return dir_; }
  pid_t helperPid() const { return helper_->pid(); }
  std::string helperStderr() const { return helper_->stderrText(); }

  // The whole answer line. Capture waits are long (a missing frame takes 7 s,
  // missing shareable content 10 s), hence the generous read timeout.
  json::object call(std::string_view method, json::object params = {}) {
    const json::object request{
        {"id", std::to_string(++requests_)}, {"method", method}, {"params", std::move(params)}};
    if (!client_->send(boost::json::serialize(request) + "\n"))
      throw std::runtime_error("the request could not be sent");
    return client_->readObject(30s);
  }
  // The result of a request that must succeed; throws with the answer otherwise.
  json::object result(std::string_view method, json::object params = {}) {
    json::object answer = call(method, std::move(params));
    if (!answer["ok"].as_bool())
      throw std::runtime_error("expected success: " + boost::json::serialize(answer));
    return answer["result"].as_object();
  }
  // The error of a request that must fail; throws with the answer otherwise.
  json::object failure(std::string_view method, json::object params = {}) {
    json::object answer = call(method, std::move(params));
    if (answer["ok"].as_bool())
      throw std::runtime_error("expected failure: " + boost::json::serialize(answer));
    return answer["error"].as_object();
  }

  // Registers the windows of the Torvix application in the fixture (pid 777)
  // as excluded.
  void excludeTorvixWindows(std::vector<std::string> windowIds = {"9000"}) {
    json::array windows;
    for (const std::string& id : windowIds) windows.push_back(json::object{{"windowId", id}});
    result("capture.exclusions.replace",
           json::object{{"ownerGeneration", "8c1f2c1e-6a0b-4d55-9d8e-2f7f1a5e0b11"},
                        {"supervisor", json::object{{"processId", 777},
                                                    {"processStartedAt", "2025-10-09T08:53:20Z"}}},
                        {"windows", std::move(windows)}});
  }

 private:
  TempDir dir_;
  std::optional<HelperProcess> helper_;
  std::optional<LineClient> client_;
  int requests_ = 0;
};

// The image a capture result carries in `data`, decoded as its `format`.
inline std::optional<DecodedImage> imageOf(const json::object& result) {
  const json::value* data = result.if_contains("data");
  const json::value* format = result.if_contains("format");
  if (!data || !format || !data->is_string() || !format->is_string()) return std::nullopt;
  const std::optional<std::vector<std::uint8_t>> bytes = fromBase64(data->get_string());
  if (!bytes) return std::nullopt;
  return decodeImage(*bytes, format->get_string());
}

// The image of a preview data URL ("data:image/jpeg;base64,...").
inline std::optional<DecodedImage> previewOf(const json::value& url) {
  constexpr std::string_view prefix = "data:image/jpeg;base64,";
  if (!url.is_string() || !std::string_view(url.get_string()).starts_with(prefix))
    return std::nullopt;
  const std::optional<std::vector<std::uint8_t>> bytes =
      fromBase64(std::string_view(url.get_string()).substr(prefix.size()));
  if (!bytes) return std::nullopt;
  return decodeJpeg(*bytes);
}

}  // namespace torvix::testing
