#pragma once
// One request to one channel: URL by plain concatenation, the channel's key, the JSON
// content type and the extra headers, sent through the worker's client.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string_view>

#include "config/config.hpp"
#include "http/client.hpp"

namespace tavro {

// `body` must stay valid until the returned response is closed. `timeout` bounds the whole
// exchange, the body included (zero: no limit).
boost::asio::awaitable<Result<http::UpstreamResponse>> doUpstreamRequest(
    http::HttpClient& client, const ChannelConfig& channel, std::string_view method,
    std::string_view path, std::string_view raw_query, const http::HeaderList& extra_headers,
    std::string_view body, std::chrono::milliseconds timeout,
    http::Cancellation* cancellation = nullptr);

// Counts one request to `channel` that began at `started` for the metrics, with its outcome.
void CountChannelAttempt(const ChannelConfig& channel,
                         const Result<http::UpstreamResponse>& response,
                         std::chrono::steady_clock::time_point started);

}  // namespace tavro
