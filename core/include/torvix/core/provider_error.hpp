#pragma once
#include <exception>
#include <string>
#include <utility>

#include "torvix/core/json.hpp"

namespace torvix {

// The only error that reaches the client. Thrown as an exception and caught by
// the dispatcher (which writes the failure line) and by the few steps that catch
// on purpose (the poll loop, swallowed snapshots).
class ProviderError : public std::exception {
 public:
  ProviderError(std::string code, std::string message, json::object details = {})
      : code_(std::move(code)), message_(std::move(message)), details_(std::move(details)),
        description_(code_ + ": " + message_) {}

  // code "invalid_params", no details.
  static ProviderError invalidParams(std::string message) {
    return ProviderError("invalid_params", std::move(message));
  }
  // A refusal made before anything reached another application: details carry
  // dispatch "none", replacing whatever the caller put there.
  static ProviderError refused(std::string code, std::string message, json::object details = {}) {
    details["dispatch"] = "none";
    return ProviderError(std::move(code), std::move(message), std::move(details));
  }

  const std::string& code() const noexcept { return code_; }
  const std::string& message() const noexcept { return message_; }
  const json::object& details() const noexcept { return details_; }
  json::object& details() noexcept { return details_; }

  // "<code>: <message>"
  const std::string& description() const noexcept { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }

  // {"code", "message"} plus "details" only when it is not empty.
  json::object json() const {
    json::object o;
    o["code"] = code_;
    o["message"] = message_;
    if (!details_.empty()) o["details"] = details_;
    return o;
  }

 private:
  std::string code_;
  std::string message_;
  json::object details_;
  std::string description_;
};

}  // namespace torvix
