// The edges a hostile client or upstream pushes on: request framing, upstream header
// fields, log values, clients that never finish a head, and guessing the access key.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <memory>
#include <thread>

#include "support/http_call.hpp"
#include "support/mock_server.hpp"
#include "support/tavro_process.hpp"
#include "tavro/build_info.hpp"

namespace tavro::test {
namespace {

using namespace std::chrono_literals;
using Headers = std::vector<std::pair<std::string, std::string>>;
// Matches the key that Config writes; tests with their own YAML repeat the same key.
const Headers kAuth = {{"Authorization", "Bearer test-key"}};
const Headers kJson = {{"Content-Type", "application/json"}};

// `server_extra` lands inside the server block, so it must consist of whole lines indented by two
// spaces and ended by a newline, such as "  io_timeout: 1\n". Without the newline it would run
// into "channel:".
std::string Config(const std::string& upstream_url, const std::string& server_extra = "") {
    return "server:\n  key: test-key\n" + server_extra + "channel:\n  - url: " + upstream_url +
           "\n    key: ck\n";
}

// Compares whole lines, so a log entry with anything added in front or behind does not count as
// found.
bool HasLine(const std::vector<std::string>& lines, std::string_view line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST(Edges, RequestFramingThatCannotBeTrustedIsRefusedBeforeAnything) {
    MockServer upstream([](const MockRequest&, MockConnection& connection) {
        connection.Write(HttpResponse(200, kJson, R"({"ok":true})"));
    });
    RunningTavro tavro(Config(upstream.url()));
    // Each would leave the body (here a whole second request) to be read as the next
    // request on the connection.
    const std::string smuggled = "0\r\n\r\nGET /health HTTP/1.1\r\nHost: x\r\n\r\n";
    // `head` holds the request line and the fields but not the blank line, which the loop adds
    // before the body.
    struct Case {
        std::string name;
        std::string head;
    };
    const Case cases[] = {
        {"chunked not last",
         "POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\n"
         "Transfer-Encoding: chunked, identity\r\n"},
        {"identity alone",
         "POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\n"
         "Transfer-Encoding: identity\r\n"},
        {"unknown coding",
         "POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\n"
         "Transfer-Encoding: xchunked\r\n"},
        {"chunked then another field",
         "POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\n"
         "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n"},
        // Neither list is read as chunked by the parser, which frames the body by its
        // Content-Length instead: "0\r\n\r\n", and the GET after it comes next.
        {"chunked twice with a length",
         "POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\n"
         "Transfer-Encoding: chunked, chunked\r\nContent-Length: 5\r\n"},
        {"chunked twice folded, with a length",
         "POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\n"
         "Transfer-Encoding: chunked,\r\n chunked\r\nContent-Length: 5\r\n"},
        {"a coding before chunked",
         "POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\n"
         "Transfer-Encoding: gzip, chunked\r\n"},
        {"HTTP/1.0 with a coding",
         "POST /v1/chat/completions HTTP/1.0\r\nHost: x\r\n"
         "Transfer-Encoding: chunked\r\n"},
        // Refused before the key check: a request without a key gets 400, not 401.
        {"no key either", "POST /v1/models HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestConnection connection(tavro.port());
        // The body works for either way of framing it: its first five bytes are the closing chunk
        // of an empty chunked body and also fill a Content-Length of 5. In both cases the GET
        // begins right behind them.
        ASSERT_TRUE(connection.Send(c.head + "Authorization: Bearer test-key\r\n\r\n" + smuggled));
        auto reply = connection.ReadResponse();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 400);
        EXPECT_EQ(reply->body, "400 Bad Request");
        EXPECT_EQ(reply->Header("Connection"), "close");
        // Nothing else is answered on that connection: the smuggled request is never read.
        EXPECT_FALSE(connection.ReadResponse());
    }
    // Checked once after all cases: none of the refused requests reached a channel.
    EXPECT_TRUE(upstream.requests().empty());

    // A well-formed chunked body is still accepted and relayed whole.
    TestConnection connection(tavro.port());
    // The chunks hold 5 and 2 bytes, `{"a":` and `1}`, and the upstream must see the seven bytes
    // joined as one body.
    ASSERT_TRUE(connection.Send(
        "POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer test-key\r\n"
        "Transfer-Encoding: chunked\r\n\r\n5\r\n{\"a\":\r\n2\r\n1}\r\n0\r\n\r\n"));
    auto reply = connection.ReadResponse();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    // An assertion rather than an expectation, since the next line reads element 0.
    ASSERT_EQ(upstream.requests().size(), 1u);
    EXPECT_EQ(upstream.requests()[0].body, R"({"a":1})");
}

TEST(Edges, TheClientsQueryGoesUpstreamAsSent) {
    MockServer upstream([](const MockRequest&, MockConnection& connection) {
        connection.Write(HttpResponse(200, kJson, R"({"ok":true})"));
    });
    RunningTavro tavro(Config(upstream.url()));
    // The request line is written by hand, so the bytes of the query reach Tavro exactly as
    // listed. Each query gets a connection of its own, closed after the answer.
    auto send = [&](const std::string& query) {
        TestConnection connection(tavro.port());
        EXPECT_TRUE(connection.Send("POST /v1/chat/completions?" + query +
                                    " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer test-key\r\n"
                                    "Content-Length: 2\r\nConnection: close\r\n\r\n{}"));
        return connection.ReadResponse();
    };
    // Bytes a URL parser refuses in a query but a request line carries as they are.
    const std::string queries[] = {"a=|{}", "q=100%&r=%zz", "x=\"<>\\^`[]", "名=値&e=%E5%90%8D"};
    for (const std::string& query : queries) {
        SCOPED_TRACE(query);
        // Counted anew for each query, so the target read below belongs to this request and not to
        // an earlier one.
        const size_t before = upstream.requests().size();
        auto reply = send(query);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 200);
        ASSERT_EQ(upstream.requests().size(), before + 1);
        EXPECT_EQ(upstream.requests().back().target, "/v1/chat/completions?" + query);
    }
    // A channel that fails is logged with these words, so their absence shows that no attempt was
    // made and lost on the way to a good answer.
    EXPECT_EQ(tavro.Stderr().find("请求失败"), std::string::npos) << tavro.Stderr();

    // A '#' would end the query upstream: the client is told, and no channel is tried.
    const size_t before = upstream.requests().size();
    // Both signs are needed here: the upstream saw no new request, and the log names no failed
    // channel, so the refusal came before a channel was chosen.
    auto refused = send("a=1#b");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 400);
    EXPECT_EQ(upstream.requests().size(), before);
    EXPECT_EQ(tavro.Stderr().find("请求失败"), std::string::npos);
}

// HTTP/1.0 has no chunked coding, and the length of a stream is not known in advance, so the end
// of the connection has to mark the end of the body.
TEST(Edges, StreamToAnHttp10ClientIsCloseDelimited) {
    MockServer upstream([](const MockRequest&, MockConnection& connection) {
        connection.Write(ChunkedHead(200, {{"Content-Type", "text/event-stream"}}));
        connection.Write(
            Chunk("data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"Hi.\"}}]}\n\n"));
        connection.Write(Chunk("data: [DONE]\n\n"));
        connection.Write(LastChunk());
    });
    RunningTavro tavro(Config(upstream.url()));
    TestConnection connection(tavro.port());
    const std::string body = R"({"model":"m","stream":true})";
    ASSERT_TRUE(
        connection.Send("POST /v1/chat/completions HTTP/1.0\r\nHost: x\r\n"
                        "Authorization: Bearer test-key\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body));
    auto reply = connection.ReadResponse();  // reads to the end of the connection
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_FALSE(reply->HasHeader("Transfer-Encoding"));
    EXPECT_FALSE(reply->HasHeader("Content-Length"));
    EXPECT_EQ(reply->Header("Connection"), "close");
    // The body carries no chunk sizes although the upstream sent it chunked. The event is encoded
    // anew: "delta" now stands before "index", and the model asked for is added though the
    // upstream named none.
    EXPECT_EQ(reply->body,
              "data: {\"choices\":[{\"delta\":{\"content\":\"Hi.\"},\"index\":0}],\"model\":\"m\"}"
              "\n\ndata: [DONE]\n\n");
}

TEST(Edges, UpstreamHeaderFieldsThatAreNotOursToPassStayBehind) {
    // The first value hides a bare CR, which a lenient client could take for a line end and so
    // read "Injected" as a field. The second name contains a space. X-Hop is dropped because
    // Connection lists it, and the fields after it concern a single hop. X-Kept comes last, so it
    // also shows that the bad fields before it do not end the copying.
    const std::string bad_fields =
        "X-Inj: a\rInjected: yes\r\n"
        "X Spaced: 1\r\n"
        "Connection: keep-alive, X-Hop\r\n"
        "X-Hop: secret\r\n"
        "Keep-Alive: timeout=5\r\n"
        "Upgrade: h2c\r\n"
        "Trailer: X-Checksum\r\n"
        "Proxy-Authenticate: Basic\r\n"
        "X-Kept: fine\r\n";
    // The head is put together by hand so that the malformed fields go out byte for byte; the
    // length is computed, so the body itself is framed correctly.
    auto answer = [&](const MockRequest&, MockConnection& connection) {
        const std::string body = R"({"data":[]})";
        connection.Write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n" + bad_fields +
                         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    };
    MockServer upstream(answer);
    RunningTavro tavro(Config(upstream.url(), "  log_level: debug\n"));
    // Chat answers and the model list are both checked, as the same rule has to hold for each of
    // them.
    for (const char* target : {"/v1/chat/completions", "/v1/models"}) {
        SCOPED_TRACE(target);
        const std::string method = std::string(target) == "/v1/models" ? "GET" : "POST";
        auto reply = Call(tavro.port(), method, target, kAuth, method == "POST" ? "{}" : "");
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 200);
        EXPECT_EQ(reply->Header("X-Kept"), "fine");
        for (const char* gone : {"X-Inj", "Injected", "X Spaced", "X-Hop", "Keep-Alive", "Upgrade",
                                 "Trailer", "Proxy-Authenticate"}) {
            EXPECT_FALSE(reply->HasHeader(gone)) << gone;
        }
        // Every CR of the head ends a line.
        const std::string head = reply->raw.substr(0, reply->raw.find("\r\n\r\n"));
        // The head was cut before its final CR LF pair, so each CR left must have its LF right
        // behind it. A CR as the very last character would compare the string's terminating null
        // and fail, not read past the end.
        for (size_t at = head.find('\r'); at != std::string::npos; at = head.find('\r', at + 1)) {
            EXPECT_EQ(head[at + 1], '\n') << at;
        }
    }
    EXPECT_TRUE(tavro.WaitForLog("⚠️ 丢弃上游响应头 X-Inj: 名称或值不合规"));
}

TEST(Edges, ClientTextInTheLogCannotForgeEntries) {
    MockServer upstream([](const MockRequest&, MockConnection& connection) {
        connection.Write(HttpResponse(200, kJson, R"({"choices":[]})"));
    });
    RunningTavro tavro(Config(upstream.url()));
    // A line break followed by what looks like an entry of its own, a terminal sequence that
    // clears the screen, a typed backslash sequence that imitates an escape, and a control
    // character above ASCII.
    const std::string forged = "m\r\n2026/01/01 00:00:00 ← 完成 | Status: 200\u001b[2J\\x41\u0085";
    std::string body = R"({"model":")";
    for (char c : forged) {
        if (static_cast<unsigned char>(c) < 0x20) {
            // Six characters and the terminating null need 7 of the 8 bytes.
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", c);
            body += escape;
        } else if (c == '\\') {
            body += "\\\\";
        } else {
            body += c;
        }
    }
    body += R"("})";
    auto reply = Call(tavro.port(), "POST", "/v1/chat/completions", kAuth, body);
    ASSERT_TRUE(reply);
    ASSERT_TRUE(tavro.WaitForLog("→ 收到请求"));
    // All of it must stay on one line. Control characters appear as visible escapes, and the typed
    // backslash is doubled, so a client's own \x41 cannot be mistaken for an escape that the log
    // wrote.
    EXPECT_TRUE(HasLine(tavro.Lines(),
                        "→ 收到请求 | Model: m\\x0d\\x0a2026/01/01 00:00:00 ← 完成 | Status: "
                        "200\\x1b[2J\\\\x41\\u0085 | Client: 127.0.0.1"));
}

