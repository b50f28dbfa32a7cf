// Two Tavro instances behind nginx with the shipped configuration: requests and streams
// are balanced, and when one instance goes away every later request is still answered.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "support/http_call.hpp"
#include "support/mock_server.hpp"
#include "support/tavro_process.hpp"
#include "support/temp_dir.hpp"

namespace tavro::test {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;
// Both tests write `key: test-key` into the configuration of the instances they start, so this
// header has to change together with that text.
const Headers kAuth = {{"Authorization", "Bearer test-key"}};

// Walks the PATH entries in order and returns the first one that holds an nginx, or an empty
// string, which both tests turn into a failure with a hint. The two sbin directories are appended
// last, so an nginx found on the user's own PATH wins over them.
std::string FindNginx() {
    // getenv gives a null pointer for an unset variable, and a std::string must not be built from
    // one.
    std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    path += ":/usr/sbin:/usr/local/sbin";
    std::stringstream dirs(path);
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        std::filesystem::path candidate = std::filesystem::path(dir) / "nginx";
        // With PATH unset the list starts with a colon, so its first entry is empty. Joined with
        // "nginx" it would name a file in the working directory, hence the skip.
        if (!dir.empty() && std::filesystem::exists(candidate)) return candidate.string();
    }
    return {};
}

// The search goes on behind the inserted text, so a replacement that contains the searched text
// ends too: 4001 replaced by 40012 is not matched again inside itself. `from` must not be empty,
// since an empty string is found at every position and the loop would not end.
void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
    for (size_t pos = text.find(from); pos != std::string::npos;
         pos = text.find(from, pos + to.size())) {
        text.replace(pos, from.size(), to);
    }
}

// The shipped snippet, pointed at our instances and port, inside a minimal nginx.conf
// that runs in the foreground with everything under `dir`.
std::string NginxConfig(const std::string& dir, int listen, int first, int second) {
    // Read from the source tree, so the test runs the very file that is deployed. An unreadable
    // file leaves the http block without a server, which shows later as a port that does not open.
    std::ifstream in(std::string(TAVRO_SOURCE_DIR) + "/deploy/nginx/tavro.conf");
    std::stringstream snippet;
    snippet << in.rdbuf();
    std::string text = snippet.str();
    // These are literal matches: the addresses and the listen line must be spelled here as in
    // tavro.conf, because text that is not found stays as it is without an error.
    ReplaceAll(text, "127.0.0.1:4001", "127.0.0.1:" + std::to_string(first));
    ReplaceAll(text, "127.0.0.1:4002", "127.0.0.1:" + std::to_string(second));
    ReplaceAll(text, "listen 8080;", "listen 127.0.0.1:" + std::to_string(listen) + ";");
    // Without a daemon or a master process the process that the test starts is the one that
    // serves. The snippet must stand inside the http block, while pid and error_log belong to the
    // top level. The temp paths are set because the built-in ones may not be writable for the user
    // running the test.
    return "daemon off;\nmaster_process off;\nworker_processes 1;\npid " + dir + "/nginx.pid;\n" +
           "error_log " + dir + "/error.log;\nevents { worker_connections 1024; }\nhttp {\n" +
           "access_log off;\nclient_body_temp_path " + dir + "/body;\nproxy_temp_path " + dir +
           "/proxy;\nfastcgi_temp_path " + dir + "/fastcgi;\nuwsgi_temp_path " + dir +
           "/uwsgi;\nscgi_temp_path " + dir + "/scgi;\n" + text + "\n}\n";
}

// The upstream calls its model "up" while the clients ask for "m", so a client that reads "m" got
// an answer rewritten by Tavro.
const std::string kAnswer = R"({"choices":[{"message":{"content":"pong"}}],"model":"up"})";

