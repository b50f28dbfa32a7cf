// The metrics listener of the real binary: a scripted mix of requests, then the scrape
// read with the official Prometheus parser (tests/support/exposition_samples.py) and its
// counts checked; the listener's own routes; the listener at start-up; the address it
// binds and how it treats peers that stall.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <thread>

#include "json/json.hpp"
#include "support/exposition.hpp"
#include "support/http_call.hpp"
#include "support/mock_server.hpp"
#include "support/tavro_process.hpp"
#include "support/temp_dir.hpp"

namespace tavro::test {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;
const Headers kAuth = {{"Authorization", "Bearer test-key"}};
const Headers kJson = {{"Content-Type", "application/json"}};
constexpr std::string_view kExpositionType = "text/plain; version=0.0.4; charset=utf-8";
constexpr int kStreamParts = 5;

using Samples = Exposition;

std::string Scrape(int metrics_port) {
    auto r = Call(metrics_port, "GET", "/metrics");
    if (!r || r->status != 200) {
        ADD_FAILURE() << "scrape failed";
        return {};
    }
    EXPECT_EQ(r->Header("Content-Type"), kExpositionType);
    return r->body;
}

struct Scraped {
    std::string text;
    Samples samples;
};

// Scrapes until `ready` holds, for at most 5 s: a request is counted just after its last
// byte is written, so the client may be a moment ahead of the counters.
Scraped ScrapeWhen(int metrics_port, const std::function<bool(const Samples&)>& ready) {
    Scraped scraped;
    for (int i = 0; i < 100; ++i) {
        scraped.text = Scrape(metrics_port);
        scraped.samples = ParseExposition(scraped.text);
        if (ready(scraped.samples)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return scraped;
}

// The sizes of the chunks of a chunked reply, from its raw bytes.
std::vector<size_t> ChunkSizes(const std::string& raw) {
    std::vector<size_t> sizes;
    size_t pos = raw.find("\r\n\r\n");
    if (pos == std::string::npos) return sizes;
    pos += 4;
    for (;;) {
        const size_t line_end = raw.find("\r\n", pos);
        if (line_end == std::string::npos) break;
        const size_t size = std::stoul(raw.substr(pos, line_end - pos), nullptr, 16);
        if (size == 0) break;
        sizes.push_back(size);
        pos = line_end + 2 + size + 2;
    }
    return sizes;
}

std::string Part(int n) {
    return R"(data: {"choices":[{"delta":{"content":"Piece )" + std::to_string(n) +
           R"(."},"index":0}],"model":"m"})"
           "\n\n";
}

std::string ImagePart(const std::string& url) {
    return R"({"type":"image_url","image_url":{"url":")" + url + R"("}})";
}

