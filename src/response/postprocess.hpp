#pragma once
// Rewriting of whole (not streamed) upstream answers before they reach the client: the
// client's model name goes back in, tool calls get their type, and the answer text goes
// through keyword replacement.
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "json/json.hpp"
#include "json/json_tape.hpp"
#include "response/token_usage.hpp"

namespace tavro {

// Rewrites one whole answer with status 200 and a JSON content type. Understands the
// OpenAI chat-completion shape (choices[i].message.content) and the Anthropic message
// shape ("text" blocks of a top-level "content" array); any other object is only logged.
// Every body that decodes as an object (or the literal null) comes back re-encoded by the
// JSON writing rules, changed or not. A body that cannot be decoded comes back unchanged
// after a warning line (a decoded one always encodes: its numbers are finite). The answer
// is rewritten on the token tape, without a tree (the tree form stays as the reference in
// postprocess_tree.hpp).
// requestedModel is the client's own model name; empty leaves "model" as it came.
std::string PostprocessResponse(const Config& config, std::string body,
                                std::string_view requestedModel);
// The same, also giving the answer's token counts (UsageOfAnswer's figures), read from the
// tape the rewrite scans instead of from the text again.
// Scans a whole answer onto `tape` and, when `usage` is given, reads its token counts there.
// False for a body that is no JSON object (or null): the warning is logged, and the counts
// come from the text scan, which finds a usage in bodies a decoder refuses too.
bool ScanWholeAnswer(JsonTape& tape, std::string_view body, TokenUsage* usage);

std::string PostprocessResponseCountingUsage(const Config& config, std::string body,
                                             std::string_view requestedModel, TokenUsage& usage);

// Gives every object entry of choices[i].message.tool_calls and choices[i].delta.tool_calls
// the member "type": "function" when it has no "type" member at all. Changes the array in
// place; logs the number of message tool calls of each choice that has any.
void ProcessToolCallsInResponse(JsonArray& choices);
// The same on the tape: `choices` is an array token; the new members go into `edits`. A
// form that writes no chunk of its own passes no edits and gets only the log line.
void ProcessToolCallsInResponse(const JsonTape& tape, uint32_t choices, TapeEdits* edits);

// The reasoning text of an OpenAI message or stream delta: "reasoning_content", or
// "reasoning" as some upstreams name it, whichever is a non-empty text (reasoning_content
// when both are); nullptr when there is none. Reasoning is never keyword replaced.
const std::string* ReasoningText(const JsonObject& message);
// The same on the tape: the string token of the reasoning of object `holder`, or kNone.
uint32_t ReasoningText(const JsonTape& tape, uint32_t holder);

}  // namespace tavro
