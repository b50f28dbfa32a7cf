#pragma once
// The handler chain of every request: recovery, routing (with the trailing-slash redirect
// and the 404 reply), the access-key check for /v1, and the route's handler.
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "front/key_failures.hpp"
#include "http/client.hpp"
#include "http/exchange.hpp"
#include "relay/context.hpp"

namespace tavro::front {

// Takes the configuration once for the request, then runs the chain.
boost::asio::awaitable<void> HandleRequest(KeyFailureLimiter& key_failures,
                                           http::HttpClient& client, http::Request& request,
                                           http::Reply& reply);

// The pattern of the route that takes a request, for the metrics: "/health",
// "/v1/models/:model", "/v1/chat/completions", ...; "other" when none does (a redirect or a 404).
std::string_view RouteLabel(std::string_view method, std::string_view path);

boost::asio::awaitable<void> HealthHandler(http::Request& request, http::Reply& reply);

// True when the chain may go on; otherwise the 401 reply has been sent.
// A peer that failed the check too often within a window gets 429 instead, key or not.
boost::asio::awaitable<bool> AuthMiddleware(KeyFailureLimiter& key_failures,
                                            RequestContext& context, http::Request& request,
                                            http::Reply& reply);

// Runs `next` and catches any failure escaping it: 500 with an empty body when nothing
// was sent yet, the red recovery entry on standard error, and the connection closed.
using Chain = std::function<boost::asio::awaitable<void>(http::Request&, http::Reply&)>;
boost::asio::awaitable<void> WithRecovery(http::Request& request, http::Reply& reply,
                                          const Chain& next);

// The recovery entry for a failure escaping a handler (exposed for tests): a client that
// went away gets the request head instead of the stack.
std::string RecoveryEntry(const Error& failure, std::string_view stack,
                          const http::Request& request);

}  // namespace tavro::front
