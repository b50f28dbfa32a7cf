#pragma once
// The streamed branch of the relay: the upstream's event stream read line by line, each
// line rewritten (and, when converting, turned into Anthropic events) and written to the
// client at once as one chunk.
#include <boost/asio/awaitable.hpp>

#include <string_view>

#include "relay/http/exchange.hpp"
#include "relay/http/http_client.hpp"

namespace tavro {

inline constexpr size_t kStreamLineMax = 1024 * 1024;

struct StreamOptions {
    bool converting = false;       // "openai" mode and /v1/messages
    bool messagesRequest = false;  // /v1/messages: the buffer is released in Anthropic form
};

// Writes the whole streamed reply; the caller closes the upstream response afterwards.
boost::asio::awaitable<void> RelayEventStream(http::Reply& reply, http::UpstreamResponse& upstream,
                                              std::string_view requestedModel,
                                              StreamOptions options);

}  // namespace tavro
