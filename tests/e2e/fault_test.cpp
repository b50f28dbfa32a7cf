// Faults through the real binary: upstreams that reset or go silent, clients that leave
// half-way, and the process at its open-file limit. Each test checks what the client gets
// and then that the process holds exactly the descriptors it held before the fault.
//
// Idle pooled upstream connections would legitimately stay open for a while, so every
// upstream answer here says "Connection: close": the relay's pool keeps nothing, and any
// descriptor left after a fault is a leak.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>

#include "support/http_call.hpp"
#include "support/mock_server.hpp"
#include "support/tavro_process.hpp"

namespace tavro::test {
namespace {

using namespace std::chrono_literals;
using Headers = std::vector<std::pair<std::string, std::string>>;
using Descriptors = std::map<int, std::string>;

const Headers kAuth = {{"Authorization", "Bearer test-key"}};
const Headers kJson = {{"Content-Type", "application/json"}, {"Connection", "close"}};
const Headers kSse = {{"Content-Type", "text/event-stream"}, {"Connection", "close"}};
// Every wait of a client is bounded by this; a fault must never leave a client hanging.
constexpr auto kClientWait = 10s;
const std::string kWarmUp = "warm-up";
const std::string kAllChannelsFailed =
    R"({"error":{"message":"All channels failed","type":"upstream_error"}})";
const std::string kFailedToReadResponse =
    R"({"error":{"message":"Failed to read response","type":"internal_error"}})";
const std::string kFailedToReadRequest =
    R"({"error":{"message":"Failed to read request","type":"invalid_request_error"}})";

std::string Config(const std::string& url, const std::string& server_extra = "") {
    return "server:\n  key: test-key\n" + server_extra + "channel:\n  - url: " + url +
           "\n    key: ck\n";
}

std::string ChatBody(const std::string& text, bool stream) {
    return R"({"model":"m",)" + std::string(stream ? R"("stream":true,)" : "") +
           R"("messages":[{"role":"user","content":")" + text + R"("}]})";
}

std::string ChatRequest(const std::string& text, bool stream) {
    return BuildRequest("POST", "/v1/chat/completions", kAuth, ChatBody(text, stream), true);
}

std::string OpenAIChunk(const std::string& content) {
    return R"(data: {"choices":[{"delta":{"content":")" + content +
           R"("},"index":0}],"model":"up"})"
           "\n\n";
}

bool IsStreamRequest(const MockRequest& request) {
    return request.body.find(R"("stream":true)") != std::string::npos;
}

// Answers a request well: a whole JSON answer, or a short event stream.
void AnswerWell(const MockRequest& request, MockConnection& connection) {
    if (IsStreamRequest(request)) {
        connection.Write(ChunkedHead(200, kSse));
        connection.Write(Chunk(OpenAIChunk("fine. ")));
        connection.Write(Chunk("data: [DONE]\n\n"));
        connection.Write(LastChunk());
        return;
    }
    connection.Write(HttpResponse(200, kJson, R"({"choices":[{"message":{"content":"fine"}}]})"));
}

// Answers warm-up requests well and hands every other one to `fault`.
MockHandler WithWarmUp(MockHandler fault) {
    return [fault = std::move(fault)](const MockRequest& request, MockConnection& connection) {
        if (request.body.find(kWarmUp) != std::string::npos) {
            AnswerWell(request, connection);
        } else {
            fault(request, connection);
        }
    };
}

// One request on a new connection, every wait bounded by kClientWait.
std::optional<HttpResult> Exchange(int port, const std::string& request) {
    TestConnection connection(port);
    connection.set_read_timeout(kClientWait);
    if (!connection.connected() || !connection.Send(request)) return std::nullopt;
    return connection.ReadResponse();
}

// Sends a whole and a streamed request through every worker (connections go to the
// workers in turn, so that many consecutive ones of a kind reach each of them), so that
// whatever a worker opens on first use is open before the baseline is taken; then waits
// until the set of descriptors holds still.
Descriptors SettledBaseline(RunningTavro& tavro) {
    const unsigned workers = std::max(1u, std::thread::hardware_concurrency());
    for (bool stream : {false, true}) {
        for (unsigned i = 0; i < workers; ++i) {
            auto r = Exchange(tavro.port(), ChatRequest(kWarmUp, stream));
            EXPECT_TRUE(r && r->status == 200) << "warm-up request failed";
        }
    }
    Descriptors last = tavro.process().Descriptors();
    int unchanged = 0;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (unchanged < 3 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(100ms);
        Descriptors now = tavro.process().Descriptors();
        unchanged = now == last ? unchanged + 1 : 0;
        last = std::move(now);
    }
    EXPECT_EQ(unchanged, 3) << "descriptors did not settle after the warm-up";
    return last;
}

