#pragma once
// The token counts that answers report, in whichever form carries them: chat completions
// ("usage": prompt_tokens, completion_tokens, prompt_tokens_details.cached_tokens), Anthropic
// messages (input_tokens, output_tokens, cache_read_input_tokens; in a stream on
// message_start and message_delta) and the Responses API (input_tokens, output_tokens,
// input_tokens_details.cached_tokens; in a stream on response.completed). Nothing is
// guessed: a count the answer does not give stays unknown.
#include <cstdint>
#include <optional>
#include <string_view>

#include "json/json.hpp"
#include "json/json_tape.hpp"

namespace tavro {

struct TokenUsage {
    std::optional<int64_t> input;
    std::optional<int64_t> output;
    std::optional<int64_t> cached;

    // Takes every count that `later` knows: in a stream, later counts stand for the whole.
    void Merge(const TokenUsage& later);
    bool operator==(const TokenUsage&) const = default;
};

// The usage of a decoded answer or event: its "usage", or that of its "message" (Anthropic
// message_start) or "response" (Responses events).
TokenUsage UsageOf(const JsonObject& document);

// The usage of a whole answer's body (its top-level "usage"); none when it is not a JSON
// object. Only the usage itself is decoded.
TokenUsage UsageOfAnswer(std::string_view body);
// The same reading from the tape of a whole answer that a rewrite has scanned: the same
// counts for every body the tape takes (the member is matched by its key as written, as
// the scan of the text matches it).
TokenUsage UsageOfAnswer(const JsonTape& answer);

// The usage of one event's data (a whole decode: events are small).
TokenUsage UsageOfEvent(std::string_view data);

// Gathers the usage of a stream, one upstream line at a time. Only data lines with a
// "usage" that is not null are decoded.
class StreamUsage {
  public:
    void OnLine(std::string_view line);
    const TokenUsage& usage() const { return usage_; }

  private:
    TokenUsage usage_;
};

}  // namespace tavro
