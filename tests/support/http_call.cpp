/*
 * Speaks HTTP/1.1 over a plain loopback socket, with helpers that build a request and pull the
 * text out of a streamed reply. Received bytes gather in buffer_: ReadResponse cuts one response
 * off its front and leaves the surplus for the next call, ReadUntil looks without removing, and
 * ReadUntilClosed hands over everything. Reads wait in poll with a time limit, so a silent peer
 * leads to an empty result and not to a hang. A failed connect leaves fd_ at -1, which the reading
 * methods check first. Call joins the steps for a single exchange.
 */
#include "support/http_call.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <utility>

namespace tavro::test {

namespace {
bool SameName(std::string_view a, std::string_view b) {
    // Sizes are compared first, so strncasecmp stays within both views, which need not end in a
    // NUL.
    return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}
}  // namespace

// Returns the first match. A missing header and one with an empty value both give an empty string;
// HasHeader tells them apart.
std::string HttpResult::Header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (SameName(key, name)) return value;
    }
    return {};
}

bool HttpResult::HasHeader(std::string_view name) const { return HeaderCount(name) > 0; }

// Headers are kept as a list and not a map, so a name that was sent twice counts as 2.
size_t HttpResult::HeaderCount(std::string_view name) const {
    size_t n = 0;
    for (const auto& [key, value] : headers) n += SameName(key, name) ? 1 : 0;
    return n;
}

TestConnection::TestConnection(int port) {
    // Close-on-exec, so a tavro process started later does not hold the connection open.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd_);
        fd_ = -1;
        return;
    }
    // Turns off Nagle's algorithm, so a small Send right after another goes out at once and does
    // not wait for an acknowledgement.
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

TestConnection::~TestConnection() { Close(); }

// Resetting fd_ makes a second call harmless. Otherwise the destructor could close a descriptor
// number that had since been given to something else.
void TestConnection::Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool TestConnection::Send(std::string_view bytes) {
    while (!bytes.empty()) {
        // send may take just a part of the bytes, so the rest is offered again. MSG_NOSIGNAL turns
        // a write to a closed connection into an error return, where SIGPIPE would end the test
        // program.
        ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

void TestConnection::Reset() {
    if (fd_ < 0) return;
    // Lingering switched on with a time of zero makes close send a reset instead of the normal end
    // of stream.
    linger no_linger{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &no_linger, sizeof no_linger);
    Close();
}

// Ends the sending direction alone: the peer sees the end of the input, while its answer can still
// be read.
void TestConnection::ShutdownSend() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

bool TestConnection::Fill() { return FillWithin(read_timeout_); }

bool TestConnection::FillWithin(std::chrono::milliseconds timeout) {
    char buf[65536];
    pollfd p{fd_, POLLIN, 0};
    // A negative timeout would make poll wait forever, so it is raised to zero. A timeout, a
    // closed connection and an error all come back as false.
    if (::poll(&p, 1, static_cast<int>(std::max<int64_t>(0, timeout.count()))) <= 0) return false;
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    buffer_.append(buf, static_cast<size_t>(n));
    return true;
}

// Parses in place and removes the response from buffer_ at the very end, so a failed read leaves
// the bytes there. no_body is for answers to HEAD, which may announce a length without sending a
// body.
std::optional<HttpResult> TestConnection::ReadResponse(bool no_body) {
    if (fd_ < 0) return std::nullopt;
    size_t head_end;
    while ((head_end = buffer_.find("\r\n\r\n")) == std::string::npos) {
        if (!Fill()) return std::nullopt;
    }
    HttpResult result;
    std::string head = buffer_.substr(0, head_end);
    size_t consumed = head_end + 4;
    size_t line_end = head.find("\r\n");
    result.status_line = head.substr(0, line_end);
    // Skips the nine characters of "HTTP/1.1 ", so "HTTP/1.1 200 OK" gives 200.
    result.status = std::atoi(result.status_line.c_str() + 9);
    size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
        size_t end = head.find("\r\n", pos);
        if (end == std::string::npos) end = head.size();
        std::string line = head.substr(pos, end - pos);
        size_t colon = line.find(':');
        // Without a colon the whole line becomes the name, and the value is empty.
        std::string name = line.substr(0, colon);
        std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        result.headers.emplace_back(name, value);
        pos = end + 2;
    }
    // These statuses have no body whatever their headers say, so waiting for one would run into
    // the timeout.
    bool body_less = no_body || (result.status >= 100 && result.status < 200) ||
                     result.status == 204 || result.status == 304;
    if (body_less) {
        // nothing
    } else if (SameName(result.Header("Transfer-Encoding"), "chunked")) {
        result.chunked = true;
        for (;;) {
            size_t size_end;
            while ((size_end = buffer_.find("\r\n", consumed)) == std::string::npos) {
                if (!Fill()) return std::nullopt;
            }
            size_t size = std::strtoul(buffer_.c_str() + consumed, nullptr, 16);
            size_t data_start = size_end + 2;
            // The extra 2 is the CRLF behind the data. With the size line "5" at 100, size_end is
            // 101, the data is at 103 to 107 and the next size line starts at 110. For the last
            // chunk the same 2 covers the closing empty line.
            while (buffer_.size() < data_start + size + 2) {
                if (!Fill()) return std::nullopt;
            }
            result.body.append(buffer_, data_start, size);
            consumed = data_start + size + 2;
            if (size == 0) break;
        }
    } else if (result.HasHeader("Content-Length")) {
        size_t length = std::strtoul(result.Header("Content-Length").c_str(), nullptr, 10);
        while (buffer_.size() < consumed + length) {
            if (!Fill()) return std::nullopt;
        }
        result.body = buffer_.substr(consumed, length);
        consumed += length;
    } else {
        // With neither framing header the body lasts until the connection closes. A read timeout
        // ends it as well.
        while (Fill()) {
        }
        result.body = buffer_.substr(consumed);
        consumed = buffer_.size();
    }
    // Keeps the response as it came, with head and chunk sizes, for tests that look at the
    // framing.
    result.raw = buffer_.substr(0, consumed);
    buffer_.erase(0, consumed);
    return result;
}

bool TestConnection::ReadUntil(std::string_view text, std::chrono::milliseconds timeout) {
    if (fd_ < 0) return false;
    // One deadline for the whole call, so a peer that sends a little at a time cannot extend the
    // wait. The entire buffer is searched each round, which also finds text split over two
    // receives.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (buffer_.find(text) == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !FillWithin(left)) return false;
    }
    return true;
}