TEST(Edges, HeadersMustBeCompleteInTimeButIdleConnectionsMayWait) {
    MockServer upstream([](const MockRequest&, MockConnection&) {});
    RunningTavro tavro(Config(upstream.url(), "  header_timeout: 1\n"));
    TestConnection slow(tavro.port());
    TestConnection idle(tavro.port());
    // The blank line is missing, so this head has begun but is not complete.
    ASSERT_TRUE(slow.Send("GET /health HTTP/1.1\r\nHost: x\r\n"));
    // Two and a half times the limit of one second. The idle connection waits just as long without
    // sending a byte, so the two differ in nothing but the started request.
    std::this_thread::sleep_for(2500ms);
    EXPECT_TRUE(slow.ClosedByPeer());
    // A connection that has not begun a request is not held to the limit.
    ASSERT_TRUE(idle.Send(BuildRequest("GET", "/health", {}, {}, true)));
    auto reply = idle.ReadResponse();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
}

TEST(Edges, UnfinishedHeadsShareOneBudget) {
    MockServer upstream([](const MockRequest&, MockConnection&) {});
    RunningTavro tavro(Config(upstream.url(), "  header_budget_mb: 1\n"));
    // One such head fits into the budget of 1024 KiB, two with 1200 KiB do not.
    const std::string filler = "X-Filler: " + std::string(600 * 1024, 'a');
    TestConnection first(tavro.port());
    ASSERT_TRUE(first.Send("GET /health HTTP/1.1\r\nHost: x\r\n" + filler));
    // Gives Tavro time to take in the first head, so that the second is the one that goes over.
    std::this_thread::sleep_for(300ms);
    TestConnection second(tavro.port());
    // The result is ignored: the refusal may come while the filler is still being written, and the
    // write may then fail.
    second.Send("GET /health HTTP/1.1\r\nHost: x\r\n" + filler);
    auto refused = second.ReadResponse();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 431);
    // The first finishes its head and is served; its bytes go back to the budget.
    ASSERT_TRUE(first.Send("\r\n\r\n"));
    auto served = first.ReadResponse();
    ASSERT_TRUE(served);
    EXPECT_EQ(served->status, 200);
    TestConnection third(tavro.port());
    // Another 600 KiB, which could not fit if the bytes of the first head were still counted.
    ASSERT_TRUE(third.Send("GET /health HTTP/1.1\r\nHost: x\r\n" + filler + "\r\n\r\n"));
    auto later = third.ReadResponse();
    ASSERT_TRUE(later);
    EXPECT_EQ(later->status, 200);
}

