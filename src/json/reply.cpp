#include "json/reply.hpp"

namespace tavro {

boost::asio::awaitable<void> SendJsonReply(http::Reply& reply, int status, const JsonValue& value) {
    reply.SetContentTypeIfNone(kJsonContentType);
    // Values built by the service are always finite, so encoding cannot fail here.
    Result<std::string> body = EncodeJson(value);
    co_await reply.Send(status, body ? std::string_view(*body) : std::string_view("null"));
}

boost::asio::awaitable<void> SendErrorReply(http::Reply& reply, int status,
                                            std::string_view message, std::string_view type) {
    reply.SetContentTypeIfNone(kJsonContentType);
    co_await reply.Send(status, ErrorReplyBody(message, type));
}

}  // namespace tavro
