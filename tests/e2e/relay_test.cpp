// Relayed whole answers through the real binary: failover, what the upstream receives,
// answer rewriting and conversion, image inlining.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "json/json.hpp"
#include "support/http_call.hpp"
#include "support/mock_server.hpp"
#include "support/tavro_process.hpp"

namespace tavro::test {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;
// The token has to equal the `key: test-key` that Config writes under server. Change one without
// the other and the calls made with kAuth are no longer let in.
const Headers kAuth = {{"Authorization", "Bearer test-key"}};

// Yields one YAML list item whose two-space indent puts it under the `channel:` line that Config
// writes last. The values go in unquoted, so url and key must be plain YAML scalars.
std::string Channel(const std::string& url, int level, const std::string& key = "ck") {
    return "  - url: " + url + "\n    key: " + key + "\n    level: " + std::to_string(level) + "\n";
}

// `extra` lands between the server key and `channel:`, so lines indented by two spaces are still
// server settings, while an unindented line ends that section and is a top-level key. It must end
// with a newline. Because the channel list comes last, a test can also append further top-level
// keys to the returned text.
std::string Config(const std::string& channels, const std::string& extra = "") {
    return "server:\n  key: test-key\n" + extra + "channel:\n" + channels;
}

// Nothing is started on the port that FreePort gives, so a request to this URL is expected to fail
// at the connection rather than with a status.
std::string ClosedUrl() { return "http://127.0.0.1:" + std::to_string(FreePort()); }

// The handler ignores the request and gives the same answer each time. It captures by value, so it
// holds its own copies of headers and body after the arguments of this call are gone.
MockHandler Answer(int status, Headers headers, std::string body) {
    return [=](const MockRequest&, MockConnection& connection) {
        connection.Write(HttpResponse(status, headers, body));
    };
}

const Headers kJson = {{"Content-Type", "application/json"}};

// Compares whole log lines, so a changed prefix, suffix or emoji fails the check even when the
// middle still matches.
bool Contains(const std::vector<std::string>& lines, std::string_view line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Counts by prefix because the tail of these log lines differs from channel to channel, with its
// URL and error text.
size_t CountPrefix(const std::vector<std::string>& lines, std::string_view prefix) {
    return static_cast<size_t>(std::count_if(
        lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); }));
}

// Seven statuses (401, 403, 429, 500, 502, 503, 504) must move on to the level 1 channel. The
// other five must reach the client untouched although a backup is there, among them 408 and 501,
// which are easy to mistake for retryable ones.
TEST(Relay, FailoverStatusesMoveOnOthersAreRelayed) {
    MockServer good(Answer(200, {{"Content-Type", "text/plain"}}, "from second"));
    for (int status : {401, 403, 429, 500, 502, 503, 504, 400, 404, 408, 501, 302}) {
        MockServer first(Answer(status, {{"Content-Type", "text/plain"}}, "from first"));
        RunningTavro tavro(Config(Channel(first.url(), 0) + Channel(good.url(), 1)));
        auto r = Call(tavro.port(), "POST", "/v1/chat/completions", kAuth, R"({"model":"m"})");
        ASSERT_TRUE(r);
        // Spelled out as exclusions, so a status added to the loop above counts as one that fails
        // over unless it is also listed here.
        const bool fails_over =
            status != 400 && status != 404 && status != 408 && status != 501 && status != 302;
        if (fails_over) {
            EXPECT_EQ(r->status, 200) << status;
            EXPECT_EQ(r->body, "from second");
            // The log comes from another process and may trail the answer, so the test waits for
            // the closing line before it takes a snapshot of the lines.
            ASSERT_TRUE(tavro.WaitForLog("← 完成 | Status: 200"));
            auto lines = tavro.Lines();
            EXPECT_TRUE(Contains(lines, "⚠️ 渠道 [Level 0] " + first.url() + " 返回 " +
                                            std::to_string(status) + "，尝试备用渠道"));
            EXPECT_TRUE(Contains(lines, "🔄 故障转移: 切换到备用渠道 [Level 1] " + good.url()));
        } else {
            EXPECT_EQ(r->status, status);
            EXPECT_EQ(r->body, "from first");
            ASSERT_TRUE(tavro.WaitForLog("(上游错误)"));
            // A missing line proves something only once the request is fully logged, which is why
            // the wait for the closing line comes first.
            EXPECT_EQ(tavro.Stderr().find("故障转移"), std::string::npos);
        }
    }
}

