// The HTTP layer of the real binary: routes, redirects, 404s, the access key, the model
// list, client addresses, malformed input and load.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/http_call.hpp"
#include "support/mock_server.hpp"
#include "support/tavro_process.hpp"
#include "tavro/build_info.hpp"

namespace tavro::test {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;
// Carries the key that ConfigWith writes into the config, so requests sent with it get past the
// key check.
const Headers kAuth = {{"Authorization", "Bearer test-key"}};

// The text passed in is appended unchanged after the server block. It may therefore start with
// more server settings indented by two spaces, as the trusted_proxies test does, or with a
// top-level "channel:" section. An empty string leaves the relay without a channel, and the model
// routes then answer 503 to a valid key.
std::string ConfigWith(const std::string& channels) {
    return "server:\n  key: test-key\n" + channels;
}

std::string ChannelAt(const std::string& url, const std::string& key = "ck", int level = 0) {
    return "  - url: " + url + "\n    key: " + key + "\n    level: " + std::to_string(level) + "\n";
}

// A trailing slash redirects only where the path without it is a route for that method: "/health/"
// moves to "/health", while "/nothing/" is a 404. GET is answered with 301 and POST with 307,
// because 307 makes the client repeat the method and body, whereas many clients turn a POST into a
// GET after a 301. The query string has to survive in Location.
TEST(Front, HealthRedirectsAndNotFound) {
    RunningTavro tavro(ConfigWith(""));
    auto health = Call(tavro.port(), "GET", "/health");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
    EXPECT_EQ(health->body, R"({"status":"ok"})");
    EXPECT_EQ(health->Header("Content-Type"), "application/json; charset=utf-8");

    struct Case {
        std::string method, target;
        int status;
        std::string location;
    };
    const Case cases[] = {
        {"GET", "/health/", 301, "/health"},
        {"GET", "/health/?a=1&b=2", 301, "/health?a=1&b=2"},
        {"GET", "/v1/models/", 301, "/v1/models"},
        {"GET", "/v1/models/gpt-4/", 301, "/v1/models/gpt-4"},
        {"POST", "/v1/chat/completions/", 307, "/v1/chat/completions"},
        {"POST", "/v1/messages/?beta=true", 307, "/v1/messages?beta=true"},
        {"POST", "/health", 404, ""},
        {"HEAD", "/health", 404, ""},
        {"GET", "/", 404, ""},
        {"GET", "/v1/chat/completions", 404, ""},
        {"PUT", "/v1/chat/completions", 404, ""},
        {"GET", "/v1/models/a/b", 404, ""},
        {"GET", "/nothing/", 404, ""},
    };
    for (const Case& c : cases) {
        auto r = Call(tavro.port(), c.method, c.target);
        ASSERT_TRUE(r) << c.method << " " << c.target;
        EXPECT_EQ(r->status, c.status) << c.method << " " << c.target;
        if (c.status == 404) {
            EXPECT_EQ(r->Header("Content-Type"), "text/plain");
            // A reply to HEAD carries no body, so only its status and type can be compared.
            if (c.method != "HEAD") {
                EXPECT_EQ(r->body, "404 page not found");
            }
        } else {
            EXPECT_EQ(r->Header("Location"), c.location) << c.target;
        }
    }
    auto moved = Call(tavro.port(), "GET", "/health/");
    EXPECT_EQ(moved->body, "<a href=\"/health\">Moved Permanently</a>.\n\n");
    // None of these reached a handler that logs.
    EXPECT_EQ(tavro.Stderr().find("Client:"), std::string::npos);
}

// With no channel configured, an accepted key shows up as 503 "No available channel" and a refused
// one as 401, so the outcome of the key check is visible without an upstream.
TEST(Front, AccessKey) {
    RunningTavro tavro(ConfigWith(""));
    const std::string missing =
        R"({"error":{"message":"Missing Authorization","type":"invalid_request_error"}})";
    const std::string invalid =
        R"({"error":{"message":"Invalid API Key","type":"invalid_request_error"}})";
    const std::string no_channel =
        R"({"error":{"message":"No available channel","type":"service_unavailable"}})";
    struct Case {
        Headers headers;
        int status;
        std::string body;
    };
    // The cases pin down how the value is read. In Authorization the "Bearer " prefix is optional,
    // case-sensitive and followed by exactly one space: "test-key" passes, "bearer test-key" and a
    // double space do not. In x-api-key the prefix is not accepted at all. An empty Authorization
    // counts as absent, so it gives "Missing Authorization" on its own and lets x-api-key decide
    // when that is sent too.
    const Case cases[] = {
        {{}, 401, missing},
        {{{"Authorization", ""}}, 401, missing},
        // Without Authorization, x-api-key is checked by the same rules.
        {{{"x-api-key", "test-key"}}, 503, no_channel},
        {{{"x-api-key", "wrong"}}, 401, invalid},
        {{{"x-api-key", "Bearer test-key"}}, 401, invalid},
        {{{"Authorization", ""}, {"x-api-key", "test-key"}}, 503, no_channel},
        // Authorization, when present, decides.
        {{{"Authorization", "Bearer wrong"}, {"x-api-key", "test-key"}}, 401, invalid},
        {{{"Authorization", "Bearer test-key"}, {"x-api-key", "wrong"}}, 503, no_channel},
        {{{"Authorization", "Bearer test-key"}}, 503, no_channel},
        {{{"Authorization", "test-key"}}, 503, no_channel},
        {{{"Authorization", "bearer test-key"}}, 401, invalid},
        {{{"Authorization", "Bearer  test-key"}}, 401, invalid},
        {{{"Authorization", "Bearer wrong"}}, 401, invalid},
    };
    // The same table runs against both routes, so they must agree on status, body and type. The
    // POST sends "{}" so that invalid JSON cannot be what decides the answer.
    for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
             {"GET", "/v1/models"}, {"POST", "/v1/chat/completions"}}) {
        for (const Case& c : cases) {
            auto r = Call(tavro.port(), method, path, c.headers, method == "POST" ? "{}" : "");
            ASSERT_TRUE(r);
            EXPECT_EQ(r->status, c.status)
                << path << " " << (c.headers.empty() ? "" : c.headers[0].second);
            EXPECT_EQ(r->body, c.body);
            EXPECT_EQ(r->Header("Content-Type"), "application/json; charset=utf-8");
        }
    }
}

