// Keys for a team, in the real binary: each key's models, its rate and stream limits, its
// model list, the Key: log field, requests and tokens counted by key, and keys revoked by
// SIGHUP while a stream of theirs finishes.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <future>
#include <thread>

#include "common/sha256.hpp"
#include "support/exposition.hpp"
#include "support/http_call.hpp"
#include "support/mock_server.hpp"
#include "support/tavro_process.hpp"

namespace tavro::test {
namespace {

using namespace std::chrono_literals;
using Headers = std::vector<std::pair<std::string, std::string>>;

Headers Auth(const std::string& key) {
    return {{"Authorization", "Bearer " + key}, {"Content-Type", "application/json"}};
}

// A fragment without outer braces, spliced into a JSON object in Answer. Its numbers 12, 5 and 4
// come back as expected sums in RequestsAndTokensAreCountedByKey, so change both together.
const std::string kWholeUsage =
    R"("usage":{"prompt_tokens":12,"completion_tokens":5,"prompt_tokens_details":{"cached_tokens":4}})";
// Has no cached-token detail, unlike kWholeUsage: a stream adds 30 input and 7 output tokens and
// nothing to the cached count.
const std::string kStreamUsage = R"("usage":{"prompt_tokens":30,"completion_tokens":7})";

// The upstream: the model list; answers with usage, a stream with usage on its last chunk
// (none for the model "tiny"); a stream for a model ending in "hold" waits for `release`.
class Upstream {
  public:
    // The handler keeps `this`, so the object must stay where it was built for as long as server_
    // runs.
    Upstream()
        : server_([this](const MockRequest& request, MockConnection& connection) {
              Answer(request, connection);
          }) {}
    std::string url() const { return server_.url(); }
    // Counts every request the mock got, whatever its path, so model list and image fetches count
    // as well as relayed chats.
    size_t calls() const { return server_.requests().size(); }
    std::vector<MockRequest> requests() const { return server_.requests(); }
    // One-way: once set, a later stream for a "hold" model runs through without waiting.
    void Release() { release_ = true; }

  private:
    // Chooses the answer by path first, then by plain text searches in the body. A path it does
    // not know, such as /img.png, gets the whole JSON answer.
    void Answer(const MockRequest& request, MockConnection& connection) {
        const Headers json = {{"Content-Type", "application/json"}};
        const std::string& body = request.body;
        if (request.path == "/v1/models") {
            connection.Write(HttpResponse(
                200, json,
                R"({"data":[{"id":"small-a"},{"id":"big"},{"id":"tiny"}],"object":"list"})"));
            return;
        }
        // Matches the exact text, with no space after the colon, so a test body must be written
        // that way to get a stream.
        if (body.find(R"("stream":true)") == std::string::npos) {
            connection.Write(
                HttpResponse(200, json, R"({"id":"a","model":"m",)" + kWholeUsage + "}"));
            return;
        }
        connection.Write(ChunkedHead(200, {{"Content-Type", "text/event-stream"}}));
        // The first chunk carries a null usage, so a count must come from the later chunk that
        // holds real numbers.
        connection.Write(Chunk(R"(data: {"choices":[{"delta":{"content":"first. "}}],"usage":null})"
                               "\n\n"));
        // The closing quote in the pattern ties the match to the end of a value: "small-hold"
        // waits, "small-a" does not. The flag is polled every 10 ms, and a Sleep that returns
        // false abandons the answer without its last chunk.
        while (body.find(R"(hold")") != std::string::npos && !release_) {
            if (!connection.Sleep(10ms)) return;
        }
        connection.Write(Chunk(R"(data: {"choices":[{"delta":{"content":"last. "}}]})"
                               "\n\n"));
        // Both quotes are part of the pattern, so a model such as "tiny2" would still get its
        // usage chunk.
        if (body.find(R"("tiny")") == std::string::npos) {
            // Usage comes in a chunk of its own with an empty choices list, after the text and
            // before [DONE].
            connection.Write(Chunk(R"(data: {"choices":[],)" + kStreamUsage + "}\n\n"));
        }
        connection.Write(Chunk("data: [DONE]\n\n"));
        connection.Write(LastChunk());
    }