TEST(Balancer, RequestsSurviveAnInstanceGoingAway) {
    const std::string nginx = FindNginx();
    ASSERT_FALSE(nginx.empty()) << "nginx is not installed (scripts/deps.sh installs it)";

    // The kind of answer hangs on the exact spelling `"stream":true` in the body that arrives
    // here. Each word ends like a sentence, and the client looks for the first and the last in
    // content strings of their own, so text merged across words would fail.
    MockServer upstream([](const MockRequest& request, MockConnection& connection) {
        if (request.body.find("\"stream\":true") != std::string::npos) {
            connection.Write(ChunkedHead(200, {{"Content-Type", "text/event-stream"}}));
            for (const char* word : {"one. ", "two. ", "three."}) {
                connection.Write(Chunk(std::string(R"(data: {"choices":[{"delta":{"content":")") +
                                       word + "\"}}]}\n\n"));
            }
            connection.Write(Chunk("data: [DONE]\n\n"));
            connection.Write(LastChunk());
            return;
        }
        connection.Write(HttpResponse(200, {{"Content-Type", "application/json"}}, kAnswer));
    });
    const std::string config =
        "server:\n  key: test-key\nchannel:\n  - url: " + upstream.url() + "\n";
    // Held by pointer so that it can be ended in the middle of the test, while `second` lives to
    // the end of it.
    auto first = std::make_unique<RunningTavro>(config);
    RunningTavro second(config);

    TempDir dir;
    // The port has to be known before nginx starts, as it is written into the configuration.
    const int port = FreePort();
    dir.Write("nginx.conf", NginxConfig(dir.path().string(), port, first->port(), second.port()));
    TavroOptions options;
    options.program = nginx;
    options.args = {"-p", dir.path().string(), "-c", (dir.path() / "nginx.conf").string()};
    TavroProcess balancer(options);
    ASSERT_TRUE(balancer.WaitForPort(port)) << balancer.Stderr();

    const std::string expected = R"({"choices":[{"message":{"content":"pong"}}],"model":"m"})";
    auto ask = [&] {
        auto r = Call(port, "POST", "/v1/chat/completions", kAuth, R"({"model":"m"})");
        return r && r->status == 200 && r->body == expected;
    };
    // The first word, the last word and the closing [DONE] are all checked, so a stream that is
    // cut or loses its tail counts as unanswered even with status 200.
    auto stream = [&] {
        auto r =
            Call(port, "POST", "/v1/chat/completions", kAuth, R"({"model":"m","stream":true})");
        return r && r->status == 200 && r->Header("Content-Type") == "text/event-stream" &&
               r->body.find(R"("content":"one. ")") != std::string::npos &&
               r->body.find(R"("content":"three.")") != std::string::npos &&
               r->body.ends_with("data: [DONE]\n\n");
    };
    auto health = Call(port, "GET", "/health");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->body, R"({"status":"ok"})");

    int answered = 0;
    // Each call adds 0 or 1, so ten rounds of two requests give 20 when all succeed.
    for (int i = 0; i < 10; ++i) answered += ask() + stream();
    EXPECT_EQ(answered, 20);
    // Both instances took part.
    EXPECT_NE(first->Stderr().find("→ 收到请求"), std::string::npos);
    EXPECT_NE(second.Stderr().find("→ 收到请求"), std::string::npos);

    // The nginx configuration still names the port of this instance, so requests sent there have
    // to be passed on to `second`.
    first.reset();  // one instance goes away mid-run
    answered = 0;
    for (int i = 0; i < 15; ++i) {
        // Kept apart, unlike in the first loop, so that a failure can say which of the two
        // requests broke and in which round. 15 rounds of two make the 30 expected below.
        bool a = ask();
        bool s = stream();
        if (!a || !s) ADD_FAILURE() << "round " << i << " ask " << a << " stream " << s;
        answered += a + s;
    }
    EXPECT_EQ(answered, 30);
    // What nginx logged is printed to help explain a failed run; nothing in it is checked.
    std::ifstream log(dir.path() / "error.log");
    std::stringstream errors;
    errors << log.rdbuf();
    std::cerr << errors.str();
}

