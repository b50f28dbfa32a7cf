// Running Tavro in production: draining on SIGTERM and SIGINT, reloading on SIGHUP.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "support/http_call.hpp"
#include "support/mock_server.hpp"
#include "support/tavro_process.hpp"

namespace tavro::test {
namespace {

using namespace std::chrono_literals;
using Headers = std::vector<std::pair<std::string, std::string>>;

// The key must match the one in the configuration, since a request carrying another key gets 401,
// as the reload test checks.
Headers Auth(const std::string& key) { return {{"Authorization", "Bearer " + key}}; }

std::string Config(const std::string& url, const std::string& key = "test-key",
                   const std::string& extra = "") {
    return "server:\n  key: " + key + "\n" + extra + "channel:\n  - url: " + url + "\n";
}

// A streamed answer of `count` sentences, one every `every`; records the models it was
// asked for.
MockHandler SlowStream(int count, std::chrono::milliseconds every) {
    // Captures by copy, because the handler runs after this function has returned and its
    // parameters are gone.
    return [=](const MockRequest& request, MockConnection& connection) {
        // A plain substring match: a body with a space after the colon would count as not streamed
        // and get the short JSON answer.
        if (request.body.find("\"stream\":true") == std::string::npos) {
            connection.Write(
                HttpResponse(200, {{"Content-Type", "application/json"}}, R"({"ok":true})"));
            return;
        }
        connection.Write(ChunkedHead(200, {{"Content-Type", "text/event-stream"}}));
        for (int i = 0; i < count; ++i) {
            // There is no pause before the first part, so a stream lasts (count - 1) * every: 8
            // parts at 100 ms take about 700 ms. When Sleep returns false the handler stops with
            // neither the end marker nor the last chunk.
            if (i > 0 && !connection.Sleep(every)) return;
            connection.Write(Chunk(R"(data: {"choices":[{"delta":{"content":"part )" +
                                   std::to_string(i) + R"(. "},"index":0}]})" + "\n\n"));
        }
        connection.Write(Chunk("data: [DONE]\n\n"));
        connection.Write(LastChunk());
    };
}

const std::string kStreamBody = R"({"model":"m","stream":true})";

// Starts a streamed request and returns everything the client received until the
// connection ended or the reply was complete.
std::future<std::string> StartStream(int port, const std::string& key = "test-key") {
    // With std::launch::async the request starts at once on its own thread; a deferred one would
    // not run until get(), after the signal. The key is copied because the reference may be to a
    // temporary that dies when this function returns.
    return std::async(std::launch::async, [port, key] {
        TestConnection connection(port);
        connection.set_read_timeout(15s);
        if (!connection.Send(
                BuildRequest("POST", "/v1/chat/completions", Auth(key), kStreamBody, true))) {
            return std::string("not sent");
        }
        std::optional<HttpResult> r = connection.ReadResponse();
        // An incomplete reply yields "cut" and its partial text is dropped, so a caller can tell
        // it from a finished body and from "not sent".
        return r ? r->body : std::string("cut");
    });
}

// A connection that does succeed is closed again on return, so the probe leaves nothing open for a
// drain to wait on.
bool Refused(int port) {
    TestConnection probe(port);
    return !probe.connected();
}

TEST(Operations, DrainLetsTheRequestsInFlightFinishThenExits) {
    // About 700 ms of streaming leaves time for the signal to arrive while the reply is still
    // being written.
    MockServer upstream(SlowStream(8, 100ms));
    RunningTavro tavro(Config(upstream.url()));
    // An idle keep-alive connection is closed when the drain begins.
    TestConnection idle(tavro.port());
    ASSERT_TRUE(idle.Send(BuildRequest("GET", "/health", {}, "", true)));
    // The reply must be read in full first; until then the connection is busy, not idle.
    ASSERT_TRUE(idle.ReadResponse());

    std::future<std::string> stream = StartStream(tavro.port());
    // The signal has to wait for this line: sent earlier, it could start the drain before the
    // request was accepted.
    ASSERT_TRUE(tavro.WaitForLog("→ 收到请求"));
    ASSERT_EQ(::kill(tavro.process().pid(), SIGTERM), 0);
    ASSERT_TRUE(tavro.WaitForLog("🛑 收到 SIGTERM，开始排空"));
    EXPECT_TRUE(idle.ClosedByPeer());
    // This means something only while the stream is still running, as a process that has exited
    // refuses connections too.
    EXPECT_TRUE(Refused(tavro.port())) << "still accepting while draining";

    const std::string body = stream.get();
    // Parts are numbered from 0, so "part 7. " is the last of the 8.
    EXPECT_NE(body.find("part 7. "), std::string::npos) << body;
    EXPECT_TRUE(body.ends_with("data: [DONE]\n\n")) << body;
    EXPECT_EQ(tavro.process().WaitForExit(10s), 0);
    EXPECT_NE(tavro.Stderr().find("✅ 排空完成，退出"), std::string::npos);
    // The scissors mark the log line for a request ended by force, as in the deadline test; here
    // there must be none.
    EXPECT_EQ(tavro.Stderr().find("✂️"), std::string::npos);
}