// Heads of ordinary size never meet the budget, however full others have made it; the
// connection that goes over it is the one refused.
TEST(Edges, OrdinaryHeadsAreServedWhileOthersFillTheHeadBudget) {
    MockServer upstream([](const MockRequest&, MockConnection&) {});
    RunningTavro tavro(Config(upstream.url(), "  header_budget_mb: 1\n"));
    // The head ends its last field but lacks the blank line, so it stays unfinished until another
    // line end is sent.
    auto head_of = [](size_t filler_kib) {
        return "GET /health HTTP/1.1\r\nHost: x\r\nX-Filler: " +
               std::string(filler_kib * 1024, 'a') + "\r\n";
    };
    // Together they hold all but a few KiB of the budget.
    TestConnection first(tavro.port());
    ASSERT_TRUE(first.Send(head_of(600)));
    TestConnection second(tavro.port());
    // 600 and 418 KiB make 1018 of 1024, which leaves about 6 KiB.
    ASSERT_TRUE(second.Send(head_of(418)));
    std::this_thread::sleep_for(1s);

    // The head with 12 KiB of filler is larger than what is left of the budget and must still be
    // served, so being served cannot depend on the remaining room.
    for (size_t kib : {0, 12}) {
        SCOPED_TRACE(kib);
        TestConnection ordinary(tavro.port());
        ASSERT_TRUE(ordinary.Send(head_of(kib) + "\r\n"));
        auto reply = ordinary.ReadResponse();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 200);
    }
    TestConnection greedy(tavro.port());
    // Sent without its blank line and without checking the result, since Tavro may refuse it
    // before all of it is written.
    greedy.Send(head_of(100));
    auto refused = greedy.ReadResponse();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 431);
    // The two that fill the budget are not the ones to pay for the greedy one: completed now, both
    // are answered.
    for (TestConnection* held : {&first, &second}) {
        ASSERT_TRUE(held->Send("\r\n"));
        auto served = held->ReadResponse();
        ASSERT_TRUE(served);
        EXPECT_EQ(served->status, 200);
    }
}

