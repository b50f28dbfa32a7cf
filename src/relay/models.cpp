/*
 * Relays the model list of one available channel to the client, narrowed to the key's own models
 * where it has a list. The request rate is charged before a channel is chosen, so a call that then
 * fails upstream has still used credit. The answer is read whole, within the size limit, before
 * anything is sent, so one that grows too large can still become a 502.
 */
#include "relay/models.hpp"

#include "common/log.hpp"
#include "relay/error_reply.hpp"
#include "relay/key_rules.hpp"
#include "relay/upstream.hpp"

namespace tavro {

boost::asio::awaitable<void> ModelsHandler(RequestContext& context, http::Request& request,
                                           http::Reply& reply) {
    if (context.client_key != nullptr && !co_await ApplyKeyRate(context, request, reply)) {
        co_return;
    }
    const ChannelConfig* channel = context.config->GetAvailableChannel();
    if (!channel) {
        co_await SendErrorReply(reply, 503, "No available channel", "service_unavailable");
        co_return;
    }
    Result<http::UpstreamResponse> response =
        co_await doUpstreamRequest(context.client, *channel, "GET", "/v1/models", "", {}, "",
                                   context.config->UpstreamTimeout());
    if (!response) {
        co_await SendErrorReply(reply, 502, "Failed to get models", "upstream_error");
        co_return;
    }
    std::string body;
    const int64_t max_answer_mb = context.config->Server.MaxAnswerMb;
    // A failure while reading is not reported: what arrived is passed on.
    Result<bool> too_large =
        co_await ReadWholeAnswer(*response, body, AnswerSizeLimit(max_answer_mb));
    // The first test is for a read that ended without error, the second for its verdict; a failed
    // read goes on below.
    if (too_large && *too_large) {
        Log("❌ 渠道 [Level {}] {} 请求失败: answer larger than {} MiB", channel->Level,
            channel->URL, max_answer_mb);
        response->Close();
        co_await SendErrorReply(reply, 502, "Failed to get models", "upstream_error");
        co_return;
    }
    // A key with a model list sees only its own models.
    if (response->status == 200 && context.client_key != nullptr) {
        body = FilterModelList(*context.client_key, std::move(body));
    }
    http::CopyUpstreamHeaders(response->headers, reply);
    // Comes after the copy, so that a content type from upstream is kept.
    reply.SetContentTypeIfNone("");
    int status = response->status;
    co_await reply.Send(status, body);
    Log("[GET] /v1/models | Client: {} | Status: {}", request.client_address, status);
    response->Close();
}

}  // namespace tavro
