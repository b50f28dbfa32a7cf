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
    const std::string_view x_api_key = request.headers.Get("x-api-key");
    const bool sent_as_x_api_key = presented.empty();
    if (!presented.empty()) {
        constexpr std::string_view kBearer = "Bearer ";
        if (presented.starts_with(kBearer)) presented.remove_prefix(kBearer.size());
    } else {
        presented = x_api_key;
    }
    if (presented.empty()) {
        key_failures.RecordFailure(peer, limit, now);
        co_await SendErrorReply(reply, 401, "Missing Authorization", "invalid_request_error");
        co_return false;
    }
    const std::string& key = context.config->Server.Key;
    const ClientKeyTable& client_keys = context.config->Keys;
    // Constant-time, so the key cannot be guessed byte by byte from reply timing; a client
    // key is found by its digest, which tells a guesser nothing either.
    if (ConstantTimeEquals(presented, key)) {
        context.key_name = kDefaultKeyName;
    } else if (const ClientKey* client_key = client_keys.Admit(presented)) {
        context.key_name = client_key->Name;
        context.client_key = client_key;
    } else {
        key_failures.RecordFailure(peer, limit, now);
        co_await SendErrorReply(reply, 401, "Invalid API Key", "invalid_request_error");
        co_return false;
    }
    // Tavro's own keys never go upstream, whichever header carried them; any other x-api-key
    // is the client's own, for the upstream.
    const bool own_key = sent_as_x_api_key || ConstantTimeEquals(x_api_key, key) ||
                         (!client_keys.empty() && !x_api_key.empty() &&
                          client_keys.Find(Sha256(x_api_key)) != nullptr);
    if (own_key) request.headers.Remove("x-api-key");
    co_return true;
}

}  // namespace tavro::front
