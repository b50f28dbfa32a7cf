// Streamed answers through the real binary: line framing, held event lines, the end
// marker, the sentence buffer at the end, conversion to Anthropic events, faults, load.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/http_call.hpp"
#include "support/mock_server.hpp"
#include "support/tavro_process.hpp"

namespace tavro::test {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;
// The token is the key that Config writes into the server section, so the two have to change
// together.
const Headers kAuth = {{"Authorization", "Bearer test-key"}};
const Headers kSse = {{"Content-Type", "text/event-stream"}};

// server_extra lands inside the server mapping, so it needs the two-space indent and a line feed
// at its end, as in "  upstream_timeout: 1\n".
std::string Config(const std::string& url, const std::string& protocol = "auto",
                   const std::string& server_extra = "") {
    return "server:\n  key: test-key\n  protocol: " + protocol + "\n" + server_extra +
           "channel:\n  - url: " + url + "\n    key: ck\n";
}

// An upstream that sends `pieces` as chunks of a streamed 200 answer, then ends it (or
// drops the connection when `drop` is set).
MockHandler Stream(std::vector<std::string> pieces, bool drop = false) {
    // Captures by value because the handler is called after Stream has returned and its parameters
    // are gone.
    return [=](const MockRequest&, MockConnection& connection) {
        connection.Write(ChunkedHead(200, kSse));
        // One chunk for each piece, so a test decides where the upstream's chunk boundaries fall
        // by how it splits its text.
        for (const std::string& piece : pieces) connection.Write(Chunk(piece));
        if (drop) {
            // Closes without the last chunk, which is how a chunked answer shows that it is
            // incomplete.
            connection.Close();
            return;
        }
        connection.Write(LastChunk());
    };
}

MockHandler Answer(int status, Headers headers, std::string body) {
    return [=](const MockRequest&, MockConnection& connection) {
        connection.Write(HttpResponse(status, headers, body));
    };
}

// A keep-alive client, as streaming clients are.
std::optional<HttpResult> PostStream(int port, const std::string& path,
                                     const std::string& model = "client-model") {
    TestConnection connection(port);
    // The model goes into the JSON text unescaped, so it must not hold quotes or backslashes. An
    // empty one still sends the field, with an empty value.
    const std::string body = R"({"model":")" + model + R"(","stream":true})";
    if (!connection.Send(BuildRequest("POST", path, kAuth, body, true))) return std::nullopt;
    return connection.ReadResponse();
}

// content is pasted in without escaping. extra follows the model's value directly, so it has to
// begin with a comma.
std::string OpenAIChunk(const std::string& content, const std::string& extra = "") {
    return R"(data: {"choices":[{"delta":{"content":")" + content +
           R"("},"index":0}],"model":"up")" + extra + "}\n\n";
}

// An event line is held until the line after it is known. "event: ping" is followed by another
// event line and so is dropped, as is "event: x" before the end marker and the last one with
// nothing behind it.
TEST(Stream, TransparentEventLinesAndEndMarker) {
    MockServer upstream(Stream({
        "event: ping\n",
        "event: message_start\r\n",
        "data: {\"type\":\"message_start\",\"model\":\"up\"}\r\n\r\n",
        "event: x\n",
        "data: [DONE]\n",
        ": comment after the end\n",
        "data: {\"type\":\"message_stop\"}\n",
        "event: never-written\n",
    }));
    RunningTavro tavro(Config(upstream.url()));
    auto r = PostStream(tavro.port(), "/v1/messages");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_TRUE(r->chunked);
    EXPECT_EQ(r->Header("Content-Type"), "text/event-stream");
    EXPECT_EQ(r->Header("Cache-Control"), "no-cache");
    EXPECT_EQ(r->Header("Connection"), "keep-alive");
    // Besides the dropped lines this fixes three changes: CRLF becomes a plain line feed, every
    // line that ends an event is followed by a blank line, and the model becomes the one the
    // client asked for. Lines after [DONE] are still relayed.
    EXPECT_EQ(r->body,
              "event: message_start\n"
              "data: {\"model\":\"client-model\",\"type\":\"message_start\"}\n\n"
              "data: [DONE]\n\n"
              ": comment after the end\n\n"
              "data: {\"model\":\"client-model\",\"type\":\"message_stop\"}\n\n");
    EXPECT_TRUE(tavro.WaitForLog("← 完成 [STREAM] | Status: 200"));
    EXPECT_TRUE(tavro.WaitForLog("→ 收到请求 [STREAM] | Model: client-model"));
}