std::string Differences(const Descriptors& before, const Descriptors& now) {
    std::ostringstream out;
    for (const auto& [fd, target] : now) {
        auto it = before.find(fd);
        if (it == before.end() || it->second != target)
            out << "  + " << fd << " -> " << target << "\n";
    }
    for (const auto& [fd, target] : before) {
        auto it = now.find(fd);
        if (it == now.end() || it->second != target)
            out << "  - " << fd << " -> " << target << "\n";
    }
    return out.str();
}

// Connections that are closing (ours and upstream ones) may take a moment to go.
::testing::AssertionResult ReturnsToBaseline(const TavroProcess& process,
                                             const Descriptors& baseline,
                                             std::chrono::milliseconds within = 5s) {
    Descriptors now;
    const bool same = WaitUntil([&] { return (now = process.Descriptors()) == baseline; }, within);
    if (same) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "open descriptors (+ new, - gone) differ from before the fault:\n"
           << Differences(baseline, now);
}

// The process still answers and wrote no sanitizer report.
void ExpectStillServing(RunningTavro& tavro) {
    auto r = Exchange(tavro.port(), BuildRequest("GET", "/health"));
    ASSERT_TRUE(r) << tavro.Stderr();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, R"({"status":"ok"})");
    EXPECT_EQ(tavro.Stderr().find("Sanitizer"), std::string::npos) << tavro.Stderr();
}

// A stream that the upstream did not end: what did arrive, then the connection closes
// without the last chunk, so that the client can tell the stream is incomplete.
void ExpectCutStream(TestConnection& client, int status, const std::string& text) {
    std::optional<std::string> raw = client.ReadUntilClosed();
    ASSERT_TRUE(raw) << "the connection was kept open";
    EXPECT_TRUE(raw->starts_with("HTTP/1.1 " + std::to_string(status) + " ")) << *raw;
    EXPECT_NE(raw->find("Transfer-Encoding: chunked\r\n"), std::string::npos);
    EXPECT_EQ(StreamedText(*raw), text) << *raw;
    EXPECT_EQ(raw->find("[DONE]"), std::string::npos);
    EXPECT_EQ(raw->find("\r\n0\r\n\r\n"), std::string::npos) << "the stream looks complete";
}

