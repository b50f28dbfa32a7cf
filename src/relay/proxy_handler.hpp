#pragma once
// The handler behind every relayed POST route: preprocessing, the relay plan, channel
// failover, and the chosen answer relayed whole or as an event stream.
#include <boost/asio/awaitable.hpp>
#include <string>

#include "config/config.hpp"
#include "http/exchange.hpp"
#include "relay/context.hpp"
#include "response/answer_form.hpp"

namespace tavro {

boost::asio::awaitable<void> ProxyHandler(RequestContext& context, http::Request& request,
                                          http::Reply& reply);

// Where and how one request is relayed, fixed before the first channel is tried.
struct RelayPlan {
    std::string upstream_path;
    http::HeaderList extra_headers;
    AnswerForm form = AnswerForm::kOpenAI;
    // Upstream error answers reach the client in Anthropic form (the converting mode with
    // server.convert_requests).
    bool anthropic_errors = false;
};

// Whether the request body is converted from the Anthropic form before it is relayed:
// /v1/messages in the "openai" protocol mode, unless server.convert_requests is false.
bool ConvertsRequest(const Config& config, const http::Request& request);

// From the protocol mode and the route: "openai" sends every route but /v1/responses to the
// upstream's chat completions and converts /v1/messages answers; otherwise each route goes
// to its own path and /v1/messages is relayed as it is, with its Anthropic headers.
// /v1/responses always goes to its own path. Logs the mode lines.
RelayPlan PlanRelay(const Config& config, const http::Request& request);

// Statuses that move on to the next channel while one remains.
bool IsFailoverStatus(int status);

}  // namespace tavro