// None of the three texts ends a sentence, so the relay holds each one back and needs a later
// occasion to let it go. The upstream offers three: a finish reason, the end marker and the end of
// the body.
TEST(Stream, HeldTextIsReleasedWithTheFinishReasonAndAtTheEnd) {
    MockServer upstream(Stream({
        OpenAIChunk("Hi"),
        R"(data: {"choices":[{"delta":{},"finish_reason":"stop","index":0}],"model":"up"})"
        "\n\n",
        OpenAIChunk("again"),
        "data: [DONE]\n\n",
        OpenAIChunk("tail"),
    }));
    RunningTavro tavro(Config(upstream.url()));
    auto r = PostStream(tavro.port(), "/v1/chat/completions");
    ASSERT_TRUE(r);
    // Held "Hi" rides on the finish chunk; "again" goes out in a synthetic chunk right before
    // the end marker; "tail" at the end of the body.
    const std::string& body = r->body;
    // The upstream's finish chunk had an empty delta, so the content in it can only be the held
    // text. No separate chunk is made for it.
    size_t hi = body.find(
        R"(data: {"choices":[{"delta":{"content":"Hi"},"finish_reason":"stop","index":0}],"model":"client-model"})");
    // The match stops at "created" because that value differs from run to run. The fixed rest of
    // the synthetic chunk is checked further down.
    size_t again = body.find(R"({"choices":[{"delta":{"content":"again"},"index":0}],"created":)");
    size_t done = body.find("data: [DONE]\n\n");
    size_t tail = body.find(R"({"delta":{"content":"tail"},"index":0})");
    ASSERT_NE(hi, std::string::npos) << body;
    ASSERT_NE(again, std::string::npos) << body;
    ASSERT_NE(done, std::string::npos);
    ASSERT_NE(tail, std::string::npos) << body;
    // Order matters as much as presence: text released after the finish reason or the marker it
    // belongs to could be ignored by a client.
    EXPECT_LT(hi, again);
    EXPECT_LT(again, done);
    EXPECT_LT(done, tail);
    EXPECT_NE(
        body.find(
            R"("id":"chatcmpl-buffer","model":"client-model","object":"chat.completion.chunk"})"),
        std::string::npos);
    // The body ends with the chunk for "tail", so no second end marker is added after it.
    EXPECT_TRUE(body.ends_with("}\n\n"));
}

TEST(Stream, HeldAnthropicTextIsReleasedBeforeItsBlockCloses) {
    MockServer upstream(Stream({
        "event: content_block_delta\n",
        R"(data: {"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":"Sure! I"}})"
        "\n\n",
        "event: content_block_delta\n",
        R"(data: {"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":" will check"}})"
        "\n\n",
        "event: content_block_stop\n",
        R"(data: {"type":"content_block_stop","index":1})"
        "\n\n",
        "event: message_stop\n",
        R"(data: {"type":"message_stop"})"
        "\n\n",
    }));
    RunningTavro tavro(Config(upstream.url()));
    auto r = PostStream(tavro.port(), "/v1/messages", "");
    ASSERT_TRUE(r);
    // The first event line goes out although its text is held, so two event lines stand in a row
    // before "Sure! I". The remaining " will check" then gets an event line of its own ahead of
    // content_block_stop, because a delta after the stop would belong to a closed block.
    EXPECT_EQ(
        r->body,
        "event: content_block_delta\nevent: content_block_delta\n"
        R"(data: {"delta":{"text":"Sure! I","type":"text_delta"},"index":1,"type":"content_block_delta"})"
        "\n\n"
        "event: content_block_delta\n"
        R"(data: {"delta":{"text":" will check","type":"text_delta"},"index":1,"type":"content_block_delta"})"
        "\n\n"
        "event: content_block_stop\n"
        R"(data: {"index":1,"type":"content_block_stop"})"
        "\n\n"
        "event: message_stop\n"
        R"(data: {"type":"message_stop"})"
        "\n\n");
}

