#pragma once
// The handler behind every relayed POST route: preprocessing, channel failover, and the
// chosen answer relayed whole or as an event stream.
#include <boost/asio/awaitable.hpp>

#include "relay/http/exchange.hpp"

namespace tavro {

boost::asio::awaitable<void> ProxyHandler(http::Request& request, http::Reply& reply);

// Statuses that move on to the next channel while one remains.
bool IsFailoverStatus(int status);

}  // namespace tavro