// A head that announces, or a chunked body that reaches, more than max_request_mb gets 413
// before the body is read, and its connection is closed.
TEST(Edges, RequestBodiesOverTheLimitAreRefusedBeforeTheyAreRead) {
    MockServer upstream([](const MockRequest&, MockConnection& connection) {
        connection.Write(HttpResponse(200, kJson, R"({"ok":true})"));
    });
    RunningTavro tavro(Config(upstream.url(), "  max_request_mb: 1\n"));
    const std::string head =
        "POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer test-key\r\n";
    std::string chunks;
    // 24 chunks of 65536 bytes come to 1.5 MiB. The first 16 reach the limit of 1048576 bytes
    // exactly and the next one passes it. No closing chunk follows, so the answer cannot have
    // waited for the end of the body.
    for (int i = 0; i < 24; ++i) chunks += "10000\r\n" + std::string(0x10000, 'a') + "\r\n";
    struct Case {
        std::string name;
        std::string bytes;  // never the whole body
    };
    // The first length is one byte over the limit and the second does not fit into 32 bits.
    // Neither case sends a single body byte, and the client that waits to continue must get the
    // 413 in place of an invitation to send.
    const Case cases[] = {
        {"announced length", head + "Content-Length: 1048577\r\n\r\n"},
        {"announced length, waiting to continue",
         head + "Content-Length: 5000000000\r\nExpect: 100-continue\r\n\r\n"},
        {"chunked", head + "Transfer-Encoding: chunked\r\n\r\n" + chunks},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestConnection connection(tavro.port());
        connection.set_read_timeout(10s);
        ASSERT_TRUE(connection.Send(c.bytes));
        auto reply = connection.ReadResponse();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 413);
        EXPECT_EQ(reply->Header("Connection"), "close");
        EXPECT_TRUE(connection.ClosedByPeer(5s));
    }
    EXPECT_TRUE(upstream.requests().empty());

    // A body of exactly the limit is relayed.
    const std::string prefix = R"({"model":"m","pad":")";
    // The prefix has 20 bytes and the closing quote and brace 2, so 1048554 letters bring the body
    // to exactly 1048576 bytes.
    const std::string body = prefix + std::string((1 << 20) - prefix.size() - 2, 'a') + "\"}";
    auto reply = Call(tavro.port(), "POST", "/v1/chat/completions", kAuth, body);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    ASSERT_EQ(upstream.requests().size(), 1u);
    EXPECT_EQ(upstream.requests()[0].body.size(), body.size());
}