TEST(MetricsListener, ScrapeCountsAScriptedMixOfRequests) {
    std::atomic<bool> release{false};
    // Level 0 answers by the model asked for: 500, a dropped connection, a stream (held
    // after its first part for "hold"), images, the model list, or a JSON answer.
    MockServer first([&](const MockRequest& request, MockConnection& connection) {
        const std::string& body = request.body;
        if (request.path == "/img.png") {
            connection.Write(HttpResponse(200, {{"Content-Type", "image/png"}}, "\x89PNG...."));
        } else if (request.path == "/missing.png") {
            connection.Write(HttpResponse(404, {}, "missing"));
        } else if (request.path == "/v1/models") {
            connection.Write(HttpResponse(200, kJson, R"({"data":[]})"));
        } else if (body.find("fail-me") != std::string::npos) {
            connection.Write(HttpResponse(500, {}, "boom"));
        } else if (body.find("drop-me") != std::string::npos) {
            connection.Close();
        } else if (body.find(R"("stream":true)") != std::string::npos) {
            connection.Write(ChunkedHead(200, {{"Content-Type", "text/event-stream"}}));
            for (int i = 1; i <= kStreamParts; ++i) {
                connection.Write(Chunk(Part(i)));
                while (i == 1 && body.find("hold") != std::string::npos && !release) {
                    if (!connection.Sleep(std::chrono::milliseconds(10))) return;
                }
            }
            connection.Write(Chunk("data: [DONE]\n\n"));
            connection.Write(LastChunk());
        } else {
            connection.Write(HttpResponse(200, kJson, R"({"id":"a","model":"m"})"));
        }
    });
    MockServer second([](const MockRequest&, MockConnection& connection) {
        connection.Write(HttpResponse(200, kJson, R"({"id":"b","model":"m"})"));
    });
    const int metrics_port = FreePort();
    // The second channel's URL carries user information, which no label may show.
    const std::string second_url = "http://user:url-secret@" + second.url().substr(7);
    RunningTavro tavro("server:\n  key: test-key\n  metrics_port: " + std::to_string(metrics_port) +
                       "\nimage_fetch_allow_networks: [127.0.0.0/8]\n"
                       "channel:\n"
                       "  - {url: \"" +
                       first.url() + "\", key: channel-secret-1, level: 0}\n  - {url: \"" +
                       second_url + "\", key: channel-secret-2, level: 1}\n");
    ASSERT_TRUE(tavro.process().WaitForPort(metrics_port));
    const std::string a = first.url().substr(7);
    const std::string b = second.url().substr(7);
    const int port = tavro.port();

    auto get = [&](const std::string& path, const Headers& headers = {}) {
        auto r = Call(port, "GET", path, headers);
        return r ? r->status : -1;
    };
    auto post = [&](const std::string& body, const Headers& headers = kAuth) {
        auto r = Call(port, "POST", "/v1/chat/completions", headers, body);
        return r ? r->status : -1;
    };
    EXPECT_EQ(post(R"({"model":"m"})"), 200);
    EXPECT_EQ(post(R"({"model":"fail-me"})"), 200);  // 500, then the second channel
    EXPECT_EQ(post(R"({"model":"drop-me"})"), 200);  // no answer, then the second channel
    EXPECT_EQ(post(R"({"model":"m"})", {}), 401);
    EXPECT_EQ(
        post(R"({"model":"m","messages":[{"role":"user","content":[)" +
             ImagePart(first.url() + "/img.png") + "," + ImagePart(first.url() + "/missing.png") +
             "," + ImagePart("http://10.1.2.3/internal.png") + "]}]}"),
        200);
    EXPECT_EQ(get("/nope"), 404);
    EXPECT_EQ(get("/health"), 200);
    EXPECT_EQ(get("/v1/models", kAuth), 200);
    EXPECT_EQ(get("/v1/models/m", kAuth), 200);
    {
        // Framing that cannot be trusted is answered before routing.
        TestConnection bad(port);
        bad.Send(
            "POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n");
        auto r = bad.ReadResponse();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 400);
    }
    auto whole_stream =
        Call(port, "POST", "/v1/chat/completions", kAuth, R"({"model":"m","stream":true})");
    ASSERT_TRUE(whole_stream);
    EXPECT_EQ(StreamedText(whole_stream->body), "Piece 1.Piece 2.Piece 3.Piece 4.Piece 5.");
    std::vector<size_t> pieces = ChunkSizes(whole_stream->raw);

    // A stream held open: in flight while it waits, with its first piece written.
    TestConnection held(port);
    held.Send(
        BuildRequest("POST", "/v1/chat/completions", kAuth, R"({"model":"hold","stream":true})"));
    ASSERT_TRUE(held.ReadUntil("Piece 1.", std::chrono::seconds(10)));
    // The piece is counted just after it is written, so the client may see it first.
    const Samples during = ScrapeWhen(metrics_port, [](const Samples& s) {
                               return s.Get("tavro_streams_in_flight") == 1 &&
                                      s.Get("tavro_stream_first_byte_seconds_count") == 2;
                           }).samples;
    EXPECT_EQ(during.Get("tavro_streams_in_flight"), 1);
    EXPECT_EQ(during.Get("tavro_stream_first_byte_seconds_count"), 2);
    release = true;
    auto held_stream = held.ReadResponse();
    ASSERT_TRUE(held_stream);
    for (size_t size : ChunkSizes(held_stream->raw)) pieces.push_back(size);
    size_t piece_bytes = 0;
    for (size_t size : pieces) piece_bytes += size;

    // Two idle keep-alive connections stay open while the counts are read.
    TestConnection idle1(port), idle2(port);
    for (TestConnection* idle : {&idle1, &idle2}) {
        idle->Send(BuildRequest("GET", "/health", {}, {}, true));
        ASSERT_TRUE(idle->ReadResponse());
    }
    constexpr int kRequests = 14;
    const Scraped scraped = ScrapeWhen(metrics_port, [&](const Samples& s) {
        return s.Total("tavro_requests_total") == kRequests &&
               s.Get("tavro_streams_in_flight") == 0 && s.Get("tavro_open_connections") == 2;
    });
    const std::string& text = scraped.text;
    const Samples& s = scraped.samples;

    const std::map<std::string, double> expected = {
        {R"(tavro_requests_total{route="/v1/chat/completions",status="200"})", 6},
        {R"(tavro_requests_total{route="/v1/chat/completions",status="401"})", 1},
        {R"(tavro_requests_total{route="/health",status="200"})", 3},
        {R"(tavro_requests_total{route="/v1/models",status="200"})", 1},
        {R"(tavro_requests_total{route="/v1/models/:model",status="200"})", 1},
        {R"(tavro_requests_total{route="other",status="404"})", 1},
        {R"(tavro_requests_total{route="other",status="400"})", 1},
        // The refused head is counted but not timed.
        {R"(tavro_request_seconds_count{route="other"})", 1},
        {R"(tavro_request_seconds_count{route="/v1/chat/completions"})", 7},
        {R"(tavro_request_seconds_bucket{le="+Inf",route="/health"})", 3},
        {"tavro_upstream_attempts_total{host=\"" + a + R"(",level="0",outcome="2xx"})", 6},
        {"tavro_upstream_attempts_total{host=\"" + a + R"(",level="0",outcome="5xx"})", 1},
        {"tavro_upstream_attempts_total{host=\"" + a + R"(",level="0",outcome="error"})", 1},
        {"tavro_upstream_attempts_total{host=\"" + b + R"(",level="1",outcome="2xx"})", 2},
        {"tavro_upstream_header_seconds_count", 9},
        {"tavro_failovers_total", 2},
        {R"(tavro_image_fetches_total{outcome="ok"})", 1},
        {R"(tavro_image_fetches_total{outcome="error"})", 1},
        {R"(tavro_image_fetches_total{outcome="refused"})", 1},
        {"tavro_streams_in_flight", 0},
        {"tavro_stream_chunks_total", static_cast<double>(pieces.size())},
        {"tavro_stream_bytes_total", static_cast<double>(piece_bytes)},
        {"tavro_stream_first_byte_seconds_count", 2},
        {"tavro_open_connections", 2},
    };
    for (const auto& [key, value] : expected) EXPECT_EQ(s.Get(key), value) << key << "\n" << text;
    EXPECT_EQ(s.Total("tavro_requests_total"), kRequests);
    EXPECT_EQ(s.Total("tavro_upstream_attempts_total"), 10);
    // Each stream: its parts and the end marker, at least.
    EXPECT_GE(pieces.size(), 2u * (kStreamParts + 1));
    EXPECT_GT(s.Get(R"(tavro_request_seconds_sum{route="/v1/chat/completions"})"), 0);

    const std::map<std::string, std::string> types = {
        {"tavro_requests", "counter"},
        {"tavro_request_seconds", "histogram"},
        {"tavro_upstream_attempts", "counter"},
        {"tavro_upstream_header_seconds", "histogram"},
        {"tavro_failovers", "counter"},
        {"tavro_image_fetches", "counter"},
        {"tavro_open_connections", "gauge"},
        {"tavro_streams_in_flight", "gauge"},
        {"tavro_stream_chunks", "counter"},
        {"tavro_stream_bytes", "counter"},
        {"tavro_stream_first_byte_seconds", "histogram"},
        {"process_start_time_seconds", "gauge"},
        {"process_resident_memory_bytes", "gauge"},
        {"process_open_fds", "gauge"},
    };
    for (const auto& [family, type] : types) {
        auto found = s.types.find(family);
        ASSERT_NE(found, s.types.end()) << family;
        EXPECT_EQ(found->second, type) << family;
    }
    const double now =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    EXPECT_GT(s.Get("process_start_time_seconds"), now - 600);
    EXPECT_LE(s.Get("process_start_time_seconds"), now + 1);
    EXPECT_GT(s.Get("process_resident_memory_bytes"), 1 << 20);
    // The listener and the open connections are descriptors too.
    EXPECT_GE(s.Get("process_open_fds"), 5);

    // Channel keys and URL user information never show.
    for (std::string_view secret : {"channel-secret", "url-secret", "user:"}) {
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    }
}

