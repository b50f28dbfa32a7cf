// The upstream client against the scripted mock server: what the upstream receives, what
// the caller gets back, time limits, pooling, backpressure, many transfers at once, and
// TLS through a terminating front. Each test runs the client on an io_context on the test
// thread.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/text.hpp"
#include "http/client.hpp"
#include "support/mock_server.hpp"
#include "support/tavro_process.hpp"
#include "support/tls_front.hpp"
#include "tavro/build_info.hpp"

namespace tavro::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::Chunk;
using test::ChunkedHead;
using test::Gzip;
using test::HttpResponse;
using test::LastChunk;
using test::MockConnection;
using test::MockRequest;
using test::MockServer;
using test::TlsFront;

// ASSERT_* returns, which a coroutine cannot do.
#define CO_ASSERT_TRUE(cond)                         \
    if (!(cond)) {                                   \
        ADD_FAILURE() << "assertion failed: " #cond; \
        co_return;                                   \
    }

// Runs `body(client)` on a fresh io_context until it and all its work are done.
template <typename Body>
void RunWithClient(Body&& body, ClientSettings settings = {}) {
    // A transfer that stalls shows up as a failure here instead of as a hung test.
    settings.overall_timeout = std::min<std::chrono::milliseconds>(settings.overall_timeout, 20s);
    asio::io_context io;
    HttpClient client(io, std::move(settings));
    bool finished = false;
    std::exception_ptr failure;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            co_await body(client);
            finished = true;
        },
        [&](std::exception_ptr e) { failure = e; });
    io.run();
    if (failure) std::rethrow_exception(failure);
    EXPECT_TRUE(finished) << "the io_context ran out of work before the test body ended";
}

struct Fetched {
    int status = 0;
    HeaderList headers;
    std::string body;
    std::string error;  // Send's or the body read's
};

asio::awaitable<Fetched> Fetch(HttpClient& client, UpstreamRequest request) {
    Fetched fetched;
    auto sent = co_await client.Send(std::move(request));
    if (!sent) {
        fetched.error = sent.error().message;
        co_return fetched;
    }
    fetched.status = sent->status;
    fetched.headers = sent->headers;
    auto read = co_await sent->ReadAll(fetched.body);
    if (!read) fetched.error = read.error().message;
    co_return fetched;
}

UpstreamRequest Get(std::string url) {
    UpstreamRequest request;
    request.method = "GET";
    request.url = std::move(url);
    request.send_body = false;
    return request;
}

UpstreamRequest Post(std::string url, std::string_view body, HeaderList headers = {}) {
    UpstreamRequest request;
    request.method = "POST";
    request.url = std::move(url);
    request.headers = std::move(headers);
    request.body = body;
    return request;
}

bool Contains(std::string_view text, std::string_view part) {
    return ToLowerUnicode(text).find(ToLowerUnicode(part)) != std::string::npos;
}

asio::awaitable<void> Pause(std::chrono::milliseconds duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
}

// A latch the test opens for a handler thread.
class Gate {
  public:
    void Open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        cv_.notify_all();
    }
    bool Wait(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, timeout, [this] { return open_; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
};

// An upstream of one connection that writes `answer` as soon as the request's head is in,
// without reading its body, then closes (with the body unread, which resets the connection)
// or keeps the connection open, reading nothing, until destroyed.
class EarlyAnswerUpstream {
  public:
    EarlyAnswerUpstream(std::string answer, bool close) {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listen_fd_, 4) != 0 ||
            ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
            ADD_FAILURE() << "cannot listen on loopback";
        }
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this, answer = std::move(answer), close] {
            pollfd waiting{listen_fd_, POLLIN, 0};
            if (::poll(&waiting, 1, 10000) != 1) return;
            const int fd = ::accept(listen_fd_, nullptr, nullptr);
            if (fd < 0) return;
            std::string head;
            char buffer[4096];
            while (head.find("\r\n\r\n") == std::string::npos) {
                const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                if (n <= 0) break;
                head.append(buffer, static_cast<size_t>(n));
            }
            (void)!::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
            if (!close) done_.Wait(20s);
            ::close(fd);
        });
    }
    ~EarlyAnswerUpstream() {
        done_.Open();
        thread_.join();
        ::close(listen_fd_);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  private:
    int listen_fd_ = -1;
    uint16_t port_ = 0;
    Gate done_;
    std::thread thread_;
};

std::string Pattern(size_t size) {
    std::string out(size, '\0');
    for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
    return out;
}

void AnswerOk(const MockRequest&, MockConnection& conn) { conn.Write(HttpResponse(200, {}, "ok")); }

// ---- the request as the upstream sees it ----

struct RequestCase {
    std::string name;
    std::string method;
    std::string target;
    HeaderList headers;
    std::string body;
    bool send_body;
};

TEST(HttpClient, RequestAsTheUpstreamSeesIt) {
    MockServer server(AnswerOk);
    const std::string default_agent = "Tavro/" + std::string(kVersion);
    const std::vector<RequestCase> cases = {
        {"empty POST", "POST", "/v1/chat/completions?a=1&b=%20x", {}, "", true},
        {"GET without body", "GET", "/v1/models", {}, "", false},
        {"POST with caller headers",
         "POST",
         "/v1/messages",
         {{"Content-Type", "application/json"},
          {"Authorization", "Bearer sk-1"},
          {"User-Agent", "client-sdk/2.0"},
          {"X-Empty", ""},
          {"anthropic-version", "2023-06-01"}},
         R"({"model":"m","stream":true})",
         true},
        // Large enough that curl would otherwise ask for "Expect: 100-continue".
        {"large POST", "POST", "/v1/audio/transcriptions", {}, Pattern(2 * 1024 * 1024), true},
        {"PUT with body", "PUT", "/put", {{"Content-Type", "text/plain"}}, "payload", true},
        {"caller's Accept", "GET", "/events", {{"Accept", "text/event-stream"}}, "", false},
    };

    RunWithClient([&](HttpClient& client) -> asio::awaitable<void> {
        for (const auto& c : cases) {
            UpstreamRequest request{
                c.method, server.url() + c.target, c.headers, c.body, c.send_body, std::nullopt,
                {}};
            Fetched fetched = co_await Fetch(client, std::move(request));
            EXPECT_EQ(fetched.error, "") << c.name;
            EXPECT_EQ(fetched.status, 200) << c.name;
            EXPECT_EQ(fetched.body, "ok") << c.name;
        }
    });

    auto seen = server.requests();
    ASSERT_EQ(seen.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        const RequestCase& c = cases[i];
        const MockRequest& r = seen[i];
        SCOPED_TRACE(c.name);
        EXPECT_EQ(r.method, c.method);
        EXPECT_EQ(r.target, c.target);
        EXPECT_EQ(r.body.size(), c.body.size());
        EXPECT_TRUE(r.body == c.body);
        if (c.send_body) {
            EXPECT_EQ(r.Header("Content-Length"), std::to_string(c.body.size()));
        } else {
            EXPECT_FALSE(r.HasHeader("Content-Length"));
        }
        EXPECT_FALSE(r.HasHeader("Transfer-Encoding"));
        EXPECT_FALSE(r.HasHeader("Expect"));
        EXPECT_EQ(r.Header("Accept-Encoding"), "gzip");
        EXPECT_EQ(r.Header("Host"), "127.0.0.1:" + std::to_string(server.port()));
        // curl's own defaults never appear; the caller's values pass unchanged.
        for (const char* name : {"Accept", "Content-Type", "User-Agent"}) {
            auto given = std::find_if(c.headers.begin(), c.headers.end(), [&](const Header& h) {
                return EqualsIgnoreCase(h.name, name);
            });
            size_t count = std::count_if(r.headers.begin(), r.headers.end(), [&](const auto& h) {
                return EqualsIgnoreCase(h.first, name);
            });
            if (given != c.headers.end()) {
                EXPECT_EQ(r.Header(name), given->value) << name;
                EXPECT_EQ(count, 1u) << name;
            } else if (std::string_view(name) == "User-Agent") {
                EXPECT_EQ(r.Header(name), default_agent);
                EXPECT_EQ(count, 1u) << name;
            } else {
                EXPECT_EQ(count, 0u) << name;
            }
        }
        // Every given header arrives, exactly as given, in the given order.
        size_t last = 0;
        for (const auto& h : c.headers) {
            auto at = std::find_if(r.headers.begin(), r.headers.end(),
                                   [&](const auto& got) { return got.first == h.name; });
            ASSERT_NE(at, r.headers.end()) << h.name;
            EXPECT_EQ(at->second, h.value) << h.name;
            size_t position = static_cast<size_t>(at - r.headers.begin());
            EXPECT_GE(position, last) << h.name;
            last = position;
        }
    }
}