// Clients keep their connections, as every SDK does: a drain closes each one after the reply
// it is writing, and an idle one at once, so the process ends with the last reply and does
// not wait out drain_timeout.
TEST(Operations, DrainClosesKeptConnectionsAfterTheirReplies) {
    // Shared by the test thread and the mock server's handlers, hence atomic. It is declared
    // before the server so that it outlives the handlers that refer to it.
    std::atomic<bool> release{false};
    // Waits at most 500 * 20 ms = 10 s and then lets the reply go on, so a test that fails before
    // setting `release` does not hang its handlers.
    auto held = [&](MockConnection& connection) {
        for (int i = 0; i < 500 && !release; ++i) {
            if (!connection.Sleep(20ms)) return false;
        }
        return true;
    };
    MockServer upstream([&](const MockRequest& request, MockConnection& connection) {
        if (request.body.find("\"stream\":true") == std::string::npos) {
            // Held before the first byte, so the drain meets a request whose reply has not begun;
            // the streamed one below is held after its first chunk, with its reply under way.
            if (held(connection)) {
                connection.Write(
                    HttpResponse(200, {{"Content-Type", "application/json"}}, R"({"ok":true})"));
            }
            return;
        }
        connection.Write(ChunkedHead(200, {{"Content-Type", "text/event-stream"}}));
        connection.Write(Chunk("data: {\"choices\":[{\"delta\":{\"content\":\"first. \"}}]}\n\n"));
        if (!held(connection)) return;
        connection.Write(Chunk("data: {\"choices\":[{\"delta\":{\"content\":\"last. \"}}]}\n\n"));
        connection.Write(Chunk("data: [DONE]\n\n"));
        connection.Write(LastChunk());
    });
    RunningTavro tavro(Config(upstream.url()));
    TestConnection idle(tavro.port());
    ASSERT_TRUE(idle.Send(BuildRequest("GET", "/health", {}, "", true)));
    ASSERT_TRUE(idle.ReadResponse());
    TestConnection whole(tavro.port());
    ASSERT_TRUE(whole.Send(
        BuildRequest("POST", "/v1/chat/completions", Auth("test-key"), R"({"model":"m"})", true)));
    TestConnection stream(tavro.port());
    ASSERT_TRUE(stream.Send(
        BuildRequest("POST", "/v1/chat/completions", Auth("test-key"), kStreamBody, true)));
    // Seeing the first part proves the reply's head has already reached the client when the signal
    // comes.
    ASSERT_TRUE(stream.ReadUntil("first. ", 10s));
    // The whole-answer client has received nothing to wait for, so the upstream's count shows that
    // both requests are in flight.
    ASSERT_TRUE(WaitUntil([&] { return upstream.requests().size() == 2; }, 10s));

    ASSERT_EQ(::kill(tavro.process().pid(), SIGTERM), 0);
    ASSERT_TRUE(tavro.WaitForLog("🛑 收到 SIGTERM，开始排空"));
    // Checked before `release` is set: the idle connection must close while the other two are
    // still busy, not merely when the process ends.
    EXPECT_TRUE(idle.ClosedByPeer(5s));
    release = true;

    std::optional<HttpResult> answer = whole.ReadResponse();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    // Only this reply can be checked for the header, since its head is written after the drain
    // began; the stream's head went out before the signal.
    EXPECT_EQ(answer->Header("Connection"), "close");
    EXPECT_TRUE(whole.ClosedByPeer(5s));
    std::optional<HttpResult> streamed = stream.ReadResponse();
    ASSERT_TRUE(streamed);
    EXPECT_TRUE(streamed->body.ends_with("data: [DONE]\n\n")) << streamed->body;
    EXPECT_TRUE(stream.ClosedByPeer(5s));
    // drain_timeout is 30 s: ending well within 10 s means nothing waited for it.
    EXPECT_EQ(tavro.process().WaitForExit(10s), 0);
    EXPECT_NE(tavro.Stderr().find("✅ 排空完成，退出"), std::string::npos);
    EXPECT_EQ(tavro.Stderr().find("✂️"), std::string::npos) << tavro.Stderr();
}

