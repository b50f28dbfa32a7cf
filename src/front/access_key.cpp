// The access-key check in front of every /v1 route.
#include "common/text.hpp"
#include "front/routes.hpp"

namespace tavro::front {

boost::asio::awaitable<bool> AuthMiddleware(RequestContext& context, http::Request& request,
                                            http::Reply& reply) {
    std::string_view presented = request.headers.Get("Authorization");
    if (presented.empty()) {
        co_await http::SendErrorReply(reply, 401, "Missing Authorization", "invalid_request_error");
        co_return false;
    }
    constexpr std::string_view kBearer = "Bearer ";
    if (presented.starts_with(kBearer)) presented.remove_prefix(kBearer.size());
    // Constant-time, so the key cannot be guessed byte by byte from reply timing.
    if (!ConstantTimeEquals(presented, context.config->Server.Key)) {
        co_await http::SendErrorReply(reply, 401, "Invalid API Key", "invalid_request_error");
        co_return false;
    }
    co_return true;
}

}  // namespace tavro::front
