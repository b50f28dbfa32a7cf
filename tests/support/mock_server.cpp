/*
 * Accepts loopback connections, runs a handler on each parsed request, and builds the raw response
 * bytes such a handler can send. The constructor binds and listens before it starts the accept
 * thread, so the port is known and connectable once the object exists. The accept thread starts
 * one serving thread per connection, which reads a request, records it, calls the handler and
 * repeats. One mutex guards the recorded requests and the descriptor in each connection entry, so
 * a shutdown, a reset and the final close of a descriptor cannot overlap. The string builders at
 * the end touch none of this state.
 */
#include "support/mock_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "common/text.hpp"

namespace tavro::test {

namespace {

// Reads more bytes into `buffer`; false at end of stream or on error.
bool Fill(int fd, std::string& buffer) {
    char chunk[65536];
    // Returns after the first successful recv, however few bytes it brought, so callers loop until
    // they have what they need.
    for (;;) {
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n > 0) {
            buffer.append(chunk, static_cast<size_t>(n));
            return true;
        }
        if (n < 0 && errno == EINTR) continue;
        return false;
    }
}

// Takes one CRLF-terminated line off the front of `buffer`, reading as needed.
bool TakeLine(int fd, std::string& buffer, std::string& line) {
    size_t end;
    // The search starts over after each read, so a CRLF whose two bytes arrive in separate reads
    // is still found. Bytes after the line stay in `buffer` for the next call.
    while ((end = buffer.find("\r\n")) == std::string::npos) {
        if (!Fill(fd, buffer)) return false;
    }
    line.assign(buffer, 0, end);
    buffer.erase(0, end + 2);
    return true;
}

// Moves exactly `count` bytes from the front of `buffer` to the end of `out`. Appending is what
// lets repeated calls join the chunks of a body. On false, `out` is unchanged.
bool TakeBytes(int fd, std::string& buffer, size_t count, std::string& out) {
    while (buffer.size() < count) {
        if (!Fill(fd, buffer)) return false;
    }
    out.append(buffer, 0, count);
    buffer.erase(0, count);
    return true;
}

// Reads one request; false when the peer closed or sent something unreadable.
bool ReadRequest(int fd, std::string& buffer, MockRequest& request) {
    std::string line;
    do {  // tolerate stray blank lines between requests
        if (!TakeLine(fd, buffer, line)) return false;
    } while (line.empty());
    // For "GET /a?x=1 HTTP/1.1" the spaces are at 3 and 10, which gives the target "/a?x=1", the
    // path "/a" and the query "x=1". With no space at all, `first + 1` wraps to 0 and the second
    // search fails too.
    size_t first = line.find(' ');
    size_t second = line.find(' ', first + 1);
    if (first == std::string::npos || second == std::string::npos) return false;
    request.method = line.substr(0, first);
    request.target = line.substr(first + 1, second - first - 1);
    size_t question = request.target.find('?');
    request.path = request.target.substr(0, question);
    request.query = question == std::string::npos ? "" : request.target.substr(question + 1);
    for (;;) {
        if (!TakeLine(fd, buffer, line)) return false;
        if (line.empty()) break;
        size_t colon = line.find(':');
        if (colon == std::string::npos) return false;
        request.headers.emplace_back(
            line.substr(0, colon),
            std::string(TrimAsciiSpace(std::string_view(line).substr(colon + 1))));
    }
    // Chunked coding is looked at first, so a request with both headers is framed by its chunks
    // and its Content-Length is not used.
    if (EqualsIgnoreCase(request.Header("Transfer-Encoding"), "chunked")) {
        for (;;) {
            if (!TakeLine(fd, buffer, line)) return false;
            // strtoul stops at the first character that is not a hex digit, so a chunk extension
            // is ignored: "1a;x=1" gives 26.
            size_t size = std::strtoul(line.c_str(), nullptr, 16);
            if (size == 0) {
                do {  // trailers up to the blank line
                    if (!TakeLine(fd, buffer, line)) return false;
                } while (!line.empty());
                return true;
            }
            std::string crlf;
            // The CRLF behind the chunk data has to be consumed too. Left in place, it would be
            // taken as an empty size line, parsed as 0, and end the body early.
            if (!TakeBytes(fd, buffer, size, request.body) || !TakeBytes(fd, buffer, 2, crlf))
                return false;
        }
    }
    if (request.HasHeader("Content-Length")) {
        size_t length = std::strtoul(request.Header("Content-Length").c_str(), nullptr, 10);
        return TakeBytes(fd, buffer, length, request.body);
    }
    // Without either framing header the request has no body, and the bytes that follow belong to
    // the next request.
    return true;
}

std::string_view ReasonPhrase(int status) {
    switch (status) {
        case 100: return "Continue";
        case 103: return "Early Hints";
        case 200: return "OK";
        case 201: return "Created";
        case 204: return "No Content";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 429: return "Too Many Requests";
        case 500: return "Internal Server Error";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        default: return "Status";
    }
}

// Leaves out the blank line that ends the header section, so that callers can add their framing
// header first and then close the section themselves.
std::string Head(int status, const std::vector<std::pair<std::string, std::string>>& headers) {
    std::string out =
        "HTTP/1.1 " + std::to_string(status) + " " + std::string(ReasonPhrase(status)) + "\r\n";
    for (const auto& [name, value] : headers) out += name + ": " + value + "\r\n";
    return out;
}

}  // namespace