// Having no channel left changes the outcome. A 429, which would otherwise fail over, is relayed
// with its body and headers, whereas a connection failure on the last channel has no answer to
// relay and becomes Tavro's own 502.
TEST(Relay, LastChannelAnswersAreRelayedAndFailuresEndIn502) {
    MockServer limited(Answer(429, {{"Content-Type", "application/json"}, {"Retry-After", "7"}},
                              R"({"error":"slow down"})"));
    {
        RunningTavro tavro(Config(Channel(limited.url(), 0)));
        auto r = Call(tavro.port(), "POST", "/v1/chat/completions", kAuth, "{}");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 429);
        EXPECT_EQ(r->body, R"({"error":"slow down"})");
        EXPECT_EQ(r->Header("Retry-After"), "7");
        ASSERT_TRUE(tavro.WaitForLog("← 完成 | Status: 429 (上游错误)"));
    }
    {
        // The first channel does answer, with 500 and "boom", but that answer is given up on
        // failover. When the second channel cannot be reached, the client gets the generic 502 and
        // not the earlier 500.
        MockServer failing(Answer(500, {}, "boom"));
        RunningTavro tavro(Config(Channel(failing.url(), 0) + Channel(ClosedUrl(), 1)));
        auto r = Call(tavro.port(), "POST", "/v1/chat/completions", kAuth, "{}");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 502);
        EXPECT_EQ(r->body,
                  R"({"error":{"message":"All channels failed","type":"upstream_error"}})");
    }
    {
        // Kept in a variable because the log line of the level 2 channel is matched by its URL
        // below.
        const std::string last = ClosedUrl();
        RunningTavro tavro(
            Config(Channel(ClosedUrl(), 0) + Channel(ClosedUrl(), 1) + Channel(last, 2)));
        auto r = Call(tavro.port(), "POST", "/v1/chat/completions", kAuth, "{}");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 502);
        // Channels are tried in level order, so once the failure of level 2 is logged the lines of
        // levels 0 and 1 are there to be counted too.
        ASSERT_TRUE(tavro.WaitForLog("❌ 渠道 [Level 2] " + last + " 请求失败: "));
        auto lines = tavro.Lines();
        EXPECT_EQ(CountPrefix(lines, "❌ 渠道 [Level "), 3u) << tavro.Stderr();
        // Three channels have only two moves between them: 0 to 1 and 1 to 2. The last failure
        // must not announce another switch.
        EXPECT_EQ(CountPrefix(lines, "🔄 故障转移: 切换到备用渠道"), 2u);
    }
}

TEST(Relay, WhatTheUpstreamReceives) {
    std::mutex mutex;
    MockServer upstream(Answer(200, kJson, R"({"ok":true})"));
    // One request path under one protocol setting, with the target the upstream should see after
    // its "/base" prefix. anthropic_headers tells whether the client's anthropic-version and
    // x-api-key are passed on, which in this table goes with an upstream path of /v1/messages.
    struct Case {
        std::string protocol;
        std::string path;
        std::string upstream_target;
        bool anthropic_headers;
    };
    // The setting is matched by case: "OpenAI" behaves like "auto" and keeps /v1/messages, and
    // only "openai" redirects. A redirect replaces the path but keeps the query, so
    // /v1/embeddings?q=2 becomes /v1/chat/completions?q=2.
    const Case cases[] = {
        {"auto", "/v1/messages?beta=true", "/v1/messages?beta=true", true},
        {"auto", "/v1/chat/completions", "/v1/chat/completions", false},
        {"auto", "/v1/audio/speech?x=1", "/v1/audio/speech?x=1", false},
        {"OpenAI", "/v1/messages", "/v1/messages", true},
        {"openai", "/v1/messages", "/v1/chat/completions", false},
        {"openai", "/v1/embeddings?q=2", "/v1/chat/completions?q=2", false},
        // The Responses API keeps its own path in either mode.
        {"auto", "/v1/responses", "/v1/responses", false},
        {"openai", "/v1/responses?x=1", "/v1/responses?x=1", false},
    };
    for (const Case& c : cases) {
        RunningTavro tavro(Config(Channel(upstream.url() + "/base", 0, "chan-key"),
                                  "  protocol: " + c.protocol + "\n"));
        // The upstream is shared by all the cases, so its request list keeps growing and each case
        // checks for exactly one more than before.
        size_t before = upstream.requests().size();
        Headers headers = kAuth;
        // Each header stands for a different treatment: User-Agent passes through, Content-Type is
        // replaced by application/json, X-Custom is dropped, and the two Anthropic ones depend on
        // the case.
        headers.insert(headers.end(), {{"User-Agent", "client-agent/1.0"},
                                       {"anthropic-version", "2023-06-01"},
                                       {"x-api-key", "client-secret"},
                                       {"Content-Type", "text/plain"},
                                       {"X-Custom", "dropped"}});
        // The odd spacing and the `1.0` would not survive parsing and writing out again, so
        // equality below shows that the bytes were passed on. The body has no messages, which is
        // why it stays as it is even where openai mode redirects /v1/messages.
        const std::string body = "{ \"model\" : \"m\",  \"n\": 1.0 }";
        auto r = Call(tavro.port(), "POST", c.path, headers, body);
        ASSERT_TRUE(r);
        auto requests = upstream.requests();
        ASSERT_EQ(requests.size(), before + 1);
        const MockRequest& got = requests.back();
        EXPECT_EQ(got.method, "POST");
        EXPECT_EQ(got.target, "/base" + c.upstream_target) << c.protocol << " " << c.path;
        EXPECT_EQ(got.body, body);  // untouched: nothing was rewritten
        // The channel's key takes the place of the client's bearer token, so the token used to
        // enter Tavro does not go upstream.
        EXPECT_EQ(got.Header("Authorization"), "Bearer chan-key");
        EXPECT_EQ(got.Header("Content-Type"), "application/json");
        EXPECT_EQ(got.Header("User-Agent"), "client-agent/1.0");
        EXPECT_EQ(got.Header("Content-Length"), std::to_string(body.size()));
        EXPECT_FALSE(got.HasHeader("X-Custom"));
        EXPECT_FALSE(got.HasHeader("Expect"));
        EXPECT_EQ(got.HasHeader("anthropic-version"), c.anthropic_headers) << c.protocol << c.path;
        EXPECT_EQ(got.HasHeader("x-api-key"), c.anthropic_headers);
        if (c.anthropic_headers) {
            EXPECT_EQ(got.Header("anthropic-version"), "2023-06-01");
            EXPECT_EQ(got.Header("x-api-key"), "client-secret");
            EXPECT_TRUE(tavro.WaitForLog("📤 转发 Anthropic 版本头: 2023-06-01"));
        }
    }
}

