#pragma once
// The client address shown in log lines. X-Forwarded-For, then X-Real-IP, count only when
// the peer is a trusted proxy (server.trusted_proxies): a client that reaches us directly
// cannot choose the address its requests are logged with.
#include <string>
#include <string_view>
#include <vector>

#include "common/ip_network.hpp"
#include "http/exchange.hpp"

namespace tavro::front {

// A forwarding header is read from its right end: entries added by trusted proxies are
// passed over, and the first untrusted one is the client (the left-most when all are
// trusted). A header with an entry that is not an address, within that walk, is ignored.
std::string ClientAddress(std::string_view peer, const http::Request& request,
                          const std::vector<IpNetwork>& trusted_proxies);

}  // namespace tavro::front