// ---- what the caller gets back ----

TEST(HttpClient, ErrorStatusIsAResponse) {
    MockServer server([](const MockRequest&, MockConnection& conn) {
        conn.Write(
            HttpResponse(500, {{"Content-Type", "application/json"}}, R"({"error":"boom"})"));
    });
    RunWithClient([&](HttpClient& client) -> asio::awaitable<void> {
        auto sent = co_await client.Send(Get(server.url() + "/x"));
        CO_ASSERT_TRUE(sent.ok());
        EXPECT_EQ(sent->status, 500);
        const std::string* type = sent->headers.Find("content-TYPE");
        CO_ASSERT_TRUE(type != nullptr);
        EXPECT_EQ(*type, "application/json");
        EXPECT_EQ(sent->headers.Find("X-Missing"), nullptr);
        std::string body;
        auto read = co_await sent->ReadAll(body);
        EXPECT_TRUE(read.ok());
        EXPECT_EQ(body, R"({"error":"boom"})");
    });
}

TEST(HttpClient, GzipAnswerIsDecodedUnlessTheCallerNegotiates) {
    const std::string text = Pattern(200 * 1024);
    const std::string packed = Gzip(text);
    MockServer server([&](const MockRequest&, MockConnection& conn) {
        conn.Write(HttpResponse(200,
                                {{"Content-Type", "application/json"},
                                 {"Content-Encoding", "gzip"},
                                 {"X-Request-Id", "r-1"}},
                                packed));
    });
    RunWithClient([&](HttpClient& client) -> asio::awaitable<void> {
        auto sent = co_await client.Send(Get(server.url() + "/gz"));
        CO_ASSERT_TRUE(sent.ok());
        EXPECT_FALSE(sent->headers.Contains("Content-Encoding"));
        EXPECT_FALSE(sent->headers.Contains("Content-Length"));
        CO_ASSERT_TRUE(sent->headers.size() == 2u);
        EXPECT_EQ(sent->headers[0].name, "Content-Type");
        EXPECT_EQ(sent->headers[1].name, "X-Request-Id");
        // A limit stops the read without error and leaves the rest for later.
        std::string body;
        auto head = co_await sent->ReadAll(body, 10);
        EXPECT_TRUE(head.ok());
        EXPECT_EQ(body, text.substr(0, 10));
        auto rest = co_await sent->ReadAll(body);
        EXPECT_TRUE(rest.ok());
        EXPECT_TRUE(body == text) << body.size();

        // A caller that sends its own Accept-Encoding gets the bytes as they came.
        UpstreamRequest raw = Get(server.url() + "/gz");
        raw.headers = {{"Accept-Encoding", "gzip"}};
        Fetched fetched = co_await Fetch(client, std::move(raw));
        EXPECT_TRUE(fetched.body == packed);
        EXPECT_TRUE(fetched.headers.Contains("Content-Encoding"));
        EXPECT_TRUE(fetched.headers.Contains("Content-Length"));
    });
}

TEST(HttpClient, ChunkedAnswerArrivesAfterHeadersWithoutTransferEncoding) {
    Gate headers_delivered;
    MockServer server([&](const MockRequest&, MockConnection& conn) {
        conn.Write(ChunkedHead(200, {{"content-type", "text/event-stream"}, {"x-lower", "v"}}));
        // The body only starts once the caller holds the response: Send must not wait
        // for body bytes.
        if (!headers_delivered.Wait(5s)) return;
        for (int i = 0; i < 3; ++i) conn.Write(Chunk("data: " + std::to_string(i) + "\n\n"));
        conn.Write(LastChunk());
    });
    RunWithClient([&](HttpClient& client) -> asio::awaitable<void> {
        auto sent = co_await client.Send(Get(server.url() + "/stream"));
        headers_delivered.Open();
        CO_ASSERT_TRUE(sent.ok());
        EXPECT_EQ(sent->status, 200);
        EXPECT_FALSE(sent->headers.Contains("Transfer-Encoding"));
        CO_ASSERT_TRUE(sent->headers.size() == 2u);
        EXPECT_EQ(sent->headers[0].name, "content-type");
        EXPECT_EQ(sent->headers[1].name, "x-lower");
        std::string body;
        for (;;) {
            auto piece = co_await sent->ReadSome();
            CO_ASSERT_TRUE(piece.ok());
            if (piece->empty()) break;
            body += *piece;
        }
        EXPECT_EQ(body, "data: 0\n\ndata: 1\n\ndata: 2\n\n");
        // The end is sticky.
        auto again = co_await sent->ReadSome();
        EXPECT_TRUE(again.ok() && again->empty());
    });
}

