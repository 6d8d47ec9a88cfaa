#pragma once
// What a method handler is and how it sends events to its client. Handlers
// live in the method areas; the dispatcher's table binds them to names.
#include <functional>
#include <string_view>

#include "torvix/core/json.hpp"
#include "torvix/core/params.hpp"

namespace torvix {

// Sends one event line to the client of the request (nothing once the client
// has gone). It may be kept past the request and called from any thread.
using EventSink = std::function<void(json::object payload, std::string_view name)>;
// Answers one request: the result object, or ProviderError.
using Handler = std::function<json::object(const Params& params, const EventSink& events)>;

}  // namespace torvix
