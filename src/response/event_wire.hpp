#pragma once
// The bytes of the event stream written by hand. The prefixes and payloads here are written
// without the encoder where that saves a document per event; each must stay equal to what
// the encoder writes for the same event (members sorted, the same escapes), which the tests
// of the stream rules compare byte for byte.
#include <string>
#include <string_view>

#include "json/json.hpp"

namespace tavro {

inline constexpr std::string_view kEventPrefix = "event: ";
inline constexpr std::string_view kDataPrefix = "data: ";
// Ends every event: the blank line after its last line.
inline constexpr std::string_view kEventEnd = "\n\n";
// The upstream's end marker of an OpenAI-style stream, as a line and as the event written.
inline constexpr std::string_view kDoneLine = "data: [DONE]";
inline constexpr std::string_view kDoneEvent = "data: [DONE]\n\n";
// kEventPrefix + "content_block_delta\n" + kDataPrefix: the head of an Anthropic text delta.
inline constexpr std::string_view kTextDeltaEventPrefix = "event: content_block_delta\ndata: ";

// Appends the head of a named event: kEventPrefix + name + "\n" + kDataPrefix.
void AppendEventHead(std::string& out, std::string_view name);

// One complete event: "event: " + eventName + "\ndata: " + payload encoding + "\n\n".
// Empty when the payload cannot be encoded (the event is then skipped).
std::string sendAnthropicStreamEvent(std::string_view eventName, JsonObject payload);

// Appends the content_block_delta payload with `text` as its text_delta:
// {"delta":{"text":TEXT,"type":"text_delta"},"index":INDEX,"type":"content_block_delta"}.
void AppendContentBlockDeltaPayload(std::string& out, std::string_view text, double index = 0);

// Appends the synthetic OpenAI chunk that carries released text, as one complete event:
// data: {"choices":[{"delta":{"content":TEXT},"index":0}],"created":CREATED,
// "id":"chatcmpl-buffer","model":MODEL,"object":"chat.completion.chunk"}
void AppendSyntheticChunk(std::string& out, std::string_view text, int64_t created,
                          std::string_view model);

}  // namespace tavro
