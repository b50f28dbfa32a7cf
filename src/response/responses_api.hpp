#pragma once
// Answers of the Responses API (/v1/responses), whole and streamed. The client's model name
// goes back into every response object; output text gets keyword replacement, whole texts
// at once and stream deltas through the sentence buffer. The service rewrites on the token
// tape; the tree rewrites stay as the reference it is tested and fuzzed against.
#include <iterator>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "json/json.hpp"
#include "json/json_tape.hpp"
#include "response/sentence_buffer.hpp"
#include "response/stream_form.hpp"
#include "response/token_usage.hpp"

namespace tavro {

inline constexpr std::string_view kResponsesTextDelta = "response.output_text.delta";
// The members that say which part a text delta belongs to.
inline constexpr std::string_view kResponsesTextPlace[] = {"item_id", "output_index",
                                                           "content_index"};

// A whole answer with status 200: "model" is requestedModel (when that is not empty) and
// each output_text part of output[].content[] has its keywords replaced. A body that does
// not decode as a JSON object comes back unchanged after a warning line, and so does the
// literal null. Rewritten on the token tape.
std::string PostprocessResponsesAnswer(const Config& config, std::string body,
                                       std::string_view requestedModel);
// The same, also giving the answer's token counts (UsageOfAnswer's figures) from its tape.
std::string PostprocessResponsesAnswerCountingUsage(const Config& config, std::string body,
                                                    std::string_view requestedModel,
                                                    TokenUsage& usage);

namespace tree_reference {
// The same on the decoded tree; the body is taken over and freed once decoded.
std::string PostprocessResponsesAnswer(const Config& config, std::string body,
                                       std::string_view requestedModel);
}  // namespace tree_reference

// Rewrites the document of one "data: " line of a Responses event stream in place:
//  - "response.model" is requestedModel in every event that carries a response object;
//  - the text of a response.output_text.delta goes into the buffer: held (kHeld, and the
//    event is kept in `held_delta` as the form of a later release) or released whole into
//    this event's delta;
//  - whole texts (output_text.done, content_part.done, output_item.done and the output of a
//    response object) are keyword replaced as a whole.
ChunkResult RewriteResponsesEvent(JsonValue& document, std::string_view requestedModel,
                                  SentenceBuffer& buffer, JsonObject& held_delta);

// Whether held text must reach the client before this event: every event but a further
// text delta of the part the held text belongs to.
bool ClosesResponsesText(const JsonValue& event, const JsonObject& held_delta);

// Releases the held text, keyword replaced, as one complete response.output_text.delta
// event ending in "\n\n", made from the last held delta event. Empty when nothing is held.
std::string FlushResponsesText(SentenceBuffer& buffer, JsonObject& held_delta);

// The last held text event of the tape rewrite, kept between lines as its JSON text (the
// upstream's, or as written with its edits when it had any) and the values of its place
// members, so that no tape has to be kept and the next delta is compared without a scan.
class HeldResponsesDelta {
  public:
    void Hold(const JsonTape& event, const TapeEdits& edits);
    // Whether `value` of `tape` (kNone: missing) equals place member `place` of the held
    // event as decoded values compare (missing counts as null).
    bool SamePlace(size_t place, const JsonTape& tape, uint32_t value) const;
    // Appends the held event with `text` as its delta (an event without members when none
    // is held) and forgets it.
    void Release(std::string& out, std::string_view text);

  private:
    struct Place {
        TapeKind kind = TapeKind::Null;
        double number = 0;
        std::string text;  // a string's decoded text, a container's JSON
    };
    std::string json_;
    Place places_[std::size(kResponsesTextPlace)];
};

// The same three rules on the tape of a data line: the same reads, buffer calls and log
// lines; the changes go into `edits`.
ChunkResult RewriteResponsesEvent(const JsonTape& event, TapeEdits& edits,
                                  std::string_view requestedModel, SentenceBuffer& buffer,
                                  HeldResponsesDelta& held);
bool ClosesResponsesText(const JsonTape& event, const HeldResponsesDelta& held);
std::string FlushResponsesText(SentenceBuffer& buffer, HeldResponsesDelta& held);

// /v1/responses: response objects and their response.* events, rewritten on their tape (or,
// as the reference, in place on their tree), held text flushed as a text delta event before
// any event but a further delta of its part. The client's model: the response object that an
// event carries.
class ResponsesStreamForm : public StreamForm {
  public:
    ResponsesStreamForm(SentenceBuffer& buffer, std::string requestedModel,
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
    JsonObject held_delta_;    // the last held text event, on the tree
    HeldResponsesDelta held_;  // and on the tape
};

}  // namespace tavro
