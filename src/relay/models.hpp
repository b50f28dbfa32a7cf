#pragma once
// GET /v1/models: the first channel's model list, passed through.
#include <boost/asio/awaitable.hpp>

#include "http/exchange.hpp"
#include "relay/context.hpp"

namespace tavro {

boost::asio::awaitable<void> ModelsHandler(RequestContext& context, http::Request& request,
                                           http::Reply& reply);

}  // namespace tavro