// A connection on which no byte moves while Tavro waits on its client (for body bytes, or
// to take reply bytes) is closed after io_timeout; a stream whose upstream is quiet is not.
TEST(Edges, StalledConnectionsAreClosedButQuietStreamsAreNot) {
    // Written by the upstream's handler and read by the test, hence atomic. It is declared before
    // the server, whose handler refers to it, so it is also destroyed after it.
    std::atomic<bool> flood_ended{false};
    MockServer upstream([&](const MockRequest& request, MockConnection& connection) {
        connection.Write(ChunkedHead(200, {{"Content-Type", "text/event-stream"}}));
        const std::string piece = R"(data: {"choices":[{"delta":{"content":")" +
                                  std::string(4000, 'x') + R"(. "}}]})" + "\n\n";
        // Two kinds of stream: a flood of up to 50000 pieces of about 4 KB, some 200 MB, and one
        // piece followed by silence.
        if (request.body.find("flood") != std::string::npos) {
            // Far more than the socket buffers on the way hold.
            for (int i = 0; i < 50000 && !connection.broken(); ++i) connection.Write(Chunk(piece));
            // Stays false if all pieces were taken, so it becomes true just when the connection to
            // the upstream was broken off.
            flood_ended = connection.broken();
            return;
        }
        connection.Write(Chunk(piece));
        // Three times io_timeout, so a limit applied to the silence of the upstream would cut this
        // stream.
        connection.Sleep(3s);
        connection.Write(Chunk("data: [DONE]\n\n"));
        connection.Write(LastChunk());
    });
    RunningTavro tavro(Config(upstream.url(), "  io_timeout: 1\n"));
    const std::string post = "POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\n";

    TestConnection unread_body(tavro.port());
    // Without a key the request is answered 401 at once, while the announced body is still owed.
    // The connection then waits on the client and must not be kept for it.
    ASSERT_TRUE(unread_body.Send(post + "Content-Length: 200000\r\n\r\n"));
    auto refused = unread_body.ReadResponse();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 401);
    TestConnection awaited_body(tavro.port());
    // Here the key is right, and 9 of the 200000 announced bytes arrive, so Tavro is waiting in
    // the middle of a body.
    ASSERT_TRUE(awaited_body.Send(post + "Authorization: Bearer test-key\r\n"
                                         "Content-Length: 200000\r\n\r\n{\"model\":"));
    TestConnection unread_reply(tavro.port());
    // Nothing in the test reads from this connection. The buffers fill up and Tavro can no longer
    // hand on reply bytes.
    ASSERT_TRUE(unread_reply.Send(BuildRequest("POST", "/v1/chat/completions", kAuth,
                                               R"({"model":"flood","stream":true})", true)));
    TestConnection quiet(tavro.port());
    ASSERT_TRUE(quiet.Send(BuildRequest("POST", "/v1/chat/completions", kAuth,
                                        R"({"model":"quiet","stream":true})", true)));

    EXPECT_TRUE(unread_body.ClosedByPeer(8s));
    EXPECT_TRUE(awaited_body.ClosedByPeer(8s));
    // Watched from the upstream's side, because reading the reply here would take bytes and end
    // the stall that is being tested.
    EXPECT_TRUE(WaitUntil([&] { return flood_ended.load(); }, 15s))
        << "the reply nobody takes still holds its connection";
    // Read last: the one piece and the closing event are small enough to wait in the socket
    // buffers meanwhile.
    auto streamed = quiet.ReadResponse();
    ASSERT_TRUE(streamed);
    EXPECT_TRUE(streamed->body.ends_with("data: [DONE]\n\n")) << streamed->body.size();
}

