/*
 * Sends a JSON error reply in one piece, keeping any content type that was set on it before.
 */
#include "relay/error_reply.hpp"

#include "json/json.hpp"

namespace tavro {

boost::asio::awaitable<void> SendErrorReply(http::Reply& reply, int status,
                                            std::string_view message, std::string_view type) {
    reply.SetContentTypeIfNone(kJsonContentType);
    co_await reply.Send(status, ErrorReplyBody(message, type));
}

}  // namespace tavro