// With protocol "openai" the client speaks Anthropic while the upstream is asked in OpenAI format.
// The test runs the conversion once with an end marker and once without.
TEST(Stream, ConvertingModeWritesAnthropicEvents) {
    MockServer upstream(Stream({
        R"(data: {"choices":[{"delta":{"role":"assistant"},"index":0}],"model":"up"})"
        "\n\n",
        OpenAIChunk("Hello world. "),
        "data: [DONE]\n\n",
    }));
    // The single chunk is complete and the HTTP answer ends properly. What is missing is the
    // [DONE] marker, and that alone makes the converted stream count as cut short.
    MockServer no_end(Stream({OpenAIChunk("Hello")}));
    {
        RunningTavro tavro(Config(upstream.url(), "openai"));
        auto r = PostStream(tavro.port(), "/v1/messages");
        ASSERT_TRUE(r);
        // Shows that the path was converted too and not just the body.
        EXPECT_EQ(upstream.requests().back().path, "/v1/chat/completions");
        const std::string& body = r->body;
        EXPECT_TRUE(body.starts_with("event: message_start\ndata: ")) << body;
        EXPECT_NE(body.find("event: content_block_start\n"), std::string::npos);
        EXPECT_NE(body.find("event: ping\n"), std::string::npos);
        // The text ends with a full stop and a blank, so it is sent on as one delta and not split.
        EXPECT_NE(
            body.find(
                "event: content_block_delta\ndata: "
                R"({"delta":{"text":"Hello world. ","type":"text_delta"},"index":0,"type":"content_block_delta"})"
                "\n\n"),
            std::string::npos)
            << body;
        EXPECT_NE(body.find("event: message_stop\n"), std::string::npos);
        // The marker belongs to the OpenAI format, so the converter uses it up and message_stop
        // takes its place.
        EXPECT_EQ(body.find("[DONE]"), std::string::npos);
    }
    {
        RunningTavro tavro(Config(no_end.url(), "openai"));
        auto r = PostStream(tavro.port(), "/v1/messages");
        ASSERT_TRUE(r);
        // Cut short: the held text and the block's end arrive, but no message end.
        EXPECT_TRUE(r->body.ends_with(
            "event: content_block_delta\ndata: "
            R"({"delta":{"text":"Hello","type":"text_delta"},"index":0,"type":"content_block_delta"})"
            "\n\n"
            "event: content_block_stop\ndata: "
            R"({"index":0,"type":"content_block_stop"})"
            "\n\n"))
            << r->body;
        // Leaving out the closing message events is what lets the client see that the answer is
        // incomplete.
        EXPECT_EQ(r->body.find("message_delta"), std::string::npos);
        EXPECT_EQ(r->body.find("message_stop"), std::string::npos);
    }
}

// The chunks' data in `raw` (a whole chunked reply, head included), and whether the last
// chunk came.
struct Chunks {
    std::string data;
    bool last_chunk = false;
};
// Lenient about a reply that stops anywhere: no end of the head gives an empty result, and a
// missing size line ends the loop. In both cases last_chunk stays false.
Chunks ReadChunks(std::string_view raw) {
    Chunks chunks;
    size_t pos = raw.find("\r\n\r\n");
    if (pos == std::string_view::npos) return chunks;
    pos += 4;
    while (pos < raw.size()) {
        const size_t line_end = raw.find("\r\n", pos);
        if (line_end == std::string_view::npos) break;
        // The size is hexadecimal, so "1f" means 31 bytes.
        const size_t size = std::stoul(std::string(raw.substr(pos, line_end - pos)), nullptr, 16);
        if (size == 0) {
            chunks.last_chunk = true;
            break;
        }
        // substr stops at the end of raw, so a chunk that was cut off still contributes the bytes
        // that arrived.
        chunks.data += raw.substr(line_end + 2, size);
        // Skips the size line's CRLF, the data and the CRLF behind it. For "5\r\nhello\r\n" at 0,
        // line_end is 1 and the next size line starts at 1 + 2 + 5 + 2 = 10.
        pos = line_end + 2 + size + 2;
    }
    return chunks;
}