bool TestConnection::ClosedByPeer(std::chrono::milliseconds within) {
    if (fd_ < 0) return true;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(within.count())) <= 0) return false;
    char c;
    // Peeks, so a byte that is waiting stays there for the next read. Zero means the peer ended
    // its side.
    return ::recv(fd_, &c, 1, MSG_PEEK) == 0;
}

std::optional<std::string> TestConnection::ReadUntilClosed() {
    if (fd_ < 0) return std::nullopt;
    char buf[65536];
    for (;;) {
        pollfd p{fd_, POLLIN, 0};
        // The limit applies to each wait, not to the total. On a timeout the bytes so far remain
        // in buffer_.
        if (::poll(&p, 1, static_cast<int>(read_timeout_.count())) <= 0) return std::nullopt;
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) break;  // closed, or reset
        buffer_.append(buf, static_cast<size_t>(n));
    }
    return std::exchange(buffer_, {});
}

std::string BuildRequest(std::string_view method, std::string_view target,
                         const std::vector<std::pair<std::string, std::string>>& headers,
                         std::string_view body, bool keep_alive) {
    std::string out = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
    out += "Host: 127.0.0.1\r\n";
    for (const auto& [name, value] : headers) out += name + ": " + value + "\r\n";
    // A POST without a body still states a length of 0, so the server does not have to guess
    // whether one follows.
    if (!body.empty() || method == "POST")
        out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    if (!keep_alive) out += "Connection: close\r\n";
    out += "\r\n";
    out += body;
    return out;
}

// Searches for text and does not parse JSON: it finds chunks whose delta begins with content, and
// takes everything up to the next quote. Text with an escaped quote would be cut there, so callers
// use plain words.
std::string StreamedText(std::string_view body) {
    std::string text;
    constexpr std::string_view kMarker = R"("delta":{"content":")";
    for (size_t pos = body.find(kMarker); pos != std::string_view::npos;
         pos = body.find(kMarker, pos)) {
        pos += kMarker.size();
        text += body.substr(pos, body.find('"', pos) - pos);
    }
    return text;
}

std::optional<HttpResult> Call(int port, std::string_view method, std::string_view target,
                               const std::vector<std::pair<std::string, std::string>>& headers,
                               std::string_view body) {
    TestConnection connection(port);
    if (!connection.connected()) return std::nullopt;
    if (!connection.Send(BuildRequest(method, target, headers, body))) return std::nullopt;
    // Tells ReadResponse that an answer to HEAD has no body, or it would wait for the announced
    // length.
    return connection.ReadResponse(method == "HEAD");
}

}  // namespace tavro::test
