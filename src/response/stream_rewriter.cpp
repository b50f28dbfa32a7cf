#include "response/stream_rewriter.hpp"

#include "common/log.hpp"
#include "common/text.hpp"
#include "json/json.hpp"
#include "response/anthropic_stream.hpp"
#include "response/stream_chunk.hpp"

namespace tavro {
namespace {

constexpr std::string_view kDataPrefix = "data: ";
constexpr std::string_view kDoneLine = "data: [DONE]";
constexpr std::string_view kEventPrefix = "event: ";
constexpr std::string_view kTextDeltaEventPrefix = "event: content_block_delta\ndata: ";

}  // namespace

StreamRewriter::StreamRewriter(AnswerForm form, std::string requestedModel,
                               std::shared_ptr<const Config> config, StreamClock clock)
    : form_(form), requested_model_(std::move(requestedModel)), config_(std::move(config)) {
    buffer_.clock = std::move(clock);
    buffer_.lastFlush = buffer_.clock.monotonic_now();
}

const StreamPieces& StreamRewriter::Start() {
    out_.clear();
    if (form_ == AnswerForm::kAnthropicConverted) {
        for (const std::string& event :
             sendAnthropicStreamStart(requested_model_, buffer_.clock.wall_now())) {
            out_.Add(event);
        }
    }
    return out_;
}

const StreamPieces& StreamRewriter::OnLine(std::string_view line) {
    out_.clear();
    if (line.empty()) return out_;
    // An event line goes out in front of the data line it announces, or not at all when
    // that data line is held. The converted form writes its own event lines.
    if (form_ != AnswerForm::kAnthropicConverted && line.starts_with(kEventPrefix)) {
        held_event_.assign(line);
        return out_;
    }
    if (line == kDoneLine) {
        OnDone();
    } else {
        OnData(line);
    }
    return out_;
}

const StreamPieces& StreamRewriter::OnEnd() {
    out_.clear();
    if (!buffer_.pendingText.empty()) {
        LogDebug("🔄 循环结束，刷新剩余缓冲区: {}", Cut(buffer_.pendingText, 50));
        Flush();
    }
    return out_;
}

void StreamRewriter::OnDone() {
    if (!buffer_.pendingText.empty()) {
        LogDebug("🔄 [DONE] 刷新缓冲区");
        Flush();
    }
    if (form_ == AnswerForm::kAnthropicConverted) {
        for (const std::string& event : sendAnthropicStreamEnd()) out_.Add(event);
    } else {
        out_.Add("data: [DONE]\n\n");
    }
    held_event_.clear();
}

void StreamRewriter::OnData(std::string_view line) {
    // Each line is decoded once; lines that are no decodable data pass as they came.
    Result<JsonValue> decoded = line.starts_with(kDataPrefix)
                                    ? DecodeJsonObject(line.substr(kDataPrefix.size()))
                                    : Result<JsonValue>(Error{});
    if (!decoded) {
        Emit(line);
        return;
    }
    JsonValue& document = *decoded;
    if (form_ == AnswerForm::kAnthropicTransparent && !buffer_.pendingText.empty() &&
        ClosesAnthropicText(document)) {
        // Held text belongs to the block or message that closes here: it goes out first,
        // before clients take the block (or the whole message) as complete.
        Flush();
    }
    const ChunkResult result =
        PostprocessStreamChunkWithBuffer(document, requested_model_, buffer_, *config_,
                                         kStreamBufferMaxLen, kStreamBufferFlushTimeout);
    if (result == ChunkResult::kHeld) {
        held_event_.clear();
        return;
    }
    if (form_ == AnswerForm::kAnthropicConverted && result == ChunkResult::kData) {
        std::string event = ConvertOpenAIStreamToAnthropic(document);
        if (!event.empty()) Emit(event);
        return;
    }
    std::string& piece = BeginPiece();
    const size_t start = piece.size();
    piece += result == ChunkResult::kTextDeltaEvent ? kTextDeltaEventPrefix : kDataPrefix;
    // Decoded documents hold finite numbers only, so encoding does not fail; if it did, the
    // line would pass as it came.
    if (!AppendJson(piece, document)) {
        piece.resize(start);
        piece += line;
    }
    EndPiece();
}

void StreamRewriter::Flush() {
    out_.Add(flushBuffer(buffer_, *config_, requested_model_, IsAnthropic(form_)));
}

std::string& StreamRewriter::BeginPiece() {
    std::string& piece = out_.Text();
    if (!held_event_.empty()) {
        piece += held_event_;
        piece += '\n';
        held_event_.clear();
    }
    return piece;
}

void StreamRewriter::EndPiece() {
    out_.Text() += "\n\n";
    out_.End();
}

void StreamRewriter::Emit(std::string_view text) {
    BeginPiece() += text;
    EndPiece();
}

}  // namespace tavro