    // Declared before server_ because members are built in order and destroyed in reverse: the
    // flag exists before a handler can read it and outlives the server.
    std::atomic<bool> release_{false};
    MockServer server_;
};

// Both extras are pasted in as raw YAML, so they must be whole lines ending in a newline, indented
// by two spaces for server_extra and four for alice_extra. The keys list comes last, which lets a
// test append another key entry or a new top-level setting. intern is given by hash and the others
// in plain text, so both forms are used. alice has no model list and no limits.
std::string KeysConfig(const Upstream& upstream, const std::string& server_extra = "",
                       const std::string& alice_extra = "") {
    return "server:\n  key: main-key\n" + server_extra + "channel:\n  - url: " + upstream.url() +
           "\nkeys:\n"
           "  - name: alice\n    key: alice-secret\n" +
           alice_extra + "  - name: intern\n    key_sha256: " + Sha256Hex(Sha256("intern-secret")) +
           "\n    models: [small-*, tiny]\n    requests_per_minute: 60\n    max_streams: 1\n"
           "  - {name: off, key: off-secret, enabled: false}\n";
}

std::optional<HttpResult> Post(int port, const std::string& key, const std::string& body,
                               const std::string& path = "/v1/chat/completions") {
    return Call(port, "POST", path, Auth(key), body);
}

// A streamed request left running; the future gives the whole body.
std::future<std::string> StartStream(int port, const std::string& key, const std::string& model) {
    // launch::async starts the request at once rather than at get(), and [=] gives the thread its
    // own copies of the strings. The future's destructor waits for the thread, so a test that
    // returns early still waits for this exchange to end.
    return std::async(std::launch::async, [=] {
        TestConnection connection(port);
        connection.set_read_timeout(15s);
        connection.Send(BuildRequest("POST", "/v1/chat/completions", Auth(key),
                                     R"({"model":")" + model + R"(","stream":true})"));
        std::optional<HttpResult> r = connection.ReadResponse();
        // Status and body are joined so that one string shows both: a good stream starts with "200
        // " and ends with the [DONE] event, while "no answer" fails the first check.
        return r ? std::to_string(r->status) + " " + r->body : std::string("no answer");
    });
}

// Whether a new stream of `key` is let in within 5 s. The client may read a stream's end a
// moment before the relay lets go of its count.
bool StreamSlotComesBack(int port, const std::string& key) {
    // Asks for a stream again and again until one is admitted. "small-a" does not hold, so the
    // admitted try runs to its end by itself and leaves no stream open.
    return WaitUntil(
        [&] {
            auto after = Post(port, key, R"({"model":"small-a","stream":true})");
            return after && after->status == 200;
        },
        5s);
}

// In a raw string the backslashes are literal, so the result holds JSON-escaped quotes: for big it
// reads The model \"big\" is not allowed for this key.
std::string ForbiddenBody(const std::string& model) {
    return R"({"error":{"message":"The model \")" + model +
           R"(\" is not allowed for this key","type":"permission_error"}})";
}

