#pragma once
// One request to one channel: URL by plain concatenation (its parts composed from the
// channel's address as read at install), the channel's key, the JSON content type and the
// extra headers, sent through the worker's client.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "http/client.hpp"

namespace tavro {

// Every request to a channel is built here: the relayed routes' POSTs and the model list's
// GET (sent without a body or its type). `body` must stay valid until the returned response
// is closed. `timeout` bounds the whole
// exchange, the body included (zero: no limit).
boost::asio::awaitable<Result<http::UpstreamResponse>> doUpstreamRequest(
    http::HttpClient& client, const ChannelConfig& channel, std::string_view method,
    std::string_view path, std::string_view raw_query, const http::HeaderList& extra_headers,
    std::string_view body, std::chrono::milliseconds timeout,
    http::Cancellation* cancellation = nullptr);

// The bytes of `max_answer_mb` (server.max_answer_mb); 0: no limit, SIZE_MAX.
size_t AnswerSizeLimit(int64_t max_answer_mb);

// Reads a whole answer's body, decoded, into `out`, but not more than `limit` bytes of it.
// True when the body is larger: `out` then holds limit + 1 bytes and the rest stays
// unread. On failure the bytes read so far stay in `out`.
boost::asio::awaitable<Result<bool>> ReadWholeAnswer(http::UpstreamResponse& response,
                                                     std::string& out, size_t limit);

// Counts one request to `channel` that began at `started` for the metrics, with its outcome.
void CountChannelAttempt(const ChannelConfig& channel,
                         const Result<http::UpstreamResponse>& response,
                         std::chrono::steady_clock::time_point started);

}  // namespace tavro
