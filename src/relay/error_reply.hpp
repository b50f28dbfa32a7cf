#pragma once
// Tavro's own error replies: one JSON form for every route.
#include <boost/asio/awaitable.hpp>
#include <string_view>

#include "http/exchange.hpp"

namespace tavro {

inline constexpr std::string_view kJsonContentType = "application/json; charset=utf-8";

// The one error body as a whole reply: the status, the JSON content type unless one is set
// already, then {"error":{"message":…,"type":…}}.
boost::asio::awaitable<void> SendErrorReply(http::Reply& reply, int status,
                                            std::string_view message, std::string_view type);

}  // namespace tavro