std::string MockRequest::Header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (EqualsIgnoreCase(key, name)) return value;
    }
    return "";
}

bool MockRequest::HasHeader(std::string_view name) const {
    for (const auto& header : headers) {
        if (EqualsIgnoreCase(header.first, name)) return true;
    }
    return false;
}

// send may accept only part of the data, so the loop drops what went out and goes on with the
// rest. MSG_NOSIGNAL turns a write to a vanished peer into an error instead of a SIGPIPE that
// would end the test process. Once `broken_` is set, later calls send nothing.
void MockConnection::Write(std::string_view raw_bytes) {
    while (!raw_bytes.empty() && !broken_) {
        ssize_t n = ::send(fd_, raw_bytes.data(), raw_bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            broken_ = true;
            return;
        }
        raw_bytes.remove_prefix(static_cast<size_t>(n));
    }
}

void MockConnection::Close() {
    if (closed_) return;
    closed_ = true;
    // This only shuts the socket down. Serve closes the descriptor after the handler has returned,
    // so the number cannot be reused while the handler still holds it.
    server_.ShutdownConn(fd_);
}

void MockConnection::Reset() {
    if (reset_) return;
    // The flags keep later calls away from the descriptor number: Close returns at once, Write
    // sends nothing, and WaitPeerClosed reports true without polling.
    reset_ = true;
    closed_ = true;
    broken_ = true;
    server_.ResetConn(fd_);
}

bool MockConnection::Sleep(std::chrono::milliseconds duration) {
    std::unique_lock lock(server_.mutex_);
    // wait_for returns the predicate's value, so a full wait gives false and is negated to true.
    // The mutex is released while waiting, so sleeping handlers do not hold up other connections.
    return !server_.stop_cv_.wait_for(lock, duration, [this] { return server_.stopping_.load(); });
}

bool MockConnection::WaitPeerClosed(std::chrono::milliseconds timeout) {
    if (reset_) return true;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    char scratch[65536];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || server_.stopping_) return false;
        pollfd p{fd_, POLLIN, 0};
        // Waits in slices of at most 50 ms, because nothing else wakes this poll when only
        // `stopping_` changes. The loop head then checks the deadline and the flag again.
        int ready = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 50)));
        if (ready <= 0) continue;
        ssize_t n = ::recv(fd_, scratch, sizeof scratch, 0);
        // A read of 0 is an orderly end. Errors such as ECONNRESET also count as closed, while
        // EINTR and EAGAIN just lead to another round.
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return true;
    }
}

MockServer::MockServer(MockHandler handler) : handler_(std::move(handler)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) throw std::runtime_error("mock server: socket failed");
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 makes the kernel choose an unused port; getsockname below reads the choice back into
    // `address`.
    address.sin_port = 0;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listen_fd_, 1024) != 0) {
        ::close(listen_fd_);
        throw std::runtime_error("mock server: bind/listen failed");
    }
    socklen_t length = sizeof address;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // Started last, because AcceptLoop uses the listening socket and members declared after
    // `accept_thread_`, all of which must be ready by then.
    accept_thread_ = std::thread([this] { AcceptLoop(); });
}

