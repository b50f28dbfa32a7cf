#pragma once
// Rewriting of one decoded data line of a streamed answer: the client's model name goes
// back in, tool calls get their type, and answer text goes through the sentence buffer.
// Also the rules of the two forms that are rewritten in place: the OpenAI form and the
// transparent Anthropic form.
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "json/json.hpp"
#include "json/json_tape.hpp"
#include "response/sentence_buffer.hpp"
#include "response/stream_form.hpp"

namespace tavro {

// Rewrites the document of one "data: " line in place, by its shape (an OpenAI chunk has
// "choices", anything else is read as an Anthropic event).
//  - The client's model name (RestoreModel; in an Anthropic message_start also inside its
//    message) and typed tool calls.
//  - Text of an OpenAI chunk (the first choice with a non-empty delta.content) or of an
//    Anthropic text_delta goes into the buffer. While no release condition holds the chunk
//    is held; an OpenAI chunk that also carries a finish reason, usage, tool-call deltas,
//    reasoning or another choice's text goes on without the held piece instead. On release the
//    piece is replaced by the whole held text, keyword replaced.
//  - A chunk with a finish reason always releases what is held, into its own text or, when
//    it has none, into the finishing choice's delta, so no text arrives after its choice ends.
ChunkResult PostprocessStreamChunkWithBuffer(JsonValue& document, std::string_view requestedModel,
                                             SentenceBuffer& buffer);

// The same rewrite of a data line's document on its tape: the same reads, buffer calls and
// log lines; the changes go into `edits`, to be written with the tape.
ChunkResult PostprocessStreamChunkOnTape(const JsonTape& tape, TapeEdits& edits,
                                         std::string_view requestedModel, SentenceBuffer& buffer);

// What the buffer step of an OpenAI chunk did to a choice's text (its delta's "content"),
// for a form that reads the chunk after that step instead of writing it again.
struct ChunkTextChange {
    enum Kind {
        kNone,      // no text changed
        kReplaced,  // the string at `content` of `delta` became `text` (the released text)
        kErased,    // the text of `delta` went into the buffer: the member is gone
        kSet,       // `choice` ends: its delta ("content" in `delta`, or a new delta of that
                    // member alone when `delta` is kNone) got the held text, `text`
    };
    uint32_t choice = JsonTape::kNone;
    uint32_t delta = JsonTape::kNone;
    uint32_t content = JsonTape::kNone;
    Kind kind = kNone;
    std::string text;
};

// PostprocessStreamChunkOnTape for a form that writes an OpenAI chunk's events itself: the
// same buffer calls and log lines, but a chunk with "choices" gets no edits; what its text
// became is told in `change`. Anything else is rewritten into `edits` as there.
ChunkResult BufferStreamChunkOnTape(const JsonTape& tape, TapeEdits& edits,
                                    std::string_view requestedModel, SentenceBuffer& buffer,
                                    ChunkTextChange& change);

// Releases whatever text is still held, keyword replaced, as one synthetic OpenAI chunk
// ending in "\n\n" (with the client's model, empty too). The empty text when nothing is held.
std::string flushBuffer(SentenceBuffer& buffer, std::string_view requestedModel);

// The same as a content_block_delta event into the block of the held text; the event
// carries no "model" member.
std::string FlushAnthropicText(SentenceBuffer& buffer);

// Whether an Anthropic event closes the text in flight (content_block_stop, message_delta,
// message_stop): held text must reach the client before it.
bool ClosesAnthropicText(const JsonValue& event);
bool ClosesAnthropicText(const JsonTape& event);

// OpenAI-style routes: every chunk rewritten on its tape (or, as the reference, in place on
// its tree), held text flushed as a synthetic chunk, the end marker passed on. The client's
// model: each chunk's "model", and the synthetic chunk's.
class OpenAIStreamForm : public StreamForm {
  public:
    OpenAIStreamForm(SentenceBuffer& buffer, std::string requestedModel,
                     RewritePath path = RewritePath::kTape)
        : StreamForm(buffer, std::move(requestedModel)), path_(path) {}
    bool RewritesOnTape() const override { return path_ == RewritePath::kTape; }
    ChunkResult Rewrite(JsonValue& document, StreamPieces& out) override;
    ChunkResult RewriteTape(const JsonTape& tape, TapeEdits& edits, StreamPieces& out) override;
    void Flush(StreamPieces& out) override;

  private:
    const RewritePath path_;
};

// /v1/messages relayed to an Anthropic-style upstream: events rewritten on their tape (or,
// as the reference, in place on their tree), held text flushed as a text delta before the
// event that closes its block or message. The client's model: each event's "model" and the
// message inside message_start; a flushed text delta carries none.
class AnthropicTransparentStreamForm : public StreamForm {
  public:
    AnthropicTransparentStreamForm(SentenceBuffer& buffer, std::string requestedModel,
                                   RewritePath path = RewritePath::kTape)
        : StreamForm(buffer, std::move(requestedModel)), path_(path) {}
    bool ClosesText(const JsonValue& document) const override;
    bool RewritesOnTape() const override { return path_ == RewritePath::kTape; }
    bool ClosesTextOnTape(const JsonTape& tape) const override;
    ChunkResult Rewrite(JsonValue& document, StreamPieces& out) override;
    ChunkResult RewriteTape(const JsonTape& tape, TapeEdits& edits, StreamPieces& out) override;
    void Flush(StreamPieces& out) override;

  private:
    const RewritePath path_;
};

}  // namespace tavro
