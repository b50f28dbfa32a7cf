#include "front/client_address.hpp"

#include <algorithm>
#include <boost/asio/ip/address.hpp>

#include "common/text.hpp"

namespace tavro::front {

namespace {

bool IsIpAddress(std::string_view text) {
    boost::system::error_code ec;
    boost::asio::ip::make_address(std::string(text), ec);
    return !ec;
}

bool IsTrusted(std::string_view text, const std::vector<IpNetwork>& trusted_proxies) {
    std::optional<IpAddress> address = IpAddress::Parse(text);
    if (!address) return false;
    return std::any_of(trusted_proxies.begin(), trusted_proxies.end(),
                       [&](const IpNetwork& network) { return network.Contains(*address); });
}

// Each proxy appends the address it was reached from, so only the entries right of the
// last untrusted one are vouched for; the rest the client may have written.
std::string FromForwardingHeader(std::string_view value,
                                 const std::vector<IpNetwork>& trusted_proxies) {
    constexpr size_t npos = std::string_view::npos;
    size_t end = value.size();
    for (;;) {
        const size_t comma = end == 0 ? npos : value.rfind(',', end - 1);
        const size_t start = comma == npos ? 0 : comma + 1;
        std::string_view item = TrimAsciiSpace(value.substr(start, end - start));
        if (!IsIpAddress(item)) return {};
        if (comma == npos || !IsTrusted(item, trusted_proxies)) return std::string(item);
        end = comma;
    }
}

}  // namespace

std::string ClientAddress(std::string_view peer, const http::Request& request,
                          const std::vector<IpNetwork>& trusted_proxies) {
    std::string_view host = TrimAsciiSpace(peer);
    if (!IsIpAddress(host)) return {};
    if (IsTrusted(host, trusted_proxies)) {
        for (std::string_view name : {"X-Forwarded-For", "X-Real-IP"}) {
            const std::string* value = request.headers.Find(name);
            if (!value) continue;
            std::string found = FromForwardingHeader(*value, trusted_proxies);
            if (!found.empty()) return found;
        }
    }
    // The peer text is the socket's own address text already: it needs no re-writing.
    return std::string(host);
}

}  // namespace tavro::front
