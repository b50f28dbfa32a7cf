/*
 * Builds and writes the server's replies, whole or streamed, and filters an upstream answer's
 * headers onto them. Headers gather in the reply until Head turns them into text, adding the
 * framing lines that match how the body is sent. Send does that in one write; BeginStream just
 * marks the stream open, and the first WriteChunk, or EndStream or AbortStream if no piece came,
 * sends the head. `phase_` moves on before the head's write is awaited, so a repeated Send or
 * BeginStream finds the reply already started.
 */
#include "http/exchange.hpp"

#include <fmt/compile.h>
#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <iterator>
#include <vector>

#include "common/log.hpp"
#include "common/service_metrics.hpp"
#include "common/text.hpp"

namespace tavro::http {

asio::awaitable<Result<std::string>> Request::ReadBody() const {
    // A request without a source counts as one with an empty body, not as an error.
    if (!body_source) co_return std::string();
    co_return co_await body_source->ReadBody();
}

void Reply::SetHeader(std::string_view name, std::string_view value) {
    if (value.empty()) {
        headers_.Remove(name);
    } else {
        headers_.Set(CanonicalHeaderName(name), std::string(value));
    }
}

void Reply::SetContentTypeIfNone(std::string_view value) {
    // Presence counts, not content: an empty value set here before also blocks a later one.
    if (headers_.Contains("Content-Type")) return;
    headers_.Add("Content-Type", std::string(value));
}

namespace {

// The Date header value, formatted once per second per thread.
std::string_view HttpDate() {
    thread_local std::time_t cached_at = 0;
    thread_local char text[40];
    std::time_t now = std::time(nullptr);
    // The buffer belongs to the thread and is rewritten by a call in a later second, so the
    // returned view has to be copied at once, as Head does.
    if (now != cached_at) {
        std::tm utc{};
        gmtime_r(&now, &utc);
        std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
        cached_at = now;
    }
    return text;
}

bool HasNoBody(int status) {
    return (status >= 100 && status < 200) || status == 204 || status == 304;
}

}  // namespace

std::string Reply::Head(int status, Framing framing, size_t content_length) const {
    std::string head;
    head.reserve(256);
    fmt::format_to(std::back_inserter(head), FMT_COMPILE("HTTP/1.1 {} {}\r\n"), status,
                   StatusText(status));
    for (const auto& [key, value] : headers_) {
        // Framing is ours to decide from what is actually written.
        if (EqualsIgnoreCase(key, "Content-Length") || EqualsIgnoreCase(key, "Transfer-Encoding") ||
            EqualsIgnoreCase(key, "Connection")) {
            continue;
        }
        head += key;
        head += ": ";
        head += value;
        head += "\r\n";
    }
    // A Date set by a handler or copied from the upstream is kept.
    if (!headers_.Contains("Date")) {
        head += "Date: ";
        head += HttpDate();
        head += "\r\n";
    }
    // kNone and kClose add no line: the first has no body, the second ends it by closing the
    // connection.
    if (framing == Framing::kLength) {
        fmt::format_to(std::back_inserter(head), FMT_COMPILE("Content-Length: {}\r\n"),
                       content_length);
    } else if (framing == Framing::kChunked) {
        head += "Transfer-Encoding: chunked\r\n";
    }
    // The client learns of it here, so set_keep_alive has to come before the head is built.
    if (!keep_alive_) {
        head += "Connection: close\r\n";
    } else if (streaming()) {
        head += "Connection: keep-alive\r\n";
    }
    head += "\r\n";
    return head;
}

asio::awaitable<void> Reply::Send(int status, std::string_view body) {
    if (started()) co_return;
    phase_ = Phase::kWhole;
    status_ = status;
    std::string head;
    if (HasNoBody(status)) {
        head = Head(status, Framing::kNone, 0);
        body = {};
    } else {
        head = Head(status, Framing::kLength, body.size());
    }
    // Comes after Head, so that a HEAD reply for a 512-byte body still says Content-Length: 512.
    if (head_only_) body = {};
    if (!co_await transport_.Write(head, body, {})) failed_ = true;
}

// Covers a stream dropped without EndStream or AbortStream, which would otherwise stay in the
// count.
Reply::~Reply() { StopCountingStream(); }

void Reply::StopCountingStream() {
    if (!counted_in_flight_) return;
    counted_in_flight_ = false;
    metrics::CountStreamEnded();
}

// Writes nothing yet, so headers can still be set until the first piece.
void Reply::BeginStream(int status) {
    if (started()) return;
    phase_ = Phase::kStreamBegun;
    status_ = status;
    counted_in_flight_ = true;
    metrics::CountStreamBegun();
    // Without chunked framing only the end of the connection can end the body.
    if (!chunked_) keep_alive_ = false;
}

asio::awaitable<void> Reply::WriteChunk(std::string_view data) {
    // An empty piece must not go out: as a chunk of size 0 it would end the body.
    if (!StreamOpen() || failed_ || data.empty()) co_return;
    std::string frame;
    if (phase_ == Phase::kStreamBegun) {
        frame = Head(status_, chunked_ ? Framing::kChunked : Framing::kClose, 0);
        phase_ = Phase::kStreaming;
    }
    bool written = false;
    if (!chunked_) {
        written = co_await transport_.Write(frame, data, {});
    } else {
        char size_line[24];
        // 300 bytes give "12c" and CRLF; the largest 64-bit size takes 16 hex digits and CRLF, 18
        // characters, which fits.
        frame.append(size_line, fmt::format_to(size_line, FMT_COMPILE("{:x}\r\n"), data.size()));
        // One write for the chunk header, the data and its trailing CRLF.
        written = co_await transport_.Write(frame, data, "\r\n");
    }
    if (!written) {
        failed_ = true;
        co_return;
    }
    // Timed from the making of the reply to its first piece written with success, once per reply.
    if (!piece_written_) {
        piece_written_ = true;
        metrics::ObserveStreamFirstByte(std::chrono::steady_clock::now() - begun_);
    }
    metrics::CountStreamPiece(data.size());
}

asio::awaitable<void> Reply::EndStream() {
    StopCountingStream();
    if (!StreamOpen() || failed_) co_return;
    const bool head_written = phase_ == Phase::kStreaming;
    phase_ = Phase::kStreamEnded;
    std::string frame;
    if (!head_written) frame = Head(status_, chunked_ ? Framing::kChunked : Framing::kClose, 0);
    // The zero-size chunk ends the body. An unchunked stream whose head is out has nothing left to
    // write; closing the connection ends it.
    if (chunked_) frame += "0\r\n\r\n";
    if (!frame.empty() && !co_await transport_.Write(frame, {}, {})) failed_ = true;
}

asio::awaitable<void> Reply::AbortStream() {
    StopCountingStream();
    if (!StreamOpen()) co_return;
    const bool head_written = phase_ == Phase::kStreaming;
    phase_ = Phase::kStreamEnded;
    // Set before Head, so that a head still to be written says Connection: close.
    keep_alive_ = false;
    if (failed_ || head_written) co_return;
    const std::string head = Head(status_, chunked_ ? Framing::kChunked : Framing::kClose, 0);
    if (!co_await transport_.Write(head, {}, {})) failed_ = true;
}

// For an unlisted code such as 418, Head writes "HTTP/1.1 418 ", keeping the space before the
// missing phrase.
std::string_view StatusText(int status) {
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non-Authoritative Information";
        case 204: return "No Content";
        case 206: return "Partial Content";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 413: return "Request Entity Too Large";
        case 415: return "Unsupported Media Type";
        case 422: return "Unprocessable Entity";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        default: return "";
    }
}