// A key that let the request in is Tavro's own: it never reaches an upstream.
TEST(Relay, TavroKeyInXApiKeyIsNotPassedOn) {
    MockServer upstream(Answer(200, kJson, R"({"ok":true})"));
    RunningTavro tavro(Config(Channel(upstream.url(), 0, "chan-key"), ""));
    // The first case has no Authorization header at all, so its 200 also shows that x-api-key
    // alone lets a request in. In the second both headers carry the key, and x-api-key must still
    // be held back.
    const Headers cases[] = {
        {{"x-api-key", "test-key"}},
        {{"Authorization", "Bearer test-key"}, {"x-api-key", "test-key"}},
    };
    for (const Headers& headers : cases) {
        auto r = Call(tavro.port(), "POST", "/v1/messages", headers, R"({"model":"m"})");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
        // Taken as a copy, so it stays valid whether or not requests() returns a temporary list.
        const MockRequest got = upstream.requests().back();
        EXPECT_FALSE(got.HasHeader("x-api-key"));
        EXPECT_EQ(got.Header("Authorization"), "Bearer chan-key");
    }
}

TEST(Relay, RequestBodyRewrittenOnlyWhenChanged) {
    MockServer upstream(Answer(200, kJson, "{}"));
    // `model_map` is a top-level key and is therefore appended after the channel list. The entry
    // that maps `same` to itself is there to show that a mapping without effect does not count as
    // a change.
    RunningTavro tavro(Config(Channel(upstream.url(), 0), "") +
                       "model_map:\n  a: b\n  same: same\n");
    // `sent` is the exact body expected upstream, and `log` is the arrival line, which shows what
    // model name was read from the body.
    struct Case {
        std::string body;
        std::string sent;
        std::string log;
    };
    // Only the first case is rewritten: a becomes b and the whole object is written anew, with
    // sorted keys and no spaces. In the last three no model is read, so the log shows an empty
    // name. 1e400 overflows a double and makes the entire body unreadable, leaving even
    // "model":"a" unmapped, and null is valid JSON but not an object.
    const Case cases[] = {
        {R"({"model":"a", "max_tokens": 1024})", R"({"max_tokens":1024,"model":"b"})",
         "→ 收到请求 | Model: a→b | Client: 127.0.0.1"},
        {R"({"model":"same", "stream":"true"})", R"({"model":"same", "stream":"true"})",
         "→ 收到请求 | Model: same | Client: 127.0.0.1"},
        {"not json at all", "not json at all", "→ 收到请求 | Model:  | Client: 127.0.0.1"},
        {R"({"model":"a","x":1e400})", R"({"model":"a","x":1e400})",
         "→ 收到请求 | Model:  | Client: 127.0.0.1"},
        {"null", "null", "→ 收到请求 | Model:  | Client: 127.0.0.1"},
    };
    for (const Case& c : cases) {
        auto r = Call(tavro.port(), "POST", "/v1/chat/completions", kAuth, c.body);
        ASSERT_TRUE(r);
        EXPECT_EQ(upstream.requests().back().body, c.sent);
        EXPECT_TRUE(tavro.WaitForLog(c.log)) << c.log;
    }
}