TEST(Keys, EachKeyHasItsModelsAndTheRequestLineNamesIt) {
    Upstream upstream;
    RunningTavro tavro(KeysConfig(upstream));
    struct Case {
        std::string key, model;
        int status;
        std::string log_key;  // empty: no request line
    };
    // With the patterns small-* and tiny, small-x matches the wildcard, tiny matches exactly, and
    // tiny2 is refused because a pattern without a star is no prefix. The server's own key is
    // logged as "default", and a disabled key gets the same 401 as an unknown one.
    const Case cases[] = {
        {"intern-secret", "big", 403, "intern"},  {"intern-secret", "small-x", 200, "intern"},
        {"intern-secret", "tiny", 200, "intern"}, {"intern-secret", "tiny2", 403, "intern"},
        {"alice-secret", "big", 200, "alice"},    {"main-key", "big", 200, "default"},
        {"off-secret", "small-x", 401, ""},       {"unknown", "small-x", 401, ""},
    };
    // Grows only on a 200. Comparing it with the upstream's count after each case shows at once
    // which refused request got through.
    size_t relayed = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key + " " + c.model);
        auto r = Post(tavro.port(), c.key, R"({"model":")" + c.model + R"("})");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status);
        if (c.status == 200) ++relayed;
        // A refused model never reaches the upstream.
        EXPECT_EQ(upstream.calls(), relayed);
        if (c.status == 403) {
            EXPECT_EQ(r->body, ForbiddenBody(c.model));
        }
        if (c.status == 401) {
            EXPECT_EQ(r->body,
                      R"({"error":{"message":"Invalid API Key","type":"invalid_request_error"}})");
        }
        if (!c.log_key.empty()) {
            EXPECT_TRUE(tavro.WaitForLog("→ 收到请求 | Model: " + c.model +
                                         " | Client: 127.0.0.1 | Key: " + c.log_key));
        }
    }
    EXPECT_TRUE(tavro.WaitForLog("⚠️ 密钥 intern 无权使用模型 big"));
    // A client key sent as x-api-key admits too, and goes no further than Tavro.
    auto anthropic = Call(tavro.port(), "POST", "/v1/messages", {{"x-api-key", "alice-secret"}},
                          R"({"model":"big"})");
    ASSERT_TRUE(anthropic);
    EXPECT_EQ(anthropic->status, 200);
    // Must hold before back() is used below: it proves that the last recorded request is this one
    // and not one from the table.
    ASSERT_EQ(upstream.calls(), relayed + 1);
    EXPECT_FALSE(upstream.requests().back().HasHeader("x-api-key"));
    // Beside Authorization, an x-api-key that is one of Tavro's keys stays here too; any
    // other is the client's own, for the upstream.
    for (const std::string other : {"intern-secret", "off-secret", "sk-own-upstream-key"}) {
        auto r = Call(tavro.port(), "POST", "/v1/messages",
                      {{"Authorization", "Bearer alice-secret"}, {"x-api-key", other}},
                      R"({"model":"big"})");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(upstream.requests().back().Header("x-api-key"),
                  other.starts_with("sk-own") ? other : "")
            << other;
    }
    // The keys of alice, intern and off all contain "-secret", so this one search shows that none
    // of them was logged, whether admitted or refused.
    EXPECT_EQ(tavro.Stderr().find("-secret"), std::string::npos);
}

TEST(Keys, ARefusedModelFetchesNoImages) {
    Upstream upstream;  // serves the image address too, so every fetch is counted
    // The appended line starts at column zero, which ends the keys list and makes it a top-level
    // setting. It allows fetches from the loopback range, since the image address is the mock
    // upstream itself.
    RunningTavro tavro(KeysConfig(upstream) + "image_fetch_allow_networks: [\"127.0.0.0/8\"]\n");
    const std::string body = R"({"messages":[{"content":[{"image_url":{"url":")" + upstream.url() +
                             R"(/img.png"},"type":"image_url"}],"role":"user"}],"model":"big"})";
    auto refused = Post(tavro.port(), "intern-secret", body);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 403);
    EXPECT_EQ(upstream.calls(), 0u);
    // The same request with a key that may use the model fetches its image, then relays.
    auto allowed = Post(tavro.port(), "alice-secret", body);
    ASSERT_TRUE(allowed);
    EXPECT_EQ(allowed->status, 200);
    // The image fetch is request 0 and the relayed chat request 1. The mock answers the image path
    // with plain JSON, not image bytes, so this test is about who may cause a fetch and in what
    // order, not about the image.
    ASSERT_EQ(upstream.calls(), 2u);
    EXPECT_EQ(upstream.requests()[0].path, "/img.png");
}

TEST(Keys, TheConvertingModeRefusesInTheAnthropicForm) {
    Upstream upstream;
    RunningTavro tavro(KeysConfig(upstream, "  protocol: openai\n"));
    auto r = Call(tavro.port(), "POST", "/v1/messages", {{"x-api-key", "intern-secret"}},
                  R"({"model":"big","max_tokens":5,"messages":[{"role":"user","content":"hi"}]})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 403);
    // The same message and error type as ForbiddenBody, with an outer "type":"error" added after
    // the error object.
    EXPECT_EQ(r->body, R"({"error":{"message":"The model \"big\" is not allowed for this key",)"
                       R"("type":"permission_error"},"type":"error"})");
    EXPECT_EQ(upstream.calls(), 0u);
    // Other routes keep the usual form.
    auto chat = Post(tavro.port(), "intern-secret", R"({"model":"big"})");
    ASSERT_TRUE(chat);
    EXPECT_EQ(chat->body, ForbiddenBody("big"));
}

