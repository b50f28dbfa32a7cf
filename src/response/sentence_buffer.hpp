#pragma once
// The per-stream sentence buffer: answer text is held back and released in whole sentences
// or small pieces, so that keyword replacement sees more than single tokens.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "config/config.hpp"

namespace tavro {

using MonotonicTime = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

// The clocks the stream rewriting reads: the monotonic one for the release timeout, the
// wall clock for the "created" second of the synthetic chunk and the Anthropic message id.
// Tests replace them.
struct StreamClock {
    std::function<MonotonicTime()> monotonic_now = [] { return std::chrono::steady_clock::now(); };
    std::function<WallTime()> wall_now = [] { return std::chrono::system_clock::now(); };
};

// One per streamed request, owned by its stream rewriter.
struct StreamBuffer {
    StreamClock clock;
    // Answer text received and not yet sent.
    std::string pendingText;
    // When a text-carrying chunk last released the held text; the start of the relay until
    // the first release.
    MonotonicTime lastFlush = clock.monotonic_now();
    // The Anthropic content block the held text belongs to, so that a flush lands in it.
    double pending_index = 0;
};

// The release rule's parameters.
inline constexpr size_t kStreamBufferMaxLen = 50;
inline constexpr std::chrono::milliseconds kStreamBufferFlushTimeout{300};

// Why held text is released; shown in a debug line only.
struct FlushReason {
    enum Kind { kNone, kMaxLength, kSentenceEnd, kTimeout, kFinish } kind = kNone;
    size_t length = 0;
    int64_t elapsed_ms = 0;
};

// Appends `piece` to the held text and decides whether it all goes out now: when it reaches
// maxLen bytes, contains a sentence end (。！？\n.!?), or more than flushTimeout passed
// since the last release; a finishing chunk always releases. kNone: keep holding.
FlushReason AddToBuffer(StreamBuffer& buffer, std::string_view piece, size_t maxLen,
                        std::chrono::steady_clock::duration flushTimeout, bool finishing);

// The one release step: takes the held text out, keyword replaced. With `stamp` the release
// time is recorded as lastFlush (a release caused by a chunk); a flush at the end of the
// stream leaves it.
std::string TakeHeldText(StreamBuffer& buffer, const Config& config, bool stamp);

// Releases whatever text is still held, keyword replaced, as one complete event ending in
// "\n\n": a synthetic OpenAI chunk, or with anthropicMode a content_block_delta event.
// Returns the empty text when nothing is held.
std::string flushBuffer(StreamBuffer& buffer, const Config& config, std::string_view requestedModel,
                        bool anthropicMode);

}  // namespace tavro

template <>
struct fmt::formatter<tavro::FlushReason> : fmt::formatter<std::string_view> {
    template <typename Ctx>
    auto format(const tavro::FlushReason& r, Ctx& ctx) const {
        switch (r.kind) {
            case tavro::FlushReason::kMaxLength:
                return fmt::format_to(ctx.out(), "达到最大长度 {}", r.length);
            case tavro::FlushReason::kSentenceEnd:
                return fmt::format_to(ctx.out(), "包含句子结束符");
            case tavro::FlushReason::kTimeout:
                return fmt::format_to(ctx.out(), "超时 {}ms", r.elapsed_ms);
            case tavro::FlushReason::kFinish: return fmt::format_to(ctx.out(), "finish_reason");
            case tavro::FlushReason::kNone: break;
        }
        return ctx.out();
    }
};