// A rewrite needs a successful status, a JSON content type and a body that parses. Each case after
// the first takes away one of the three and expects the original bytes.
TEST(Relay, AnswersRewrittenByStatusAndContentType) {
    struct Case {
        int status;
        Headers headers;
        std::string body;
        std::string expected;
    };
    const std::string openai =
        R"({"model":"upstream-model","choices":[{"message":{"content":"hi","tool_calls":[{"id":"1"}]}}]})";
    // Three things differ from the upstream's text: the model is again the name the client asked
    // for, "a" instead of "upstream-model", the tool call gains the missing "type":"function", and
    // the keys come out sorted.
    const std::string rewritten =
        R"({"choices":[{"message":{"content":"hi","tool_calls":[{"id":"1","type":"function"}]}}],"model":"a"})";
    // The charset parameter in the first case must not keep the answer from being seen as JSON.
    // The 400 carries the very same body as the first case and still must not be touched.
    const Case cases[] = {
        {200, {{"Content-Type", "application/json; charset=utf-8"}}, openai, rewritten},
        {200, {{"Content-Type", "text/plain"}}, openai, openai},
        {200, {{"Content-Type", "application/json"}}, "not json", "not json"},
        {400, {{"Content-Type", "application/json"}}, openai, openai},
    };
    for (const Case& c : cases) {
        MockServer upstream(Answer(c.status, c.headers, c.body));
        RunningTavro tavro(Config(Channel(upstream.url(), 0)) +
                           "model_map:\n  a: upstream-model\n");
        auto r = Call(tavro.port(), "POST", "/v1/chat/completions", kAuth, R"({"model":"a"})");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status);
        EXPECT_EQ(r->body, c.expected);
        EXPECT_EQ(r->Header("Content-Type"), c.headers[0].second);
        // The rewritten body has a different size from the upstream's, so a length copied from the
        // upstream would cut the answer short or leave the client waiting.
        EXPECT_EQ(r->Header("Content-Length"), std::to_string(c.expected.size()));
        // A body that claims to be JSON but does not parse is still delivered, with nothing but a
        // warning in the log.
        if (c.body == "not json") {
            EXPECT_TRUE(tavro.WaitForLog("⚠️ 无法解析响应JSON: "));
        }
    }
}

TEST(Relay, UpstreamHeadersGzipAndNoContent) {
    // X-Twice is sent twice with different values, to pin down which one is kept when a name
    // repeats.
    MockServer gzip(Answer(200,
                           {{"Content-Type", "application/json"},
                            {"Content-Encoding", "gzip"},
                            {"X-Twice", "a"},
                            {"X-Twice", "b"}},
                           Gzip(R"({"id":"x"})")));
    MockServer empty(Answer(204, {{"X-Empty", "1"}}, ""));
    {
        RunningTavro tavro(Config(Channel(gzip.url(), 0)));
        auto r = Call(tavro.port(), "POST", "/v1/completions", kAuth, "{}");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->body, R"({"id":"x"})");
        // The client gets the unpacked body, so leaving the gzip header in place would make it try
        // to unpack plain JSON.
        EXPECT_FALSE(r->HasHeader("Content-Encoding"));
        EXPECT_EQ(r->HeaderCount("X-Twice"), 1u);
        // Of the repeated headers a single one is relayed, and it is the last.
        EXPECT_EQ(r->Header("X-Twice"), "b");
        // {"id":"x"} is 10 characters, so the length in the log is that of the unpacked body. A
        // gzip stream takes 18 bytes for its header and trailer alone.
        EXPECT_TRUE(tavro.WaitForLog("📥 收到上游响应: Status=200, Length=10 bytes"));
    }
    {
        RunningTavro tavro(Config(Channel(empty.url(), 0)));
        auto r = Call(tavro.port(), "POST", "/v1/completions", kAuth, "{}");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 204);
        // A 204 has no body, but its headers must still be relayed.
        EXPECT_EQ(r->Header("X-Empty"), "1");
        EXPECT_TRUE(r->body.empty());
    }
}