TEST(Keys, RequestsPerMinuteAnswer429WithRetryAfterAndRecover) {
    Upstream upstream;
    RunningTavro tavro(KeysConfig(upstream));
    // 60 a minute: the bucket holds 60 and refills one a second.
    int admitted = 0;
    std::optional<HttpResult> refused;
    // Seventy tries are enough although the bucket refills during the loop: if the loop takes 3 s,
    // about 63 requests are admitted before the first refusal. Seventy would all pass only if they
    // took around 10 s.
    for (int i = 0; i < 70 && !refused; ++i) {
        auto r = Post(tavro.port(), "intern-secret", R"({"model":"tiny"})");
        ASSERT_TRUE(r);
        if (r->status == 429) {
            refused = r;
        } else {
            ASSERT_EQ(r->status, 200);
            ++admitted;
        }
    }
    ASSERT_TRUE(refused);
    // A lower bound, not an equality, because tokens refilled while the loop runs admit a few more
    // than 60.
    EXPECT_GE(admitted, 60);
    EXPECT_EQ(refused->Header("Retry-After"), "1");
    EXPECT_EQ(refused->body,
              R"({"error":{"message":"Rate limit reached for this key: 60 requests per minute; )"
              R"(retry after 1 s","type":"rate_limit_error"}})");
    // Compared with the admitted count, so the refused request is shown not to have reached the
    // upstream.
    EXPECT_EQ(upstream.calls(), static_cast<size_t>(admitted));
    // Other keys are not held back.
    auto other = Post(tavro.port(), "alice-secret", R"({"model":"tiny"})");
    ASSERT_TRUE(other);
    EXPECT_EQ(other->status, 200);
    // At one token a second, this wait is what the Retry-After value promised, and it earns the
    // one request sent next.
    std::this_thread::sleep_for(1s);
    auto again = Post(tavro.port(), "intern-secret", R"({"model":"tiny"})");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 200);
}

TEST(Keys, MaxStreamsRefusesAFurtherStreamUntilOneEnds) {
    Upstream upstream;
    RunningTavro tavro(KeysConfig(upstream));
    std::future<std::string> held = StartStream(tavro.port(), "intern-secret", "small-hold");
    // Waits until the held stream has reached the upstream. Without this the second request could
    // be admitted first and take the single slot.
    ASSERT_TRUE(WaitUntil([&] { return upstream.calls() == 1; }, 10s));
    auto second = Post(tavro.port(), "intern-secret", R"({"model":"small-a","stream":true})");
    ASSERT_TRUE(second);
    EXPECT_EQ(second->status, 429);
    EXPECT_EQ(second->Header("Retry-After"), "1");
    EXPECT_EQ(second->body,
              R"({"error":{"message":"Too many open streams for this key: at most 1 at once; )"
              R"(retry when one ends","type":"rate_limit_error"}})");
    // Whole answers are not streams; other keys have their own count.
    auto whole = Post(tavro.port(), "intern-secret", R"({"model":"small-a"})");
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->status, 200);
    auto alice = Post(tavro.port(), "alice-secret", R"({"model":"small-a","stream":true})");
    ASSERT_TRUE(alice);
    EXPECT_EQ(alice->status, 200);
    // The held stream, the whole answer and alice's stream; the refused second stream is not among
    // them.
    EXPECT_EQ(upstream.calls(), 3u);
    // Has to come before held.get(), which blocks until the stream ends, and the stream ends by
    // itself only after the release.
    upstream.Release();
    const std::string body = held.get();
    EXPECT_TRUE(body.starts_with("200 ")) << body;
    EXPECT_TRUE(body.ends_with("data: [DONE]\n\n")) << body;
    EXPECT_TRUE(StreamSlotComesBack(tavro.port(), "intern-secret"));
}

