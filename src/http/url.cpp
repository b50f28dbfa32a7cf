/*
 * Breaks an absolute http or https address into what a connection and a request need, and resolves
 * redirects to new absolute addresses. OriginOf goes through ParseUrl, so both accept the same
 * addresses and agree on the origin. RedirectTarget does not restrict the scheme of its result;
 * ParseUrl does that once the result is given to it.
 */
#include "http/url.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
// Boost.URL has no compiled library in this Boost; its sources build here, once.
#include <fmt/format.h>

#include <boost/url/src.hpp>

#include "common/text.hpp"

namespace tavro::http {

namespace urls = boost::urls;

Result<UrlParts> ParseUrl(std::string_view url) {
    auto parsed = urls::parse_uri(url);
    if (!parsed) return Error{fmt::format("URL using bad/illegal format: \"{}\"", url)};
    // A view into the caller's text, so whatever parts keeps is copied out of it.
    const urls::url_view& u = *parsed;
    UrlParts parts;
    const std::string scheme = ToLowerUnicode(std::string_view(u.scheme()));
    if (scheme == "https") {
        parts.tls = true;
    } else if (scheme != "http") {
        return Error{fmt::format("Protocol \"{}\" not supported", std::string_view(u.scheme()))};
    }
    if (!u.has_authority() || u.encoded_host().empty()) {
        return Error{fmt::format("No host part in the URL \"{}\"", url)};
    }
    const uint16_t default_port = parts.tls ? 443 : 80;
    parts.port = default_port;
    if (u.has_port()) {
        if (u.port().empty() || u.port_number() == 0) {
            return Error{
                fmt::format("Port number was not a decimal number between 1 and 65535: "
                            "\"{}\"",
                            url)};
        }
        parts.port = u.port_number();
    }
    const auto type = u.host_type();
    parts.host_is_address = type == urls::host_type::ipv4 || type == urls::host_type::ipv6;
    if (type == urls::host_type::ipv6) {
        parts.host = std::string(u.host_address());
    } else if (type == urls::host_type::ipvfuture) {
        return Error{fmt::format("URL using bad/illegal format: \"{}\"", url)};
    } else {
        parts.host = u.host();  // percent-decoded
    }
    // The encoded host keeps the brackets of an IPv6 literal, which a port suffix needs:
    // "[::1]:8080".
    parts.host_header = std::string(u.encoded_host());
    if (parts.port != default_port) parts.host_header += ":" + std::to_string(parts.port);
    parts.target = std::string(u.encoded_path());
    if (parts.target.empty()) parts.target = "/";
    if (u.has_query()) {
        parts.target += '?';
        parts.target += std::string_view(u.encoded_query());
    }
    if (u.has_userinfo()) parts.userinfo = u.userinfo();
    parts.origin = scheme + "://" + ToLowerUnicode(std::string_view(u.encoded_host())) + ":" +
                   std::to_string(parts.port);
    return parts;
}

std::string OriginOf(std::string_view url) {
    auto parts = ParseUrl(url);
    return parts ? parts->origin : std::string();
}

Result<std::string> RedirectTarget(std::string_view from, std::string_view location) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string encoded;
    encoded.reserve(location.size());
    for (unsigned char c : location) {
        // '%' passes unchanged, so existing escapes are not encoded twice; a space becomes %20 and
        // a UTF-8 "é" %C3%A9.
        if (c <= 0x20 || c >= 0x7f) {
            encoded += '%';
            encoded += kHex[c >> 4];
            encoded += kHex[c & 15];
        } else {
            encoded += static_cast<char>(c);
        }
    }
    auto base = urls::parse_uri(from);
    auto reference = urls::parse_uri_reference(encoded);
    urls::url target;
    if (!base || !reference || !urls::resolve(*base, *reference, target)) {
        return Error{fmt::format("cannot follow redirect to \"{}\"", location)};
    }
    target.remove_fragment();
    return std::string(target.buffer());
}

}  // namespace tavro::http