// At the cap, connections that stall on their clients make room like idle ones.
TEST(Edges, AtTheConnectionCapStalledConnectionsMakeRoom) {
    MockServer upstream([](const MockRequest&, MockConnection&) {});
    RunningTavro tavro(Config(upstream.url(), "  max_connections: 3\n"));
    std::vector<std::unique_ptr<TestConnection>> stalled;
    for (int i = 0; i < 3; ++i) {
        stalled.push_back(std::make_unique<TestConnection>(tavro.port()));
        // Answered 401 at once, then the body it announced never comes.
        ASSERT_TRUE(stalled.back()->Send(
            "POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nContent-Length: 200000\r\n\r\n"));
        auto refused = stalled.back()->ReadResponse();
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->status, 401);
    }
    // A connection counts as stalled once nothing has moved on it for a second, seen by the
    // one-second sweep. Until the last of the three is, a newcomer's room would rightly come
    // from the longest-idle newcomer instead (a slow build sets them up far apart).
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    std::vector<std::unique_ptr<TestConnection>> newcomers;
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const bool served = WaitUntil(
            [&] {
                auto newcomer = std::make_unique<TestConnection>(tavro.port());
                if (!newcomer->Send(BuildRequest("GET", "/health", {}, {}, true))) return false;
                auto reply = newcomer->ReadResponse();
                if (!reply || reply->status != 200) return false;
                newcomers.push_back(std::move(newcomer));
                return true;
            },
            10s);
        ASSERT_TRUE(served);
    }
    for (auto& connection : stalled) EXPECT_TRUE(connection->ClosedByPeer());
    for (auto& connection : newcomers) EXPECT_FALSE(connection->ClosedByPeer(200ms));
}

TEST(Edges, AtTheConnectionCapTheLongestIdleMakesRoom) {
    MockServer upstream([](const MockRequest&, MockConnection&) {});
    RunningTavro tavro(Config(upstream.url(), "  max_connections: 3\n"));
    std::vector<std::unique_ptr<TestConnection>> idle;
    // The pauses give the connections clearly different idle times, with idle[0] waiting the
    // longest.
    for (int i = 0; i < 3; ++i) {
        idle.push_back(std::make_unique<TestConnection>(tavro.port()));
        std::this_thread::sleep_for(100ms);
    }
    // A fourth closes the one idle for longest and is served.
    TestConnection fourth(tavro.port());
    ASSERT_TRUE(fourth.Send(BuildRequest("GET", "/health", {}, {}, true)));
    auto reply = fourth.ReadResponse();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_TRUE(idle[0]->ClosedByPeer());
    // Room for one was needed, so the connection that was idle for the shortest time must still be
    // open.
    EXPECT_FALSE(idle[2]->ClosedByPeer());

    // With every connection busy in a request, a newcomer is let in and closed at once.
    idle.clear();
    fourth.Close();
    std::this_thread::sleep_for(300ms);
    std::vector<std::unique_ptr<TestConnection>> busy;
    for (int i = 0; i < 3; ++i) {
        busy.push_back(std::make_unique<TestConnection>(tavro.port()));
        // A request line without the rest of its head is enough to count as busy, as the request
        // has begun.
        busy.back()->Send("GET /health HTTP/1.1\r\n");
        std::this_thread::sleep_for(100ms);
    }
    TestConnection refused(tavro.port());
    EXPECT_TRUE(refused.ClosedByPeer());
    EXPECT_TRUE(tavro.WaitForLog("⚠️ 连接数已达上限 3"));
    // Busy connections are not the ones closed: they are still served.
    ASSERT_TRUE(busy[2]->Send("Host: x\r\nConnection: close\r\n\r\n"));
    auto still = busy[2]->ReadResponse();
    ASSERT_TRUE(still);
    EXPECT_EQ(still->status, 200);
}

