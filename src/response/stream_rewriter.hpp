#pragma once
// The rules of one streamed answer in one place: a StreamRewriter takes the upstream's
// event-stream lines one at a time and gives back the pieces to write to the client. Each
// piece is one whole event (or the stream's opening and closing events), to be written as
// one chunk and flushed at once. It owns everything a stream carries from line to line:
// the sentence buffer, the held "event: " line, the answer form, the client's model name,
// the configuration the request started with, and the clocks.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "response/answer_form.hpp"
#include "response/sentence_buffer.hpp"

namespace tavro {

// The pieces one step gives, in order. Reused from step to step, so a stream's pieces
// cost no allocation once the buffer has grown to its usual size.
class StreamPieces {
  public:
    size_t size() const { return ends_.size(); }
    bool empty() const { return ends_.empty(); }
    std::string_view operator[](size_t i) const {
        size_t begin = i == 0 ? 0 : ends_[i - 1];
        return std::string_view(bytes_).substr(begin, ends_[i] - begin);
    }

    void clear() {
        bytes_.clear();
        ends_.clear();
    }
    void Add(std::string_view piece) {
        if (piece.empty()) return;
        bytes_ += piece;
        ends_.push_back(bytes_.size());
    }
    // Builds a piece in place: append to Text(), then End().
    std::string& Text() { return bytes_; }
    void End() {
        if (bytes_.size() > (ends_.empty() ? 0 : ends_.back())) ends_.push_back(bytes_.size());
    }

  private:
    std::string bytes_;
    std::vector<size_t> ends_;
};

class StreamRewriter {
  public:
    StreamRewriter(AnswerForm form, std::string requestedModel,
                   std::shared_ptr<const Config> config, StreamClock clock = {});

    // Before the first line: the opening events of a converted stream.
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
    StreamPieces out_;
};

}  // namespace tavro
