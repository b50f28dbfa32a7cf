#pragma once
// Upstream addresses as the client reads them: where to connect, what to ask for, which
// origin an address belongs to, and where a redirect points. A channel's address is read
// once, when its configuration is installed (UrlBase); each request's address is then
// composed from it and the request's path and query (ComposeUrl).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace tavro {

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

// An address read once, to which paths and queries are appended without reading it again.
// Only a plain address has one: it reads, and carries no query and no fragment, so whatever
// path follows it cannot change how its scheme and authority read.
struct UrlBase {
    std::string text;  // the address as written
    UrlParts parts;    // what ParseUrl reads from it
    std::string path;  // its path as written; empty when it has none
};

// The base of a plain address; none for any other (its requests read their whole address).
std::optional<UrlBase> ReadUrlBase(std::string_view url);

// What ParseUrl(url) reads, when `url` is `base.text` followed by a path that is empty or
// begins with '/' and holds only bytes a path may hold as they are, and then perhaps '?'
// and a query with no '#' and no byte that would break the request line. Only the path and
// query are looked at. None for any other address, which ParseUrl then reads whole (and
// words its failure, if any, about the whole address).
std::optional<UrlParts> ComposeUrl(const UrlBase& base, std::string_view url);

// "scheme://host:port" of an address; empty when it cannot be read (it then matches no
// origin).
std::string OriginOf(std::string_view url);

// The absolute address a Location value points to, read against the address that
// answered with it (RFC 3986, 5.2). Spaces and bytes outside ASCII in the value are
// percent-encoded first, as browsers and curl do.
Result<std::string> RedirectTarget(std::string_view from, std::string_view location);

}  // namespace tavro
