#include "common/url.hpp"

#include <fmt/format.h>

#include <array>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <charconv>

// Boost.URL has no compiled library in this Boost; its sources build here, once.
#include <boost/url/src.hpp>

#include "common/text.hpp"

namespace tavro {

namespace urls = boost::urls;

namespace {

// Bytes a path may hold as they are in a URL (RFC 3986, 3.3): unreserved, sub-delims, ':',
// '@' and '/'; '%' only before two hex digits. A table, as every request's path is looked at.
constexpr std::array<bool, 256> kPathBytes = [] {
    std::array<bool, 256> table{};
    for (int c = '0'; c <= '9'; ++c) table[c] = true;
    for (int c = 'a'; c <= 'z'; ++c) table[c] = table[c - 'a' + 'A'] = true;
    for (char c : std::string_view("-._~!$&'()*+,;=:@/")) {
        table[static_cast<unsigned char>(c)] = true;
    }
    return table;
}();

bool IsPathByte(unsigned char c) { return kPathBytes[c]; }

// The same for a query, which may also hold '?'.
bool IsQueryByte(unsigned char c) { return c == '?' || IsPathByte(c); }

// Whether every byte of `path` may stand in a path as it is, escapes whole.
bool IsPlainPath(std::string_view path) {
    for (size_t i = 0; i < path.size(); ++i) {
        const auto c = static_cast<unsigned char>(path[i]);
        if (c == '%') {
            if (i + 2 >= path.size() || HexValue(path[i + 1]) < 0 || HexValue(path[i + 2]) < 0) {
                return false;
            }
            i += 2;
        } else if (!IsPathByte(c)) {
            return false;
        }
    }
    return true;
}

// A URL split at its query, which is kept as written.
struct QuerySplit {
    std::string_view parseable;  // the URL, or `escaped` when its query needed escaping
    std::string_view raw_query;  // as written, without '?'
    bool has_query = false;
    std::string escaped;
};

// Clients write bytes in a query that a URL parser refuses but a request line carries as
// they are ('|', '{', '"', a lone '%', bytes past ASCII), and the query goes upstream as the
// client sent it. Those bytes are escaped only for parsing. False for a byte that would
// break the request line (controls, blanks).
bool SplitQuery(std::string_view url, QuerySplit& split) {
    split.parseable = url;
    const size_t mark = url.find_first_of("?#");
    if (mark == std::string_view::npos || url[mark] == '#') return true;
    const size_t end = url.find('#', mark);
    split.has_query = true;
    split.raw_query = url.substr(mark + 1, end == std::string_view::npos ? end : end - mark - 1);
    const std::string_view query = split.raw_query;
    auto kept = [&](size_t i) {
        const auto c = static_cast<unsigned char>(query[i]);
        if (c == '%') {
            return i + 2 < query.size() && HexValue(query[i + 1]) >= 0 &&
                   HexValue(query[i + 2]) >= 0;
        }
        return IsQueryByte(c);
    };
    bool plain = true;
    for (size_t i = 0; i < query.size(); ++i) {
        const auto c = static_cast<unsigned char>(query[i]);
        if (c <= 0x20 || c == 0x7f) return false;
        if (!kept(i)) plain = false;
    }
    if (plain) return true;
    static constexpr char kHex[] = "0123456789ABCDEF";
    split.escaped.reserve(url.size() + 16);
    split.escaped.append(url.substr(0, mark + 1));
    for (size_t i = 0; i < query.size(); ++i) {
        const auto c = static_cast<unsigned char>(query[i]);
        if (kept(i)) {
            split.escaped += static_cast<char>(c);
        } else {
            split.escaped += '%';
            split.escaped += kHex[c >> 4];
            split.escaped += kHex[c & 15];
        }
    }
    if (end != std::string_view::npos) split.escaped.append(url.substr(end));
    split.parseable = split.escaped;
    return true;
}

}  // namespace

Result<UrlParts> ParseUrl(std::string_view url) {
    QuerySplit split;
    if (!SplitQuery(url, split)) {
        return Error{fmt::format("URL using bad/illegal format: \"{}\"", url)};
    }
    auto parsed = urls::parse_uri(split.parseable);
    if (!parsed) return Error{fmt::format("URL using bad/illegal format: \"{}\"", url)};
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
        // Read here: the parser's own number wraps past 65535 (99999 would become 34463).
        const std::string_view digits = u.port();
        unsigned long number = 0;
        const auto [end, error] =
            std::from_chars(digits.data(), digits.data() + digits.size(), number);
        if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() ||
            number == 0 || number > 65535) {
            return Error{
                fmt::format("Port number was not a decimal number between 1 and 65535: "
                            "\"{}\"",
                            url)};
        }
        parts.port = static_cast<uint16_t>(number);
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
    parts.host_header = std::string(u.encoded_host());
    if (parts.port != default_port) parts.host_header += ":" + std::to_string(parts.port);
    parts.target = std::string(u.encoded_path());
    if (parts.target.empty()) parts.target = "/";
    if (split.has_query) {
        parts.target += '?';
        parts.target += split.raw_query;
    }
    if (u.has_userinfo()) parts.userinfo = u.userinfo();
    parts.origin = scheme + "://" + ToLowerUnicode(std::string_view(u.encoded_host())) + ":" +
                   std::to_string(parts.port);
    return parts;
}