TEST(MetricsListener, ListenerAnswersOnlyMetricsAndTheRelayKeepsItsRoutes) {
    const int metrics_port = FreePort();
    RunningTavro tavro("server:\n  key: test-key\n  metrics_port: " + std::to_string(metrics_port) +
                       "\n");
    ASSERT_TRUE(tavro.process().WaitForPort(metrics_port));
    EXPECT_TRUE(
        tavro.WaitForLog("📊 指标: http://localhost:" + std::to_string(metrics_port) + "/metrics"));

    struct Case {
        std::string method;
        std::string target;
        int status;
    };
    const Case cases[] = {
        {"GET", "/metrics", 200},  {"GET", "/metrics?x=1", 200}, {"GET", "/", 404},
        {"GET", "/health", 404},   {"GET", "/metrics/", 404},    {"POST", "/metrics", 405},
        {"HEAD", "/metrics", 200}, {"GET", "/metrics", 200},
    };
    // One keep-alive connection carries them all; the GET after the HEAD shows that the
    // HEAD reply carried no body.
    TestConnection connection(metrics_port);
    for (const Case& c : cases) {
        ASSERT_TRUE(connection.Send(BuildRequest(c.method, c.target, {}, {}, true)));
        auto r = connection.ReadResponse(c.method == "HEAD");
        ASSERT_TRUE(r) << c.method << " " << c.target;
        EXPECT_EQ(r->status, c.status) << c.method << " " << c.target;
        if (c.status == 200) {
            EXPECT_EQ(r->Header("Content-Type"), kExpositionType);
            if (c.method == "GET") {
                EXPECT_NE(r->body.find("# TYPE tavro_requests_total counter\n"), std::string::npos);
            }
        }
        if (c.status == 405) {
            EXPECT_EQ(r->Header("Allow"), "GET, HEAD");
        }
    }

    // The relay's port has no /metrics.
    auto relayed = Call(tavro.port(), "GET", "/metrics");
    ASSERT_TRUE(relayed);
    EXPECT_EQ(relayed->status, 404);
    EXPECT_EQ(relayed->body, "404 page not found");
}