// In each case the relay has already sent a 200 head or is about to, so an error status is no way
// to report the fault. It has to close the connection without the last chunk.
TEST(Stream, StreamsTheUpstreamDidNotEndAreCutShort) {
    // The filler is 1100 KiB, a little over 1 MiB, which is more than the relay takes as one line.
    const std::string long_line = "data: " + std::string(1100 * 1024, 'x') + "\n";
    // What the relay makes of {"a":1}: the client's model is added even though the upstream's line
    // had none.
    const std::string a = "data: {\"a\":1,\"model\":\"client-model\"}\n\n";
    // The 20 seconds outlast both the one-second limit set for this case and the client's read
    // timeout of 15. A limit that did not work would thus fail the test and not pass late.
    MockHandler stalls = [](const MockRequest&, MockConnection& connection) {
        connection.Write(ChunkedHead(200, kSse));
        connection.Write(Chunk("data: {\"a\":1}\n"));
        connection.Sleep(std::chrono::seconds(20));
        connection.Write(LastChunk());
    };
    struct Case {
        std::string name;
        MockHandler upstream;
        std::string server_extra;
        std::string relayed;  // what the client gets before the cut
        std::string log;      // a line the cut leaves
    };
    // After the long line {"b":2} must not arrive, so relaying stops there and does not skip
    // ahead. A long first line leaves nothing to relay, yet the client still gets a 200. The half
    // line of the dropped upstream cannot be parsed as JSON, so it gets no model.
    const Case cases[] = {
        {"line too long", Stream({"data: {\"a\":1}\n", long_line, "data: {\"b\":2}\n"}), "", a,
         "← 完成 [STREAM] | Status: 200"},
        {"first line too long", Stream({long_line}), "", "", "← 完成 [STREAM] | Status: 200"},
        // The cut-off last line is still delivered as it came.
        {"upstream dropped", Stream({"data: {\"a\":1}\n", "data: {\"b\""}, true), "",
         a + "data: {\"b\"\n\n", "← 完成 [STREAM] | Status: 200"},
        {"time limit", stalls, "  upstream_timeout: 1\n", a, "，上限 1s，流已结束"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MockServer upstream(c.upstream);
        RunningTavro tavro(Config(upstream.url(), "auto", c.server_extra));
        TestConnection client(tavro.port());
        // Has to be longer than the one-second limit under test, and shorter than the stalled
        // upstream's sleep.
        client.set_read_timeout(std::chrono::seconds(15));
        ASSERT_TRUE(client.Send(BuildRequest("POST", "/v1/completions", kAuth,
                                             R"({"model":"client-model","stream":true})", true)));
        // A keep-alive client: only the closed connection and the missing last chunk tell
        // it that the stream is incomplete.
        std::optional<std::string> raw = client.ReadUntilClosed();
        ASSERT_TRUE(raw) << "the connection was kept open";
        EXPECT_TRUE(raw->starts_with("HTTP/1.1 200 OK\r\n")) << *raw;
        EXPECT_NE(raw->find("Transfer-Encoding: chunked\r\n"), std::string::npos);
        const Chunks chunks = ReadChunks(*raw);
        // The closed connection alone is not enough: with a last chunk in front of it the client
        // would take the stream as complete.
        EXPECT_FALSE(chunks.last_chunk);
        EXPECT_EQ(chunks.data, c.relayed);
        EXPECT_TRUE(tavro.WaitForLog(c.log));
    }
}

// An error answer to a streaming request is passed on whole, with its status and no chunking. A
// stream without any line is still a proper 200 that ends, as ReadResponse returns a result for
// it.
TEST(Stream, ErrorAndEmptyAnswersToAStream) {
    MockServer error(Answer(500, {{"Content-Type", "application/json"}}, R"({"error":"x"})"));
    MockServer empty(Stream({}));
    {
        RunningTavro tavro(Config(error.url()));
        auto r = PostStream(tavro.port(), "/v1/chat/completions");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 500);
        EXPECT_FALSE(r->chunked);
        EXPECT_EQ(r->body, R"({"error":"x"})");
    }
    {
        RunningTavro tavro(Config(empty.url()));
        auto r = PostStream(tavro.port(), "/v1/chat/completions");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
        EXPECT_TRUE(r->body.empty());
        EXPECT_EQ(r->Header("Content-Type"), "text/event-stream");
    }
}

// The upstream counts what it managed to write while the client reads nothing. A relay that kept
// reading would take in all 64 MiB.
TEST(Stream, SlowClientSlowsItsUpstream) {
    constexpr size_t kLine = 1024;  // ": xxx…\n"
    constexpr size_t kLinesPerPiece = 64;
    constexpr size_t kPieces = 1024;  // 64 MiB in all
    // Written by the mock server's handler and read by the test while the stream is running, hence
    // atomic. It is declared before the server that refers to it, so it is destroyed after it.
    std::atomic<size_t> written{0};
    MockServer upstream([&](const MockRequest&, MockConnection& connection) {
        connection.Write(ChunkedHead(200, kSse));
        std::string piece;
        for (size_t i = 0; i < kLinesPerPiece; ++i)
            piece += ": " + std::string(kLine - 3, 'x') + "\n";
        // Stops once the connection is broken, so a failed test does not leave the handler writing
        // into nothing.
        for (size_t i = 0; i < kPieces && !connection.broken(); ++i) {
            connection.Write(Chunk(piece));
            // Added after the write returns, so the count is of bytes handed over and not of bytes
            // planned.
            written += piece.size();
        }
        connection.Write(Chunk("data: [DONE]\n\n"));
        connection.Write(LastChunk());
    });
    RunningTavro tavro(Config(upstream.url()));
    TestConnection client(tavro.port());
    ASSERT_TRUE(client.Send(BuildRequest("POST", "/v1/chat/completions", kAuth,
                                         R"({"model":"m","stream":true})", true)));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    // Not reading: the relay stops reading too, so the upstream is held back by socket
    // buffers and a bounded amount inside the relay.
    EXPECT_LT(written.load(), 40u << 20);
    // Now the client reads, and the rest must flow: being held back may delay the stream but not
    // lose any of it.
    auto r = client.ReadResponse();
    ASSERT_TRUE(r);
    // The upstream ends its lines with one line feed and the relay adds a second, hence kLine + 1.
    // That makes 65536 lines of 1025 bytes plus 14 for the end marker, 67174414 in all.
    EXPECT_EQ(r->body.size(),
              kPieces * kLinesPerPiece * (kLine + 1) + std::string_view("data: [DONE]\n\n").size());
    EXPECT_TRUE(r->body.ends_with("x\n\ndata: [DONE]\n\n"));
}

