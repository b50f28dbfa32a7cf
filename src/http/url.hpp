#pragma once
// Upstream addresses as the client reads them: where to connect, what to ask for, which
// origin an address belongs to, and where a redirect points.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace tavro::http {

struct UrlParts {
    bool tls = false;  // https
    // The host to resolve or the address literal, without IPv6 brackets.
    std::string host;
    bool host_is_address = false;  // an IP literal: nothing to resolve, no name to verify
    uint16_t port = 0;             // the scheme's default when the address has none
    // "host[:port]" as the Host header carries it: the port only when the address wrote one
    // other than the default.
    std::string host_header;
    // Path and query as written ("/" for an empty path); the fragment is never sent.
    std::string target;
    // "scheme://host:port", lower-cased, with the default port filled in.
    std::string origin;
    // "user:password" of an address that carries them, percent-decoded; sent as Basic
    // credentials.
    std::string userinfo;
};

// http and https addresses only.
Result<UrlParts> ParseUrl(std::string_view url);

// "scheme://host:port" of an address; empty when it cannot be read (it then matches no
// origin).
std::string OriginOf(std::string_view url);

// The absolute address a Location value points to, read against the address that
// answered with it (RFC 3986, 5.2). Spaces and bytes outside ASCII in the value are
// percent-encoded first, as browsers and curl do.
Result<std::string> RedirectTarget(std::string_view from, std::string_view location);

}  // namespace tavro::http