// An upstream that sends `before_reset` and then resets the connection.
TEST(Faults, UpstreamResetLeavesNothingBehind) {
    struct Case {
        std::string name;
        bool stream;
        std::string before_reset;
        int status;
        std::string expected;  // the whole answer, or the text streamed before the end
        std::string logged;    // shows that the relay saw a reset; empty: not logged
    };
    const Case cases[] = {
        {"during the response headers", false,
         "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Le", 502, kAllChannelsFailed,
         "请求失败: Recv failure: Connection reset by peer"},
        {"during a chunked whole answer", false,
         ChunkedHead(200, kJson) + Chunk(R"({"choices":[{"message":{"content":"cut)"), 500,
         kFailedToReadResponse, "❌ 读取响应失败: Recv failure: Connection reset by peer"},
        {"in the middle of an event stream", true,
         ChunkedHead(200, kSse) + Chunk(OpenAIChunk("one. ")) + Chunk(OpenAIChunk("two. ")) +
             Chunk(OpenAIChunk("three. ")),
         200, "one. two. three. ", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MockServer upstream(WithWarmUp([&](const MockRequest&, MockConnection& connection) {
            connection.Write(c.before_reset);
            // Lets the relay take in what was sent, so the reset hits the state the case
            // names rather than racing the data.
            connection.Sleep(200ms);
            connection.Reset();
        }));
        RunningTavro tavro(Config(upstream.url()));
        const Descriptors baseline = SettledBaseline(tavro);
        {
            TestConnection client(tavro.port());
            client.set_read_timeout(kClientWait);
            ASSERT_TRUE(client.Send(ChatRequest("fault", c.stream)));
            if (c.stream) {
                ExpectCutStream(client, c.status, c.expected);
            } else {
                auto r = client.ReadResponse();
                ASSERT_TRUE(r) << "no complete answer";
                EXPECT_EQ(r->status, c.status);
                EXPECT_EQ(r->body, c.expected);
            }
        }
        if (!c.logged.empty()) {
            EXPECT_TRUE(tavro.WaitForLog(c.logged)) << tavro.Stderr();
        }
        EXPECT_TRUE(ReturnsToBaseline(tavro.process(), baseline));
        ExpectStillServing(tavro);
    }
}

// An upstream that accepts, reads the request and never finishes its answer is cut off at
// server.upstream_timeout, for a whole answer and for a stream that already started.
TEST(Faults, SilentUpstreamIsCutOffAtTheUpstreamLimit) {
    struct Case {
        std::string name;
        bool stream;
        std::string before_silence;
        int status;
        std::string expected;
    };
    const Case cases[] = {
        {"whole answer", false, "", 502, kAllChannelsFailed},
        {"started stream", true, ChunkedHead(200, kSse) + Chunk(OpenAIChunk("started. ")), 200,
         "started. "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<bool> dropped{false};
        MockServer upstream(WithWarmUp([&](const MockRequest&, MockConnection& connection) {
            connection.Write(c.before_silence);
            dropped = connection.WaitPeerClosed(20s);
        }));
        RunningTavro tavro(Config(upstream.url(), "  upstream_timeout: 2\n"));
        const Descriptors baseline = SettledBaseline(tavro);
        {
            TestConnection client(tavro.port());
            client.set_read_timeout(kClientWait);
            const auto start = std::chrono::steady_clock::now();
            ASSERT_TRUE(client.Send(ChatRequest("fault", c.stream)));
            if (c.stream) {
                ExpectCutStream(client, c.status, c.expected);
                // Not as if the upstream had finished: the log names the limit.
                EXPECT_TRUE(
                    tavro.WaitForLog("⏱️ 上游超时: 渠道 [Level 0] " + upstream.url()));
            } else {
                auto r = client.ReadResponse();
                ASSERT_TRUE(r) << "no complete answer";
                EXPECT_EQ(r->status, c.status);
                EXPECT_EQ(r->body, c.expected);
            }
            const auto took = std::chrono::steady_clock::now() - start;
            // Ended by the 2 s limit: not before it, and not long after.
            EXPECT_GE(took, 1500ms);
            EXPECT_LT(took, 8s);
        }
        EXPECT_TRUE(WaitUntil([&] { return dropped.load(); }, 5s))
            << "the relay still holds the silent upstream's connection";
        EXPECT_TRUE(ReturnsToBaseline(tavro.process(), baseline));
        ExpectStillServing(tavro);
    }
}

// A client announces a body and stops half-way: it closes, resets, or only ends its side
// and waits for an answer.
TEST(Faults, ClientThatStopsDuringItsBodyLeavesNothingBehind) {
    MockServer upstream(WithWarmUp(AnswerWell));
    RunningTavro tavro(Config(upstream.url()));
    const Descriptors baseline = SettledBaseline(tavro);
    const size_t upstream_requests = upstream.requests().size();
    enum class Leaves { kCloses, kResets, kEndsItsSide };
    for (Leaves leaves : {Leaves::kCloses, Leaves::kResets, Leaves::kEndsItsSide}) {
        SCOPED_TRACE(static_cast<int>(leaves));
        {
            TestConnection client(tavro.port());
            client.set_read_timeout(kClientWait);
            const std::string part = ChatBody(std::string(1000, 'x'), false).substr(0, 900);
            ASSERT_TRUE(
                client.Send("POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                            "Authorization: Bearer test-key\r\nContent-Type: application/json\r\n"
                            "Content-Length: 100000\r\n\r\n" +
                            part));
            // The relay is now waiting for the rest of the body (the test holds as well when
            // it has not got that far yet).
            std::this_thread::sleep_for(200ms);
            if (leaves == Leaves::kCloses) client.Close();
            if (leaves == Leaves::kResets) client.Reset();
            if (leaves == Leaves::kEndsItsSide) {
                client.ShutdownSend();
                auto r = client.ReadResponse();
                ASSERT_TRUE(r) << "no answer to a cut-off body";
                EXPECT_EQ(r->status, 400);
                EXPECT_EQ(r->body, kFailedToReadRequest);
            }
        }
        EXPECT_TRUE(ReturnsToBaseline(tavro.process(), baseline));
    }
    // A cut-off body is never relayed.
    EXPECT_EQ(upstream.requests().size(), upstream_requests);
    ExpectStillServing(tavro);
}

// A client that leaves in the middle of its stream. Whether the relay then stops its
// upstream at once or reads it to its end, once the upstream stream is over nothing of the
// exchange may remain.
TEST(Faults, ClientThatLeavesMidStreamLeavesNothingBehind) {
    std::atomic<int> streams_over{0};
    MockServer upstream(WithWarmUp([&](const MockRequest&, MockConnection& connection) {
        connection.Write(ChunkedHead(200, kSse));
        for (int i = 0; i < 12 && !connection.broken(); ++i) {
            connection.Write(Chunk(OpenAIChunk("piece " + std::to_string(i) + ". ")));
            connection.Sleep(100ms);
        }
        connection.Write(Chunk("data: [DONE]\n\n"));
        connection.Write(LastChunk());
        ++streams_over;
    }));
    RunningTavro tavro(Config(upstream.url()));
    const Descriptors baseline = SettledBaseline(tavro);
    for (bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "client resets" : "client closes");
        const int over_before = streams_over;
        {
            TestConnection client(tavro.port());
            ASSERT_TRUE(client.Send(ChatRequest("fault", true)));
            ASSERT_TRUE(client.ReadUntil("piece 1. ", kClientWait)) << "the stream did not start";
            reset ? client.Reset() : client.Close();
        }
        ASSERT_TRUE(WaitUntil([&] { return streams_over > over_before; }, kClientWait))
            << "the upstream stream never ended";
        EXPECT_TRUE(ReturnsToBaseline(tavro.process(), baseline));
    }
    ExpectStillServing(tavro);
}

// How a client drops a connection with a reset (SO_LINGER 0) right after it connects:
// before sending anything, half-way through a head, or once its request is out.
enum class ResetAfter { kConnect, kPartHead, kRequest };

void ConnectAndReset(int port, ResetAfter when) {
    TestConnection connection(port);
    if (!connection.connected()) return;
    if (when == ResetAfter::kPartHead) {
        connection.Send("POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthor");
    } else if (when == ResetAfter::kRequest) {
        connection.Send(ChatRequest("reset", true));
    }
    connection.Reset();
}

// `threads` clients, each connecting and resetting `each` times, the kinds taken in turn.
void ResetStorm(int port, int threads, int each) {
    std::vector<std::thread> clients;
    for (int t = 0; t < threads; ++t) {
        clients.emplace_back([port, t, each] {
            for (int i = 0; i < each; ++i)
                ConnectAndReset(port, static_cast<ResetAfter>((t + i) % 3));
        });
    }
    for (std::thread& client : clients) client.join();
}

// The count of open client connections as the metrics listener shows it; -1 when unread.
int OpenConnections(int metrics_port) {
    auto r = Call(metrics_port, "GET", "/metrics");
    if (!r) return -1;
    const std::string_view name = "\ntavro_open_connections ";
    const size_t at = r->body.find(name);
    if (at == std::string::npos) return -1;
    return std::atoi(r->body.c_str() + at + name.size());
}

// Many clients reset their connections right after connecting while other clients stream:
// nobody crashes, the streams are whole, and the connection count and the descriptors
// come back to what they were.
TEST(Faults, ConnectionsResetRightAfterConnectingLeaveNothingBehind) {
    MockServer upstream(WithWarmUp(AnswerWell));
    const int metrics_port = FreePort();
    RunningTavro tavro(
        Config(upstream.url(), "  metrics_port: " + std::to_string(metrics_port) + "\n"));
    ASSERT_TRUE(tavro.process().WaitForPort(metrics_port));
    const Descriptors baseline = SettledBaseline(tavro);

    std::atomic<bool> storming{true};
    std::atomic<int> whole{0}, broken{0};
    std::vector<std::thread> load;
    for (int i = 0; i < 3; ++i) {
        load.emplace_back([&] {
            while (storming) {
                auto r = Exchange(tavro.port(), ChatRequest(kWarmUp, true));
                ++(r && r->status == 200 && r->body.ends_with("data: [DONE]\n\n") ? whole : broken);
            }
        });
    }
    ResetStorm(tavro.port(), 4, 150);
    storming = false;
    for (std::thread& thread : load) thread.join();
    EXPECT_GT(whole, 0);
    EXPECT_EQ(broken, 0);

    EXPECT_TRUE(WaitUntil([&] { return OpenConnections(metrics_port) == 0; }, 5s))
        << "open connections: " << OpenConnections(metrics_port);
    EXPECT_TRUE(ReturnsToBaseline(tavro.process(), baseline));
    ExpectStillServing(tavro);
    EXPECT_EQ(tavro.Stderr().find("协程因异常结束"), std::string::npos) << tavro.Stderr();
}

// The same resets while the process drains, with connections of every kind open when it
// begins: the drain ends once its streams are out (the count of open connections reached
// zero; nothing waited for drain_timeout), or cuts them at a short drain_timeout.
TEST(Faults, ConnectionsResetDuringADrainLetItEnd) {
    struct Case {
        std::string name;
        std::string server_extra;
        bool cut;  // the streams outlast drain_timeout
    };
    const Case cases[] = {
        {"streams finish", "", false},
        {"streams are cut", "  drain_timeout: 1\n", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MockServer upstream(WithWarmUp([&](const MockRequest&, MockConnection& connection) {
            connection.Write(ChunkedHead(200, kSse));
            for (int i = 0; i < (c.cut ? 40 : 8) && !connection.broken(); ++i) {
                connection.Write(Chunk(OpenAIChunk("piece " + std::to_string(i) + ". ")));
                connection.Sleep(100ms);
            }
            connection.Write(Chunk("data: [DONE]\n\n"));
            connection.Write(LastChunk());
        }));
        RunningTavro tavro(Config(upstream.url(), c.server_extra));
        std::vector<std::unique_ptr<TestConnection>> streams, held;
        for (int i = 0; i < 3; ++i) {
            auto& stream = *streams.emplace_back(std::make_unique<TestConnection>(tavro.port()));
            stream.set_read_timeout(kClientWait);
            ASSERT_TRUE(stream.Send(ChatRequest("drain", true)));
            ASSERT_TRUE(stream.ReadUntil("piece 0. ", kClientWait));
        }
        // Idle, reading a head, and waiting with a request whose answer has not begun.
        for (int i = 0; i < 60; ++i) {
            held.push_back(std::make_unique<TestConnection>(tavro.port()));
            if (i % 3 == 1) held.back()->Send("GET /health HTTP/1.1\r\nHo");
            if (i % 3 == 2) held.back()->Send(ChatRequest("drain", true));
        }
        std::thread storm([port = tavro.port()] { ResetStorm(port, 3, 100); });
        const auto start = std::chrono::steady_clock::now();
        ASSERT_EQ(::kill(tavro.process().pid(), SIGTERM), 0);
        for (auto& connection : held) connection->Reset();
        storm.join();

        for (auto& stream : streams) {
            std::optional<std::string> raw = stream->ReadUntilClosed();
            ASSERT_TRUE(raw) << "a stream was kept open";
            EXPECT_EQ(raw->ends_with("\r\n0\r\n\r\n"), !c.cut) << *raw;
        }
        EXPECT_EQ(tavro.process().WaitForExit(10s), 0) << tavro.Stderr();
        EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
        const std::string log = tavro.Stderr();
        EXPECT_NE(log.find("✅ 排空完成，退出"), std::string::npos) << log;
        EXPECT_EQ(log.find("✂️") != std::string::npos, c.cut) << log;
        EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log;
        EXPECT_EQ(log.find("协程因异常结束"), std::string::npos) << log;
    }
}

// The soft open-file limit of a process, from /proc/<pid>/limits; 0 when unreadable.
uint64_t OpenFileLimit(pid_t pid) {
    std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
    std::string line;
    while (std::getline(limits, line)) {
        if (line.starts_with("Max open files")) {
            return std::strtoull(line.c_str() + std::string_view("Max open files").size(), nullptr,
                                 10);
        }
    }
    return 0;
}

bool HealthOn(TestConnection& connection) {
    if (!connection.Send(BuildRequest("GET", "/health", {}, {}, true))) return false;
    auto r = connection.ReadResponse();
    return r && r->status == 200 && r->body == R"({"status":"ok"})";
}

// At its open-file limit the process must not crash, must keep serving the connections it
// holds, and must serve new ones again once connections are closed. It may meet the limit
// by leaving new connections waiting, or by closing idle ones to make room; the test holds
// either way.
TEST(Faults, AtTheOpenFileLimitHeldConnectionsAreServedAndNewOnesRecover) {
    std::atomic<bool> release{false};
    MockServer upstream(WithWarmUp([&](const MockRequest& request, MockConnection& connection) {
        if (!IsStreamRequest(request)) {
            AnswerWell(request, connection);
            return;
        }
        connection.Write(ChunkedHead(200, kSse));
        connection.Write(Chunk(OpenAIChunk("held. ")));
        // Keeps the stream open until the test lets it finish.
        for (int i = 0; i < 1000 && !release; ++i) connection.Sleep(20ms);
        connection.Write(Chunk(OpenAIChunk("released. ")));
        connection.Write(Chunk("data: [DONE]\n\n"));
        connection.Write(LastChunk());
    }));
    // The limit leaves room for about 40 connections above what the process needs itself
    // (which grows with the number of workers, one per CPU).
    size_t own = 0;
    {
        RunningTavro probe(Config(upstream.url()));
        own = SettledBaseline(probe).size();
    }
    const uint64_t limit = own + 40;
    RunningTavro tavro(Config(upstream.url()), {}, limit);
    ASSERT_EQ(OpenFileLimit(tavro.process().pid()), limit);
    const Descriptors baseline = SettledBaseline(tavro);

    // Busy: a stream in progress. Held: a keep-alive connection used after every new one, so
    // it is never the one idle the longest.
    TestConnection busy(tavro.port());
    busy.set_read_timeout(kClientWait);
    ASSERT_TRUE(busy.Send(ChatRequest("busy", true)));
    ASSERT_TRUE(busy.ReadUntil("held. ", kClientWait));
    TestConnection held(tavro.port());
    held.set_read_timeout(kClientWait);
    ASSERT_TRUE(HealthOn(held));

    std::vector<std::unique_ptr<TestConnection>> opened;
    bool turned_away = false;  // a new connection went unanswered or was closed
    while (opened.size() < 3 * limit && !turned_away) {
        auto& connection = *opened.emplace_back(std::make_unique<TestConnection>(tavro.port()));
        connection.set_read_timeout(1s);
        turned_away = !connection.connected() || !HealthOn(connection);
        ASSERT_TRUE(HealthOn(held))
            << "held connection unanswered after " << opened.size() << " new ones\n"
            << tavro.Stderr();
    }
    size_t still_served = 0;
    for (size_t i = 0; i + 1 < opened.size(); ++i) still_served += HealthOn(*opened[i]) ? 1 : 0;
    // Otherwise the limit was never reached and nothing here was tested.
    ASSERT_TRUE(turned_away || still_served + 1 < opened.size())
        << opened.size() << " connections, all served";

    // A request that needs a new upstream connection gets an answer, relayed or not.
    ASSERT_TRUE(held.Send(ChatRequest(kWarmUp, false)));
    auto relayed = held.ReadResponse();
    ASSERT_TRUE(relayed) << "no answer at the limit";
    EXPECT_TRUE(relayed->status == 200 || relayed->status == 502) << relayed->status;

    // What already runs goes on.
    release = true;
    auto streamed = busy.ReadResponse();
    ASSERT_TRUE(streamed);
    EXPECT_EQ(streamed->status, 200);
    EXPECT_EQ(StreamedText(streamed->body), "held. released. ") << streamed->body;
    EXPECT_TRUE(streamed->body.ends_with("data: [DONE]\n\n"));
    if (relayed->Header("Connection") != "close") {
        EXPECT_TRUE(HealthOn(held));
    }

    opened.clear();
    busy.Close();
    held.Close();
    for (int i = 0; i < 5; ++i) {
        auto r = Exchange(tavro.port(), ChatRequest(kWarmUp, i % 2 == 1));
        ASSERT_TRUE(r) << "a new connection was not served after the others closed";
        EXPECT_EQ(r->status, 200);
    }
    EXPECT_TRUE(ReturnsToBaseline(tavro.process(), baseline));
    ExpectStillServing(tavro);
}

}  // namespace
}  // namespace tavro::test
