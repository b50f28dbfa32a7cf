#pragma once
// Answers of the Responses API (/v1/responses), whole and streamed. The client's model name
// goes back into every response object; output text gets keyword replacement, whole texts
// at once and stream deltas through the sentence buffer.
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "json/json.hpp"
#include "response/sentence_buffer.hpp"
#include "response/stream_form.hpp"

namespace tavro {

// A whole answer with status 200: "model" is requestedModel (when that is not empty) and
// each output_text part of output[].content[] has its keywords replaced. A body that does
// not decode as a JSON object comes back unchanged after a warning line. The body is taken
// over and freed once decoded.
std::string PostprocessResponsesAnswer(const Config& config, std::string body,
                                       std::string_view requestedModel);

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

// /v1/responses: response objects and their response.* events, held text flushed as a
// text delta event before any event but a further delta of its part. The client's model:
// the response object that an event carries.
class ResponsesStreamForm : public StreamForm {
  public:
    using StreamForm::StreamForm;
    bool ClosesText(const JsonValue& document) const override;
    ChunkResult Rewrite(JsonValue& document, StreamPieces& out) override;
    void Flush(StreamPieces& out) override;

  private:
    JsonObject held_delta_;  // the last held text event
};

}  // namespace tavro
