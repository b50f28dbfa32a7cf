#pragma once
// Anthropic Messages requests rewritten as chat-completions requests, for /v1/messages clients
// in the "openai" protocol mode: the upstream then gets a body it can read, not one it must be
// lenient enough to half ignore.
#include <string>

#include "common/result.hpp"
#include "json/json.hpp"

namespace tavro {

// Builds the chat-completions request for `request`, a decoded Anthropic Messages body (an
// object with a "messages" array). Members without a counterpart are left out and named in
// one debug line. An error, whose message is meant for the client (a 400
// invalid_request_error), when a message, block or tool has no chat-completions form.
Result<JsonObject> ConvertAnthropicRequest(const JsonObject& request);

}  // namespace tavro