// The config has a server block but no key, so the relay must fall back to the built-in one. A 503
// instead of a 401 shows that the key was accepted and only a channel was lacking.
TEST(Front, DefaultKeyComesFromTheBuild) {
    RunningTavro tavro("server:\n  log_level: info\n");
    auto ok = Call(tavro.port(), "GET", "/v1/models",
                   {{"Authorization", "Bearer " + std::string(kDefaultAccessKey)}});
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 503);
    // The request above takes its key from this same constant and so says nothing about its
    // content; the length is checked separately.
    EXPECT_EQ(std::string_view(kDefaultAccessKey).size(), 6u);
}

TEST(Front, ModelListIsPassedThrough) {
    MockServer upstream([](const MockRequest& request, MockConnection& connection) {
        // Any other path gets a 404 here, so the 200 expected below for
        // "/v1/models/some-model?x=1" shows that the relay asks for the plain list in that case
        // too.
        if (request.path != "/v1/models") {
            connection.Write(HttpResponse(404, {}, "no"));
            return;
        }
        connection.Write(HttpResponse(200,
                                      {{"Content-Type", "application/json"},
                                       {"Set-Cookie", "a=1"},
                                       {"Set-Cookie", "b=2"},
                                       {"X-Upstream", "yes"},
                                       {"Content-Encoding", "gzip"}},
                                      Gzip(R"({"object":"list","data":[{"id":"m1"}]})")));
    });
    MockServer second([](const MockRequest&, MockConnection& connection) {
        connection.Write(HttpResponse(200, {}, "second"));
    });
    // The level 2 channel is written first, so an answer from the level 1 channel shows that the
    // lower level wins over the order in the file.
    RunningTavro tavro(ConfigWith("channel:\n" + ChannelAt(second.url(), "k2", 2) +
                                  ChannelAt(upstream.url(), "chan-key", 1)));
    for (std::string path : {"/v1/models", "/v1/models/some-model?x=1"}) {
        Headers headers = kAuth;
        headers.emplace_back("X-Forwarded-For", "203.0.113.7, 10.0.0.1");
        auto r = Call(tavro.port(), "GET", path, headers);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
        // The upstream sent this text gzipped. The relay has to hand it on decoded, drop
        // Content-Encoding, and give the decoded length; keeping either original header would make
        // the client misread the body.
        EXPECT_EQ(r->body, R"({"object":"list","data":[{"id":"m1"}]})");
        EXPECT_EQ(r->Header("Content-Type"), "application/json");
        EXPECT_EQ(r->HeaderCount("Set-Cookie"), 1u);
        // Of the two Set-Cookie headers the upstream sends, only the later one reaches the client.
        EXPECT_EQ(r->Header("Set-Cookie"), "b=2");
        EXPECT_EQ(r->Header("X-Upstream"), "yes");
        EXPECT_FALSE(r->HasHeader("Content-Encoding"));
        EXPECT_EQ(r->Header("Content-Length"), std::to_string(r->body.size()));
    }
    ASSERT_TRUE(tavro.WaitForLog("[GET] /v1/models | Client: 203.0.113.7 | Status: 200"));
    auto requests = upstream.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].target, "/v1/models");
    // The client's own key is replaced by the channel's key on the way upstream, and the
    // forwarding header is left out.
    EXPECT_EQ(requests[0].Header("Authorization"), "Bearer chan-key");
    EXPECT_EQ(requests[0].Header("Accept-Encoding"), "gzip");
    EXPECT_FALSE(requests[0].HasHeader("X-Forwarded-For"));
    EXPECT_TRUE(second.requests().empty());
}

