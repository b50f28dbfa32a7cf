#pragma once
// The streamed branch of the relay: the upstream's event stream read line by line, each
// line handed to the stream rewriter and every piece it gives written to the client at
// once as one chunk.
#include <boost/asio/awaitable.hpp>

#include "http/client.hpp"
#include "http/exchange.hpp"
#include "response/stream_rewriter.hpp"
#include "response/token_usage.hpp"

namespace tavro {

inline constexpr size_t kStreamLineMax = 1024 * 1024;

// How the upstream's side of a stream ended.
enum class StreamEnd {
    kComplete,     // the body ended
    kLineTooLong,  // a line was too long to relay; the rest is left unread
    kFailed,       // the transfer failed (connection lost)
    kTimedOut,     // the exchange's time limit cut it
    kClientGone,   // a write to the client failed; the rest of the upstream is left unread
};

// Writes the whole streamed reply; the caller closes the upstream response afterwards.
// With `stop_when_client_gone`, a failed write ends the relay; otherwise the upstream is
// read to its end all the same. A stream the upstream did not end (too long a line, a
// failed or timed-out transfer) is cut: the client's connection is closed without the
// end of the body, so that it cannot take the stream for complete. `usage`, when given,
// sees every upstream line as it came.
boost::asio::awaitable<StreamEnd> RelayEventStream(http::Reply& reply,
                                                   http::UpstreamResponse& upstream,
                                                   StreamRewriter& rewriter,
                                                   bool stop_when_client_gone,
                                                   StreamUsage* usage = nullptr);

}  // namespace tavro
