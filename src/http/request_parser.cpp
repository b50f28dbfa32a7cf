/*
 * Copies each piece of a request that Beast's parser reports into plain strings, then offers
 * checks and conversions on the result. The callbacks fill the record as bytes arrive;
 * HasSoundFraming reads the collected headers and version, so it needs a completely parsed head.
 * SplitTarget and DecodePath are free functions without shared state: the first cuts a target into
 * raw views, the second turns a raw path into bytes.
 */
#include "http/request_parser.hpp"

#include "common/text.hpp"

namespace tavro::http {

namespace beast = boost::beast;

void RequestParser::on_request_impl(beast::http::verb, beast::string_view method_text,
                                    beast::string_view target_text, int http_version,
                                    beast::error_code&) {
    // Beast's views last only for the callback, so the text is copied.
    method.assign(method_text.data(), method_text.size());
    target.assign(target_text.data(), target_text.size());
    version = static_cast<unsigned>(http_version);
}

void RequestParser::on_field_impl(beast::http::field, beast::string_view name,
                                  beast::string_view value, beast::error_code&) {
    headers.Add(std::string(name.data(), name.size()), std::string(value.data(), value.size()));
}

void RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>& length,
                                      beast::error_code&) {
    // The declared length is only a hint: from 64 MiB up nothing is reserved, and the body grows
    // as data really arrives.
    if (length && *length < (64u << 20)) body.reserve(static_cast<size_t>(*length));
}

std::size_t RequestParser::on_body_impl(beast::string_view data, beast::error_code&) {
    body.append(data.data(), data.size());
    // Reporting the full size tells Beast that all of it was consumed.
    return data.size();
}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, beast::string_view data,
                                              beast::error_code&) {
    body.append(data.data(), data.size());
    return data.size();
}

bool HasSoundFraming(const RequestParser& parser) {
    int codings = 0;
    bool only_chunked = false;
    for (const Header& field : parser.headers) {
        if (!EqualsIgnoreCase(field.name, "Transfer-Encoding")) continue;
        ++codings;
        // Overwritten by each such field, which is enough because the result also demands exactly
        // one.
        only_chunked = EqualsIgnoreCase(TrimAsciiSpace(field.value), "chunked");
    }
    if (codings == 0) return true;
    // Beast decides how the body is read; a list it does not read as chunked ("chunked,
    // chunked") leaves the body to Content-Length, so its own view must agree with ours.
    return codings == 1 && only_chunked && parser.version >= 11 && parser.chunked();
}

std::optional<RequestTarget> SplitTarget(std::string_view target) {
    if (target.empty()) return std::nullopt;
    if (target[0] != '/' && target != "*") {
        size_t scheme = target.find("://");
        if (scheme == std::string_view::npos) return std::nullopt;
        size_t slash = target.find('/', scheme + 3);
        target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
    // A fragment is no part of a request target, and a query holding '#' could not be
    // passed upstream as written: it would end the query there.
    if (target.find('#') != std::string_view::npos) return std::nullopt;
    size_t q = target.find('?');
    RequestTarget split;
    // Without '?', q is npos and the whole target is the path. Both views point into the caller's
    // text, which must outlive them.
    split.raw_path = target.substr(0, q);
    split.raw_query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
    return split;
}

std::optional<std::string> DecodePath(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '%') {
            out += raw[i];
            continue;
        }
        // Both digits must exist: "%4" fails, "%41" gives 'A'.
        if (i + 2 >= raw.size()) return std::nullopt;
        int hi = HexValue(raw[i + 1]);
        int lo = HexValue(raw[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += static_cast<char>(hi * 16 + lo);
        // Decoded bytes are not looked at again, so "%2541" yields "%41".
        i += 2;
    }
    return out;
}

}  // namespace tavro::http
