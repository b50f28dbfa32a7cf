#pragma once
// A scripted HTTP/1.1 server for tests, on 127.0.0.1 with an ephemeral port.
//
// Every accepted connection gets a thread of its own that reads requests (request line,
// headers, and a body framed by Content-Length or chunked coding) and calls the test's
// handler once per request. The handler answers by writing raw bytes, so it can send
// anything: whole responses (HttpResponse), chunked or event streams piece by piece
// (ChunkedHead, Chunk, LastChunk), gzip bodies (Gzip), malformed or partial answers, or
// nothing at all. It may sleep between writes (prefer MockConnection::Sleep, which ends
// early when the server stops) and may close the connection at any point.
//
// After the handler returns, the connection serves the next request on it (keep-alive)
// unless the handler closed it or the request carried "Connection: close". A handler that
// throws has its connection closed. The handler runs on several connection threads at
// once, so whatever it shares must be thread-safe.
// Every request is also recorded and available through requests(), in arrival order.
//
// The destructor stops accepting, shuts down every open connection (so blocked reads and
// writes return), waits for Sleep calls to end and joins all threads.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace tavro::test {

struct MockRequest {
    std::string method;
    std::string target;  // as on the request line: path and query
    std::string path;    // target before '?'
    std::string query;   // target after '?', without it; empty when none
    std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
    std::string body;       // de-chunked when the request was chunked
    size_t connection = 0;  // index of the connection it came on, counted from 0

    // First value of a header (name compared without regard to case); "" when absent.
    std::string Header(std::string_view name) const;
    bool HasHeader(std::string_view name) const;
};

class MockServer;

// The connection a request came on, as the handler sees it.
class MockConnection {
  public:
    // Sends all bytes (blocking). Failures (peer gone) are ignored; see broken().
    void Write(std::string_view raw_bytes);
    // Shuts the connection down now; no further request is served on it.
    void Close();
    // Drops the connection with a reset (RST: zero linger, then close) instead of an
    // orderly end; nothing more can be written or read on it.
    void Reset();
    // Waits for `duration`, or less when the server is being destroyed. Returns false
    // when cut short.
    bool Sleep(std::chrono::milliseconds duration);
    // Waits up to `timeout` for the peer to close its side (or reset the connection);
    // true when it did. Bytes the peer sends meanwhile are discarded.
    bool WaitPeerClosed(std::chrono::milliseconds timeout);

    bool closed() const { return closed_; }
    bool broken() const { return broken_; }
    size_t index() const { return index_; }

  private:
    friend class MockServer;
    MockConnection(MockServer& server, int fd, size_t index)
        : server_(server), fd_(fd), index_(index) {}

    MockServer& server_;
    int fd_;
    size_t index_;
    bool closed_ = false;
    bool broken_ = false;
    bool reset_ = false;  // fd_ is closed and its number may belong to someone else now
};

using MockHandler = std::function<void(const MockRequest&, MockConnection&)>;

class MockServer {
  public:
    explicit MockServer(MockHandler handler);
    ~MockServer();
    MockServer(const MockServer&) = delete;
    MockServer& operator=(const MockServer&) = delete;

    uint16_t port() const { return port_; }
    std::string url() const;  // "http://127.0.0.1:PORT"

    std::vector<MockRequest> requests() const;
    size_t connections() const { return connections_.load(); }  // accepted so far

  private:
    friend class MockConnection;
    struct Conn {
        int fd = -1;  // -1 once closed; guarded by mutex_
        std::thread thread;
        std::atomic<bool> finished{false};
    };

    void AcceptLoop();
    void Serve(Conn* conn, size_t index);
    void ShutdownConn(int fd);
    void ResetConn(int fd);

    MockHandler handler_;
    int listen_fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<size_t> connections_{0};
    std::thread accept_thread_;

    mutable std::mutex mutex_;
    std::condition_variable stop_cv_;
    std::list<std::unique_ptr<Conn>> conns_;
    std::vector<MockRequest> requests_;
};

// "HTTP/1.1 <status> <reason>", the headers, Content-Length and the body.
std::string HttpResponse(int status,
                         const std::vector<std::pair<std::string, std::string>>& headers,
                         std::string_view body);
// Status line and headers of a chunked response, with "Transfer-Encoding: chunked".
std::string ChunkedHead(int status,
                        const std::vector<std::pair<std::string, std::string>>& headers);
// One chunk; empty data gives no bytes (the empty chunk would end the body).
std::string Chunk(std::string_view data);
// The terminating chunk, with no trailers.
std::string LastChunk();
// The data compressed in the gzip format.
std::string Gzip(std::string_view data);
// `count` copies of `byte` compressed in the gzip format, made piece by piece so that the
// plain data is never held whole: a small body that decodes to a large one.
std::string GzipRepeated(char byte, size_t count);

}  // namespace tavro::test