TEST(Relay, ConvertedAnswerInOpenAIMode) {
    MockServer upstream(Answer(
        200, kJson,
        R"({"id":"chatcmpl-1","model":"gpt-x","choices":[{"index":0,"message":{"role":"assistant","content":"Hello <there>"},"finish_reason":"stop"}],"usage":{"prompt_tokens":12,"completion_tokens":34,"total_tokens":46}})"));
    // With openai mode on, a call to /v1/messages goes to a chat-completions upstream and the
    // answer has to be turned back into an Anthropic message.
    RunningTavro tavro(Config(Channel(upstream.url(), 0), "  protocol: openai\n"));
    auto r = Call(tavro.port(), "POST", "/v1/messages", kAuth,
                  R"({"model":"claude-x","max_tokens":10})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    // The model is the client's claude-x and not the upstream's gpt-x. finish_reason "stop"
    // becomes stop_reason "end_turn", prompt and completion tokens (12 and 34) become input and
    // output tokens, and total_tokens has no place in the result.
    EXPECT_EQ(
        r->body,
        R"({"content":[{"text":"Hello \u003cthere\u003e","type":"text"}],"id":"chatcmpl-1","model":"claude-x","role":"assistant","stop_reason":"end_turn","stop_sequence":null,"type":"message","usage":{"input_tokens":12,"output_tokens":34}})");
    ASSERT_TRUE(tavro.WaitForLog("✅ 格式转换完成: OpenAI → Anthropic"));
    auto lines = tavro.Lines();
    EXPECT_TRUE(Contains(lines, "🔄 协议转换: Anthropic → OpenAI"));
    EXPECT_TRUE(Contains(lines, "🔄 响应格式转换: OpenAI → Anthropic"));
}

// /v1/messages in the openai mode: the upstream gets a chat-completions body, converted
// before the model is mapped and images are inlined; what no chat-completions request can
// say is refused before any channel is asked; upstream errors come back in Anthropic form.
TEST(Relay, ConvertingModeRequestsAndErrors) {
    // The body "abc" encodes to YWJj in base64, which is what the converted request must contain.
    MockServer images(Answer(200, {{"Content-Type", "image/png"}}, "abc"));
    MockServer upstream(Answer(200, kJson, R"({"choices":[]})"));
    // The debug level is needed for the log line that prints the converted request, and the
    // loopback network has to be allowed because the image server runs there.
    RunningTavro tavro(
        Config(Channel(upstream.url(), 0), "  protocol: openai\n  log_level: debug\n") +
        "model_map:\n  claude-x: gpt-x\n"
        "image_fetch_allow_networks: [\"127.0.0.0/8\"]\n");
    // top_k and cache_control do not appear in the expected result: they are left out quietly,
    // unlike the server_tool_use block further down, which gets the whole request refused.
    const std::string request =
        R"({"model":"claude-x","max_tokens":10,"top_k":5,"system":[{"type":"text","text":"Be brief.","cache_control":{"type":"ephemeral"}}],)"
        R"("messages":[{"role":"user","content":[{"type":"text","text":"What is it?"},)"
        R"({"type":"image","source":{"type":"url","url":")" +
        images.url() + R"(/a.png"}}]}]})";
    auto r = Call(tavro.port(), "POST", "/v1/messages", kAuth, request);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    ASSERT_EQ(upstream.requests().size(), 1u);
    EXPECT_EQ(upstream.requests()[0].path, "/v1/chat/completions");
    // The system text becomes the first message. Its single text block collapses to a plain
    // string, whereas the user content stays a list because it also holds an image. The image
    // arrives already inlined and the model already mapped.
    const std::string converted =
        R"({"max_tokens":10,"messages":[{"content":"Be brief.","role":"system"},)"
        R"({"content":[{"text":"What is it?","type":"text"},{"image_url":{"url":"data:image/png;base64,YWJj"},"type":"image_url"}],"role":"user"}],)"
        R"("model":"gpt-x"})";
    // This exact comparison depends on sorted keys and compact output, so a change in how JSON is
    // written shows up here as well.
    EXPECT_EQ(upstream.requests()[0].body, converted);
    ASSERT_TRUE(tavro.WaitForLog("← 完成 | Status: 200"));
    auto lines = tavro.Lines();
    EXPECT_TRUE(Contains(lines, "→ 收到请求 | Model: claude-x→gpt-x | Client: 127.0.0.1"));
    // The debug line prints the body in its final state, after mapping and inlining, so it equals
    // what the upstream received.
    EXPECT_TRUE(Contains(lines, "🔍 [调试] 转换后的 OpenAI 请求: " + converted));
    // The logged size is that of the base64 text: the 3 bytes of "abc" make 4 characters.
    EXPECT_TRUE(Contains(lines, "✅ 图片转换成功: image/png (4 bytes)"));

    // Refused before any channel is asked.
    r = Call(tavro.port(), "POST", "/v1/messages", kAuth,
             R"({"model":"claude-x","max_tokens":10,"messages":[{"role":"assistant","content":[)"
             R"({"type":"server_tool_use","id":"s1","name":"web_search","input":{}}]}]})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->Header("Content-Type"), "application/json");
    auto refusal = DecodeJsonObject(r->body);
    ASSERT_TRUE(refusal) << r->body;
    // Points into `refusal`, which must therefore stay alive while `error` is used.
    const JsonObject* error = refusal->AsObject()->GetObject("error");
    ASSERT_NE(error, nullptr) << r->body;
    EXPECT_EQ(*refusal->AsObject()->GetString("type"), "error");
    EXPECT_EQ(*error->GetString("type"), "invalid_request_error");
    // The message has to name the block type that could not be converted, so that the client can
    // tell what to remove.
    EXPECT_NE(error->GetString("message")->find("server_tool_use"), std::string::npos) << r->body;
    // The count is still the 1 of the first call, so the refused request did not reach the
    // upstream.
    EXPECT_EQ(upstream.requests().size(), 1u);

    // A body that is no Anthropic request is relayed as it came.
    r = Call(tavro.port(), "POST", "/v1/messages", kAuth, R"({"model":"claude-x"})");
    ASSERT_TRUE(r);
    // Without messages there is nothing to convert, but the model mapping still applies and turns
    // claude-x into gpt-x.
    EXPECT_EQ(upstream.requests().back().body, R"({"model":"gpt-x"})");
}

