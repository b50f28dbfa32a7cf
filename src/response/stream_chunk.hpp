#pragma once
// Rewriting of streamed answers, one upstream line at a time, with the per-stream sentence
// buffer: answer text is held back and released in whole sentences or small pieces, so
// that keyword replacement sees more than single tokens.
//
// How the stream loop uses this (all calls for one stream from the one task that relays it):
//   1. Before the first line, create one StreamBuffer (its lastFlush starts at "now").
//   2. For every non-empty line that is not held back as an "event: " line and is not exactly
//      "data: [DONE]", call PostprocessStreamChunkWithBuffer(line, requestedModel, buffer,
//      kStreamBufferMaxLen, kStreamBufferFlushTimeout). An empty result means: write nothing
//      for this line. Otherwise write the result followed by "\n\n" as one piece and flush.
//   3. At "data: [DONE]" and at the end of the upstream body, call flushBuffer(buffer,
//      requestedModel, anthropicMode) with anthropicMode true exactly for /v1/messages
//      requests. A non-empty result is one complete event (blank line included): write it
//      as one piece and flush. An empty result means: write nothing and do not flush.
#include <chrono>
#include <cstdint>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace tavro {

using MonotonicTime = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

// The clocks the stream rewriting reads: the monotonic one for the release timeout, the
// wall clock for the "created" second of the synthetic chunk. Tests replace them.
struct StreamClock {
    std::function<MonotonicTime()> monotonicNow = [] { return std::chrono::steady_clock::now(); };
    std::function<WallTime()> wallNow = [] { return std::chrono::system_clock::now(); };
};

// One per streamed request, owned by the task that relays it.
struct StreamBuffer {
    StreamClock clock;
    // Answer text received and not yet sent.
    std::string pendingText;
    // When PostprocessStreamChunkWithBuffer last released the held text; the start of the
    // relay until the first release.
    MonotonicTime lastFlush = clock.monotonicNow();
    // The Anthropic content block the held text belongs to, so that a flush lands in it.
    int64_t pendingIndex = 0;
};

// The release rule's parameters as the stream loop passes them.
inline constexpr size_t kStreamBufferMaxLen = 50;
inline constexpr std::chrono::milliseconds kStreamBufferFlushTimeout{300};

// Rewrites one upstream line (without its line end). Returns the text to write for it,
// without the closing blank line, or the empty text when nothing is to be written now.
//  - Lines that are not "data: " lines, "data: [DONE]" and data that does not decode as a
//    JSON object come back unchanged.
//  - Decoded data gets the client's model name (when requestedModel is not empty) and
//    typed tool calls, and comes back as "data: " + its encoding.
//  - Text of an OpenAI chunk (first choice with delta.content) or of an Anthropic
//    text_delta is appended to the buffer. While no release condition holds the line is
//    swallowed (empty result); an OpenAI chunk that also carries a finish reason, usage,
//    tool-call deltas or another choice's text goes on without the held piece instead. On
//    release the line carries the whole held text, keyword replaced; an Anthropic release
//    comes back as "event: content_block_delta\ndata: ...".
// A release happens when the held text reaches maxLen bytes, contains a sentence end
// (。！？\n.!?), or more than flushTimeout has passed since the last release. A chunk that
// carries a finish reason always releases, so no text arrives after the end of its choice.
std::string PostprocessStreamChunkWithBuffer(std::string_view line, std::string_view requestedModel,
                                             StreamBuffer& buffer, size_t maxLen,
                                             std::chrono::steady_clock::duration flushTimeout);

// Whether a data line of an Anthropic stream closes the text in flight (content_block_stop,
// message_delta, message_stop): held text must reach the client before it.
bool ClosesAnthropicText(std::string_view line);

// Releases whatever text is still held, keyword replaced, as one complete event ending in
// "\n\n": a synthetic OpenAI chunk, or with anthropicMode a content_block_delta event.
// Returns the empty text (write nothing, no flush) when nothing is held. Empties
// pendingText; lastFlush stays.
std::string flushBuffer(StreamBuffer& buffer, std::string_view requestedModel, bool anthropicMode);

}  // namespace tavro
