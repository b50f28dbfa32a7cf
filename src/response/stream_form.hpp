#pragma once
// The rules of one answer form for a stream. Each AnswerForm has one StreamForm type (in the
// file of its form: stream_chunk, anthropic_stream, responses_api); the stream rewriter
// chooses it once, with MakeStreamForm, and asks it at each step, so a new form writes its
// rules in one place. What stays the rewriter's is common to all: reading lines, holding an
// upstream "event: " line for the data line it announces, and when a flush is due. Each form
// says where the client's model goes, by the one convention of client_model.hpp.
#include <memory>
#include <string>
#include <string_view>

#include "json/json.hpp"
#include "json/json_tape.hpp"
#include "response/answer_form.hpp"
#include "response/event_wire.hpp"
#include "response/sentence_buffer.hpp"
#include "response/stream_pieces.hpp"

namespace tavro {

// What to write for a rewritten data line.
enum class ChunkResult {
    kHeld,            // nothing: its text went into the buffer and the rest goes with it
    kData,            // "data: " + the document's encoding
    kTextDeltaEvent,  // "event: content_block_delta\ndata: " + the encoding (an Anthropic release)
    kWritten,         // the form wrote its own events for it
};

// Whether a form rewrites data lines on the token tape (the service) or on the document
// tree (the reference the tape is tested against).
enum class RewritePath { kTape, kTreeReference };

class StreamForm {
  public:
    // The form rewrites text through `buffer`, which outlives it.
    StreamForm(SentenceBuffer& buffer, std::string requestedModel)
        : buffer_(buffer), requested_model_(std::move(requestedModel)) {}
    virtual ~StreamForm() = default;
    StreamForm(const StreamForm&) = delete;
    StreamForm& operator=(const StreamForm&) = delete;

    // Before the first line: the stream's opening events.
    virtual void Start(StreamPieces& /*out*/) {}
    // Whether the upstream's "event: " lines are held for the data line they announce. A form
    // that writes its own event lines passes them on like any other line.
    virtual bool HoldsEventLines() const { return true; }
    // Whether held text must reach the client before this data line: it belongs to the
    // block, part or message that the line closes.
    virtual bool ClosesText(const JsonValue& /*document*/) const { return false; }
    // Rewrites the decoded document of one "data: " line in place and says what to write.
    virtual ChunkResult Rewrite(JsonValue& document, StreamPieces& out) = 0;
    // A form that rewrites on the tape gets each data line's tape instead, asked the same
    // questions; its changes go into `edits`.
    virtual bool RewritesOnTape() const { return false; }
    virtual bool ClosesTextOnTape(const JsonTape& /*tape*/) const { return false; }
    virtual ChunkResult RewriteTape(const JsonTape& /*tape*/, TapeEdits& /*edits*/,
                                    StreamPieces& /*out*/) {
        return ChunkResult::kData;
    }
    // Writes the held text, which is not empty, as one complete event.
    virtual void Flush(StreamPieces& out) = 0;
    // At the upstream's end marker, after the flush.
    virtual void Done(StreamPieces& out) { out.Add(kDoneEvent); }
    // At the end of the body, after the flush (the end marker may not have come).
    virtual void End(StreamPieces& /*out*/) {}

  protected:
    SentenceBuffer& buffer_;
    const std::string requested_model_;
};

// The rules of `form`, over `buffer`.
std::unique_ptr<StreamForm> MakeStreamForm(AnswerForm form, SentenceBuffer& buffer,
                                           std::string requestedModel,
                                           RewritePath path = RewritePath::kTape);

}  // namespace tavro