TEST(Relay, ConvertingModeErrorsInAnthropicForm) {
    // An upstream error and the Anthropic body that the client should get for it, with the status
    // itself unchanged.
    struct Case {
        int status;
        std::string content_type;
        std::string body;
        std::string expected;
    };
    const std::string openai_error =
        R"({"error":{"message":"Rate limit reached for gpt-x","type":"requests","param":null,"code":"rate_limit_exceeded"}})";
    // "[page]" and 994 x make exactly 1000 bytes, and the two-byte character follows them. The
    // expected message is those 1000 bytes, with no part of that character or of the closing tag.
    const std::string long_page = "[page]" + std::string(994, 'x') + "\xC3\xA9[/page]";
    // The status alone picks the error type, so the upstream's own "requests" on the 429 is
    // replaced by rate_limit_error. The message comes from error.message, or from error itself if
    // it is a string, or else from the raw body, as with {"detail":...}. An empty body gets a
    // sentence that names the status.
    const Case cases[] = {
        {400, "application/json",
         R"({"error":{"message":"Unrecognized request argument supplied: system"}})",
         R"({"error":{"message":"Unrecognized request argument supplied: system","type":"invalid_request_error"},"type":"error"})"},
        {401, "application/json", R"({"error":{"message":"bad key"}})",
         R"({"error":{"message":"bad key","type":"authentication_error"},"type":"error"})"},
        {403, "application/json", R"({"error":"forbidden here"})",
         R"({"error":{"message":"forbidden here","type":"permission_error"},"type":"error"})"},
        {404, "text/plain", "no such model",
         R"({"error":{"message":"no such model","type":"not_found_error"},"type":"error"})"},
        {413, "application/json", R"({"error":{"message":"too big"}})",
         R"({"error":{"message":"too big","type":"request_too_large"},"type":"error"})"},
        {429, "application/json", openai_error,
         R"({"error":{"message":"Rate limit reached for gpt-x","type":"rate_limit_error"},"type":"error"})"},
        {529, "application/json", R"({"error":{"message":"busy"}})",
         R"({"error":{"message":"busy","type":"overloaded_error"},"type":"error"})"},
        // Cut to 1,000 bytes, before the two-byte character that would straddle the cut.
        {502, "text/html", long_page,
         R"({"error":{"message":")" + long_page.substr(0, 1000) +
             R"(","type":"api_error"},"type":"error"})"},
        {503, "text/plain", "",
         R"({"error":{"message":"upstream answered with status 503","type":"api_error"},"type":"error"})"},
        {422, "application/json", R"({"detail":"unprocessable"})",
         R"({"error":{"message":"{\"detail\":\"unprocessable\"}","type":"invalid_request_error"},"type":"error"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        MockServer upstream(
            Answer(c.status, {{"Content-Type", c.content_type}, {"Retry-After", "7"}}, c.body));
        // With a single channel there is nothing to fail over to, so even 401, 429 and 503 come
        // back to the client and get converted.
        RunningTavro tavro(Config(Channel(upstream.url(), 0), "  protocol: openai\n"));
        // An error to a streaming request must be the same plain JSON body, not an event stream.
        for (const bool stream : {false, true}) {
            auto r = Call(tavro.port(), "POST", "/v1/messages", kAuth,
                          std::string(R"({"model":"m","max_tokens":5,"stream":)") +
                              (stream ? "true" : "false") +
                              R"(,"messages":[{"role":"user","content":"hi"}]})");
            ASSERT_TRUE(r);
            EXPECT_EQ(r->status, c.status);
            EXPECT_EQ(r->body, c.expected);
            // Holds for the text/plain and text/html cases as well, since the body is now JSON
            // whatever the upstream sent.
            EXPECT_EQ(r->Header("Content-Type"), "application/json");
            EXPECT_EQ(r->Header("Retry-After"), "7");
        }
    }
}

// server.convert_requests: false keeps the old road: the body goes upstream as written and
// upstream errors come back as they are.
TEST(Relay, ConvertRequestsOffRelaysBodiesAndErrorsAsTheyAre) {
    const std::string error =
        R"({"error":{"message":"Unrecognized request argument supplied: system"}})";
    MockServer upstream(Answer(400, kJson, error));
    // Only the conversion of requests is switched off. openai mode still sends /v1/messages to
    // /v1/chat/completions, as the path check below shows.
    RunningTavro tavro(
        Config(Channel(upstream.url(), 0), "  protocol: openai\n  convert_requests: false\n"));
    // This has messages and a top-level system, so it is a request that conversion would change.
    // Finding it upstream byte for byte shows that the switch took effect.
    const std::string request =
        R"({"max_tokens":10,"messages":[{"content":"hi","role":"user"}],"model":"m","system":"Be brief."})";
    auto r = Call(tavro.port(), "POST", "/v1/messages", kAuth, request);
    ASSERT_TRUE(r);
    EXPECT_EQ(upstream.requests().back().path, "/v1/chat/completions");
    EXPECT_EQ(upstream.requests().back().body, request);
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->body, error);
}

