#pragma once
// Rewriting of one decoded data line of a streamed answer: the client's model name goes
// back in, tool calls get their type, and answer text goes through the sentence buffer.
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "json/json.hpp"
#include "response/sentence_buffer.hpp"

namespace tavro {

// What to write for a rewritten data line.
enum class ChunkResult {
    kHeld,            // nothing: its text went into the buffer and the rest goes with it
    kData,            // "data: " + the document's encoding
    kTextDeltaEvent,  // "event: content_block_delta\ndata: " + the encoding (an Anthropic release)
};

// Rewrites the document of one "data: " line in place.
//  - The client's model name (when requestedModel is not empty; in an Anthropic
//    message_start also inside its message) and typed tool calls.
//  - Text of an OpenAI chunk (the first choice with a non-empty delta.content) or of an
//    Anthropic text_delta goes into the buffer. While no release condition holds the chunk
//    is held; an OpenAI chunk that also carries a finish reason, usage, tool-call deltas,
//    reasoning or another choice's text goes on without the held piece instead. On release the
//    piece is replaced by the whole held text, keyword replaced.
//  - A chunk with a finish reason always releases what is held, into its own text or, when
//    it has none, into the finishing choice's delta, so no text arrives after its choice ends.
ChunkResult PostprocessStreamChunkWithBuffer(JsonValue& document, std::string_view requestedModel,
                                             StreamBuffer& buffer, const Config& config,
                                             size_t maxLen,
                                             std::chrono::steady_clock::duration flushTimeout);

// Adds a text piece to the buffer. False while the text is held; on release the piece is
// replaced by the whole held text, keyword replaced. `form` names the stream form in the
// debug lines (empty, or " [Anthropic]" and the like).
bool BufferTextPiece(std::string& piece, StreamBuffer& buffer, const Config& config, size_t maxLen,
                     std::chrono::steady_clock::duration flushTimeout, std::string_view form,
                     bool finishing);

// Whether an Anthropic event closes the text in flight (content_block_stop, message_delta,
// message_stop): held text must reach the client before it.
bool ClosesAnthropicText(const JsonValue& event);

}  // namespace tavro