// Answers are read as upstreams really send them, and framed by the status, the method and
// the framing fields; a head that is no HTTP answer is an error.
TEST(HttpClient, AnswerHeadsAndFramingAsSent) {
    struct Case {
        std::string name;
        std::string method;
        std::string raw;
        bool close_after;
        int status;
        std::string folded;  // the value of X-Folded; empty: not checked
        std::string body;
        std::string error;  // a part of the error; empty: none expected
    };
    const std::vector<Case> cases = {
        {"bare LF line ends and a folded field", "GET",
         "HTTP/1.1 200 OK\nX-Folded: a\n  b\nContent-Length: 2\n\nok", false, 200, "a b", "ok", ""},
        {"HTTP/1.0 body ended by the close", "GET", "HTTP/1.0 200 OK\r\n\r\nuntil the end", true,
         200, "", "until the end", ""},
        {"HEAD with a length and no body", "HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n",
         false, 200, "", "", ""},
        {"204 without a body", "GET", "HTTP/1.1 204 No Content\r\n\r\n", false, 204, "", "", ""},
        {"not an HTTP answer", "GET", "SPDY/3 200 OK\r\n\r\n", true, 0, "", "", "Weird"},
        {"body cut short", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", true, 200, "",
         "abc", "7 bytes remaining"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MockServer server([&](const MockRequest& request, MockConnection& conn) {
            if (request.path == "/after") return AnswerOk(request, conn);
            conn.Write(c.raw);
            if (c.close_after) conn.Close();
        });
        RunWithClient([&](HttpClient& client) -> asio::awaitable<void> {
            UpstreamRequest request = Get(server.url() + "/a");
            request.method = c.method;
            Fetched fetched = co_await Fetch(client, std::move(request));
            EXPECT_EQ(fetched.status, c.status);
            EXPECT_EQ(fetched.body, c.body);
            if (c.error.empty()) {
                EXPECT_EQ(fetched.error, "");
            } else {
                EXPECT_TRUE(Contains(fetched.error, c.error)) << fetched.error;
            }
            if (!c.folded.empty()) {
                EXPECT_EQ(fetched.headers.Get("X-Folded"), c.folded);
            }
            // The connection is still good for the next request, or was given up.
            Fetched after = co_await Fetch(client, Get(server.url() + "/after"));
            EXPECT_EQ(after.body, "ok");
        });
        EXPECT_EQ(server.connections(), c.close_after ? 2u : 1u);
    }
}

// Transfer-Encoding must be exactly "chunked": a list of codings (also folded or repeated),
// a coding we do not decode, or chunked together with a length frame the body in ways
// parsers disagree on, so such an answer is an error, never a body cut at some length.
TEST(HttpClient, TransferEncodingOtherThanChunkedIsAnError) {
    struct Case {
        std::string name;
        std::string framing;  // fields between the status line and the blank line
        std::string body;     // expected; empty: an error
    };
    const std::string chunked_body = "5\r\nhello\r\n0\r\n\r\n";
    const std::vector<Case> cases = {
        {"chunked alone", "Transfer-Encoding: chunked\r\n", "hello"},
        {"chunked in other letters", "Transfer-Encoding: Chunked\r\n", "hello"},
        {"a list with a length", "Transfer-Encoding: chunked, chunked\r\nContent-Length: 5\r\n",
         ""},
        {"a folded list with a length",
         "Transfer-Encoding: chunked,\r\n chunked\r\nContent-Length: 5\r\n", ""},
        {"the field twice", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", ""},
        {"another coding before chunked", "Transfer-Encoding: gzip, chunked\r\n", ""},
        {"another coding alone", "Transfer-Encoding: gzip\r\n", ""},
        {"chunked with a length", "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", ""},
        {"a length before chunked", "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MockServer server([&](const MockRequest& request, MockConnection& conn) {
            if (request.path == "/after") return AnswerOk(request, conn);
            conn.Write("HTTP/1.1 200 OK\r\n" + c.framing + "\r\n" + chunked_body);
        });
        RunWithClient([&](HttpClient& client) -> asio::awaitable<void> {
            Fetched fetched = co_await Fetch(client, Get(server.url() + "/a"));
            if (c.body.empty()) {
                EXPECT_TRUE(Contains(fetched.error, "Weird server reply")) << fetched.error;
                EXPECT_EQ(fetched.body, "");
            } else {
                EXPECT_EQ(fetched.error, "");
                EXPECT_EQ(fetched.body, c.body);
            }
            Fetched after = co_await Fetch(client, Get(server.url() + "/after"));
            EXPECT_EQ(after.body, "ok");
        });
    }
}

TEST(HttpClient, InterimResponsesAreSkipped) {
    MockServer server([](const MockRequest&, MockConnection& conn) {
        conn.Write("HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload\r\n\r\n");
        conn.Write(HttpResponse(201, {{"X-Final", "yes"}}, "created"));
    });
    RunWithClient([&](HttpClient& client) -> asio::awaitable<void> {
        Fetched fetched = co_await Fetch(client, Post(server.url() + "/make", "x"));
        EXPECT_EQ(fetched.error, "");
        EXPECT_EQ(fetched.status, 201);
        EXPECT_FALSE(fetched.headers.Contains("Link"));
        EXPECT_TRUE(fetched.headers.Contains("X-Final"));
        EXPECT_EQ(fetched.body, "created");
    });
}

// ---- redirects ----

// "/hop/N" redirects to "/hop/N-1"; "/hop/0" answers.
void AnswerHops(const MockRequest& request, MockConnection& conn) {
    int left = std::stoi(request.path.substr(5));
    if (left == 0) {
        conn.Write(HttpResponse(200, {{"X-Arrived", "1"}}, "arrived"));
    } else {
        conn.Write(HttpResponse(302, {{"Location", "/hop/" + std::to_string(left - 1)}}, "moved"));
    }
}

TEST(HttpClient, FollowsAtMostTenRedirects) {
    struct Case {
        int hops;
        bool ok;
    };
    for (Case c : {Case{1, true}, Case{10, true}, Case{11, false}}) {
        SCOPED_TRACE(c.hops);
        MockServer server(AnswerHops);
        RunWithClient([&](HttpClient& client) -> asio::awaitable<void> {
            Fetched fetched =
                co_await Fetch(client, Get(server.url() + "/hop/" + std::to_string(c.hops)));
            if (c.ok) {
                EXPECT_EQ(fetched.error, "");
                EXPECT_EQ(fetched.status, 200);
                EXPECT_EQ(fetched.body, "arrived");
                // The caller sees the final response only.
                EXPECT_FALSE(fetched.headers.Contains("Location"));
                EXPECT_TRUE(fetched.headers.Contains("X-Arrived"));
            } else {
                EXPECT_EQ(fetched.status, 0);
                EXPECT_TRUE(Contains(fetched.error, "redirect")) << fetched.error;
            }
        });
        // The eleventh redirect is not followed.
        EXPECT_EQ(server.requests().size(), static_cast<size_t>(c.ok ? c.hops + 1 : 11));
    }
}

TEST(HttpClient, RedirectKeepsOrDropsThePostByStatus) {
    struct Case {
        int status;
        std::string method;  // at the target
        bool body_kept;
    };
    const std::vector<Case> cases = {
        {301, "GET", false}, {302, "GET", false}, {303, "GET", false},
        {307, "POST", true}, {308, "POST", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        MockServer server([&](const MockRequest& request, MockConnection& conn) {
            if (request.path == "/from") {
                conn.Write(HttpResponse(c.status, {{"Location", "/to"}}, ""));
            } else {
                conn.Write(HttpResponse(200, {}, "at target"));
            }
        });
        RunWithClient([&](HttpClient& client) -> asio::awaitable<void> {
            UpstreamRequest request =
                Post(server.url() + "/from", R"({"a":1})", {{"Content-Type", "application/json"}});
            Fetched fetched = co_await Fetch(client, std::move(request));
            EXPECT_EQ(fetched.error, "");
            EXPECT_EQ(fetched.body, "at target");
        });
        auto seen = server.requests();
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_EQ(seen[1].path, "/to");
        EXPECT_EQ(seen[1].method, c.method);
        EXPECT_EQ(seen[1].body, c.body_kept ? R"({"a":1})" : "");
        EXPECT_EQ(seen[1].HasHeader("Content-Length"), c.body_kept);
    }
}

// A request whose address continues a base read already goes where the base's parts say;
// a redirect reads its whole address. The base here is one whose text and parts differ (its
// text names a closed port), which a real one never does, to tell the two apart.
TEST(HttpClient, FirstHopIsComposedOntoTheGivenBase) {
    MockServer server([](const MockRequest&, MockConnection& conn) {
        conn.Write(HttpResponse(302, {{"Location", "next"}}, ""));
    });
    const std::string closed = "http://127.0.0.1:" + std::to_string(test::FreePort());
    std::optional<UrlBase> base = ReadUrlBase(server.url());
    ASSERT_TRUE(base);
    base->text = closed;
    RunWithClient([&](HttpClient& client) -> asio::awaitable<void> {
        UpstreamRequest request = Get(closed + "/v1/parts?a=1");
        request.url_base = &*base;
        Fetched fetched = co_await Fetch(client, std::move(request));
        EXPECT_NE(fetched.error, "");
    });
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, "/v1/parts?a=1");
    EXPECT_EQ(seen[0].Header("Host"), "127.0.0.1:" + std::to_string(server.port()));
}

// Different ports are different origins.
// Credentials written in the address go out as Basic credentials, unless the caller sends
// its own.
TEST(HttpClient, CredentialsInTheAddressAreSentAsBasic) {
    MockServer server(AnswerOk);
    const std::string address =
        "http://us%65r:p%40ss@127.0.0.1:" + std::to_string(server.port()) + "/x";
    RunWithClient([&](HttpClient& client) -> asio::awaitable<void> {
        EXPECT_EQ((co_await Fetch(client, Get(address))).body, "ok");
        UpstreamRequest own = Get(address);
        own.headers.Add("Authorization", "Bearer mine");
        EXPECT_EQ((co_await Fetch(client, std::move(own))).body, "ok");
    });
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].Header("Authorization"), "Basic " + Base64Encode("user:p@ss"));
    EXPECT_EQ(seen[1].Header("Authorization"), "Bearer mine");
    EXPECT_EQ(seen[0].Header("Host"), "127.0.0.1:" + std::to_string(server.port()));
}