TEST(Operations, DrainDeadlineCutsWhatIsLeftAndASecondSignalEndsAtOnce) {
    // 0 stands for no second signal, so that round runs into the drain deadline; the SIGINT round
    // must end before it.
    for (const int second_signal : {0, SIGINT}) {
        SCOPED_TRACE(second_signal);
        // 19 pauses of 500 ms make a stream of about 9.5 s, far longer than the 1 s drain allowed
        // below.
        MockServer upstream(SlowStream(20, 500ms));
        RunningTavro tavro(Config(upstream.url(), "test-key", "  drain_timeout: 1\n"));
        std::future<std::string> stream = StartStream(tavro.port());
        ASSERT_TRUE(tavro.WaitForLog("→ 收到请求"));
        // Taken before the signal, so the limits below cover the whole shutdown.
        const auto start = std::chrono::steady_clock::now();
        ASSERT_EQ(::kill(tavro.process().pid(), SIGINT), 0);
        ASSERT_TRUE(tavro.WaitForLog("🛑 收到 SIGINT，开始排空"));
        if (second_signal != 0) {
            ASSERT_EQ(::kill(tavro.process().pid(), second_signal), 0);
            // Exit code 1 sets the forced exit apart from a drain that reached its deadline, which
            // exits with 0.
            EXPECT_EQ(tavro.process().WaitForExit(5s), 1);
            // The limit is under the 1 s drain_timeout, so the deadline cannot be what ended the
            // process.
            EXPECT_LT(std::chrono::steady_clock::now() - start, 900ms);
            EXPECT_NE(tavro.Stderr().find("🛑 排空中再次收到 SIGINT，立即退出"),
                      std::string::npos);
            // The stream's result is not read here, but the destructor of a future from std::async
            // still waits for its thread to finish.
            continue;
        }
        // A cut stream does not look complete: no end marker, no last chunk.
        EXPECT_EQ(stream.get(), "cut");
        EXPECT_EQ(tavro.process().WaitForExit(10s), 0);
        // The full stream would need about 9.5 s, so ending within 5 s shows it was cut and not
        // waited for.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
        EXPECT_NE(tavro.Stderr().find(
                      "✂️ 排空超时，强制结束请求: POST /v1/chat/completions"),
                  std::string::npos)
            << tavro.Stderr();
    }
}

// The temporary stream is destroyed at the end of the statement, which flushes and closes the file
// before the caller sends SIGHUP.
void Rewrite(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::trunc) << text;
}

