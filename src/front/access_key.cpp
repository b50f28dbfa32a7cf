// The access-key check in front of every /v1 route.
#include "common/text.hpp"
#include "front/routes.hpp"
#include "relay/error_reply.hpp"

namespace tavro::front {

boost::asio::awaitable<bool> AuthMiddleware(KeyFailureLimiter& key_failures,
                                            RequestContext& context, http::Request& request,
                                            http::Reply& reply) {
    // The socket's address, not a forwarding header, which the client could vary at will.
    const std::string_view peer = request.peer_address;
    const int64_t limit = context.config->Server.KeyFailureLimit;
    const auto now = KeyFailureLimiter::Clock::now();
    if (key_failures.Refuses(peer, limit, now)) {
        co_await SendErrorReply(reply, 429, "Too many failed key attempts", "rate_limit_error");
        co_return false;
    }
    // Authorization decides when it is there; Anthropic-style clients send their key as
    // x-api-key instead.
    std::string_view presented = request.headers.Get("Authorization");
    if (!presented.empty()) {
        constexpr std::string_view kBearer = "Bearer ";
        if (presented.starts_with(kBearer)) presented.remove_prefix(kBearer.size());
    } else {
        presented = request.headers.Get("x-api-key");
    }
    if (presented.empty()) {
        key_failures.RecordFailure(peer, limit, now);
        co_await SendErrorReply(reply, 401, "Missing Authorization", "invalid_request_error");
        co_return false;
    }
    const std::string& key = context.config->Server.Key;
    // Constant-time, so the key cannot be guessed byte by byte from reply timing.
    if (!ConstantTimeEquals(presented, key)) {
        key_failures.RecordFailure(peer, limit, now);
        co_await SendErrorReply(reply, 401, "Invalid API Key", "invalid_request_error");
        co_return false;
    }
    // Tavro's own key never goes upstream, whichever header carried it.
    if (ConstantTimeEquals(request.headers.Get("x-api-key"), key)) {
        request.headers.Remove("x-api-key");
    }
    co_return true;
}

}  // namespace tavro::front