// A deploy: one instance drains (SIGTERM) while requests and streams keep coming, and
// starts again on its port. Nothing is lost or cut.
TEST(Balancer, AnInstanceThatDrainsLosesNothing) {
    const std::string nginx = FindNginx();
    ASSERT_FALSE(nginx.empty()) << "nginx is not installed (scripts/deps.sh installs it)";
    MockServer upstream([](const MockRequest& request, MockConnection& connection) {
        if (request.body.find("\"stream\":true") == std::string::npos) {
            connection.Write(HttpResponse(200, {{"Content-Type", "application/json"}}, kAnswer));
            return;
        }
        connection.Write(ChunkedHead(200, {{"Content-Type", "text/event-stream"}}));
        for (const char* word : {"one. ", "two. ", "three."}) {
            // Three pauses of 40 ms stretch a stream to at least 120 ms, so that the signal below
            // is likely to arrive while streams are open.
            if (!connection.Sleep(std::chrono::milliseconds(40))) return;
            connection.Write(Chunk(std::string(R"(data: {"choices":[{"delta":{"content":")") +
                                   word + "\"}}]}\n\n"));
        }
        connection.Write(Chunk("data: [DONE]\n\n"));
        connection.Write(LastChunk());
    });
    const std::string config =
        "server:\n  key: test-key\nchannel:\n  - url: " + upstream.url() + "\n";
    auto first = std::make_unique<RunningTavro>(config);
    // Kept because the instance is later started again on the same port, the one nginx was
    // configured with.
    const int first_port = first->port();
    RunningTavro second(config);
    TempDir dir;
    const int port = FreePort();
    dir.Write("nginx.conf", NginxConfig(dir.path().string(), port, first_port, second.port()));
    TavroOptions options;
    options.program = nginx;
    options.args = {"-p", dir.path().string(), "-c", (dir.path() / "nginx.conf").string()};
    TavroProcess balancer(options);
    ASSERT_TRUE(balancer.WaitForPort(port)) << balancer.Stderr();

    std::atomic<bool> done{false};
    std::atomic<int> answered{0};
    std::atomic<int> failed{0};
    // Runs on three threads at once, which is why the flag and the counters are atomic. `done` is
    // looked at between requests, so one that is under way when it is set is still finished and
    // judged.
    auto client = [&](bool streams) {
        while (!done) {
            auto r = Call(port, "POST", "/v1/chat/completions", kAuth,
                          streams ? R"({"model":"m","stream":true})" : R"({"model":"m"})");
            const bool ok =
                r && r->status == 200 &&
                (streams ? r->body.ends_with("data: [DONE]\n\n") &&
                               r->body.find(R"("content":"three.")") != std::string::npos
                         : r->body.find("pong") != std::string::npos);
            (ok ? answered : failed)++;
            if (!ok) ADD_FAILURE() << (r ? std::to_string(r->status) + " " + r->body : "no answer");
        }
    };
    std::thread asks(client, false);
    std::thread streams(client, true);
    std::thread more_streams(client, true);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_EQ(::kill(first->process().pid(), SIGTERM), 0);
    // The process has to end by itself, with status 0, within ten seconds of the signal.
    EXPECT_EQ(first->process().WaitForExit(std::chrono::seconds(10)), 0);
    EXPECT_EQ(first->Stderr().find("✂️"), std::string::npos);
    // The new process starts before the old object is destroyed. The port is free by then because
    // the old process was seen to exit above.
    first = std::make_unique<RunningTavro>(
        config, std::vector<std::pair<std::string, std::string>>{}, 0, first_port);
    // The instance that came back takes requests again (once nginx tries it again).
    EXPECT_TRUE(first->WaitForLog("→ 收到请求"));
    // Set after the restarted instance has logged a request, so the clients have kept asking
    // through the drain, the absence and the return. The joins come before the counters are read,
    // so the last answers are included.
    done = true;
    asks.join();
    streams.join();
    more_streams.join();
    EXPECT_EQ(failed.load(), 0);
    // A floor that shows the clients really ran: zero failures would mean nothing if hardly a
    // request had been made.
    EXPECT_GT(answered.load(), 20);
}

}  // namespace
}  // namespace tavro::test