// An answer from the upstream, even an error or an empty 204, is passed on with its own status and
// body. Only when no answer can be had does the relay write its own 502. The mock servers outlive
// the blocks, while each block starts a relay with a different config.
TEST(Front, ModelListErrors) {
    MockServer unauthorized([](const MockRequest&, MockConnection& connection) {
        connection.Write(
            HttpResponse(401, {{"Content-Type", "application/json"}}, R"({"error":"bad key"})"));
    });
    MockServer no_type([](const MockRequest&, MockConnection& connection) {
        connection.Write(HttpResponse(204, {}, ""));
    });
    // Nothing in this test listens on this port, so a channel pointing at it cannot be reached.
    const int closed_port = FreePort();
    {
        RunningTavro tavro(ConfigWith("channel:\n" + ChannelAt(unauthorized.url())));
        auto r = Call(tavro.port(), "GET", "/v1/models", kAuth);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 401);
        EXPECT_EQ(r->body, R"({"error":"bad key"})");
    }
    {
        RunningTavro tavro(ConfigWith("channel:\n" + ChannelAt(no_type.url())));
        auto r = Call(tavro.port(), "GET", "/v1/models", kAuth);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 204);
        EXPECT_TRUE(r->body.empty());
    }
    {
        // Only the first channel is asked, even when it cannot be reached.
        RunningTavro tavro(ConfigWith("channel:\n" +
                                      ChannelAt("http://127.0.0.1:" + std::to_string(closed_port)) +
                                      ChannelAt(unauthorized.url(), "k", 5)));
        // The first block has already sent this server a request, so the count is compared with
        // its earlier value and not with zero.
        size_t before = unauthorized.requests().size();
        auto r = Call(tavro.port(), "GET", "/v1/models", kAuth);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 502);
        EXPECT_EQ(r->body,
                  R"({"error":{"message":"Failed to get models","type":"upstream_error"}})");
        EXPECT_EQ(unauthorized.requests().size(), before);
        // Unlike an answered model request, a failed one leaves no request line in the log.
        EXPECT_EQ(tavro.Stderr().find("[GET] /v1/models"), std::string::npos);
    }
}

