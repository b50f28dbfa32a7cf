#pragma once
// The per-stream sentence buffer: answer text is held back and released in whole sentences
// or small pieces, so that keyword replacement sees more than single tokens.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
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

// The release rule's parameters.
inline constexpr size_t kStreamBufferMaxLen = 50;
inline constexpr std::chrono::milliseconds kStreamBufferFlushTimeout{300};

// Why held text is released; shown in a debug line only.
struct FlushReason {
    enum Kind { kNone, kMaxLength, kSentenceEnd, kTimeout, kFinish } kind = kNone;
    size_t length = 0;
    int64_t elapsed_ms = 0;
};

// One per streamed request, owned by its stream rewriter. It holds the configuration the
// request started with (for keyword replacement), its clocks and the release limits, so
// the rules of a form only hand it text.
class SentenceBuffer {
  public:
    explicit SentenceBuffer(std::shared_ptr<const Config> config, StreamClock clock = {});

    // Appends `piece` to the held text and decides whether it all goes out now: when it
    // reaches kStreamBufferMaxLen bytes, contains a sentence end (。！？\n.!?), or more than
    // kStreamBufferFlushTimeout passed since the last release; a finishing chunk always
    // releases. kNone: keep holding.
    FlushReason Append(std::string_view piece, bool finishing);

    // A text piece of a chunk: false while the text is held; on release the piece is
    // replaced by the whole held text, keyword replaced. `form` names the stream form in the
    // debug lines (empty, or " [Anthropic]" and the like).
    bool Add(std::string& piece, std::string_view form, bool finishing);

    // A release caused by a chunk: the held text, keyword replaced; its time becomes
    // lastFlush.
    std::string Take();

    // The flush of what is still held when something closes it (with its debug line): the
    // held text, keyword replaced. lastFlush stays, as no chunk released it.
    std::string Flush();

    const Config& config() const { return *config_; }
    WallTime WallNow() const { return clock_.wall_now(); }

    // Answer text received and not yet sent.
    std::string pendingText;
    // When a text-carrying chunk last released the held text; the start of the relay until
    // the first release.
    MonotonicTime lastFlush;
    // The Anthropic content block the held text belongs to, so that a flush lands in it.
    double pending_index = 0;

  private:
    std::string TakeReplaced();

    std::shared_ptr<const Config> config_;
    StreamClock clock_;
    size_t max_len_ = kStreamBufferMaxLen;
    std::chrono::steady_clock::duration flush_timeout_ = kStreamBufferFlushTimeout;
};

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