MockServer::~MockServer() {
    {
        // The flag changes under the mutex so that a Sleep call cannot check it, miss the
        // notification and then wait out its full duration.
        std::lock_guard lock(mutex_);
        stopping_ = true;
        stop_cv_.notify_all();
    }
    ::shutdown(listen_fd_, SHUT_RDWR);  // wakes the blocked accept
    // Once this thread has ended, `conns_` neither grows nor shrinks, which is what lets the last
    // loop walk it without the lock.
    accept_thread_.join();
    ::close(listen_fd_);
    {
        std::lock_guard lock(mutex_);
        for (auto& conn : conns_) {
            if (conn->fd >= 0) ::shutdown(conn->fd, SHUT_RDWR);
        }
    }
    // The mutex must not be held while joining: each Serve thread takes it to record requests and
    // to finish.
    for (auto& conn : conns_) {
        if (conn->thread.joinable()) conn->thread.join();
    }
}

std::string MockServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<MockRequest> MockServer::requests() const {
    // Hands out a copy made under the lock, so a test can inspect it while connections go on
    // recording.
    std::lock_guard lock(mutex_);
    return requests_;
}

void MockServer::ShutdownConn(int fd) {
    std::lock_guard lock(mutex_);
    ::shutdown(fd, SHUT_RDWR);
}

void MockServer::ResetConn(int fd) {
    std::lock_guard lock(mutex_);
    for (auto& conn : conns_) {
        // Closed entries hold -1, so a descriptor number that the kernel has reused matches only
        // its present owner.
        if (conn->fd != fd) continue;
        // With a zero linger time, close discards unsent data and sends RST instead of FIN.
        linger no_linger{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &no_linger, sizeof no_linger);
        ::close(fd);
        // Tells Serve and the destructor that this descriptor is already closed and must not be
        // touched again.
        conn->fd = -1;
        return;
    }
}

void MockServer::AcceptLoop() {
    for (;;) {
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        // Checked whether or not accept succeeded: a connection that slips in during shutdown is
        // closed here, since no thread will serve it.
        if (stopping_) {
            if (fd >= 0) ::close(fd);
            return;
        }
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            // When descriptors run out, the connection stays queued and accept would fail again at
            // once. The pause avoids a busy loop and gives other connections time to close.
            if (errno == EMFILE || errno == ENFILE) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
            return;
        }
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        size_t index = connections_++;
        // Join the threads of connections that ended, so a long test does not pile them up.
        for (auto it = conns_.begin(); it != conns_.end();) {
            // Only this thread changes the list while it runs, so it reads it without the lock.
            // The erase takes the lock because ResetConn may be walking the list. The join comes
            // before the lock, and before the erase destroys the thread object.
            if ((*it)->finished) {
                (*it)->thread.join();
                std::lock_guard lock(mutex_);
                it = conns_.erase(it);
            } else {
                ++it;
            }
        }
        auto conn = std::make_unique<Conn>();
        conn->fd = fd;
        // The entry keeps its address when the unique_ptr moves into the list, and it is erased
        // only after its thread has finished, so Serve can hold this pointer.
        Conn* raw = conn.get();
        {
            std::lock_guard lock(mutex_);
            conns_.push_back(std::move(conn));
        }
        // The entry is in the list before its thread starts, so ResetConn finds it even when the
        // handler resets at once.
        raw->thread = std::thread([this, raw, index] { Serve(raw, index); });
    }
}

void MockServer::Serve(Conn* conn, size_t index) {
    int fd = conn->fd;
    MockConnection connection(*this, fd, index);
    // Lives as long as the connection, because one read may bring the start of the next request
    // along with the current one.
    std::string buffer;
    while (!stopping_ && !connection.closed()) {
        // A fresh object each round, since ReadRequest appends to the headers and the body.
        MockRequest request;
        if (!ReadRequest(fd, buffer, request)) break;
        request.connection = index;
        {
            // Recorded before the handler runs, so a test that has received the answer already
            // finds its request in requests().
            std::lock_guard lock(mutex_);
            requests_.push_back(request);
        }
        try {
            handler_(request, connection);
        } catch (const std::exception& e) {
            // A failing script must not take the whole test process down with it.
            std::fprintf(stderr, "mock server: handler failed: %s\n", e.what());
            connection.Close();
        }
        if (EqualsIgnoreCase(request.Header("Connection"), "close")) break;
    }
    std::lock_guard lock(mutex_);
    if (conn->fd >= 0) ::close(fd);  // a reset connection is closed already
    conn->fd = -1;
    // Set after the descriptor is dealt with, because AcceptLoop may join this thread and erase
    // the entry once it sees the flag.
    conn->finished = true;
}

