#pragma once
// Whole OpenAI chat-completion answers turned into Anthropic messages, for /v1/messages
// clients when the relay talks to the upstream in the "openai" protocol mode.
#include <string>
#include <string_view>

#include "config/config.hpp"

namespace tavro {

// Builds an Anthropic message from the answer's id, the first choice's reasoning, text
// (after keyword replacement), tool calls and finish reason, and the token counts; "model"
// is requestedModel. "content" is always an array: a thinking block when the reasoning
// (message.reasoning_content, or message.reasoning) is not empty, never keyword replaced;
// a text block when the text is not empty; then one tool_use block per tool call. The usage
// takes the cached prompt tokens apart as cache_read_input_tokens when the upstream counts
// them. Nothing else of the answer is carried over. A body that does not decode as a JSON
// object comes back unchanged after a warning line. The body is taken over and freed once
// decoded, the answer's document before the message is written, so that a large answer is
// not held three times.
std::string ConvertOpenAIToAnthropic(const Config& config, std::string body,
                                     std::string_view requestedModel);

}  // namespace tavro
