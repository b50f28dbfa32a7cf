#pragma once
// The client address shown in log lines. Every peer counts as a trusted proxy, so the
// left-most X-Forwarded-For entry wins, then X-Real-IP, then the peer itself.
#include <string>
#include <string_view>

#include "http/exchange.hpp"

namespace tavro::front {

std::string ClientAddress(std::string_view peer, const http::Request& request);

}  // namespace tavro::front
