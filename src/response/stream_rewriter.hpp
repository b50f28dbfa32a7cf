#pragma once
// The rules of one streamed answer in one place: a StreamRewriter takes the upstream's
// event-stream lines one at a time and gives back the pieces to write to the client. Each
// piece is one whole event (or the stream's opening and closing events), to be written as
// one chunk and flushed at once. It owns everything a stream carries from line to line:
// the sentence buffer (with the configuration the request started with and the clocks), the
// held "event: " line, and the rules of its answer form (stream_form.hpp), chosen once, with
// what they keep (the client's model name, in the converted form the Anthropic blocks built
// so far).
#include <memory>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "json/json.hpp"
#include "response/answer_form.hpp"
#include "response/sentence_buffer.hpp"
#include "response/stream_form.hpp"
#include "response/stream_pieces.hpp"

namespace tavro {

class StreamRewriter {
  public:
    // `path` picks the tape (the service) or the tree reference for the forms that have
    // both.
    StreamRewriter(AnswerForm form, std::string requestedModel,
                   std::shared_ptr<const Config> config, StreamClock clock = {},
                   RewritePath path = RewritePath::kTape);
    // The form's rules keep a reference to the buffer.
    StreamRewriter(const StreamRewriter&) = delete;
    StreamRewriter& operator=(const StreamRewriter&) = delete;

    // Before the first line: the opening events of a converted stream (message_start and
    // ping; each block opens with its first piece).
    const StreamPieces& Start();
    // One upstream line without its line end.
    const StreamPieces& OnLine(std::string_view line);
    // After the last line (the upstream ended, failed or sent a line too long): whatever
    // text is still held.
    const StreamPieces& OnEnd();

    const SentenceBuffer& buffer() const { return buffer_; }

  private:
    void OnDone();
    void OnData(std::string_view line);
    void OnTapeData(std::string_view line);
    // Writes the piece for a rewritten data line; `append` writes the document.
    template <typename Append>
    void WriteData(ChunkResult result, std::string_view line, Append&& append);
    // A piece is the held event line, if any, the text, then the blank line.
    std::string& BeginPiece();
    void EndPiece();
    void Emit(std::string_view text);

    SentenceBuffer buffer_;
    const std::unique_ptr<StreamForm> form_;
    std::string held_event_;
    StreamPieces out_;
};

}  // namespace tavro