TEST(HttpClient, CredentialsStayWithTheirOrigin) {
    struct Case {
        std::string name;
        int status;
        std::vector<std::string> chain;  // where each hop goes: "a" or "b"
        std::string method;              // at the last hop
        bool body_kept;
    };
    const std::vector<Case> cases = {
        {"307 to another origin", 307, {"b"}, "POST", true},
        {"308 to another origin", 308, {"b"}, "POST", true},
        {"303 to another origin", 303, {"b"}, "GET", false},
        {"302 to another origin", 302, {"b"}, "GET", false},
        {"307 within the origin", 307, {"a"}, "POST", true},
        {"302 within the origin", 302, {"a"}, "GET", false},
        {"away and back to the first origin", 307, {"b", "a"}, "POST", true},
    };
    const HeaderList sent_headers = {{"authorization", "Bearer channel-key"},
                                     {"X-API-KEY", "client-key"},
                                     {"Cookie", "session=1"},
                                     {"Proxy-Authorization", "Basic cA=="},
                                     {"anthropic-version", "2023-06-01"},
                                     {"Content-Type", "application/json"},
                                     {"Host", "first.example"}};
    const std::vector<std::string> credentials = {"Authorization", "x-api-key", "Cookie",
                                                  "Proxy-Authorization"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // "/hop/N" sends the request on to the next server of the chain.
        std::atomic<int> ports[2] = {0, 0};
        auto hop = [&](const MockRequest& request, MockConnection& conn) {
            size_t at = request.path.starts_with("/hop/") ? std::stoul(request.path.substr(5)) : 0;
            if (!request.path.starts_with("/hop/") || at >= c.chain.size()) {
                conn.Write(HttpResponse(200, {}, "arrived"));
                return;
            }
            const int next = ports[c.chain[at] == "a" ? 0 : 1];
            conn.Write(HttpResponse(c.status,
                                    {{"Location", "http://127.0.0.1:" + std::to_string(next) +
                                                      "/hop/" + std::to_string(at + 1)}},
                                    "moved"));
        };
        MockServer a(hop);
        MockServer b(hop);
        ports[0] = a.port();
        ports[1] = b.port();
        RunWithClient([&](HttpClient& client) -> asio::awaitable<void> {
            Fetched fetched =
                co_await Fetch(client, Post(a.url() + "/hop/0", R"({"a":1})", sent_headers));
            EXPECT_EQ(fetched.error, "");
            EXPECT_EQ(fetched.body, "arrived");
        });
        // Every request with the origin it reached; the path tells its place in the chain.
        std::vector<std::pair<std::string, MockRequest>> seen;
        for (const MockRequest& r : a.requests()) seen.emplace_back("a", r);
        for (const MockRequest& r : b.requests()) seen.emplace_back("b", r);
        ASSERT_EQ(seen.size(), c.chain.size() + 1);
        for (const auto& [origin, request] : seen) {
            const size_t at = std::stoul(request.path.substr(5));
            SCOPED_TRACE(origin + request.path);
            // The first origin gets them on every hop, another one never.
            for (const std::string& name : credentials) {
                EXPECT_EQ(request.HasHeader(name), origin == "a") << name;
            }
            EXPECT_EQ(request.Header("anthropic-version"), "2023-06-01");
            // A Host of the caller's names the first origin.
            EXPECT_EQ(request.Header("Host"),
                      origin == "a" ? "first.example" : "127.0.0.1:" + std::to_string(b.port()));
            if (at == c.chain.size()) {
                EXPECT_EQ(request.method, c.method);
                EXPECT_EQ(request.body, c.body_kept ? R"({"a":1})" : "");
            }
        }
    }
}

TEST(HttpClient, RedirectsAcrossOriginsCountTowardsTheLimit) {
    // Ping-pong between two origins: ten redirects are followed, the eleventh is not.
    std::atomic<int> ports[2] = {0, 0};
    auto bounce = [&](int self) {
        return [&ports, self](const MockRequest& request, MockConnection& conn) {
            int left = std::stoi(request.path.substr(5));
            if (left == 0) return conn.Write(HttpResponse(200, {}, "arrived"));
            const std::string other = std::to_string(ports[1 - self]);
            conn.Write(HttpResponse(
                302,
                {{"Location", "http://127.0.0.1:" + other + "/hop/" + std::to_string(left - 1)}},
                ""));
        };
    };
    for (int hops : {10, 11}) {
        SCOPED_TRACE(hops);
        MockServer a(bounce(0));
        MockServer b(bounce(1));
        ports[0] = a.port();
        ports[1] = b.port();
        RunWithClient([&](HttpClient& client) -> asio::awaitable<void> {
            Fetched fetched = co_await Fetch(client, Get(a.url() + "/hop/" + std::to_string(hops)));
            if (hops == 10) {
                EXPECT_EQ(fetched.error, "");
                EXPECT_EQ(fetched.body, "arrived");
            } else {
                EXPECT_EQ(fetched.status, 0);
                EXPECT_TRUE(Contains(fetched.error, "redirect")) << fetched.error;
            }
        });
        EXPECT_EQ(a.requests().size() + b.requests().size(), 11u);
    }
}

TEST(HttpClient, RedirectChainSharesOneTimeLimit) {
    // Each hop alone stays well within the limit; the chain does not.
    MockServer server([](const MockRequest& request, MockConnection& conn) {
        conn.Sleep(250ms);
        if (request.path == "/first") {
            conn.Write(HttpResponse(307, {{"Location", "/second"}}, ""));
        } else {
            conn.Write(HttpResponse(200, {}, "late"));
        }
    });
    ClientSettings settings;
    settings.overall_timeout = 400ms;
    RunWithClient(
        [&](HttpClient& client) -> asio::awaitable<void> {
            Fetched fetched = co_await Fetch(client, Get(server.url() + "/first"));
            EXPECT_EQ(fetched.status, 0);
            EXPECT_TRUE(Contains(fetched.error, "timed out")) << fetched.error;
        },
        settings);
}

TEST(HttpClient, LargeRedirectBodyIsNotWaitedFor) {
    MockServer server([](const MockRequest& request, MockConnection& conn) {
        if (request.path == "/to") return conn.Write(HttpResponse(200, {}, "at target"));
        // Far more than a redirect needs, and never finished.
        conn.Write("HTTP/1.1 302 Found\r\nLocation: /to\r\nContent-Length: 10000000\r\n\r\n");
        const std::string piece(64 * 1024, 'x');
        for (int i = 0; i < 4 && !conn.broken(); ++i) conn.Write(piece);
        conn.Sleep(10s);
    });
    RunWithClient([&](HttpClient& client) -> asio::awaitable<void> {
        Fetched fetched = co_await Fetch(client, Get(server.url() + "/from"));
        EXPECT_EQ(fetched.error, "");
        EXPECT_EQ(fetched.body, "at target");
    });
}

// ---- address policy ----

