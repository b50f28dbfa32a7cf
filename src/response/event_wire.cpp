/*
 * Builds stream events as text, appended to a string: sendAnthropicStreamEvent encodes a payload
 * document, while the other two writers put fixed JSON around text and numbers that still go
 * through the JSON writers for escaping.
 */
#include "response/event_wire.hpp"

namespace tavro {

void AppendEventHead(std::string& out, std::string_view name) {
    out += kEventPrefix;
    out += name;
    out += '\n';
    out += kDataPrefix;
}

std::string sendAnthropicStreamEvent(std::string_view eventName, JsonObject payload) {
    std::string event;
    AppendEventHead(event, eventName);
    // A failed encoding discards the head already written, so no event goes out without its data.
    if (!AppendJson(event, JsonValue(std::move(payload)))) return {};
    event += kEventEnd;
    return event;
}

// Writes the payload alone: the head before it and kEventEnd after it are left to the caller.
void AppendContentBlockDeltaPayload(std::string& out, std::string_view text, double index) {
    out += R"({"delta":{"text":)";
    AppendJsonString(out, text);
    out += R"(,"type":"text_delta"},"index":)";
    AppendJsonNumber(out, index);
    out += R"(,"type":"content_block_delta"})";
}

void AppendSyntheticChunk(std::string& out, std::string_view text, int64_t created,
                          std::string_view model) {
    out += kDataPrefix;
    out += R"({"choices":[{"delta":{"content":)";
    AppendJsonString(out, text);
    out += R"(},"index":0}],"created":)";
    out += std::to_string(created);
    out += R"(,"id":"chatcmpl-buffer","model":)";
    AppendJsonString(out, model);
    out += R"(,"object":"chat.completion.chunk"})";
    out += kEventEnd;
}

}  // namespace tavro