TEST(Keys, ModelListShowsOnlyTheKeysModels) {
    Upstream upstream;
    RunningTavro tavro(KeysConfig(upstream));
    const std::string all =
        R"({"data":[{"id":"small-a"},{"id":"big"},{"id":"tiny"}],"object":"list"})";
    struct Case {
        std::string key, path, body;
    };
    // Filtering drops "big" and keeps the order and the other members of the list. Asking for
    // /v1/models/big gives intern the same filtered list, so the path reveals nothing about a
    // model the key may not use.
    const Case cases[] = {
        {"intern-secret", "/v1/models",
         R"({"data":[{"id":"small-a"},{"id":"tiny"}],"object":"list"})"},
        {"intern-secret", "/v1/models/big",
         R"({"data":[{"id":"small-a"},{"id":"tiny"}],"object":"list"})"},
        {"alice-secret", "/v1/models", all},
        {"main-key", "/v1/models", all},
    };
    for (const Case& c : cases) {
        auto r = Call(tavro.port(), "GET", c.path, Auth(c.key));
        ASSERT_TRUE(r) << c.key;
        EXPECT_EQ(r->status, 200) << c.key;
        EXPECT_EQ(r->body, c.body) << c.key;
        // The length must be that of the filtered body; the upstream's own length would be too
        // long for intern's list.
        EXPECT_EQ(r->Header("Content-Length"), std::to_string(c.body.size())) << c.key;
    }
}

TEST(Keys, RequestsAndTokensAreCountedByKey) {
    Upstream upstream;
    const int metrics_port = FreePort();
    RunningTavro tavro(
        KeysConfig(upstream, "  metrics_port: " + std::to_string(metrics_port) + "\n"));
    ASSERT_TRUE(tavro.process().WaitForPort(metrics_port));
    const int port = tavro.port();
    EXPECT_EQ(Post(port, "alice-secret", R"({"model":"m"})")->status, 200);
    EXPECT_EQ(Post(port, "alice-secret", R"({"model":"m"})")->status, 200);
    EXPECT_EQ(Post(port, "alice-secret", R"({"model":"m","stream":true})")->status, 200);
    // A stream without usage counts no tokens.
    EXPECT_EQ(Post(port, "intern-secret", R"({"model":"tiny","stream":true})")->status, 200);
    EXPECT_EQ(Post(port, "intern-secret", R"({"model":"small-b","stream":true})")->status, 200);
    EXPECT_EQ(Post(port, "intern-secret", R"({"model":"big"})")->status, 403);
    EXPECT_EQ(Post(port, "main-key", R"({"model":"m"})")->status, 200);
    EXPECT_EQ(Post(port, "wrong", R"({"model":"m"})")->status, 401);

    // alice sent two whole requests and one stream: input 12 + 12 + 30 = 54, output 5 + 5 + 7 =
    // 17, cached 4 + 4 = 8. intern's two 200s are the streams for tiny and small-b, but only
    // small-b brought usage.
    const std::map<std::string, double> expected = {
        {R"(tavro_key_requests_total{key="alice",route="/v1/chat/completions",status="200"})", 3},
        {R"(tavro_key_requests_total{key="intern",route="/v1/chat/completions",status="200"})", 2},
        {R"(tavro_key_requests_total{key="intern",route="/v1/chat/completions",status="403"})", 1},
        {R"(tavro_key_requests_total{key="default",route="/v1/chat/completions",status="200"})", 1},
        {R"(tavro_tokens_total{key="alice",kind="input",model="m"})", 12 + 12 + 30},
        {R"(tavro_tokens_total{key="alice",kind="output",model="m"})", 5 + 5 + 7},
        {R"(tavro_tokens_total{key="alice",kind="cached",model="m"})", 4 + 4},
        {R"(tavro_tokens_total{key="intern",kind="input",model="small-b"})", 30},
        {R"(tavro_tokens_total{key="intern",kind="output",model="small-b"})", 7},
        {R"(tavro_tokens_total{key="default",kind="input",model="m"})", 12},
        // The request without a valid key is counted, under no key.
        {R"(tavro_requests_total{route="/v1/chat/completions",status="401"})", 1},
    };
    // Kept outside the lambda so that the checks below look at the last scrape taken.
    Exposition scraped;
    std::string text;
    // Requests are counted just after their last byte, each on its own worker: the client
    // may be a moment ahead of any of them.
    WaitUntil(
        [&] {
            auto r = Call(metrics_port, "GET", "/metrics");
            text = r ? r->body : "";
            scraped = ParseExposition(text);
            for (const auto& [key, value] : expected) {
                if (scraped.Get(key) != value) return false;
            }
            return true;
        },
        5s);
    // Repeats the comparison instead of testing the result of WaitUntil, so a failure names the
    // series that is wrong and prints the whole scrape.
    for (const auto& [key, value] : expected)
        EXPECT_EQ(scraped.Get(key), value) << key << "\n" << text;
    // Without usage there must be no token series for the model, not even one at zero. The same
    // goes for small-b's cached tokens on the next line.
    EXPECT_EQ(text.find("model=\"tiny\""), std::string::npos) << text;
    EXPECT_EQ(text.find("cached\",model=\"small-b"), std::string::npos);
    // Types are looked up by the family name, without the _total suffix that the samples carry.
    EXPECT_EQ(scraped.types["tavro_tokens"], "counter");
    EXPECT_EQ(scraped.types["tavro_key_requests"], "counter");
    EXPECT_EQ(text.find("secret"), std::string::npos);
}

