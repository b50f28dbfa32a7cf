#pragma once
// What a client key may do, applied to a request it was admitted with: the models on its
// list, its requests per minute and its open streams. A refusal is sent in the error form
// the route's clients read, with Retry-After on a 429.
#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>

#include "http/exchange.hpp"
#include "relay/context.hpp"
#include "relay/key_limits.hpp"
#include "response/token_usage.hpp"

namespace tavro {

// For a relayed request asking for `model`: true when it may go on, holding one of the
// key's streams in `slot` when `stream`; otherwise the refusal has been sent. A request of
// server.key always goes on.
boost::asio::awaitable<bool> ApplyKeyRules(RequestContext& context, const http::Request& request,
                                           http::Reply& reply, std::string_view model, bool stream,
                                           KeyLimits::StreamSlot& slot,
                                           KeyLimits& limits = ProcessKeyLimits());

// For the model list: the key's requests per minute only.
boost::asio::awaitable<bool> ApplyKeyRate(RequestContext& context, const http::Request& request,
                                          http::Reply& reply,
                                          KeyLimits& limits = ProcessKeyLimits());

// A model list ({"data":[{"id":…},…]}) with only the entries `key` may use; the body as it
// is when it is not such a list.
std::string FilterModelList(const ClientKey& key, std::string body);

// The tokens an answer reported, counted for the request's key and `model`.
void CountKeyTokens(const RequestContext& context, std::string_view model, const TokenUsage& usage);

// " | Key: NAME" for the request line when the configuration has client keys; empty
// otherwise.
std::string KeyLogField(const RequestContext& context);

}  // namespace tavro