TEST(Edges, GuessingTheKeyIsCutOffPerPeerAddress) {
    MockServer upstream([](const MockRequest&, MockConnection& connection) {
        connection.Write(HttpResponse(200, kJson, R"({"data":[]})"));
    });
    RunningTavro tavro(Config(upstream.url(), "  key_failure_limit: 3\n"));
    const Headers wrong = {{"Authorization", "Bearer guess-1"}};
    EXPECT_EQ(Call(tavro.port(), "GET", "/v1/models", wrong)->status, 401);
    EXPECT_EQ(Call(tavro.port(), "GET", "/v1/models")->status, 401);  // missing counts too
    EXPECT_EQ(Call(tavro.port(), "GET", "/v1/models", wrong)->status, 401);
    // Now even the right key is refused from this address, with our JSON error body.
    auto refused = Call(tavro.port(), "GET", "/v1/models", kAuth);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 429);
    EXPECT_EQ(refused->body,
              R"({"error":{"message":"Too many failed key attempts","type":"rate_limit_error"}})");
    // Forwarding headers do not change who is asking.
    Headers forged = kAuth;
    forged.emplace_back("X-Forwarded-For", "203.0.113.9");
    EXPECT_EQ(Call(tavro.port(), "GET", "/v1/models", forged)->status, 429);
    // The health probe is not behind the key.
    EXPECT_EQ(Call(tavro.port(), "GET", "/health")->status, 200);
    const std::string warning = "⚠️ 来自 127.0.0.1 的密钥验证失败已达 3 次";
    // A worker writes its log lines after its turn, which the reply may beat.
    EXPECT_TRUE(tavro.WaitForLog(warning));
    const std::string log = tavro.Stderr();
    EXPECT_EQ(log.find(warning), log.rfind(warning));  // once per window
    EXPECT_EQ(log.find("guess-1"), std::string::npos);

    // Switched off, every wrong key is just a 401.
    RunningTavro open(Config(upstream.url(), "  key_failure_limit: 0\n"));
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(Call(open.port(), "GET", "/v1/models", wrong)->status, 401);
    EXPECT_EQ(Call(open.port(), "GET", "/v1/models", kAuth)->status, 200);
}

// The process's peak resident memory in MiB (VmHWM), 0 when unreadable.
size_t PeakMemoryMb(pid_t pid) {
    // The value follows a label of six characters; std::stoul skips the blanks before the number
    // and stops at the unit. A value of 51200 kB gives 50. The process must still be running, as
    // its entry under /proc goes away with it.
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmHWM:")) return std::stoul(line.substr(6)) / 1024;  // kB
    }
    return 0;
}

