// The access-key check in front of every /v1 route.
#include "common/text.hpp"
#include "config/config.hpp"
#include "front/routes.hpp"
#include "json/reply.hpp"

namespace tavro::front {

boost::asio::awaitable<bool> AuthMiddleware(http::Request& request, http::Reply& reply) {
    std::string_view presented = request.Header("Authorization");
    if (presented.empty()) {
        co_await SendErrorReply(reply, 401, "Missing Authorization", "invalid_request_error");
        co_return false;
    }
    constexpr std::string_view kBearer = "Bearer ";
    if (presented.starts_with(kBearer)) presented.remove_prefix(kBearer.size());
    // Constant-time, so the key cannot be guessed byte by byte from reply timing.
    if (!ConstantTimeEquals(presented, configManager.GetServerConfig().Key)) {
        co_await SendErrorReply(reply, 401, "Invalid API Key", "invalid_request_error");
        co_return false;
    }
    co_return true;
}

}  // namespace tavro::front