TEST(Operations, SighupReloadsTheFileForNewRequestsOnly) {
    // Five pauses of 100 ms keep this stream open for about 500 ms, so that the reload can happen
    // in the middle of it.
    MockServer old_upstream(SlowStream(6, 100ms));
    MockServer new_upstream(SlowStream(1, 0ms));
    RunningTavro tavro(Config(old_upstream.url(), "old-key", "model_map:\n  m: old-model\n"));
    std::future<std::string> stream = StartStream(tavro.port(), "old-key");
    // The old request must be taken in before the file changes, or it could be judged by the new
    // key and sent to the new channel.
    ASSERT_TRUE(tavro.WaitForLog("→ 收到请求"));

    // The key, channel and model map take effect on reload; `workers` and `metrics_port` are
    // changed only to bring out the restart warning.
    Rewrite(tavro.config_path(), "server:\n  key: new-key\n  workers: 3\n  metrics_port: 1\n" +
                                     std::string("channel:\n  - url: ") + new_upstream.url() +
                                     "\nmodel_map:\n  m: new-model\n");
    ASSERT_EQ(::kill(tavro.process().pid(), SIGHUP), 0);
    ASSERT_TRUE(tavro.WaitForLog("🔄 配置已重新加载"));
    EXPECT_TRUE(tavro.WaitForLog("✓ 配置加载成功 | 文件: " + tavro.config_path() +
                                 " | 渠道: 1 | 模型映射: 1 | 关键词替换: 0"));
    EXPECT_TRUE(tavro.WaitForLog(
        "⚠️ server.workers, server.metrics_port 的变更需要重启才能生效"));

    auto refused = Call(tavro.port(), "POST", "/v1/chat/completions", Auth("old-key"), "{}");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 401);
    auto fresh =
        Call(tavro.port(), "POST", "/v1/chat/completions", Auth("new-key"), R"({"model":"m"})");
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->status, 200);
    // Exactly one request: the one refused with 401 was not forwarded, and the running stream did
    // not move here.
    ASSERT_EQ(new_upstream.requests().size(), 1u);
    // The comparison is exact: the model name is mapped from "m" to "new-model" and the rest of
    // the body is unchanged.
    EXPECT_EQ(new_upstream.requests().back().body, R"({"model":"new-model"})");

    // The stream in flight finishes on the channel it started with.
    const std::string body = stream.get();
    EXPECT_TRUE(body.ends_with("data: [DONE]\n\n")) << body;
    EXPECT_NE(body.find("part 5. "), std::string::npos);
    ASSERT_EQ(old_upstream.requests().size(), 1u);
    EXPECT_EQ(old_upstream.requests().back().body, R"({"model":"old-model","stream":true})");

    // A broken file changes nothing.
    Rewrite(tavro.config_path(), "server: [unclosed\n");
    ASSERT_EQ(::kill(tavro.process().pid(), SIGHUP), 0);
    // The match stops at the colon, so the test does not depend on the parser's own wording.
    EXPECT_TRUE(tavro.WaitForLog("✗ 重新加载配置失败: 解析配置文件失败: "));
    // The key in force is the one from the last good reload, not the one the process started with.
    auto still =
        Call(tavro.port(), "POST", "/v1/chat/completions", Auth("new-key"), R"({"model":"m"})");
    ASSERT_TRUE(still);
    EXPECT_EQ(still->status, 200);
    // The count rises from 1 to 2, so requests still go to the new channel after the failed
    // reload.
    EXPECT_EQ(new_upstream.requests().size(), 2u);
}

// A value out of its range is refused on reload like a broken file: the error names the key
// and the range, and the running configuration stays.
TEST(Operations, SighupRefusesAValueOutOfRange) {
    MockServer upstream(SlowStream(1, 0ms));
    RunningTavro tavro(Config(upstream.url(), "old-key"));
    // An answer shows that serving, and so the signal handling, has begun.
    ASSERT_TRUE(Call(tavro.port(), "GET", "/health"));
    // Each case pairs a server setting above its upper bound with the message expected for it. The
    // messages differ, so the second round cannot be satisfied by the first round's log line.
    const std::pair<std::string, std::string> cases[] = {
        {"  upstream_timeout: 10000000000\n",
         "server.upstream_timeout must be 0 to 31536000, not 10000000000"},
        {"  header_budget_mb: 17592186044416\n",
         "server.header_budget_mb must be 0 to 1048576, not 17592186044416"},
    };
    for (const auto& [line, message] : cases) {
        // The file also changes the key to "new-key". That "old-key" still works below shows the
        // whole file was refused, not just the bad line.
        Rewrite(tavro.config_path(), Config(upstream.url(), "new-key", line));
        ASSERT_EQ(::kill(tavro.process().pid(), SIGHUP), 0);
        EXPECT_TRUE(
            tavro.WaitForLog("✗ 重新加载配置失败: 解析配置文件失败: yaml: line 3: " + message));
        auto r =
            Call(tavro.port(), "POST", "/v1/chat/completions", Auth("old-key"), R"({"model":"m"})");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
    }
}

