#include "response/stream_rewriter.hpp"

#include "common/log.hpp"
#include "common/text.hpp"
#include "json/json.hpp"
#include "response/responses_api.hpp"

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
        converter_.Start(requested_model_, buffer_.clock.wall_now(), out_);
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
    // A converted body cut short still gets every block it began; without message_stop the
    // client knows the message is incomplete.
    if (form_ == AnswerForm::kAnthropicConverted) converter_.CloseBlocks(out_);
    return out_;
}

void StreamRewriter::OnDone() {
    if (!buffer_.pendingText.empty()) {
        LogDebug("🔄 [DONE] 刷新缓冲区");
        Flush();
    }
    if (form_ == AnswerForm::kAnthropicConverted) {
        converter_.End(out_);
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
    // Held text belongs to the block, part or message that closes here: it goes out first,
    // before clients take it as complete.
    if (!buffer_.pendingText.empty() &&
        ((form_ == AnswerForm::kAnthropicTransparent && ClosesAnthropicText(document)) ||
         (form_ == AnswerForm::kResponses && ClosesResponsesText(document, held_delta_)))) {
        Flush();
    }
    const ChunkResult result = Rewrite(document);
    if (result == ChunkResult::kHeld) {
        held_event_.clear();
        return;
    }
    if (form_ == AnswerForm::kAnthropicConverted && result == ChunkResult::kData) {
        // Held text ends the text block before a thinking or tool block opens. The chunk's
        // own text is empty then: it went into the held text.
        if (!buffer_.pendingText.empty() &&
            AnthropicStreamConverter::CarriesOtherBlocks(document)) {
            Flush();
        }
        converter_.Chunk(document, out_);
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

ChunkResult StreamRewriter::Rewrite(JsonValue& document) {
    if (form_ == AnswerForm::kResponses) {
        return RewriteResponsesEvent(document, requested_model_, buffer_, held_delta_, *config_,
                                     kStreamBufferMaxLen, kStreamBufferFlushTimeout);
    }
    return PostprocessStreamChunkWithBuffer(document, requested_model_, buffer_, *config_,
                                            kStreamBufferMaxLen, kStreamBufferFlushTimeout);
}

void StreamRewriter::Flush() {
    switch (form_) {
        case AnswerForm::kAnthropicConverted:
            if (buffer_.pendingText.empty()) return;
            LogDebug("🔄 刷新缓冲区: {}", Cut(buffer_.pendingText, 50));
            converter_.Text(TakeHeldText(buffer_, *config_, false), out_);
            return;
        case AnswerForm::kResponses:
            out_.Add(FlushResponsesText(buffer_, *config_, held_delta_));
            return;
        case AnswerForm::kOpenAI:
        case AnswerForm::kAnthropicTransparent:
            out_.Add(flushBuffer(buffer_, *config_, requested_model_, IsAnthropic(form_)));
            return;
    }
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