TEST(Front, ClientAddressFromForwardingHeaders) {
    MockServer upstream([](const MockRequest&, MockConnection& connection) {
        connection.Write(HttpResponse(200, {{"Content-Type", "application/json"}}, "{}"));
    });
    RunningTavro tavro(ConfigWith("channel:\n" + ChannelAt(upstream.url())));
    struct Case {
        Headers headers;
        std::string client;
    };
    const Case cases[] = {
        {{{"X-Forwarded-For", "203.0.113.7"}}, "203.0.113.7"},
        {{{"X-Forwarded-For", " 2001:db8::1 , 10.0.0.1"}}, "2001:db8::1"},
        {{{"X-Forwarded-For", "unknown, 10.0.0.1"}, {"X-Real-IP", "198.51.100.2"}}, "198.51.100.2"},
        {{{"X-Forwarded-For", "nonsense"}, {"X-Real-IP", "also-nonsense"}}, "127.0.0.1"},
        {{}, "127.0.0.1"},
    };
    for (const Case& c : cases) {
        Headers headers = kAuth;
        headers.insert(headers.end(), c.headers.begin(), c.headers.end());
        auto r = Call(tavro.port(), "GET", "/v1/models", headers);
        ASSERT_TRUE(r);
        EXPECT_TRUE(tavro.WaitForLog("Client: " + c.client + " | Status: 200")) << c.client;
    }

    // A peer outside server.trusted_proxies is logged as itself, whatever it claims.
    RunningTavro untrusted(
        ConfigWith("  trusted_proxies: [\"10.0.0.0/8\"]\nchannel:\n" + ChannelAt(upstream.url())));
    Headers forged = kAuth;
    forged.emplace_back("X-Forwarded-For", "203.0.113.7");
    forged.emplace_back("X-Real-IP", "198.51.100.2");
    auto r = Call(untrusted.port(), "GET", "/v1/models", forged);
    ASSERT_TRUE(r);
    EXPECT_TRUE(untrusted.WaitForLog("Client: 127.0.0.1 | Status: 200"));
    // This search for an absent text means something only after the wait above, which makes sure
    // that the request's log line has already arrived.
    EXPECT_EQ(untrusted.Stderr().find("203.0.113.7"), std::string::npos);
}

// One relay process serves all the blocks, and the plain request at the end shows that it still
// works after the broken ones.
TEST(Front, MalformedInputOnlyAffectsItsConnection) {
    RunningTavro tavro(ConfigWith(""));
    {
        TestConnection bad(tavro.port());
        ASSERT_TRUE(bad.Send("THIS IS NOT HTTP\r\n\r\n"));
        auto r = bad.ReadResponse();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 400);
        // Without a valid request line there is no telling where a next request would begin, so
        // the connection has to be closed after the 400.
        EXPECT_TRUE(bad.ClosedByPeer());
    }
    {
        TestConnection big(tavro.port());
        std::string request =
            "GET /health HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(1100 * 1024, 'a') +
            "\r\n\r\n";
        // The result of Send is not checked, because the relay may answer and stop reading before
        // the whole head is sent. The value is 1,126,400 bytes here and 921,600 in the next block,
        // so the limit must lie between the two.
        big.Send(request);
        auto r = big.ReadResponse();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 431);
    }
    {
        // Headers just under the limit are fine.
        TestConnection large(tavro.port());
        std::string request =
            "GET /health HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(900 * 1024, 'a') +
            "\r\nConnection: close\r\n\r\n";
        large.Send(request);
        auto r = large.ReadResponse();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
    }
    {
        TestConnection gone(tavro.port());
        // The blank line that ends the head is missing, so the peer disappears while the relay is
        // still waiting for headers.
        gone.Send("POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n");
        gone.Close();
        TestConnection half(tavro.port());
        // Twenty characters end inside the request line, at "POST /v1/chat/comple".
        half.Send(BuildRequest("POST", "/v1/chat/completions", kAuth).substr(0, 20));
        half.Close();
    }
    auto r = Call(tavro.port(), "GET", "/health");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
}

