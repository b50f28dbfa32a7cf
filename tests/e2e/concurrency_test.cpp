// Many clients at once across all workers of one process, so that the paths shared between
// threads (the hand-off of accepted connections to the workers, the configuration
// snapshot, the log) run concurrently. Built with ThreadSanitizer, the process under test
// is instrumented too, and any report it writes fails the test.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/http_call.hpp"
#include "support/mock_server.hpp"
#include "support/tavro_process.hpp"

namespace tavro::test {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;
const Headers kAuth = {{"Authorization", "Bearer test-key"}};
const std::string kModels = R"({"object":"list","data":[{"id":"gpt-4o"}]})";

std::string Config(const std::string& url) {
    return "server:\n  key: test-key\nchannel:\n  - url: " + url +
           "\n    key: ck\nmodel_map:\n  gpt-4: gpt-4o\nkeyword_replace_enabled: true\n"
           "keyword_replace:\n  \"UpstreamName\": \"Tavro\"\n";
}

// The text between `after` and the next quote, or "" when `after` is absent.
std::string TextAfter(const std::string& body, const std::string& after) {
    size_t start = body.find(after);
    if (start == std::string::npos) return "";
    start += after.size();
    return body.substr(start, body.find('"', start) - start);
}

// The upstream echoes the client's message tag, so an answer that reaches the wrong client
// shows; it answers only requests that arrive with the mapped model name.
void Upstream(const MockRequest& request, MockConnection& connection) {
    if (request.method == "GET" && request.path == "/v1/models") {
        connection.Write(HttpResponse(200, {{"Content-Type", "application/json"}}, kModels));
        return;
    }
    if (request.path != "/v1/chat/completions" ||
        request.body.find(R"("model":"gpt-4o")") == std::string::npos) {
        connection.Write(HttpResponse(400, {}, "unexpected request"));
        return;
    }
    const std::string tag = TextAfter(request.body, R"("content":")");
    if (request.body.find(R"("stream":true)") == std::string::npos) {
        connection.Write(HttpResponse(
            200, {{"Content-Type", "application/json"}},
            R"({"object":"chat.completion","model":"gpt-4o","choices":[{"index":0,"message":{"role":"assistant","content":"UpstreamName says )" +
                tag + R"(."}}]})"));
        return;
    }
    connection.Write(ChunkedHead(200, {{"Content-Type", "text/event-stream"}}));
    for (const std::string& piece :
         {std::string("UpstreamName "), std::string("says "), tag + ". "}) {
        connection.Write(Chunk(R"(data: {"choices":[{"delta":{"content":")" + piece +
                               R"("},"index":0}],"model":"gpt-4o"})"
                               "\n\n"));
    }
    connection.Write(Chunk("data: [DONE]\n\n"));
    connection.Write(LastChunk());
}

enum class Kind { kHealth, kModels, kWhole, kStream };

std::string RequestFor(Kind kind, const std::string& tag) {
    switch (kind) {
        case Kind::kHealth: return BuildRequest("GET", "/health", {}, {}, true);
        case Kind::kModels: return BuildRequest("GET", "/v1/models", kAuth, {}, true);
        case Kind::kWhole:
        case Kind::kStream: break;
    }
    const std::string stream = kind == Kind::kStream ? R"("stream":true,)" : "";
    return BuildRequest("POST", "/v1/chat/completions", kAuth,
                        R"({"model":"gpt-4",)" + stream +
                            R"("messages":[{"role":"user","content":")" + tag + R"("}]})",
                        true);
}

// What is wrong with the answer; empty when it is right.
std::string Check(Kind kind, const std::string& tag, const std::optional<HttpResult>& r) {
    if (!r) return "no answer";
    if (r->status != 200) return "status " + std::to_string(r->status) + ": " + r->body;
    switch (kind) {
        case Kind::kHealth:
            if (r->body != R"({"status":"ok"})") return "health: " + r->body;
            return "";
        case Kind::kModels:
            if (r->body != kModels) return "models: " + r->body;
            return "";
        case Kind::kWhole: {
            // Rewritten: members sorted, the client's model name, the keyword replaced.
            const std::string expected =
                R"({"choices":[{"index":0,"message":{"content":"Tavro says )" + tag +
                R"(.","role":"assistant"}}],"model":"gpt-4","object":"chat.completion"})";
            if (r->body != expected) return "whole answer for " + tag + ": " + r->body;
            return "";
        }
        case Kind::kStream:
            if (StreamedText(r->body) != "Tavro says " + tag + ". " ||
                r->body.find(R"("model":"gpt-4")") == std::string::npos ||
                r->body.find("gpt-4o") != std::string::npos ||
                !r->body.ends_with("data: [DONE]\n\n")) {
                return "stream for " + tag + ": " + r->body;
            }
            return "";
    }
    return "unknown kind";
}

TEST(Concurrency, ManyClientsAcrossAllWorkers) {
    constexpr int kThreads = 32;
    constexpr int kRequestsEach = 50;
    // A new connection every few requests, so accepting and handing over runs all along.
    constexpr int kRequestsPerConnection = 5;
    MockServer upstream(Upstream);
    // Under ThreadSanitizer the first report ends the process, so it cannot be missed.
    std::string sanitizer_options = std::getenv("TSAN_OPTIONS") ? std::getenv("TSAN_OPTIONS") : "";
    sanitizer_options += " halt_on_error=1";
    RunningTavro tavro(Config(upstream.url()), {{"TSAN_OPTIONS", sanitizer_options}});

    std::atomic<int> good{0};
    std::mutex failures_mutex;
    std::vector<std::string> failures;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::optional<TestConnection> connection;
            for (int i = 0; i < kRequestsEach; ++i) {
                if (i % kRequestsPerConnection == 0) connection.emplace(tavro.port());
                const Kind kind = static_cast<Kind>((t + i) % 4);
                // Built piece by piece: GCC 12 warns falsely about "literal" + std::string.
                std::string tag = "t";
                tag += std::to_string(t);
                tag += "-r";
                tag += std::to_string(i);
                std::optional<HttpResult> r;
                if (connection->Send(RequestFor(kind, tag))) r = connection->ReadResponse();
                std::string problem = Check(kind, tag, r);
                if (problem.empty()) {
                    ++good;
                } else {
                    std::lock_guard lock(failures_mutex);
                    failures.push_back(std::move(problem));
                }
                // A failed exchange leaves the connection in an unknown state.
                if (!problem.empty() || (r && r->Header("Connection") == "close"))
                    connection.emplace(tavro.port());
            }
        });
    }
    for (auto& thread : threads) thread.join();

    const std::string log = tavro.Stderr();
    EXPECT_EQ(log.find("WARNING: ThreadSanitizer"), std::string::npos) << log;
    EXPECT_EQ(tavro.process().WaitForExit(std::chrono::milliseconds(200)), -1)
        << "the process ended\n"
        << log;
    EXPECT_EQ(good.load(), kThreads * kRequestsEach);
    for (size_t i = 0; i < failures.size() && i < 5; ++i) ADD_FAILURE() << failures[i];
}

}  // namespace
}  // namespace tavro::test
