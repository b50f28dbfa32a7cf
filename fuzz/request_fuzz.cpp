// The request head parser, the target decoding and the framing check, fed as front/server.cpp feeds
// them (header limit 1 MiB, no body limit). Properties: no crash; a request parsed from the whole
// input at once and one parsed from small pieces (as a socket may deliver them) end alike with the
// same method, target, version, fields and body; a target that splits has a raw path that begins
// with '/' (or is "*"), and its decoded path is never longer than the raw one and equals it when
// there is no escape; its query, put in an upstream address, is sent as written; its path and
// query composed onto a channel's address read once read as the whole address; a
// Transfer-Encoding the framing check trusts is one the parser reads as chunked.
#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/url.hpp"
#include "fuzz_check.hpp"
#include "http/request_parser.hpp"

namespace {

namespace beast = boost::beast;
using tavro::fuzz::Require;

constexpr std::uint32_t kHeaderLimit = 1u << 20;

struct Outcome {
    bool done = false;
    tavro::http::RequestParser parser;
};

// Feeds `input` in pieces of at most `piece` bytes. Bytes the parser leaves unconsumed stay
// in front of the next piece, as in Beast's own read loop; the end of the input is the end
// of the stream.
void Parse(std::string_view input, size_t piece, Outcome& out) {
    tavro::http::RequestParser& parser = out.parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(boost::none);
    parser.eager(true);
    std::string pending;
    size_t next = 0;
    beast::error_code ec;
    for (;;) {
        while (!pending.empty() && !parser.is_done()) {
            const size_t used = parser.put(boost::asio::buffer(pending), ec);
            pending.erase(0, used);
            if (ec == beast::http::error::need_more) {
                ec = {};
                break;
            }
            if (ec) return;
            if (used == 0) break;
        }
        if (parser.is_done()) {
            out.done = true;
            return;
        }
        if (next == input.size()) {
            if (parser.got_some()) parser.put_eof(ec);
            out.done = !ec && parser.is_done();
            return;
        }
        const size_t take = std::min(piece, input.size() - next);
        pending.append(input.substr(next, take));
        next += take;
    }
}

// A channel's address read once and composed with the request's path and query reads as
// the whole address does, whenever it is composed.
void CheckComposed(std::string_view raw_path, const std::string& query) {
    static const tavro::UrlBase kBases[] = {*tavro::ReadUrlBase("http://h"),
                                            *tavro::ReadUrlBase("https://u:p@H:8443/base/"),
                                            *tavro::ReadUrlBase("http://[::1]/v1")};
    for (const tavro::UrlBase& base : kBases) {
        std::string url = base.text + std::string(raw_path);
        if (!query.empty()) url += "?" + query;
        const std::optional<tavro::UrlParts> composed = tavro::ComposeUrl(base, url);
        if (!composed) continue;
        const tavro::Result<tavro::UrlParts> whole = tavro::ParseUrl(url);
        Require(whole.ok(), "a composed address reads whole too");
        Require(composed->tls == whole->tls && composed->host == whole->host &&
                    composed->host_is_address == whole->host_is_address &&
                    composed->port == whole->port && composed->host_header == whole->host_header &&
                    composed->target == whole->target && composed->origin == whole->origin &&
                    composed->userinfo == whole->userinfo,
                "a composed address reads as the whole address");
    }
}

void CheckTarget(const std::string& target) {
    std::optional<tavro::http::RequestTarget> split = tavro::http::SplitTarget(target);
    if (!split) return;
    const std::string_view raw = split->raw_path;
    Require(raw == "*" || (!raw.empty() && raw.front() == '/'),
            "a split path begins with '/' or is \"*\"");
    const std::string query(split->raw_query);
    tavro::Result<tavro::UrlParts> upstream = tavro::ParseUrl("http://h/p?" + query);
    Require(upstream && upstream->target == "/p?" + query,
            "a client's query goes upstream as written");
    CheckComposed(raw, query);
    std::optional<std::string> path = tavro::http::DecodePath(raw);
    if (!path) {
        Require(raw.find('%') != std::string_view::npos, "only an escape makes a path fail");
        return;
    }
    Require(path->size() <= raw.size(), "a decoded path is never longer than the raw one");
    if (raw.find('%') == std::string_view::npos) {
        Require(*path == raw, "a path without escapes decodes to itself");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    Outcome whole;
    Parse(input, input.size() + 1, whole);
    Outcome pieces;
    Parse(input, 1 + size % 17, pieces);

    // The server looks at the target and the framing as soon as the head is read, whatever
    // the body does.
    if (whole.parser.is_header_done()) {
        CheckTarget(whole.parser.target);
        if (tavro::http::HasSoundFraming(whole.parser) &&
            whole.parser.headers.Contains("Transfer-Encoding")) {
            Require(whole.parser.chunked(), "a trusted Transfer-Encoding is read as chunked");
        }
    }
    Require(whole.done == pieces.done, "pieces and the whole input end alike");
    if (!whole.done) return 0;
    const tavro::http::RequestParser& a = whole.parser;
    const tavro::http::RequestParser& b = pieces.parser;
    Require(a.method == b.method && a.target == b.target && a.version == b.version,
            "pieces and the whole input give the same request line");
    Require(a.body == b.body, "pieces and the whole input give the same body");
    Require(a.headers.size() == b.headers.size(), "pieces and the whole input give the fields");
    for (size_t i = 0; i < a.headers.size(); ++i) {
        Require(a.headers[i].name == b.headers[i].name && a.headers[i].value == b.headers[i].value,
                "pieces and the whole input give the same fields");
    }
    Require(a.keep_alive() == b.keep_alive(), "pieces and the whole input agree on keep-alive");
    return 0;
}