void Rewrite(const std::string& path, const std::string& text) {
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file, so the text is on disk before the caller sends SIGHUP.
    std::ofstream(path, std::ios::trunc) << text;
}

TEST(Keys, SighupRevokesAKeyWhileItsStreamFinishesAndLimitsFollowTheName) {
    Upstream upstream;
    RunningTavro tavro(KeysConfig(upstream));
    std::future<std::string> alice = StartStream(tavro.port(), "alice-secret", "m-hold");
    std::future<std::string> intern = StartStream(tavro.port(), "intern-secret", "small-hold");
    // Both streams must be admitted under the old configuration; a reload before that would turn
    // alice away with a 401 instead of testing a running stream.
    ASSERT_TRUE(WaitUntil([&] { return upstream.calls() == 2; }, 10s));

    // alice disabled, intern's models changed, a new key added.
    std::string changed = KeysConfig(upstream, "", "    enabled: false\n");
    const std::string from = "models: [small-*, tiny]";
    // The searched text must match the line in KeysConfig exactly. If it is not found, replace
    // gets npos as its position and throws out_of_range.
    changed.replace(changed.find(from), from.size(), "models: [small-*, big]");
    changed += "  - {name: bob, key: bob-secret}\n";
    Rewrite(tavro.config_path(), changed);
    ASSERT_EQ(::kill(tavro.process().pid(), SIGHUP), 0);
    // The signal returns before the reload is done, so requests sent without this wait could still
    // be judged by the old keys.
    ASSERT_TRUE(tavro.WaitForLog("🔄 配置已重新加载"));

    struct Case {
        std::string key, body;
        int status;
    };
    // One case for each change: alice's key is revoked, bob's is new, and intern gains big and
    // loses tiny. The last case shows that the stream count follows the name intern across the
    // reload rather than starting again at zero.
    const Case cases[] = {
        {"alice-secret", R"({"model":"m"})", 401},
        {"bob-secret", R"({"model":"m"})", 200},
        {"intern-secret", R"({"model":"big"})", 200},
        {"intern-secret", R"({"model":"tiny"})", 403},
        // intern's stream from before the reload still holds its one stream.
        {"intern-secret", R"({"model":"small-a","stream":true})", 429},
    };
    for (const Case& c : cases) {
        auto r = Post(tavro.port(), c.key, c.body);
        ASSERT_TRUE(r) << c.key << " " << c.body;
        EXPECT_EQ(r->status, c.status) << c.key << " " << c.body;
    }
    upstream.Release();
    // alice's stream must end whole as well, although her key already gets a 401 for new requests.
    for (std::future<std::string>* stream : {&alice, &intern}) {
        const std::string body = stream->get();
        EXPECT_TRUE(body.starts_with("200 ")) << body;
        EXPECT_TRUE(body.ends_with("data: [DONE]\n\n")) << body;
    }
    // The slot taken before the reload must be given back to the count that the new configuration
    // uses, or intern would stay at its limit of one.
    EXPECT_TRUE(StreamSlotComesBack(tavro.port(), "intern-secret"));
}

}  // namespace
}  // namespace tavro::test