TEST(HttpClient, AddressPolicyIsAskedForEveryConnection) {
    MockServer server(AnswerOk);
    std::vector<std::string> asked;
    auto policy = [&](bool allow_v4, bool allow_v6) -> AddressPolicy {
        return [&asked, allow_v4, allow_v6](const IpAddress& address) {
            asked.push_back(address.ToString());
            return address.IsV4() ? allow_v4 : allow_v6;
        };
    };
    const std::string port = std::to_string(server.port());
    RunWithClient([&](HttpClient& client) -> asio::awaitable<void> {
        // A pooled connection to the same address is not reused behind the policy's back.
        Fetched pooled = co_await Fetch(client, Get(server.url() + "/pool"));
        EXPECT_EQ(pooled.body, "ok");
        UpstreamRequest refused = Get(server.url() + "/refused");
        refused.address_policy = policy(false, false);
        Fetched fetched = co_await Fetch(client, std::move(refused));
        EXPECT_EQ(fetched.status, 0);
        EXPECT_EQ(fetched.error, "refused address 127.0.0.1");
        EXPECT_EQ(asked, std::vector<std::string>{"127.0.0.1"});

        // Every address of a name is asked; an allowed one is still used.
        asked.clear();
        UpstreamRequest by_name = Get("http://localhost:" + port + "/by-name");
        by_name.address_policy = policy(true, false);
        fetched = co_await Fetch(client, std::move(by_name));
        EXPECT_EQ(fetched.error, "");
        EXPECT_EQ(fetched.body, "ok");
        EXPECT_NE(std::find(asked.begin(), asked.end(), "127.0.0.1"), asked.end());

        // A request without a policy connects anywhere.
        fetched = co_await Fetch(client, Get(server.url() + "/free"));
        EXPECT_EQ(fetched.body, "ok");
    });
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].path, "/pool");
    EXPECT_EQ(seen[1].path, "/by-name");
    EXPECT_EQ(seen[2].path, "/free");
}

// ---- failures ----

TEST(HttpClient, OverallTimeLimitCoversHeadersAndBody) {
    MockServer server([](const MockRequest& request, MockConnection& conn) {
        if (request.path == "/late-headers") {
            conn.Sleep(10s);
            return;
        }
        conn.Write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789");
        conn.Sleep(10s);
    });
    ClientSettings settings;
    settings.overall_timeout = 300ms;
    RunWithClient(
        [&](HttpClient& client) -> asio::awaitable<void> {
            auto late = co_await client.Send(Get(server.url() + "/late-headers"));
            CO_ASSERT_TRUE(!late.ok());
            EXPECT_TRUE(Contains(late.error().message, "timed out")) << late.error().message;

            // The limit keeps running while the body is read: ReadAll...
            auto partial = co_await client.Send(Get(server.url() + "/late-body"));
            CO_ASSERT_TRUE(partial.ok());
            EXPECT_EQ(partial->status, 200);
            std::string body;
            auto read = co_await partial->ReadAll(body);
            CO_ASSERT_TRUE(!read.ok());
            EXPECT_TRUE(Contains(read.error().message, "timed out")) << read.error().message;
            EXPECT_EQ(body, "0123456789");

            // ...and ReadSome, which hands out what arrived before failing.
            auto again = co_await client.Send(Get(server.url() + "/late-body"));
            CO_ASSERT_TRUE(again.ok());
            std::string pieces;
            std::string error;
            for (;;) {
                auto piece = co_await again->ReadSome();
                if (!piece) {
                    error = piece.error().message;
                    break;
                }
                CO_ASSERT_TRUE(!piece->empty());  // an end of body would be wrong here
                pieces += *piece;
            }
            EXPECT_EQ(pieces, "0123456789");
            EXPECT_TRUE(Contains(error, "timed out")) << error;
        },
        settings);
}

TEST(HttpClient, ConnectionRefusedIsAnError) {
    // A bound socket that never listens: connecting to its port is refused.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    std::string url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/v1/models";
    RunWithClient([&](HttpClient& client) -> asio::awaitable<void> {
        auto sent = co_await client.Send(Get(url));
        CO_ASSERT_TRUE(!sent.ok());
        EXPECT_TRUE(Contains(sent.error().message, "connect")) << sent.error().message;
        // A URL curl cannot use fails the same way, with curl's text.
        auto bad = co_await client.Send(Get("ftp://127.0.0.1/file"));
        CO_ASSERT_TRUE(!bad.ok());
        EXPECT_FALSE(bad.error().message.empty());
    });
    ::close(fd);
}

