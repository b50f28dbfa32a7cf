#include "front/client_address.hpp"

#include <boost/asio/ip/address.hpp>

#include "common/text.hpp"

namespace tavro::front {

namespace {

bool IsIpAddress(std::string_view text) {
    boost::system::error_code ec;
    boost::asio::ip::make_address(std::string(text), ec);
    return !ec;
}

// The left-most item of a forwarding header, when every item is an IP address.
std::string FromForwardingHeader(std::string_view value) {
    std::string_view first;
    size_t start = 0;
    for (;;) {
        size_t comma = value.find(',', start);
        std::string_view item = TrimAsciiSpace(value.substr(start, comma - start));
        if (!IsIpAddress(item)) return {};
        if (start == 0) first = item;
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return std::string(first);
}

}  // namespace

std::string ClientAddress(std::string_view peer, const http::Request& request) {
    std::string_view host = TrimAsciiSpace(peer);
    boost::system::error_code ec;
    boost::asio::ip::make_address(std::string(host), ec);
    if (ec) return {};
    for (std::string_view name : {"X-Forwarded-For", "X-Real-IP"}) {
        const std::string* value = request.headers.Find(name);
        if (!value) continue;
        std::string found = FromForwardingHeader(*value);
        if (!found.empty()) return found;
    }
    // The peer text is the socket's own address text already: it needs no re-writing.
    return std::string(host);
}

}  // namespace tavro::front