TEST(Edges, AnswersOverTheSizeLimitFailLikeTransportErrors) {
    constexpr size_t kMiB = 1024 * 1024;
    const Headers text = {{"Content-Type", "text/plain"}};
    // One byte over the limit of 1 MiB; the server after it sends exactly the limit, so the pair
    // pins down the boundary.
    MockServer over([&](const MockRequest&, MockConnection& connection) {
        connection.Write(HttpResponse(200, text, std::string(kMiB + 1, 'o')));
    });
    MockServer fits([&](const MockRequest&, MockConnection& connection) {
        connection.Write(HttpResponse(200, text, std::string(kMiB, 'f')));
    });
    // About 1 MiB on the wire, 1 GiB decoded.
    const std::string bomb_body = GzipRepeated('z', 1024 * kMiB);
    MockServer bomb([&](const MockRequest&, MockConnection& connection) {
        connection.Write(HttpResponse(
            200, {{"Content-Type", "text/plain"}, {"Content-Encoding", "gzip"}}, bomb_body));
    });
    // Each channel gets its position as its level, so the order of the list is the order in which
    // the channels are tried.
    auto config = [](const std::vector<const MockServer*>& channels) {
        std::string yaml = "server:\n  key: test-key\n  max_answer_mb: 1\nchannel:\n";
        for (size_t i = 0; i < channels.size(); ++i) {
            yaml += "  - url: " + channels[i]->url() +
                    "\n    key: ck\n    level: " + std::to_string(i) + "\n";
        }
        return yaml;
    };
    // The complete log line expected for a refused answer, so the channel, its level and the
    // reason are all compared.
    auto refused = [](const MockServer& server, int level) {
        return "❌ 渠道 [Level " + std::to_string(level) + "] " + server.url() +
               " 请求失败: answer larger than 1 MiB";
    };
    {
        // The limit itself fits.
        RunningTavro tavro(config({&over, &fits}));
        auto r = Call(tavro.port(), "POST", "/v1/chat/completions", kAuth, R"({"model":"m"})");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
        // Compared whole, shown cut: a failure must not print a mebibyte.
        EXPECT_TRUE(r->body == std::string(kMiB, 'f')) << r->body.substr(0, 100);
        // The closing entry is awaited before the lines are copied, because the failure and the
        // switch to the next channel are logged ahead of it.
        ASSERT_TRUE(tavro.WaitForLog("← 完成 | Status: 200"));
        const auto lines = tavro.Lines();
        EXPECT_TRUE(HasLine(lines, refused(over, 0))) << tavro.Stderr().substr(0, 2000);
        EXPECT_TRUE(HasLine(lines, "🔄 故障转移: 切换到备用渠道 [Level 1] " + fits.url()));
    }
    {
        // Both channels go over the limit, the first only once decoded, so there is nothing left
        // to fall back on and the client gets 502.
        RunningTavro tavro(config({&bomb, &over}));
        auto r = Call(tavro.port(), "POST", "/v1/chat/completions", kAuth, R"({"model":"m"})");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 502);
        EXPECT_TRUE(r->body ==
                    R"({"error":{"message":"All channels failed","type":"upstream_error"}})")
            << r->body.substr(0, 100);
        EXPECT_TRUE(tavro.WaitForLog(refused(bomb, 0)));
        EXPECT_TRUE(tavro.WaitForLog(refused(over, 1)));
        // The model list comes from the first channel, under the same limit.
        auto models = Call(tavro.port(), "GET", "/v1/models", kAuth);
        ASSERT_TRUE(models);
        EXPECT_EQ(models->status, 502);
        EXPECT_TRUE(models->body ==
                    R"({"error":{"message":"Failed to get models","type":"upstream_error"}})")
            << models->body.substr(0, 100);
        // The bomb has now been refused twice, once for the chat request and once for the model
        // list. The log arrives with a delay, so the count is polled and not read once.
        EXPECT_TRUE(WaitUntil(
            [&] {
                const auto lines = tavro.Lines();
                return std::count(lines.begin(), lines.end(), refused(bomb, 0)) == 2;
            },
            10s));
        // Decoded only as far as the limit: nowhere near the gigabyte.
        const size_t peak = PeakMemoryMb(tavro.process().pid());
        // A zero would mean the value could not be read, and would pass the upper bound without
        // proving anything.
        EXPECT_GT(peak, 0u);
        EXPECT_LT(peak, 200u);
    }
}

TEST(Edges, TheFallbackKeyIsNamedAtStartWithoutShowingIt) {
    MockServer upstream([](const MockRequest&, MockConnection&) {});
    const std::string warning =
        "⚠️ 未设置 server.key，正在使用安装时生成的后备访问密钥";
    // Written without Config, because the server block with its key is what has to be missing.
    RunningTavro fallback("channel:\n  - url: " + upstream.url() + "\n");
    const std::string log = fallback.Stderr();
    EXPECT_NE(log.find(warning), std::string::npos);
    // The warning may say that the fallback key is in use but must not print the key, as the log
    // may be read by others.
    EXPECT_EQ(log.find(std::string(kDefaultAccessKey)), std::string::npos);
    // The counterpart: with a key of its own in the configuration the same start must give no
    // warning.
    RunningTavro own(Config(upstream.url()));
    EXPECT_EQ(own.Stderr().find(warning), std::string::npos);
}

}  // namespace
}  // namespace tavro::test