// What a caller does about a failure reads its kind, never its words.
TEST(HttpClient, FailuresCarryTheirKind) {
    // A bound socket that never listens refuses connections.
    int refusing = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(refusing, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(refusing, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ::getsockname(refusing, reinterpret_cast<sockaddr*>(&address), &length);
    const std::string refused_url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));

    MockServer server([](const MockRequest& request, MockConnection& conn) {
        if (request.path == "/slow") {
            conn.Sleep(10s);
        } else if (request.path == "/garbage") {
            conn.Write("NOT HTTP AT ALL\r\n\r\n");
        } else if (request.path == "/cut") {
            conn.Write("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
            conn.Close();
        } else if (request.path == "/bad-gzip") {
            conn.Write(HttpResponse(200, {{"Content-Encoding", "gzip"}}, "not gzip at all"));
        } else if (request.path == "/moved") {
            conn.Write(HttpResponse(302, {{"Location", "/moved"}}, ""));
        } else {
            AnswerOk(request, conn);
        }
    });
    // Its certificate is trusted by nobody.
    TlsFront untrusted(server);
    struct Case {
        std::string name;
        std::string url;
        ErrorKind kind;
        bool refuse_all = false;
        bool cancelled = false;
        std::chrono::milliseconds timeout{0};  // zero: the client's
    };
    const std::vector<Case> cases = {
        {"address policy", server.url() + "/ok", ErrorKind::kRefusedAddress, true},
        {"connection refused", refused_url + "/ok", ErrorKind::kConnect},
        {"time limit", server.url() + "/slow", ErrorKind::kTimeout, false, false, 200ms},
        {"client gone", server.url() + "/slow", ErrorKind::kClientGone, false, true},
        {"certificate not trusted", untrusted.url() + "/ok", ErrorKind::kTls},
        {"no HTTP answer", server.url() + "/garbage", ErrorKind::kProtocol},
        {"body cut by the close", server.url() + "/cut", ErrorKind::kReceive},
        {"body that does not decode", server.url() + "/bad-gzip", ErrorKind::kProtocol},
        {"endless redirects", server.url() + "/moved", ErrorKind::kRedirect},
        {"unusable address", "ftp://127.0.0.1/file", ErrorKind::kBadRequest},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RunWithClient([&](HttpClient& client) -> asio::awaitable<void> {
            Cancellation cancellation;
            UpstreamRequest request = Get(c.url);
            if (c.refuse_all) request.address_policy = [](const IpAddress&) { return false; };
            if (c.cancelled) {
                cancellation.Request();
                request.cancellation = &cancellation;
            }
            if (c.timeout.count() > 0) request.timeout = c.timeout;
            auto sent = co_await client.Send(std::move(request));
            std::optional<Error> failure;
            if (!sent) {
                failure = sent.error();
            } else {
                std::string body;
                auto read = co_await sent->ReadAll(body);
                if (!read) failure = read.error();
            }
            CO_ASSERT_TRUE(failure.has_value());
            EXPECT_EQ(failure->kind, c.kind) << failure->message;
            EXPECT_FALSE(failure->message.empty());
        });
    }
    ::close(refusing);
}

// ---- TLS ----

TEST(HttpClient, TlsRequestsReachTheUpstream) {
    const std::string large = Pattern(3 * 1024 * 1024);
    MockServer server([&](const MockRequest& request, MockConnection& conn) {
        if (request.path == "/large") return conn.Write(HttpResponse(200, {}, large));
        conn.Write(HttpResponse(200, {}, request.method + " " + request.path + " " + request.body));
    });
    TlsFront front(server);
    struct Case {
        std::string name;
        std::string host;  // as the URL names the front
        std::string method;
        std::string path;
        std::string body;
        bool send_body;
        std::string answer;
    };
    const std::string post_body = R"({"model":"m","messages":[]})";
    // Large enough to take many TLS records each way.
    const std::string upload = Pattern(2 * 1024 * 1024);
    const std::vector<Case> cases = {
        {"GET", "127.0.0.1", "GET", "/v1/models", "", false, "GET /v1/models "},
        {"POST with body", "127.0.0.1", "POST", "/v1/chat/completions", post_body, true,
         "POST /v1/chat/completions " + post_body},
        {"by DNS name", "localhost", "GET", "/named", "", false, "GET /named "},
        {"large upload", "127.0.0.1", "POST", "/upload", upload, true, "POST /upload " + upload},
        {"large answer", "127.0.0.1", "GET", "/large", "", false, large},
    };
    ClientSettings settings;
    settings.tls_ca_file = front.ca_file();
    RunWithClient(
        [&](HttpClient& client) -> asio::awaitable<void> {
            for (const Case& c : cases) {
                const std::string url = front.url_for_host(c.host) + c.path;
                UpstreamRequest request = c.send_body ? Post(url, c.body) : Get(url);
                request.method = c.method;
                Fetched fetched = co_await Fetch(client, std::move(request));
                EXPECT_EQ(fetched.error, "") << c.name;
                EXPECT_EQ(fetched.status, 200) << c.name;
                EXPECT_TRUE(fetched.body == c.answer) << c.name << ": " << fetched.body.size();
            }
        },
        settings);

    auto seen = server.requests();
    ASSERT_EQ(seen.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        EXPECT_EQ(seen[i].method, c.method);
        EXPECT_EQ(seen[i].path, c.path);
        EXPECT_TRUE(seen[i].body == c.body) << seen[i].body.size();
        // The host and port the client asked for: the front's, not the backend's.
        EXPECT_EQ(seen[i].Header("Host"), c.host + ":" + std::to_string(front.port()));
    }
}

TEST(HttpClient, TlsEventStreamArrivesWhole) {
    Gate headers_delivered;
    const std::vector<std::string> events = {"data: {\"n\":0}\n\n", "data: {\"n\":1}\n\n",
                                             "data: " + Pattern(100 * 1024) + "\n\n",
                                             "data: [DONE]\n\n"};
    MockServer server([&](const MockRequest&, MockConnection& conn) {
        conn.Write(ChunkedHead(200, {{"Content-Type", "text/event-stream"}}));
        // The body only starts once the caller holds the response.
        if (!headers_delivered.Wait(5s)) return;
        for (const std::string& event : events) conn.Write(Chunk(event));
        conn.Write(LastChunk());
    });
    TlsFront front(server);
    ClientSettings settings;
    settings.tls_ca_file = front.ca_file();
    RunWithClient(
        [&](HttpClient& client) -> asio::awaitable<void> {
            auto sent = co_await client.Send(Post(front.url() + "/v1/chat/completions", "{}"));
            headers_delivered.Open();
            CO_ASSERT_TRUE(sent.ok());
            EXPECT_EQ(sent->status, 200);
            EXPECT_FALSE(sent->headers.Contains("Transfer-Encoding"));
            std::string body;
            for (;;) {
                auto piece = co_await sent->ReadSome();
                CO_ASSERT_TRUE(piece.ok());
                if (piece->empty()) break;
                body += *piece;
            }
            std::string expected;
            for (const std::string& event : events) expected += event;
            EXPECT_TRUE(body == expected) << body.size();
        },
        settings);
}

TEST(HttpClient, TlsSequentialRequestsReuseOneConnection) {
    MockServer server(AnswerOk);
    TlsFront front(server);
    ClientSettings settings;
    settings.tls_ca_file = front.ca_file();
    RunWithClient(
        [&](HttpClient& client) -> asio::awaitable<void> {
            for (int i = 0; i < 6; ++i) {
                // Built outside the co_await: GCC 12 mishandles the temporaries of a
                // conditional inside a co_await expression (a bad free in Send).
                UpstreamRequest request =
                    i % 2 == 0 ? Get(front.url() + "/get") : Post(front.url() + "/post", "body");
                Fetched fetched = co_await Fetch(client, std::move(request));
                EXPECT_EQ(fetched.error, "") << i;
                EXPECT_EQ(fetched.body, "ok") << i;
            }
        },
        settings);
    EXPECT_EQ(server.requests().size(), 6u);
    EXPECT_EQ(front.connections(), 1u);
    EXPECT_EQ(server.connections(), 1u);
}

// A certificate that cannot be verified fails the request before anything is sent.
TEST(HttpClient, TlsVerificationFailuresAreErrors) {
    enum class Trust { kNothing, kOwnCertificate, kAnotherFront };
    struct Case {
        std::string name;
        std::vector<std::string> names;  // in the front's certificate
        std::string host;                // as the URL names the front
        Trust trust;
    };
    const std::vector<Case> cases = {
        {"system roots only", {"DNS:localhost", "IP:127.0.0.1"}, "127.0.0.1", Trust::kNothing},
        {"another certificate with the same names",
         {"DNS:localhost", "IP:127.0.0.1"},
         "127.0.0.1",
         Trust::kAnotherFront},
        {"address not in the certificate",
         {"DNS:other.invalid"},
         "127.0.0.1",
         Trust::kOwnCertificate},
        {"DNS name not in the certificate", {"IP:127.0.0.1"}, "localhost", Trust::kOwnCertificate},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MockServer server(AnswerOk);
        TlsFront front(server, c.names);
        TlsFront other(server);
        ClientSettings settings;
        if (c.trust == Trust::kOwnCertificate) settings.tls_ca_file = front.ca_file();
        if (c.trust == Trust::kAnotherFront) settings.tls_ca_file = other.ca_file();
        RunWithClient(
            [&](HttpClient& client) -> asio::awaitable<void> {
                auto sent =
                    co_await client.Send(Post(front.url_for_host(c.host) + "/v1/messages", "{}"));
                CO_ASSERT_TRUE(!sent.ok());
                EXPECT_FALSE(sent.error().message.empty());
            },
            settings);
        // The client did reach the front, and stopped at the handshake.
        EXPECT_GE(front.connections(), 1u);
        EXPECT_TRUE(server.requests().empty());
        EXPECT_EQ(server.connections(), 0u);
    }
}

// ---- connections and flow ----

TEST(HttpClient, SequentialRequestsReuseOneConnection) {
    MockServer server(AnswerOk);
    RunWithClient([&](HttpClient& client) -> asio::awaitable<void> {
        for (int i = 0; i < 20; ++i) {
            Fetched fetched = co_await Fetch(client, Post(server.url() + "/n", "body"));
            EXPECT_EQ(fetched.status, 200) << i;
            EXPECT_EQ(fetched.body, "ok") << i;
        }
    });
    EXPECT_EQ(server.requests().size(), 20u);
    EXPECT_EQ(server.connections(), 1u);
}

// A kept-alive connection that the upstream closed (or reset) while it sat in the pool is
// found out on the next request, which goes again on a new connection; one that was
// answered in part is not retried.
TEST(HttpClient, RequestOnAConnectionTheUpstreamDroppedGoesAgain) {
    struct Case {
        std::string name;
        bool reset;
    };
    for (const Case& c : {Case{"closed", false}, Case{"reset", true}}) {
        SCOPED_TRACE(c.name);
        MockServer server([&](const MockRequest&, MockConnection& conn) {
            conn.Write(HttpResponse(200, {}, "ok"));
            if (c.reset) {
                conn.Reset();
            } else {
                conn.Close();
            }
        });
        RunWithClient([&](HttpClient& client) -> asio::awaitable<void> {
            for (int i = 0; i < 3; ++i) {
                // Lets the upstream's end reach us before the connection is used again.
                co_await Pause(50ms);
                Fetched fetched = co_await Fetch(client, Post(server.url() + "/n", "body"));
                EXPECT_EQ(fetched.error, "") << i;
                EXPECT_EQ(fetched.body, "ok") << i;
            }
        });
        EXPECT_EQ(server.requests().size(), 3u);
        EXPECT_EQ(server.connections(), 3u);
    }
    std::atomic<int> answered{0};
    MockServer partial([&](const MockRequest&, MockConnection& conn) {
        if (answered++ == 0) return conn.Write(HttpResponse(200, {}, "ok"));
        conn.Write("HTTP/1.1 200 OK\r\nContent-Le");
        conn.Reset();
    });
    RunWithClient([&](HttpClient& client) -> asio::awaitable<void> {
        Fetched first = co_await Fetch(client, Get(partial.url() + "/a"));
        EXPECT_EQ(first.body, "ok");
        Fetched cut = co_await Fetch(client, Get(partial.url() + "/b"));
        EXPECT_TRUE(Contains(cut.error, "reset")) << cut.error;
    });
    EXPECT_EQ(partial.requests().size(), 2u);
}

// Nothing is due on a connection between answers. Whatever an upstream writes there (a late
// second answer, bytes after a chunked end or after a bodiless answer, an idle 408 before it
// closes) or an end of the connection must not reach the next request: each of the next two
// requests gets its own answer, on that connection or on a new one. An upgrade nobody asked
// for is an error, and its connection is dropped.
TEST(HttpClient, BytesBetweenAnswersNeverReachTheNextRequest) {
    const std::string injected = HttpResponse(200, {}, "INJECTED");
    // Head and body of exactly the first read's room, so the bytes after it stay unread.
    // Its length has three digits more than that of an empty answer.
    const size_t filling_body = 4096 - HttpResponse(200, {}, "").size() - 3;
    const std::string filling = HttpResponse(200, {}, std::string(filling_body, 'f'));
    struct Case {
        std::string name;
        std::string method;
        std::string answer;      // the first request's
        std::string after;       // written after the answer, once it was read
        bool close;              // then the upstream closes
        std::string first_body;  // expected for the first request
        std::string first_error;
    };
    const std::vector<Case> cases = {
        {"late full answer", "GET", HttpResponse(200, {}, "first"), injected, false, "first", ""},
        {"bytes after the chunked end", "GET", ChunkedHead(200, {}) + Chunk("first") + LastChunk(),
         injected, false, "first", ""},
        {"204 then a body", "GET", "HTTP/1.1 204 No Content\r\n\r\n", injected, false, "", ""},
        {"HEAD then a body", "HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\n", injected,
         false, "", ""},
        {"101", "GET",
         "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\nConnection: Upgrade\r\n\r\n", injected,
         false, "", "101"},
        {"idle 408", "GET", HttpResponse(200, {}, "first"),
         "HTTP/1.1 408 Request Timeout\r\nConnection: close\r\nContent-Length: 0\r\n\r\n", true,
         "first", ""},
        {"end of stream while idle", "GET", HttpResponse(200, {}, "first"), "", true, "first", ""},
        {"an answer that fills the read room, then more", "GET", filling + injected, "", false,
         std::string(filling_body, 'f'), ""},
    };
    ASSERT_EQ(filling.size(), 4096u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Gate read;     // the first answer was taken
        Gate written;  // what follows it was written
        MockServer server([&](const MockRequest& request, MockConnection& conn) {
            if (request.path != "/first") {
                return conn.Write(HttpResponse(200, {}, "answer to " + request.path));
            }
            conn.Write(c.answer);
            // Late: the first answer is read by then.
            if (read.Wait(5s)) conn.Write(c.after);
            if (c.close) conn.Close();
            written.Open();
        });
        RunWithClient([&](HttpClient& client) -> asio::awaitable<void> {
            UpstreamRequest request = Get(server.url() + "/first");
            request.method = c.method;
            Fetched first = co_await Fetch(client, std::move(request));
            read.Open();
            EXPECT_TRUE(first.body == c.first_body) << first.body.size() << " bytes";
            if (c.first_error.empty()) {
                EXPECT_EQ(first.error, "");
            } else {
                EXPECT_TRUE(Contains(first.error, c.first_error)) << first.error;
            }
            EXPECT_TRUE(written.Wait(5s));
            // Lets the bytes reach the client's socket.
            co_await Pause(100ms);
            for (std::string path : {"/second", "/third"}) {
                Fetched next = co_await Fetch(client, Get(server.url() + path));
                EXPECT_EQ(next.error, "") << path;
                EXPECT_EQ(next.body, "answer to " + path);
            }
        });
        std::vector<std::string> paths;
        for (const MockRequest& request : server.requests()) paths.push_back(request.path);
        EXPECT_EQ(paths, (std::vector<std::string>{"/first", "/second", "/third"}));
    }
}

// An upstream may answer before it has read the whole request body (a 413 for a body too
// large), then close or just stop reading. That answer is the caller's, at once.
TEST(HttpClient, AnswerBeforeTheBodyIsSentIsTheAnswer) {
    const std::string body(8 * 1024 * 1024, 'b');
    for (bool close : {true, false}) {
        SCOPED_TRACE(close ? "then closes" : "then keeps the connection open");
        EarlyAnswerUpstream upstream(HttpResponse(413, {}, "too large"), close);
        RunWithClient([&](HttpClient& client) -> asio::awaitable<void> {
            UpstreamRequest request = Post(upstream.url() + "/big", body);
            // Far longer than the answer takes; waiting for the body would run into it.
            request.timeout = 10s;
            Fetched fetched = co_await Fetch(client, std::move(request));
            EXPECT_EQ(fetched.error, "");
            EXPECT_EQ(fetched.status, 413);
            EXPECT_EQ(fetched.body, "too large");
        });
    }
}

TEST(HttpClient, LargeBodyReadSlowlyArrivesIntactWithBoundedBuffering) {
    const std::string text = Pattern(6 * 1024 * 1024);
    const std::string packed = Gzip(text);
    MockServer server([&](const MockRequest& request, MockConnection& conn) {
        if (request.path == "/gzip") {
            conn.Write(HttpResponse(200, {{"Content-Encoding", "gzip"}}, packed));
        } else {
            conn.Write(ChunkedHead(200, {}));
            for (size_t at = 0; at < text.size(); at += 100000)
                conn.Write(Chunk(std::string_view(text).substr(at, 100000)));
            conn.Write(LastChunk());
        }
    });
    ClientSettings settings;
    settings.pause_threshold = 32 * 1024;
    const size_t read_size = 16 * 1024;  // the most one read of the socket takes
    RunWithClient(
        [&](HttpClient& client) -> asio::awaitable<void> {
            const std::vector<std::string> paths = {"/plain", "/gzip"};
            for (const std::string& path : paths) {
                SCOPED_TRACE(path);
                auto sent = co_await client.Send(Get(server.url() + path));
                CO_ASSERT_TRUE(sent.ok());
                std::string body;
                size_t largest = 0;
                for (int reads = 1;; ++reads) {
                    auto piece = co_await sent->ReadSome();
                    CO_ASSERT_TRUE(piece.ok());
                    if (piece->empty()) break;
                    largest = std::max(largest, piece->size());
                    body += *piece;
                    if (reads % 8 == 0) co_await Pause(1ms);
                }
                EXPECT_TRUE(body == text) << body.size();
                // The transfer waited for the reader instead of buffering ahead.
                EXPECT_LE(largest, settings.pause_threshold + read_size);
            }
        },
        settings);
}

// Between pieces the client reads with a small buffer, since a stream may wait long; pieces
// around and far beyond that size, and a chunk cut inside its size line or its line end,
// must still arrive whole and in order.
TEST(HttpClient, StreamPiecesOfEverySizeAfterPausesArriveIntact) {
    const std::vector<size_t> sizes = {1, 300, 1022, 1023, 1024, 1025, 3000, 70000, 5, 2048};
    std::string expected;
    for (size_t i = 0; i < sizes.size(); ++i) expected += Pattern(sizes[i] + i).substr(i);
    MockServer server([&](const MockRequest&, MockConnection& conn) {
        conn.Write(ChunkedHead(200, {}));
        for (size_t i = 0; i < sizes.size(); ++i) {
            conn.Sleep(5ms);
            conn.Write(Chunk(Pattern(sizes[i] + i).substr(i)));
        }
        // One more chunk in three writes: inside its size line, and between data and CRLF.
        const std::string tail = Chunk("tail-of-the-stream");
        conn.Sleep(5ms);
        conn.Write(tail.substr(0, 1));
        conn.Sleep(5ms);
        conn.Write(tail.substr(1, tail.size() - 2));
        conn.Sleep(5ms);
        conn.Write(tail.substr(tail.size() - 1));
        conn.Sleep(5ms);
        conn.Write(LastChunk());
    });
    expected += "tail-of-the-stream";
    RunWithClient([&](HttpClient& client) -> asio::awaitable<void> {
        for (int round = 0; round < 2; ++round) {  // the second on the pooled connection
            Fetched fetched = co_await Fetch(client, Get(server.url() + "/stream"));
            EXPECT_EQ(fetched.error, "");
            EXPECT_TRUE(fetched.body == expected) << fetched.body.size() << " bytes";
        }
    });
    EXPECT_EQ(server.connections(), 1u);
}

TEST(HttpClient, StalledAndClosedResponsesDoNotDisturbOtherRequests) {
    std::atomic<bool> stream_cut{false};
    MockServer server([&](const MockRequest& request, MockConnection& conn) {
        if (request.path != "/endless") return AnswerOk(request, conn);
        conn.Write(ChunkedHead(200, {{"Content-Type", "text/event-stream"}}));
        const std::string piece = Chunk(Pattern(16 * 1024));
        // Blocks once the paused client stops taking bytes; fails once it hangs up.
        for (int i = 0; i < 100000 && !conn.broken() && conn.Sleep(0ms); ++i) conn.Write(piece);
        stream_cut = conn.broken();
    });
    ClientSettings settings;
    settings.pause_threshold = 16 * 1024;
    RunWithClient(
        [&](HttpClient& client) -> asio::awaitable<void> {
            auto stalled = co_await client.Send(Get(server.url() + "/endless"));
            CO_ASSERT_TRUE(stalled.ok());
            auto first = co_await stalled->ReadSome();
            CO_ASSERT_TRUE(first.ok() && !first->empty());

            // Its reader stops; other requests go through meanwhile.
            for (int i = 0; i < 3; ++i) {
                Fetched fetched = co_await Fetch(client, Get(server.url() + "/ok"));
                EXPECT_EQ(fetched.body, "ok");
            }
            // The stalled transfer resumes when read again.
            auto more = co_await stalled->ReadSome();
            CO_ASSERT_TRUE(more.ok() && !more->empty());

            // Closed in the middle of its body: the connection is dropped, the client
            // carries on.
            stalled->Close();
            stalled->Close();
            auto after = co_await stalled->ReadSome();
            EXPECT_FALSE(after.ok());
            Fetched fetched = co_await Fetch(client, Get(server.url() + "/ok"));
            EXPECT_EQ(fetched.status, 200);
            EXPECT_EQ(fetched.body, "ok");
        },
        settings);
    for (int i = 0; i < 500 && !stream_cut; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(stream_cut) << "the upstream never saw the closed response hang up";
    EXPECT_EQ(server.connections(), 2u);  // the streaming one, and one reused by the others
}

// More requests at once than one curl handle takes: the crowd spreads over several handles.
TEST(HttpClient, ManyConcurrentRequestsAllComplete) {
    constexpr int kRequests = 600;
    std::atomic<int> in_flight{0};
    std::atomic<int> most_in_flight{0};
    MockServer server([&](const MockRequest& request, MockConnection& conn) {
        int now = ++in_flight;
        int seen = most_in_flight.load();
        while (now > seen && !most_in_flight.compare_exchange_weak(seen, now)) {
        }
        // Answers once 300 requests are here together (or after a while, so that a client
        // that cannot have them in flight at once fails on the count, not by hanging).
        for (int waited = 0; most_in_flight.load() < 300 && waited < 1000; ++waited) {
            if (!conn.Sleep(10ms)) break;
        }
        --in_flight;
        conn.Write(HttpResponse(200, {}, "reply to " + request.path));
    });
    int completed = 0;
    RunWithClient([&](HttpClient& client) -> asio::awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        for (int i = 0; i < kRequests; ++i) {
            asio::co_spawn(
                executor,
                [&client, &server, &completed, i]() -> asio::awaitable<void> {
                    std::string path = "/n/" + std::to_string(i);
                    Fetched fetched = co_await Fetch(client, Get(server.url() + path));
                    EXPECT_EQ(fetched.error, "") << i;
                    EXPECT_EQ(fetched.body, "reply to " + path);
                    ++completed;
                },
                asio::detached);
        }
        co_return;
    });
    EXPECT_EQ(completed, kRequests);
    EXPECT_EQ(server.requests().size(), static_cast<size_t>(kRequests));
    EXPECT_GE(most_in_flight.load(), 300) << "requests were not in flight together";
}

// After a crowd that needed several handles, requests reuse the first handle's pool.
TEST(HttpClient, RequestsAfterACrowdReuseConnections) {
    constexpr int kCrowd = 400;
    MockServer server([](const MockRequest&, MockConnection& conn) {
        conn.Sleep(100ms);
        conn.Write(HttpResponse(200, {}, "ok"));
    });
    RunWithClient([&](HttpClient& client) -> asio::awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        auto crowd = std::make_shared<int>(kCrowd);
        for (int i = 0; i < kCrowd; ++i) {
            asio::co_spawn(
                executor,
                [&client, &server, crowd]() -> asio::awaitable<void> {
                    Fetched fetched = co_await Fetch(client, Get(server.url() + "/c"));
                    EXPECT_EQ(fetched.body, "ok");
                    --*crowd;
                },
                asio::detached);
        }
        asio::steady_timer timer(executor);
        while (*crowd > 0) {
            timer.expires_after(10ms);
            co_await timer.async_wait(asio::use_awaitable);
        }
        const size_t opened = server.connections();
        for (int i = 0; i < 10; ++i) {
            Fetched fetched = co_await Fetch(client, Get(server.url() + "/after"));
            EXPECT_EQ(fetched.body, "ok") << i;
        }
        EXPECT_EQ(server.connections(), opened) << "a pooled connection was not reused";
    });
}

TEST(HttpClient, DestroyingTheClientEndsOpenResponses) {
    MockServer server([](const MockRequest&, MockConnection& conn) {
        conn.Write(ChunkedHead(200, {}) + Chunk("first"));
        conn.Sleep(10s);
    });
    asio::io_context io;
    auto client = std::make_unique<HttpClient>(io);
    bool finished = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto sent = co_await client->Send(Get(server.url() + "/s"));
            CO_ASSERT_TRUE(sent.ok());
            client.reset();
            std::string body;
            auto read = co_await sent->ReadAll(body);
            EXPECT_FALSE(read.ok());
            // What arrived before the shutdown may still be handed out.
            EXPECT_TRUE(body.empty() || body == "first") << body;
            finished = true;
        },
        asio::detached);
    io.run();
    EXPECT_TRUE(finished);
}

}  // namespace
}  // namespace tavro::http
