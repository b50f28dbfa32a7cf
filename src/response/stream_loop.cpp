#include "response/stream_loop.hpp"

#include "common/log.hpp"
#include "common/text.hpp"
#include "config/config.hpp"
#include "json/reply.hpp"
#include "response/anthropic_stream.hpp"
#include "response/stream_chunk.hpp"

namespace tavro {

namespace asio = boost::asio;

namespace {

// Splits the upstream body into lines at "\n" (one trailing "\r" removed), including a
// last line without "\n". Stops quietly at the end of the body, on a read error and on a
// line that does not fit kStreamLineMax together with its line end.
class LineReader {
public:
    // The buffer grows with the data instead of starting at its usual size, so that an
    // idle stream costs little memory.
    explicit LineReader(http::UpstreamResponse& upstream) : upstream_(upstream) {}

    // The next line, or nullopt when the reader has stopped.
    asio::awaitable<std::optional<std::string>> Next() {
        for (;;) {
            size_t newline = buffer_.find('\n', start_ + scanned_);
            if (newline != std::string::npos) {
                size_t length = newline - start_;
                if (length + 1 > kStreamLineMax) co_return std::nullopt;
                std::string line = buffer_.substr(start_, length);
                start_ = newline + 1;
                scanned_ = 0;
                co_return TrimCarriageReturn(std::move(line));
            }
            scanned_ = buffer_.size() - start_;
            if (scanned_ >= kStreamLineMax || ended_) break;
            Compact();
            Result<std::string> piece = co_await upstream_.ReadSome();
            if (!piece || piece->empty()) {
                ended_ = true;
                break;
            }
            buffer_ += *piece;
        }
        if (ended_ && start_ < buffer_.size() && buffer_.size() - start_ < kStreamLineMax) {
            std::string line = buffer_.substr(start_);
            start_ = buffer_.size();
            co_return TrimCarriageReturn(std::move(line));
        }
        co_return std::nullopt;
    }

private:
    static std::string TrimCarriageReturn(std::string line) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
    }

    // Drops consumed bytes so the buffer holds only the unfinished line.
    void Compact() {
        if (start_ == 0) return;
        buffer_.erase(0, start_);
        start_ = 0;
    }

    http::UpstreamResponse& upstream_;
    std::string buffer_;
    size_t start_ = 0;
    size_t scanned_ = 0;
    bool ended_ = false;
};

}  // namespace

asio::awaitable<void> RelayEventStream(http::Reply& reply, http::UpstreamResponse& upstream,
                                       std::string_view requestedModel, StreamOptions options) {
    reply.SetHeader("Content-Type", "text/event-stream");
    reply.SetHeader("Cache-Control", "no-cache");
    reply.SetHeader("Connection", "keep-alive");
    reply.SetHeader("Transfer-Encoding", "chunked");
    if (!reply.CanFlush()) {
        co_await SendErrorReply(reply, 500, "Streaming not supported", "internal_error");
        co_return;
    }
    reply.BeginStream(200);

    LineReader reader(upstream);
    StreamBuffer buffer;
    std::string held_event;
    if (options.converting) {
        for (const std::string& event : sendAnthropicStreamStart(requestedModel)) {
            co_await reply.WriteChunk(event);
        }
    }
    std::string piece;
    for (;;) {
        std::optional<std::string> line = co_await reader.Next();
        if (!line) break;
        if (line->empty()) continue;
        if (!options.converting && line->starts_with("event: ")) {
            held_event = std::move(*line);
            continue;
        }
        if (*line == "data: [DONE]") {
            if (!buffer.pendingText.empty()) {
                LogDebug("🔄 [DONE] 刷新缓冲区");
                co_await reply.WriteChunk(flushBuffer(buffer, requestedModel, options.messagesRequest));
            }
            if (options.converting) {
                for (const std::string& event : sendAnthropicStreamEnd()) {
                    co_await reply.WriteChunk(event);
                }
            } else {
                co_await reply.WriteChunk("data: [DONE]\n\n");
            }
            held_event.clear();
            continue;
        }
        if (options.messagesRequest && !options.converting && !buffer.pendingText.empty() &&
            ClosesAnthropicText(*line)) {
            // Held text belongs to the block or message that closes here: it goes out first,
            // before clients take the block (or the whole message) as complete.
            co_await reply.WriteChunk(flushBuffer(buffer, requestedModel, true));
        }
        std::string result = PostprocessStreamChunkWithBuffer(
            *line, requestedModel, buffer, kStreamBufferMaxLen, kStreamBufferFlushTimeout);
        if (options.converting && !result.empty() && result.find("[DONE]") == std::string::npos) {
            result = ConvertOpenAIStreamToAnthropic(result);
        }
        if (result.empty()) {
            held_event.clear();
            continue;
        }
        piece.clear();
        if (!held_event.empty()) {
            piece += held_event;
            piece += '\n';
            held_event.clear();
        }
        piece += result;
        piece += "\n\n";
        co_await reply.WriteChunk(piece);
    }
    if (!buffer.pendingText.empty()) {
        LogDebug("🔄 循环结束，刷新剩余缓冲区: {}", Cut(buffer.pendingText, 50));
        co_await reply.WriteChunk(flushBuffer(buffer, requestedModel, options.messagesRequest));
    }
    co_await reply.EndStream();
    Log("← 完成 [STREAM] | Status: {}", upstream.status);
}

}  // namespace tavro
