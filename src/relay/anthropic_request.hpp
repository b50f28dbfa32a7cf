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
// one debug line; stop sequences past the API's four are dropped with a warning line. An
// error, whose message is meant for the client (a 400 invalid_request_error) and names the
// place ("messages.2.content.0: ...") or the block or tool type, when a message, block or
// tool has no chat-completions form; nothing is logged then. The conversion descends a fixed
// number of levels; tool inputs and schemas are copied and encoded whole, as bodies are.
Result<JsonObject> ConvertAnthropicRequest(const JsonObject& request);

}  // namespace tavro