// Everything runs over a single connection, so a reply with wrong framing or a leftover byte would
// spoil the next one.
TEST(Front, KeepAliveCarriesSeveralRequests) {
    RunningTavro tavro(ConfigWith(""));
    TestConnection connection(tavro.port());
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(connection.Send(BuildRequest("GET", "/health", {}, {}, true)));
        auto r = connection.ReadResponse();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
    }
    // A reply to HEAD has no body, so the next reply on the connection starts cleanly.
    ASSERT_TRUE(connection.Send(BuildRequest("HEAD", "/health", {}, {}, true) +
                                BuildRequest("GET", "/health", {}, {}, true)));
    // The argument tells the reader to expect no body. Otherwise it would take the announced 18
    // bytes from the start of the following reply.
    auto head = connection.ReadResponse(true);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 404);
    // HEAD announces the length that the body would have had: "404 page not found" is 18
    // characters.
    EXPECT_EQ(head->Header("Content-Length"), "18");
    auto after = connection.ReadResponse();
    ASSERT_TRUE(after);
    EXPECT_EQ(after->status, 200);
    EXPECT_EQ(after->body, R"({"status":"ok"})");
    // An unread small body is skipped, and the next request on the connection still works.
    ASSERT_TRUE(connection.Send(BuildRequest("POST", "/nowhere", {}, "some body", true) +
                                BuildRequest("GET", "/health", {}, {}, true)));
    // Replies come back in the order of the requests. If the nine bytes of "some body" were left
    // unread, they would be parsed as the start of the GET and the second status would not be 200.
    EXPECT_EQ(connection.ReadResponse()->status, 404);
    EXPECT_EQ(connection.ReadResponse()->status, 200);
}

// Opens 20 × 15 = 300 client connections and sends two requests on each, 600 in total.
TEST(Front, ManyConcurrentKeepAliveClients) {
    MockServer upstream([](const MockRequest&, MockConnection& connection) {
        connection.Write(
            HttpResponse(200, {{"Content-Type", "application/json"}}, R"({"data":[]})"));
    });
    RunningTavro tavro(ConfigWith("channel:\n" + ChannelAt(upstream.url())));
    constexpr int kThreads = 20;
    constexpr int kConnectionsPerThread = 15;
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The lambda captures locals by reference, which holds because the threads are joined
        // before the test returns. Results are tallied in an atomic and checked once at the end,
        // since an ASSERT inside the lambda would leave only that lambda.
        threads.emplace_back([&] {
            std::vector<std::unique_ptr<TestConnection>> connections;
            for (int c = 0; c < kConnectionsPerThread; ++c) {
                connections.push_back(std::make_unique<TestConnection>(tavro.port()));
            }
            // A thread writes to all its connections before it reads from the first, so its 15
            // connections have work pending together. The two requests are sent back to back, and
            // the health reply must come first although the other one needs the upstream.
            for (auto& connection : connections) {
                connection->Send(BuildRequest("GET", "/health", {}, {}, true) +
                                 BuildRequest("GET", "/v1/models", kAuth, {}, true));
            }
            for (auto& connection : connections) {
                auto health = connection->ReadResponse();
                auto models = connection->ReadResponse();
                if (health && health->status == 200 && health->body == R"({"status":"ok"})" &&
                    models && models->status == 200 && models->body == R"({"data":[]})") {
                    ++good;
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    // One missing, misordered or wrong reply on a connection keeps it out of the count, so the
    // total falls below 300.
    EXPECT_EQ(good.load(), kThreads * kConnectionsPerThread);
}

TEST(Front, UpstreamConnectionsAreReused) {
    MockServer upstream([](const MockRequest&, MockConnection& connection) {
        connection.Write(HttpResponse(200, {{"Content-Type", "application/json"}}, "{}"));
    });
    RunningTavro tavro(ConfigWith("channel:\n" + ChannelAt(upstream.url())));
    // One client connection stays on one worker, whose pool keeps the upstream connection.
    TestConnection connection(tavro.port());
    // Each reply is read in full before the next request is sent, so the upstream connection is
    // never needed twice at once and one is enough.
    for (int i = 0; i < 30; ++i) {
        ASSERT_TRUE(connection.Send(BuildRequest("GET", "/v1/models", kAuth, {}, true)));
        auto r = connection.ReadResponse();
        ASSERT_TRUE(r);
        ASSERT_EQ(r->status, 200);
    }
    // The 30 requests show that the upstream was really asked each time; without this, a single
    // connection could also mean that replies were being repeated from memory.
    EXPECT_EQ(upstream.requests().size(), 30u);
    EXPECT_EQ(upstream.connections(), 1u);
}

}  // namespace
}  // namespace tavro::test