TEST(MetricsListener, OffUnlessConfiguredAndABusyPortStopsTheStart) {
    {
        RunningTavro tavro("server:\n  key: test-key\n");
        EXPECT_EQ(tavro.Stderr().find("📊"), std::string::npos);
    }
    // Taken by the relay's own port.
    TempDir dir;
    const int port = FreePort();
    dir.Write("config.yaml", "server:\n  key: k\n  metrics_port: " + std::to_string(port) + "\n");
    TavroOptions options;
    options.args = {std::to_string(port)};
    options.working_dir = dir.path().string();
    TavroProcess process(options);
    EXPECT_EQ(process.WaitForExit(), 1);
    const std::vector<std::string> lines = process.Lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(),
              "✗ 启动失败: listen tcp :" + std::to_string(port) + ": bind: address already in use");
}

// One GET /metrics on a new connection to `address` (IPv4 or IPv6 text): the status, or 0
// when the connection is refused or ends without an answer.
int ScrapeStatusAt(const std::string& address, int port) {
    sockaddr_storage storage{};
    socklen_t length = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<uint16_t>(port));
        length = sizeof *v4;
    } else if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<uint16_t>(port));
        length = sizeof *v6;
    } else {
        ADD_FAILURE() << "not an address: " << address;
        return 0;
    }
    const int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    std::string reply;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&storage), length) == 0) {
        const std::string request = BuildRequest("GET", "/metrics");
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(request.size())) {
            char buffer[4096];
            pollfd p{fd, POLLIN, 0};
            while (reply.size() < 12 && ::poll(&p, 1, 10000) > 0) {
                const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                if (n <= 0) break;
                reply.append(buffer, static_cast<size_t>(n));
            }
        }
    }
    ::close(fd);
    return reply.starts_with("HTTP/1.1 ") && reply.size() >= 12 ? std::stoi(reply.substr(9, 3)) : 0;
}

