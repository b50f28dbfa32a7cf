#pragma once
// A plain blocking HTTP/1.1 client for tests: raw bytes out, a parsed response back, so
// tests can check status, headers and body byte for byte.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavro::test {

struct HttpResult {
    int status = 0;
    std::string status_line;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;  // de-chunked
    std::string raw;   // every byte of the response as received
    bool chunked = false;
    std::string Header(std::string_view name) const;  // first value, "" when absent
    bool HasHeader(std::string_view name) const;
    size_t HeaderCount(std::string_view name) const;
};

class TestConnection {
  public:
    explicit TestConnection(int port);
    ~TestConnection();
    TestConnection(const TestConnection&) = delete;
    TestConnection& operator=(const TestConnection&) = delete;

    bool connected() const { return fd_ >= 0; }
    bool Send(std::string_view bytes);
    // Reads one response; nullopt when the connection ends before a whole one arrived.
    // `no_body` for replies to HEAD.
    std::optional<HttpResult> ReadResponse(bool no_body = false);
    // Reads until `text` has arrived; the bytes stay for ReadResponse. False when the
    // connection ended or `timeout` passed first.
    bool ReadUntil(std::string_view text, std::chrono::milliseconds timeout);
    // True when the server has closed the connection (reads end of stream within `within`).
    bool ClosedByPeer(std::chrono::milliseconds within = std::chrono::seconds(1));
    // Every byte until the server closes the connection (those ReadUntil kept included),
    // as received; nullopt when a wait for more bytes takes longer than the read timeout.
    std::optional<std::string> ReadUntilClosed();
    void Close();
    // Drops the connection with a reset (RST) instead of an orderly close.
    void Reset();
    // Ends the sending side (FIN) and keeps reading, as a client does that has nothing
    // more to send.
    void ShutdownSend();
    // Bounds each wait for more bytes in ReadResponse (30 s unless set).
    void set_read_timeout(std::chrono::milliseconds timeout) { read_timeout_ = timeout; }

  private:
    bool Fill();
    bool FillWithin(std::chrono::milliseconds timeout);
    int fd_ = -1;
    std::string buffer_;
    // Generous default: a test that hangs here is a failing test, not a stuck one.
    std::chrono::milliseconds read_timeout_{30000};
};

// Builds a request with Host and, when a body is given or the method is POST,
// Content-Length.
std::string BuildRequest(std::string_view method, std::string_view target,
                         const std::vector<std::pair<std::string, std::string>>& headers = {},
                         std::string_view body = {}, bool keep_alive = false);

// Joins the delta texts ("delta":{"content":"…"}) of every OpenAI chunk in a client's
// stream, escapes left as written.
std::string StreamedText(std::string_view body);

// One request on a new connection.
std::optional<HttpResult> Call(int port, std::string_view method, std::string_view target,
                               const std::vector<std::pair<std::string, std::string>>& headers = {},
                               std::string_view body = {});

}  // namespace tavro::test