TEST(Stream, ClientThatGoesAwayLeavesNoTrace) {
    // Six pieces 100 ms apart keep the upstream sending for about 600 ms, well past the moment the
    // client leaves. Each piece ends a sentence, so the relay has text to write and is not merely
    // holding it.
    MockServer upstream([](const MockRequest&, MockConnection& connection) {
        connection.Write(ChunkedHead(200, kSse));
        for (int i = 0; i < 6; ++i) {
            connection.Write(Chunk(OpenAIChunk("piece " + std::to_string(i) + ". ")));
            connection.Sleep(std::chrono::milliseconds(100));
        }
        connection.Write(Chunk("data: [DONE]\n\n"));
        connection.Write(LastChunk());
    });
    RunningTavro tavro(Config(upstream.url()));
    {
        TestConnection client(tavro.port());
        ASSERT_TRUE(client.Send(BuildRequest("POST", "/v1/chat/completions", kAuth,
                                             R"({"model":"m","stream":true})", true)));
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }  // gone after the first pieces
    // Waits for the closing log line first. The searches below look for something absent, and
    // would prove nothing if the stream were still running.
    ASSERT_TRUE(tavro.WaitForLog("← 完成 [STREAM] | Status: 200"));
    const std::string log = tavro.Stderr();
    EXPECT_EQ(log.find("❌"), std::string::npos);
    EXPECT_EQ(log.find("Recovery"), std::string::npos);
    // A second client gets the full stream, so the process survived the first one's departure.
    auto r = PostStream(tavro.port(), "/v1/chat/completions");
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->body.ends_with("data: [DONE]\n\n"));
}

// The relay may regroup the words as it holds and releases them, so the test compares the joined
// text and not the chunks.
TEST(Stream, EveryChunkIsAccountedForUnderLoad) {
    std::vector<std::string> pieces;
    std::string expected;
    for (int i = 0; i < 300; ++i) {
        std::string word = "w";
        word += std::to_string(i);
        // Every seventh word ends a sentence. The last one that does is w293, so w294 to w299 are
        // still unfinished when the end marker comes and have to be released by it.
        word += i % 7 == 6 ? ". " : " ";
        expected += word;
        pieces.push_back(OpenAIChunk(word));
    }
    pieces.push_back("data: [DONE]\n\n");
    MockServer upstream(Stream(pieces));
    RunningTavro tavro(Config(upstream.url()));
    // One stream on its own first, so a fault in the relaying itself shows up here and is not
    // mistaken for an effect of load.
    auto single = PostStream(tavro.port(), "/v1/chat/completions");
    ASSERT_TRUE(single);
    EXPECT_EQ(StreamedText(single->body), expected);
    EXPECT_TRUE(single->body.ends_with("data: [DONE]\n\n"));

    constexpr int kStreams = 100;
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kStreams; ++t) {
        // The threads only count successes, and the check is made on the main thread after the
        // join. A failed connection, a wrong status and a single lost or swapped word all leave
        // the count short.
        threads.emplace_back([&] {
            auto r = PostStream(tavro.port(), "/v1/chat/completions");
            if (r && r->status == 200 && StreamedText(r->body) == expected &&
                r->body.ends_with("data: [DONE]\n\n")) {
                ++good;
            }
        });
    }
    // The threads use locals of this test by reference, so they must have ended before it returns.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(good.load(), kStreams);
}

}  // namespace
}  // namespace tavro::test
