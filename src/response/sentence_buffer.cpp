/*
 * Collects streamed text until a release condition holds, then hands out everything held with its
 * keywords replaced. Add appends through Append and, once a reason is found, swaps the piece for
 * the result of Take. Take also restarts the release clock, which Flush leaves alone.
 */
#include "response/sentence_buffer.hpp"

#include <utility>

#include "common/log.hpp"
#include "common/text.hpp"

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

// Members initialise in declaration order: lastFlush reads the clock parameter before clock_ moves
// it away, so lastFlush must stay declared first.
SentenceBuffer::SentenceBuffer(std::shared_ptr<const Config> config, StreamClock clock)
    : lastFlush(clock.monotonic_now()), config_(std::move(config)), clock_(std::move(clock)) {}

FlushReason SentenceBuffer::Append(std::string_view piece, bool finishing) {
    pendingText += piece;
    const auto elapsed = clock_.monotonic_now() - lastFlush;
    FlushReason reason;
    // Counts bytes: 16 three-byte characters make 48 and stay under the limit of 50, 17 make 51
    // and reach it.
    reason.length = pendingText.size();
    reason.elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    // The conditions are tested in a fixed order and the last one that holds names the reason.
    if (pendingText.size() >= max_len_) reason.kind = FlushReason::kMaxLength;
    // An end anywhere releases everything, so "Hi. The" goes out with its unfinished "The".
    if (HasSentenceEnd(pendingText)) reason.kind = FlushReason::kSentenceEnd;
    // Tested only when a piece arrives, as no timer runs here; exactly 300 ms still holds.
    if (elapsed > flush_timeout_ && !pendingText.empty()) reason.kind = FlushReason::kTimeout;
    if (reason.kind == FlushReason::kNone && finishing) reason.kind = FlushReason::kFinish;
    return reason;
}

bool SentenceBuffer::Add(std::string& piece, std::string_view form, bool finishing) {
    const FlushReason reason = Append(piece, finishing);
    if (reason.kind == FlushReason::kNone) {
        LogDebug("📦 缓冲中{}: {} (长度: {}, 距上次: {}ms)", form, Cut(pendingText, 30),
                 pendingText.size(), reason.elapsed_ms);
        return false;
    }
    piece = Take();
    LogDebug("🚀 刷新缓冲区{} ({}): {}", form, reason, Cut(piece, 50));
    return true;
}

std::string SentenceBuffer::Take() {
    std::string replaced = TakeReplaced();
    lastFlush = clock_.monotonic_now();
    return replaced;
}

std::string SentenceBuffer::Flush() {
    LogDebug("🔄 刷新缓冲区: {}", Cut(pendingText, 50));
    return TakeReplaced();
}

std::string SentenceBuffer::TakeReplaced() {
    std::string replaced = config_->ReplaceKeywords(std::move(pendingText));
    // A moved-from string has no guaranteed content; without the clear, old text could go out
    // twice.
    pendingText.clear();
    return replaced;
}

}  // namespace tavro
