#include "response/sentence_buffer.hpp"

#include "common/text.hpp"
#include "json/json.hpp"
#include "response/anthropic_stream.hpp"

namespace tavro {
namespace {

// 。！？ and the line feed and ASCII . ! ?. Decoded text is well-formed UTF-8, so a byte
// search cannot find a multi-byte sentence end inside another character.
bool HasSentenceEnd(std::string_view text) {
    if (text.find_first_of("\n.!?") != std::string_view::npos) return true;
    return text.find("\xE3\x80\x82") != std::string_view::npos ||  // 。
           text.find("\xEF\xBC\x81") != std::string_view::npos ||  // ！
           text.find("\xEF\xBC\x9F") != std::string_view::npos;    // ？
}

}  // namespace

FlushReason AddToBuffer(StreamBuffer& buffer, std::string_view piece, size_t maxLen,
                        std::chrono::steady_clock::duration flushTimeout, bool finishing) {
    buffer.pendingText += piece;
    const auto elapsed = buffer.clock.monotonic_now() - buffer.lastFlush;
    FlushReason reason;
    reason.length = buffer.pendingText.size();
    reason.elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    // The conditions are tested in a fixed order and the last one that holds names the reason.
    if (buffer.pendingText.size() >= maxLen) reason.kind = FlushReason::kMaxLength;
    if (HasSentenceEnd(buffer.pendingText)) reason.kind = FlushReason::kSentenceEnd;
    if (elapsed > flushTimeout && !buffer.pendingText.empty()) reason.kind = FlushReason::kTimeout;
    if (reason.kind == FlushReason::kNone && finishing) reason.kind = FlushReason::kFinish;
    return reason;
}

std::string TakeHeldText(StreamBuffer& buffer, const Config& config, bool stamp) {
    std::string replaced = config.ReplaceKeywords(std::move(buffer.pendingText));
    buffer.pendingText.clear();
    if (stamp) buffer.lastFlush = buffer.clock.monotonic_now();
    return replaced;
}

std::string flushBuffer(StreamBuffer& buffer, const Config& config, std::string_view requestedModel,
                        bool anthropicMode) {
    if (buffer.pendingText.empty()) return {};
    LogDebug("🔄 刷新缓冲区: {}", Cut(buffer.pendingText, 50));
    const std::string replaced = TakeHeldText(buffer, config, false);

    std::string event;
    if (anthropicMode) {
        // The synthetic event carries no "model" member.
        event += "event: content_block_delta\ndata: ";
        AppendContentBlockDeltaPayload(event, replaced, buffer.pending_index);
    } else {
        const int64_t created = std::chrono::duration_cast<std::chrono::seconds>(
                                    buffer.clock.wall_now().time_since_epoch())
                                    .count();
        event += R"(data: {"choices":[{"delta":{"content":)";
        AppendJsonString(event, replaced);
        event += R"(},"index":0}],"created":)";
        event += std::to_string(created);
        event += R"(,"id":"chatcmpl-buffer","model":)";
        AppendJsonString(event, requestedModel);
        event += R"(,"object":"chat.completion.chunk"})";
    }
    event += "\n\n";
    return event;
}

}  // namespace tavro