namespace {

// Plain ASCII ranges rather than isalnum, which depends on the locale. Colon, space and control
// characters are refused.
bool IsTokenChar(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    switch (c) {
        case '!':
        case '#':
        case '$':
        case '%':
        case '&':
        case '\'':
        case '*':
        case '+':
        case '-':
        case '.':
        case '^':
        case '_':
        case '`':
        case '|':
        case '~': return true;
        default: return false;
    }
}

bool IsToken(std::string_view text) {
    // all_of is true for empty text, hence the separate test.
    return !text.empty() && std::all_of(text.begin(), text.end(), IsTokenChar);
}

// Content-Length is no hop-by-hop field, but it is dropped here too, as Head writes the reply's
// own.
bool IsHopByHop(std::string_view name, const std::vector<std::string_view>& named) {
    for (std::string_view hop :
         {"Connection", "Keep-Alive", "Transfer-Encoding", "TE", "Trailer", "Upgrade",
          "Proxy-Authenticate", "Proxy-Authorization", "Content-Length"}) {
        if (EqualsIgnoreCase(name, hop)) return true;
    }
    return std::any_of(named.begin(), named.end(),
                       [&](std::string_view item) { return EqualsIgnoreCase(item, name); });
}

}  // namespace

void CopyUpstreamHeaders(const HeaderList& upstream, Reply& reply) {
    // Fields the upstream's Connection header names are hop-by-hop as well.
    std::vector<std::string_view> named;
    // A pass of its own, as Connection may come after the fields it names: with "Connection:
    // close, X-Trace", `named` holds both items and X-Trace is left behind. The views point into
    // `upstream`, which outlives them.
    for (const Header& field : upstream) {
        if (!EqualsIgnoreCase(field.name, "Connection")) continue;
        ForEachListItem(field.value, [&](std::string_view item) { named.push_back(item); });
    }
    for (const Header& field : upstream) {
        if (!IsToken(field.name) || BreaksHeaderLine(field.value)) {
            LogDebug("⚠️ 丢弃上游响应头 {}: 名称或值不合规", Shown(field.name));
            continue;
        }
        if (IsHopByHop(field.name, named)) continue;
        // An empty value removes the field from the reply, even one a handler set before.
        reply.SetHeader(field.name, field.value);
    }
}

}  // namespace tavro::http