std::optional<UrlBase> ReadUrlBase(std::string_view url) {
    if (url.find_first_of("?#") != std::string_view::npos) return std::nullopt;
    Result<UrlParts> parts = ParseUrl(url);
    if (!parts) return std::nullopt;
    UrlBase base{std::string(url), std::move(*parts), {}};
    // The target is "/" for an empty path too; the authority holds no '/', so a path that
    // was written makes the address end with it.
    if (base.parts.target != "/" || url.back() == '/') base.path = base.parts.target;
    return base;
}

// Exact because of what the base and the rest may hold: no '?' or '#' before the rest's
// '?', so ParseUrl splits the query where it is here; a path that begins with '/' ends no
// authority early; a path of plain bytes after the base's own reads as written; a query
// without blanks, controls and '#' is kept whole, as written.
std::optional<UrlParts> ComposeUrl(const UrlBase& base, std::string_view url) {
    if (!url.starts_with(base.text)) return std::nullopt;
    const std::string_view rest = url.substr(base.text.size());
    const size_t mark = rest.find('?');
    const std::string_view path = rest.substr(0, mark);
    if (!path.empty() && path.front() != '/') return std::nullopt;
    if (!IsPlainPath(path)) return std::nullopt;
    if (mark != std::string_view::npos) {
        for (const char ch : rest.substr(mark + 1)) {
            const auto c = static_cast<unsigned char>(ch);
            if (c <= 0x20 || c == 0x7f || c == '#') return std::nullopt;
        }
    }
    std::optional<UrlParts> parts(std::in_place, base.parts);
    std::string& target = parts->target;
    target.clear();
    target.reserve(base.path.size() + rest.size() + 1);
    target.append(base.path).append(path);
    if (target.empty()) target = "/";
    if (mark != std::string_view::npos) target.append(rest.substr(mark));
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
        if (c <= 0x20 || c >= 0x7f) {
            encoded += '%';
            encoded += kHex[c >> 4];
            encoded += kHex[c & 15];
        } else {
            encoded += static_cast<char>(c);
        }
    }
    // A query that SplitQuery refuses fails the parse as well.
    QuerySplit base_split;
    SplitQuery(from, base_split);
    auto base = urls::parse_uri(base_split.parseable);
    auto reference = urls::parse_uri_reference(encoded);
    urls::url target;
    if (!base || !reference || !urls::resolve(*base, *reference, target)) {
        return Error{fmt::format("cannot follow redirect to \"{}\"", location)};
    }
    target.remove_fragment();
    return std::string(target.buffer());
}

}  // namespace tavro
