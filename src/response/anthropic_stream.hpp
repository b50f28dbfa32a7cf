#pragma once
// Anthropic server-sent events made from an OpenAI chunk stream, for /v1/messages clients
// in the "openai" protocol mode. The client sees: message_start, content_block_start, ping,
// any number of content_block_delta, content_block_stop, message_delta, message_stop; one
// text block at index 0, token counts 0 and stop reason "end_turn". These operations
// write nothing themselves; they return the events, and the stream rewriter orders them.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"

namespace tavro {

// One complete event: "event: " + eventName + "\ndata: " + payload encoding + "\n\n".
// Empty when the payload cannot be encoded (the event is then skipped).
std::string sendAnthropicStreamEvent(std::string_view eventName, JsonObject payload);

// message_start (id "msg_" + nanoseconds since the Unix epoch at `now`, model as given,
// also when empty), content_block_start and ping: three events, each one write + flush.
std::vector<std::string> sendAnthropicStreamStart(
    std::string_view model,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// content_block_stop, message_delta and message_stop: three events, each one write + flush.
std::vector<std::string> sendAnthropicStreamEnd();

// Turns one rewritten OpenAI chunk into "event: content_block_delta\ndata: {...}" (without
// the closing blank line) carrying choices[0].delta.content. Returns the empty text when
// the chunk carries no such text (role chunk, final chunk, tool-call delta, the literal
// null).
std::string ConvertOpenAIStreamToAnthropic(const JsonValue& chunk);

// Appends the content_block_delta payload with `text` as its text_delta:
// {"delta":{"text":TEXT,"type":"text_delta"},"index":INDEX,"type":"content_block_delta"}.
void AppendContentBlockDeltaPayload(std::string& out, std::string_view text, double index = 0);

}  // namespace tavro