// A client that goes away ends its upstream exchange: the upstream sees its connection
// closed, instead of generating an answer nobody reads. With the key false, it is read on.
TEST(Operations, AClientThatLeavesCancelsItsUpstream) {
    // `cancel` sets both the configuration used and the outcome expected; `stream` picks the form
    // of the request and of the upstream's answer.
    struct Case {
        std::string name;
        bool stream;
        bool cancel;
    };
    const Case cases[] = {
        {"stream", true, true},
        {"whole answer whose body is late", false, true},
        {"whole answer, cancel_on_disconnect false", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<bool> upstream_closed{false};
        MockServer upstream([&](const MockRequest&, MockConnection& connection) {
            if (c.stream) {
                connection.Write(ChunkedHead(200, {{"Content-Type", "text/event-stream"}}));
                // 100 ticks, 100 ms apart, would run for about 10 s, well past the 2 s allowed for
                // the cancellation.
                for (int i = 0; i < 100; ++i) {
                    connection.Write(Chunk(R"(data: {"choices":[{"delta":{"content":"tick. "}}]})"
                                           "\n\n"));
                    // This wait is also the pause between ticks, so a close is noticed within the
                    // current tick.
                    if (connection.WaitPeerClosed(100ms)) {
                        upstream_closed = true;
                        return;
                    }
                }
                return;
            }
            // 9 characters before the filler, 1000 of filler and 2 after it make 1011 bytes, the
            // length expected in the log below.
            const std::string body = R"({"late":")" + std::string(1000, 'x') + R"("})";
            // The head promises 1011 bytes but only 10 follow, so the client can leave when the
            // status is known and the body is not complete.
            connection.Write(
                "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                "Content-Length: " +
                std::to_string(body.size()) + "\r\n\r\n" + body.substr(0, 10));
            // If the connection is still open after 3 s, the other 1001 bytes are sent; that is
            // the path when cancelling is turned off.
            if (connection.WaitPeerClosed(3s)) {
                upstream_closed = true;
                return;
            }
            connection.Write(body.substr(10));
        });
        // The cancelling cases leave the key out, so they also check that cancelling is the
        // default.
        const std::string extra = c.cancel ? "" : "  cancel_on_disconnect: false\n";
        RunningTavro tavro(Config(upstream.url(), "test-key", extra));
        {
            // The inner scope is what makes the client leave: its end destroys the connection
            // while the upstream is still answering.
            TestConnection client(tavro.port());
            const std::string body =
                c.stream ? R"({"model":"m","stream":true})" : R"({"model":"m"})";
            ASSERT_TRUE(client.Send(
                BuildRequest("POST", "/v1/chat/completions", Auth("test-key"), body, true)));
            if (c.stream) {
                ASSERT_TRUE(client.ReadUntil("tick. ", 5s));
            } else {
                // The body is still held back, so the log is used to learn that the upstream's
                // head has arrived.
                ASSERT_TRUE(tavro.WaitForLog("📡 上游响应: Status=200"));
            }
        }  // the client leaves
        const auto left = std::chrono::steady_clock::now();
        if (c.cancel) {
            EXPECT_TRUE(WaitUntil([&] { return upstream_closed.load(); }, 2s))
                << "the upstream still runs after the client left";
            EXPECT_LT(std::chrono::steady_clock::now() - left, 2s);
            EXPECT_TRUE(tavro.WaitForLog("🔌 客户端已断开，取消上游请求"));
        } else {
            // The full length appears only if the remaining bytes were read after the client had
            // gone, about 3 s into the exchange.
            EXPECT_TRUE(tavro.WaitForLog("📥 收到上游响应: Status=200, Length=1011 bytes"))
                << tavro.Stderr();
            EXPECT_FALSE(upstream_closed.load());
        }
        // Still serving.
        auto health = Call(tavro.port(), "GET", "/health");
        ASSERT_TRUE(health);
        EXPECT_EQ(health->status, 200);
    }
}

// A client that leaves while its upstream has not answered yet: the exchange ends, and the
// log says the client left, not that the channel failed.
TEST(Operations, AClientThatLeavesBeforeTheAnswerIsNoChannelFailure) {
    std::atomic<bool> upstream_closed{false};
    MockServer upstream([&](const MockRequest&, MockConnection& connection) {
        // Nothing is written, so the proxy is still waiting for the response head when the client
        // goes. The flag stays false if no close is seen within 5 s.
        if (connection.WaitPeerClosed(5s)) upstream_closed = true;
    });
    RunningTavro tavro(Config(upstream.url(), "test-key", ""));
    {
        TestConnection client(tavro.port());
        ASSERT_TRUE(client.Send(BuildRequest("POST", "/v1/chat/completions", Auth("test-key"),
                                             R"({"model":"m"})", true)));
        // Leaving before the upstream has the request would test something else, as there might be
        // no exchange to cancel yet.
        ASSERT_TRUE(WaitUntil([&] { return upstream.requests().size() == 1; }, 5s));
    }  // the client leaves
    EXPECT_TRUE(WaitUntil([&] { return upstream_closed.load(); }, 2s));
    EXPECT_TRUE(tavro.WaitForLog("🔌 客户端已断开，取消上游请求"));
    auto health = Call(tavro.port(), "GET", "/health");
    ASSERT_TRUE(health);
    // Searched only after the cancellation has been logged and another request answered, so that a
    // failure line written for this exchange has had time to appear.
    EXPECT_EQ(tavro.Stderr().find("请求失败"), std::string::npos) << tavro.Stderr();
}

}  // namespace
}  // namespace tavro::test