TEST(Relay, ImagesAreInlined) {
    // The handler below captures this by reference, so it must be declared before the server and
    // outlive it. At 21 MiB it is 1 MiB over the size at which an image is cut.
    const std::string big(21 * 1024 * 1024, 'x');
    MockServer images([&](const MockRequest& request, MockConnection& connection) {
        if (request.path == "/a.png") {
            connection.Write(HttpResponse(200, {{"Content-Type", "image/png"}}, "abc"));
        } else if (request.path == "/jpeg") {
            // The space and the parameter after the media type must not end up in the data URL,
            // which is expected to begin with data:image/jpeg;base64.
            connection.Write(
                HttpResponse(200, {{"Content-Type", "image/jpeg ; q=1"}}, "\xFF\xD8rest"));
        } else if (request.path == "/magic") {
            // No Content-Type is sent, so the type has to be found from the leading bytes FF D8.
            // The string is joined from two parts because the digits would otherwise be read as
            // part of the \xD8 escape.
            connection.Write(HttpResponse(200, {}, std::string("\xFF\xD8") + "123456"));
        } else if (request.path == "/big") {
            connection.Write(HttpResponse(200, {{"Content-Type", "image/gif"}}, big));
        } else {
            connection.Write(HttpResponse(404, {}, "missing"));
        }
    });
    MockServer upstream(Answer(200, kJson, "{}"));
    // The image server is on loopback, which image fetches refuse unless allowed.
    RunningTavro tavro(
        Config(Channel(upstream.url(), 0), "image_fetch_allow_networks: [\"127.0.0.0/8\"]\n"));
    const std::string u = images.url();
    // Images are spread over two messages, beside a text part and a third message whose content is
    // a plain string, so the search for images has to cope with each of these.
    const std::string body =
        R"({"model":"m","messages":[{"role":"user","content":[)"
        R"({"type":"image_url","image_url":{"url":")" +
        u +
        R"(/a.png","detail":"low"}},)"
        R"({"type":"image_url","image_url":{"url":")" +
        u +
        R"(/missing"}},)"
        R"({"type":"text","text":"hi"}]},)"
        R"({"role":"user","content":[{"type":"image_url","image_url":{"url":")" +
        u +
        R"(/jpeg"}},)"
        R"({"type":"image_url","image_url":{"url":")" +
        u +
        R"(/magic"}},)"
        R"({"type":"image_url","image_url":{"url":"HTTP://)" +
        u.substr(7) +
        R"(/a.png"}},)"
        R"({"type":"image_url","image_url":{"url":")" +
        u +
        R"(/big"}}]},)"
        R"({"role":"user","content":"plain"}]})";
    auto r = Call(tavro.port(), "POST", "/v1/chat/completions", kAuth, body);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200);
    const std::string sent = upstream.requests().back().body;
    // The detail field next to the URL must survive the replacement. Keys are sorted because the
    // changed body is written anew.
    EXPECT_NE(sent.find(R"({"detail":"low","url":"data:image/png;base64,YWJj"})"),
              std::string::npos);
    // An image that cannot be fetched keeps its URL and does not fail the request.
    EXPECT_NE(sent.find(R"({"url":")" + u + R"(/missing"})"), std::string::npos);
    EXPECT_NE(sent.find(R"("url":"data:image/jpeg;base64,/9hyZXN0")"), std::string::npos);
    EXPECT_NE(sent.find(R"("url":"data:image/jpeg;base64,/9gxMjM0NTY=")"), std::string::npos);
    EXPECT_NE(sent.find(R"("url":"HTTP://)"), std::string::npos);
    // 21 MiB cut to 20 MiB: base64 of 20971520 bytes is 27962028 characters.
    const size_t gif = sent.find("data:image/gif;base64,");
    ASSERT_NE(gif, std::string::npos);
    const size_t gif_end = sent.find('"', gif);
    // 20971520 bytes are 6990507 groups of three, the last one padded, and each group gives 4
    // characters: 6990507 * 4 = 27962028.
    EXPECT_EQ(gif_end - gif - std::string_view("data:image/gif;base64,").size(), 27962028u);
    // The four are /a.png, /jpeg, /magic and /big. The image that failed with 404 and the one with
    // the upper-case scheme are not counted.
    ASSERT_TRUE(tavro.WaitForLog("🖼️ 共处理 4 张图片"));
    auto lines = tavro.Lines();
    EXPECT_TRUE(Contains(lines, "⚠️ 图片处理失败: 下载图片失败, 状态码: 404"));
    EXPECT_TRUE(Contains(lines, "✅ 图片转换成功: image/png (4 bytes)"));
    EXPECT_TRUE(Contains(lines, "✅ 图片转换成功: image/gif (27962028 bytes)"));
}

TEST(Relay, ImagesBeyondTheRequestsLimitsStayAsSent) {
    // One image of 700 KiB fits in the 1 MiB total, but two make 1400 KiB and do not, while the 3
    // bytes of a small image still fit beside the first.
    const std::string large(700 * 1024, 'L');
    MockServer images([&](const MockRequest& request, MockConnection& connection) {
        if (request.path.starts_with("/large")) {
            connection.Write(HttpResponse(200, {{"Content-Type", "image/png"}}, large));
            return;
        }
        // The comparison relies on the path being without its query, so that /slow?2 and /slow?3
        // are slow too. With 3 seconds each, the second would end at 6 seconds, past the 5
        // allowed.
        if (request.path == "/slow") connection.Sleep(std::chrono::seconds(3));
        connection.Write(HttpResponse(200, {{"Content-Type", "image/png"}}, "abc"));
    });
    MockServer upstream(Answer(200, kJson, "{}"));
    // Each slow image alone would be in time; the three together are not.
    RunningTavro tavro(Config(Channel(upstream.url(), 0),
                              "  upstream_timeout: 5\n"
                              "image_fetch_allow_networks: [\"127.0.0.0/8\"]\n"
                              "image_fetch_max_count: 3\n"
                              "image_fetch_max_total_mb: 1\n"));
    const std::string u = images.url();
    auto part = [&](const std::string& path) {
        return R"({"type":"image_url","image_url":{"url":")" + u + path + R"("}})";
    };
    auto message = [](const std::string& parts) {
        return R"({"role":"user","content":[)" + parts + "]}";
    };
    // Takes an image as inlined when its original URL is gone from the body. The closing quote is
    // part of the search, or /slow would also be found in /slow?2.
    auto inlined = [&](const std::string& sent, const std::string& path) {
        return sent.find(R"("url":")" + u + path + '"') == std::string::npos;
    };
    // `fetches` counts requests that reach the image server, which tells an image that was skipped
    // from one that was fetched and then left out.
    struct Case {
        std::string name;
        std::string messages;
        std::vector<std::pair<std::string, bool>> images;  // path, inlined
        std::string warning;
        size_t fetches;
    };
    // In "count" the fourth image is not fetched at all. In "total" all three are, since the size
    // of /large2 shows only on download. In "time" the second fetch begins with about 2 seconds
    // left and runs out, and the third does not begin, which makes 2.
    const Case cases[] = {
        // The count holds over all the messages of a request.
        {"count",
         message(part("/a1") + "," + part("/a2")) + "," + message(part("/a3") + "," + part("/a4")),
         {{"/a1", true}, {"/a2", true}, {"/a3", true}, {"/a4", false}},
         "⚠️ 图片处理失败: more than 3 images in one request",
         3},
        // A new request has the whole budget again; an image too large for what is left
        // is fetched and then left, a smaller one after it still fits.
        {"total",
         message(part("/large1") + "," + part("/large2") + "," + part("/b")),
         {{"/large1", true}, {"/large2", false}, {"/b", true}},
         "⚠️ 图片处理失败: images larger than 1 MiB in all",
         3},
        {"time",
         message(part("/slow") + "," + part("/slow?2") + "," + part("/slow?3")),
         {{"/slow", true}, {"/slow?2", false}, {"/slow?3", false}},
         "⚠️ 图片处理失败: images took longer than 5s in all",
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The image server serves all the cases, so the fetches of one case are the difference
        // from this count.
        const size_t before = images.requests().size();
        auto r = Call(tavro.port(), "POST", "/v1/chat/completions", kAuth,
                      R"({"model":"m","messages":[)" + c.messages + "]}");
        ASSERT_TRUE(r);
        ASSERT_EQ(r->status, 200);
        const std::string sent = upstream.requests().back().body;
        for (const auto& [path, expected] : c.images) {
            EXPECT_EQ(inlined(sent, path), expected) << path;
        }
        EXPECT_TRUE(tavro.WaitForLog(c.warning)) << tavro.Stderr();
        EXPECT_EQ(images.requests().size() - before, c.fetches);
    }
}

TEST(Relay, NoChannelAndUnreadableBody) {
    // The configuration has no channel section at all, and the process must still start and
    // answer.
    RunningTavro tavro("server:\n  key: test-key\n");
    auto r = Call(tavro.port(), "POST", "/v1/embeddings", kAuth, "{}");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 503);
    EXPECT_EQ(r->body,
              R"({"error":{"message":"No available channel","type":"service_unavailable"}})");
    // The refusal comes without the usual arrival line in the log, so that line stands only for
    // requests that had a channel to go to.
    EXPECT_EQ(tavro.Stderr().find("→ 收到请求"), std::string::npos);
}

}  // namespace
}  // namespace tavro::test
