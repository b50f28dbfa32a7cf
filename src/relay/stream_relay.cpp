#include "relay/stream_relay.hpp"

#include <optional>
#include <string>
#include <string_view>

#include "common/log.hpp"

namespace tavro {

namespace asio = boost::asio;

namespace {

// Splits the upstream body into lines at "\n" (one trailing "\r" removed), including a
// last line without "\n". Stops quietly at the end of the body, on a read error and on a
// line that does not fit kStreamLineMax together with its line end; end() tells which.
class LineReader {
  public:
    // The buffer grows with the data instead of starting at its usual size, so that an
    // idle stream costs little memory.
    explicit LineReader(http::UpstreamResponse& upstream) : upstream_(upstream) {}

    // The next line, or nullopt when the reader has stopped. The line is a view into the
    // reader's buffer, good until the next call: a chunk's line costs no allocation.
    asio::awaitable<std::optional<std::string_view>> Next() {
        for (;;) {
            size_t newline = buffer_.find('\n', start_ + scanned_);
            if (newline != std::string::npos) {
                size_t length = newline - start_;
                if (length + 1 > kStreamLineMax) co_return TooLong();
                std::string_view line = std::string_view(buffer_).substr(start_, length);
                start_ = newline + 1;
                scanned_ = 0;
                co_return TrimCarriageReturn(line);
            }
            scanned_ = buffer_.size() - start_;
            if (scanned_ >= kStreamLineMax || ended_) break;
            Compact();
            const size_t held = buffer_.size();
            Result<void> read = co_await upstream_.AppendSome(buffer_);
            if (!read || buffer_.size() == held) {
                if (!read)
                    end_ = read.error().Is(ErrorKind::kTimeout) ? StreamEnd::kTimedOut
                                                                : StreamEnd::kFailed;
                ended_ = true;
                break;
            }
        }
        if (start_ == buffer_.size()) co_return std::nullopt;
        if (buffer_.size() - start_ >= kStreamLineMax) co_return TooLong();
        std::string_view line = std::string_view(buffer_).substr(start_);
        start_ = buffer_.size();
        co_return TrimCarriageReturn(line);
    }

    StreamEnd end() const { return end_; }

  private:
    // Stops the reader for good on a line it cannot hold.
    std::optional<std::string_view> TooLong() {
        // A failed transfer is the first cause when both apply.
        if (end_ == StreamEnd::kComplete) end_ = StreamEnd::kLineTooLong;
        ended_ = true;
        start_ = buffer_.size();
        return std::nullopt;
    }

    static std::string_view TrimCarriageReturn(std::string_view line) {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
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
    StreamEnd end_ = StreamEnd::kComplete;
};

asio::awaitable<void> WritePieces(http::Reply& reply, const StreamPieces& pieces) {
    for (size_t i = 0; i < pieces.size(); ++i) co_await reply.WriteChunk(pieces[i]);
}

}  // namespace

asio::awaitable<StreamEnd> RelayEventStream(http::Reply& reply, http::UpstreamResponse& upstream,
                                            StreamRewriter& rewriter, bool stop_when_client_gone,
                                            StreamUsage* usage) {
    reply.SetHeader("Content-Type", "text/event-stream");
    reply.SetHeader("Cache-Control", "no-cache");
    reply.SetHeader("Connection", "keep-alive");
    reply.SetHeader("Transfer-Encoding", "chunked");
    reply.BeginStream(200);

    LineReader reader(upstream);
    co_await WritePieces(reply, rewriter.Start());
    while (std::optional<std::string_view> line = co_await reader.Next()) {
        if (usage != nullptr) usage->OnLine(*line);
        // Written here, not through WritePieces: its frame, once for the data line and once
        // for the blank line after it (which gives no piece), cost 3% of a chunk.
        const StreamPieces& pieces = rewriter.OnLine(*line);
        for (size_t i = 0; i < pieces.size(); ++i) co_await reply.WriteChunk(pieces[i]);
        if (stop_when_client_gone && reply.failed()) {
            Log("← 完成 [STREAM] | Status: {}", upstream.status);
            co_return StreamEnd::kClientGone;
        }
    }
    co_await WritePieces(reply, rewriter.OnEnd());
    const StreamEnd end = reader.end();
    if (end == StreamEnd::kComplete) {
        co_await reply.EndStream();
    } else {
        co_await reply.AbortStream();
    }
    Log("← 完成 [STREAM] | Status: {}", upstream.status);
    co_return end;
}

}  // namespace tavro
