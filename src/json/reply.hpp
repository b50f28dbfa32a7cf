#pragma once
// The service's JSON replies: a value written as the whole body, and the one error body.
#include <boost/asio/awaitable.hpp>

#include <string_view>

#include "json/json.hpp"
#include "relay/http/exchange.hpp"

namespace tavro {

inline constexpr std::string_view kJsonContentType = "application/json; charset=utf-8";

// Status first, then the JSON content type unless one is set already, then the body.
boost::asio::awaitable<void> SendJsonReply(http::Reply& reply, int status, const JsonValue& value);
boost::asio::awaitable<void> SendErrorReply(http::Reply& reply, int status,
                                            std::string_view message, std::string_view type);

}  // namespace tavro
