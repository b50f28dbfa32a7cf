#pragma once
// One request to one channel: URL by plain concatenation, the channel's key, the JSON
// content type and the extra headers, sent through the worker's shared client.
#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/config.hpp"
#include "relay/http/http_client.hpp"

namespace tavro {

using ExtraHeaders = std::vector<std::pair<std::string, std::string>>;

// `body` must stay valid until the returned response is closed.
boost::asio::awaitable<Result<http::UpstreamResponse>> doUpstreamRequest(
    const ChannelConfig& channel, std::string_view method, std::string_view path,
    std::string_view raw_query, const ExtraHeaders& extra_headers, std::string_view body);

// The request doUpstreamRequest sends (exposed for tests).
http::UpstreamRequest BuildUpstreamRequest(const ChannelConfig& channel, std::string_view method,
                                           std::string_view path, std::string_view raw_query,
                                           const ExtraHeaders& extra_headers,
                                           std::string_view body);

}  // namespace tavro