// The listener answers on the address given and on no other; the default, every
// interface, answers on both loopbacks. A reload keeps the address it started with.
TEST(MetricsListener, BindsTheAddressGivenAndNoOther) {
    struct Case {
        std::string bind;  // empty: not written
        std::vector<std::string> reached;
        std::vector<std::string> missed;
        std::string url_host;
    };
    const Case cases[] = {
        {"127.0.0.1", {"127.0.0.1"}, {"::1"}, "127.0.0.1"},
        {"::1", {"::1"}, {"127.0.0.1"}, "[::1]"},
        {"", {"127.0.0.1", "::1"}, {}, "localhost"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bind);
        const int metrics_port = FreePort();
        const std::string server =
            "server:\n  key: test-key\n  metrics_port: " + std::to_string(metrics_port) + "\n";
        RunningTavro tavro(server + (c.bind.empty() ? "" : "  metrics_bind: \"" + c.bind + "\"\n"));
        EXPECT_TRUE(tavro.WaitForLog("📊 指标: http://" + c.url_host + ":" +
                                     std::to_string(metrics_port) + "/metrics"));
        // The listener opens after the relay's port: wait for it where it should answer.
        for (const std::string& address : c.reached) {
            EXPECT_TRUE(WaitUntil([&] { return ScrapeStatusAt(address, metrics_port) == 200; },
                                  std::chrono::seconds(10)))
                << address;
        }
        for (const std::string& address : c.missed) {
            EXPECT_EQ(ScrapeStatusAt(address, metrics_port), 0) << address;
        }
        if (c.missed.empty()) continue;
        // An answer on the relay's port shows that the signal handling has begun.
        ASSERT_TRUE(Call(tavro.port(), "GET", "/health"));
        std::ofstream(tavro.config_path(), std::ios::trunc)
            << server << "  metrics_bind: \"" << c.missed.front() << "\"\n";
        ASSERT_EQ(::kill(tavro.process().pid(), SIGHUP), 0);
        EXPECT_TRUE(
            tavro.WaitForLog("⚠️ server.metrics_bind "
                             "的变更需要重启才能生效，当前仍使用原值"));
        EXPECT_EQ(ScrapeStatusAt(c.missed.front(), metrics_port), 0);
        EXPECT_EQ(ScrapeStatusAt(c.reached.front(), metrics_port), 200);
    }
}

// Peers that connect and send half a request hold every place the listener has; a real
// scrape still gets its answer at once, well before any of them times out.
TEST(MetricsListener, HalfRequestsDoNotKeepAScrapeOut) {
    const int metrics_port = FreePort();
    RunningTavro tavro("server:\n  key: test-key\n  metrics_port: " + std::to_string(metrics_port) +
                       "\n");
    ASSERT_TRUE(tavro.process().WaitForPort(metrics_port));
    std::vector<std::unique_ptr<TestConnection>> stalled;
    for (int i = 0; i < 16; ++i) {
        stalled.push_back(std::make_unique<TestConnection>(metrics_port));
        ASSERT_TRUE(stalled.back()->Send("GET /metrics HTTP/1.1\r\nHost: x\r\n"));
    }
    for (int i = 0; i < 3; ++i) {
        const auto start = std::chrono::steady_clock::now();
        auto r = Call(metrics_port, "GET", "/metrics");
        ASSERT_TRUE(r) << "scrape " << i;
        EXPECT_EQ(r->status, 200);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
    }
}

// A head has about 5 s from its first byte, whether it stops halfway or trickles in.
TEST(MetricsListener, AnUnfinishedHeadIsClosedAfterAboutFiveSeconds) {
    const int metrics_port = FreePort();
    RunningTavro tavro("server:\n  key: test-key\n  metrics_port: " + std::to_string(metrics_port) +
                       "\n");
    ASSERT_TRUE(tavro.process().WaitForPort(metrics_port));
    using std::chrono::steady_clock;
    // Until the listener closes the connection (nullopt from a read of up to 20 s).
    auto closed_after = [metrics_port](bool trickle) {
        TestConnection connection(metrics_port);
        connection.set_read_timeout(std::chrono::seconds(20));
        const auto start = steady_clock::now();
        std::atomic<bool> done{false};
        std::thread sender([&] {
            if (!connection.Send("GET /metrics HTTP/1.1\r\nHost: x\r\nX-Slow: ")) return;
            while (trickle && !done && steady_clock::now() - start < std::chrono::seconds(20)) {
                if (!connection.Send("a")) return;
                std::this_thread::sleep_for(std::chrono::milliseconds(250));
            }
        });
        const bool answered = connection.ReadResponse().has_value();
        const auto elapsed = steady_clock::now() - start;
        done = true;
        sender.join();
        EXPECT_FALSE(answered);
        return elapsed;
    };
    auto half = std::async(std::launch::async, closed_after, false);
    auto trickled = std::async(std::launch::async, closed_after, true);
    for (auto* result : {&half, &trickled}) {
        const auto elapsed = result->get();
        EXPECT_GE(elapsed, std::chrono::seconds(4));
        EXPECT_LT(elapsed, std::chrono::seconds(10));
    }
}

}  // namespace
}  // namespace tavro::test
