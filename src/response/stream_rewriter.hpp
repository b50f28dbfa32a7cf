#pragma once
// The rules of one streamed answer in one place: a StreamRewriter takes the upstream's
// event-stream lines one at a time and gives back the pieces to write to the client. Each
// piece is one whole event (or the stream's opening and closing events), to be written as
// one chunk and flushed at once. It owns everything a stream carries from line to line:
// the sentence buffer, the held "event: " line, the answer form, the client's model name,
// the configuration the request started with, the clocks, and in the converted form the
// Anthropic blocks built so far (thinking, text, tool_use) with what is kept back for them.
// Reasoning bypasses the sentence buffer; held text goes out before a thinking or tool block
// opens, so the blocks keep the upstream's order.
#include <memory>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "json/json.hpp"
#include "response/answer_form.hpp"
#include "response/anthropic_stream.hpp"
#include "response/sentence_buffer.hpp"
#include "response/stream_chunk.hpp"
#include "response/stream_pieces.hpp"

namespace tavro {

class StreamRewriter {
  public:
    StreamRewriter(AnswerForm form, std::string requestedModel,
                   std::shared_ptr<const Config> config, StreamClock clock = {});

    // Before the first line: the opening events of a converted stream (message_start and
    // ping; each block opens with its first piece).
    const StreamPieces& Start();
    // One upstream line without its line end.
    const StreamPieces& OnLine(std::string_view line);
    // After the last line (the upstream ended, failed or sent a line too long): whatever
    // text is still held.
    const StreamPieces& OnEnd();

    const StreamBuffer& buffer() const { return buffer_; }

  private:
    void OnDone();
    void OnData(std::string_view line);
    // The rewriting of one decoded data line by the form's rules, before it is written.
    ChunkResult Rewrite(JsonValue& document);
    void Flush();
    // A piece is the held event line, if any, the text, then the blank line.
    std::string& BeginPiece();
    void EndPiece();
    void Emit(std::string_view text);

    const AnswerForm form_;
    const std::string requested_model_;
    const std::shared_ptr<const Config> config_;
    StreamBuffer buffer_;
    std::string held_event_;
    AnthropicStreamConverter converter_;  // the converted form's blocks
    JsonObject held_delta_;               // the Responses form's last held text event
    StreamPieces out_;
};

}  // namespace tavro
