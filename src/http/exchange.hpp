#pragma once
// The server side of one HTTP exchange as handlers see it: the request (head, lazily
// read body, client address), the reply writer (headers, whole replies, streamed replies
// written chunk by chunk and flushed at once) and the service's JSON error replies.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "http/headers.hpp"

namespace tavro::http {

namespace asio = boost::asio;

// Where the request body comes from; the server reads it only when a handler asks.
class BodySource {
  public:
    virtual ~BodySource() = default;
    virtual asio::awaitable<Result<std::string>> ReadBody() = 0;
    // Once the body is read: `on_gone` runs when the client closes or resets its
    // connection before the reply is complete.
    virtual void WatchForClientGone(std::function<void()> /*on_gone*/) {}
};

struct Request {
    std::string method;
    std::string path;            // decoded path, without the query
    std::string raw_path;        // the path as received
    std::string raw_query;       // as received, without '?'
    unsigned version = 11;       // 11 for HTTP/1.1, 10 for HTTP/1.0
    HeaderList headers;          // in arrival order
    std::string client_address;  // for log lines: forwarding headers first, then the peer
    std::string peer_address;    // the socket's peer, which a client cannot forge
    BodySource* body_source = nullptr;

    asio::awaitable<Result<std::string>> ReadBody() const;
};

// Where reply bytes go. Each Write is one write to the client followed by a flush.
class ReplyTransport {
  public:
    virtual ~ReplyTransport() = default;
    // Returns false when the client can no longer be written to.
    virtual asio::awaitable<bool> Write(std::string_view head, std::string_view body,
                                        std::string_view tail) = 0;
};

class Reply {
  public:
    // `chunked`: the client reads chunked bodies (HTTP/1.1). A streamed reply to one that
    // does not (HTTP/1.0) is sent as it comes and ended by closing the connection.
    Reply(ReplyTransport& transport, bool keep_alive, bool chunked = true)
        : transport_(transport), keep_alive_(keep_alive), chunked_(chunked) {}
    ~Reply();
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;

    // Replaces every earlier value; an empty value removes the header.
    void SetHeader(std::string_view name, std::string_view value);
    // Sets Content-Type only when none is set yet (an empty value is kept as such).
    void SetContentTypeIfNone(std::string_view value);

    // A whole reply: status, the headers set so far, Content-Length and the body (no body
    // for 1xx, 204 and 304).
    asio::awaitable<void> Send(int status, std::string_view body);

    // Streamed replies: the head goes out with the first piece; each piece is one chunk,
    // written and flushed at once. Write failures are remembered and later writes skipped.
    void BeginStream(int status);
    asio::awaitable<void> WriteChunk(std::string_view data);
    // Ends a streamed reply (head too, when nothing was written yet); later calls do nothing.
    asio::awaitable<void> EndStream();
    // Ends a streamed reply that was cut short: the head goes out when nothing was written
    // yet, but no end of the body; the connection is not kept, so that closing it shows
    // the client an incomplete body. Later calls, and EndStream, do nothing.
    asio::awaitable<void> AbortStream();

    bool started() const { return phase_ != Phase::kFresh; }
    // The status sent, once started.
    int status() const { return status_; }
    // When the reply was made, which is when its request's head was complete.
    std::chrono::steady_clock::time_point begun() const { return begun_; }
    bool streaming() const { return phase_ >= Phase::kStreamBegun; }
    bool keep_alive() const { return keep_alive_ && !failed_; }
    // A write to the client failed: it is gone.
    bool failed() const { return failed_; }
    void set_keep_alive(bool keep) { keep_alive_ = keep; }
    // A reply to HEAD: headers as for GET, the body left out.
    void set_head_only(bool head_only) { head_only_ = head_only; }

  private:
    enum class Framing { kNone, kLength, kChunked, kClose };
    // Where the reply is; it only moves forward.
    enum class Phase {
        kFresh,        // nothing sent yet
        kWhole,        // a whole reply went out
        kStreamBegun,  // a stream begun, its head not yet written
        kStreaming,    // a stream's head written, its end not
        kStreamEnded,  // a stream ended, or cut short
    };
    bool StreamOpen() const { return phase_ == Phase::kStreamBegun || phase_ == Phase::kStreaming; }
    std::string Head(int status, Framing framing, size_t content_length) const;
    // Takes a streamed reply out of the count of streams in flight, once.
    void StopCountingStream();

    ReplyTransport& transport_;
    HeaderList headers_;
    bool keep_alive_;
    const bool chunked_;
    Phase phase_ = Phase::kFresh;
    bool failed_ = false;  // a write failed: the client is gone
    bool head_only_ = false;
    int status_ = 200;
    const std::chrono::steady_clock::time_point begun_ = std::chrono::steady_clock::now();
    bool counted_in_flight_ = false;
    bool piece_written_ = false;
};

// Reason phrase of a status ("OK", "Not Found", ...); empty for unknown codes.
std::string_view StatusText(int status);

// Copies an upstream answer's header fields onto the reply, the last of repeated values
// winning. Left behind: Content-Length and the hop-by-hop fields (Connection and what it
// names, Keep-Alive, Transfer-Encoding, TE, Trailer, Upgrade, Proxy-Authenticate,
// Proxy-Authorization), which belong to the upstream connection, not to our reply; and any
// field whose name is no token or whose value holds CR, LF or NUL, which could otherwise
// write into our reply's framing.
void CopyUpstreamHeaders(const HeaderList& upstream, Reply& reply);

}  // namespace tavro::http