std::string HttpResponse(int status,
                         const std::vector<std::pair<std::string, std::string>>& headers,
                         std::string_view body) {
    std::string out = Head(status, headers);
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    out += body;
    return out;
}

std::string ChunkedHead(int status,
                        const std::vector<std::pair<std::string, std::string>>& headers) {
    return Head(status, headers) + "Transfer-Encoding: chunked\r\n\r\n";
}

std::string Chunk(std::string_view data) {
    if (data.empty()) return "";
    char size[32];
    // The size line is in hex: 26 bytes of data give "1a".
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    std::string out = size;
    out += data;
    out += "\r\n";
    return out;
}

std::string LastChunk() { return "0\r\n\r\n"; }

std::string Gzip(std::string_view data) {
    z_stream stream{};
    // 15 is the largest window, and adding 16 makes zlib write a gzip header and trailer instead
    // of its own.
    if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
        Z_OK) {
        throw std::runtime_error("gzip: deflateInit2 failed");
    }
    // deflateBound gives enough room for a single finishing call, so any result other than
    // Z_STREAM_END below is an error.
    std::string out(deflateBound(&stream, data.size()), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    int rc = deflate(&stream, Z_FINISH);
    deflateEnd(&stream);
    if (rc != Z_STREAM_END) throw std::runtime_error("gzip: deflate failed");
    out.resize(stream.total_out);
    return out;
}

namespace {

// Raw deflate of `data` ended by a full flush: it refers to nothing before it, so copies of
// it can follow one another in one stream.
std::string DeflateAlone(std::string_view data, int flush) {
    z_stream stream{};
    // Negative window bits select raw deflate without header or trailer, which GzipRepeated writes
    // itself, once for the whole stream.
    if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw std::runtime_error("gzip: deflateInit2 failed");
    }
    std::string out(deflateBound(&stream, data.size()) + 16, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&stream, flush);
    deflateEnd(&stream);
    // A flush that leaves the stream open returns Z_OK, and Z_FINISH returns Z_STREAM_END, so both
    // are accepted.
    if (rc != Z_OK && rc != Z_STREAM_END) throw std::runtime_error("gzip: deflate failed");
    out.resize(stream.total_out);
    return out;
}

void AppendLittleEndian32(std::string& out, uint32_t value) {
    // Lowest byte first: 0x01020304 is written as 04 03 02 01.
    for (int i = 0; i < 4; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

}  // namespace

std::string GzipRepeated(char byte, size_t count) {
    constexpr size_t kPiece = 1 << 20;
    const std::string piece(std::min(count, kPiece), byte);
    // Each whole piece compresses to the same bytes, so one is compressed and copied.
    const std::string block = DeflateAlone(piece, Z_FULL_FLUSH);
    const uLong piece_crc =
        crc32(0, reinterpret_cast<const Bytef*>(piece.data()), static_cast<uInt>(piece.size()));
    // The length is given because the literal contains zero bytes, which would otherwise end the
    // string early.
    std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
    uLong crc = crc32(0, nullptr, 0);
    size_t left = count;
    // A count of 2.5 MiB copies the block twice and leaves 524288 bytes. crc32_combine derives the
    // checksum of the joined data from the two checksums and the second length, so the repeated
    // data is never read again.
    for (; left >= kPiece; left -= kPiece) {
        out += block;
        crc = crc32_combine(crc, piece_crc, static_cast<z_off_t>(kPiece));
    }
    // The rest, and the final block.
    out += DeflateAlone(std::string_view(piece).substr(0, left), Z_FINISH);
    // With an exact multiple of the piece size, `left` is 0: the checksum stays as it is, but the
    // empty final block above is still needed to end the deflate stream.
    crc = crc32_combine(
        crc, crc32(0, reinterpret_cast<const Bytef*>(piece.data()), static_cast<uInt>(left)),
        static_cast<z_off_t>(left));
    AppendLittleEndian32(out, static_cast<uint32_t>(crc));
    AppendLittleEndian32(out, static_cast<uint32_t>(count));  // the size modulo 2^32
    return out;
}

}  // namespace tavro::test
