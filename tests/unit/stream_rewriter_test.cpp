// The rules of a stream as tables: upstream lines in, pieces to write out, in each of the
// three answer forms.
#include "response/stream_rewriter.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "response/anthropic_stream.hpp"
#include "response_test_util.hpp"

namespace tavro {
namespace {

using namespace std::chrono_literals;
using Pieces = std::vector<std::string>;
using test::CaptureLog;
using test::ConfigYaml;
using test::UseConfig;

constexpr auto kOpenAI = AnswerForm::kOpenAI;
constexpr auto kTransparent = AnswerForm::kAnthropicTransparent;
constexpr auto kConverted = AnswerForm::kAnthropicConverted;

// A step of a stream: the lines fed, or the end of the body when `end` is set, and the
// pieces that must come out for it.
struct Step {
    std::vector<std::string> lines;
    Pieces want;
    bool end = false;
};

struct Case {
    std::string name;
    AnswerForm form;
    std::string model;
    std::vector<Step> steps;
};

Pieces Collect(const StreamPieces& pieces) {
    Pieces out;
    for (size_t i = 0; i < pieces.size(); ++i) out.emplace_back(pieces[i]);
    return out;
}

StreamClock FixedClock() {
    StreamClock clock;
    clock.monotonic_now = [] { return MonotonicTime(1000s); };
    clock.wall_now = [] { return WallTime(1700000000s); };
    return clock;
}

void RunCases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StreamRewriter rewriter(c.form, c.model, configManager.Current(), FixedClock());
        // The opening of a converted stream is checked on its own.
        Pieces start = Collect(rewriter.Start());
        EXPECT_EQ(start.empty(), c.form != kConverted);
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const Step& step = c.steps[i];
            Pieces got;
            if (step.end) {
                got = Collect(rewriter.OnEnd());
            } else {
                for (const std::string& line : step.lines) {
                    for (std::string& piece : Collect(rewriter.OnLine(line))) got.push_back(piece);
                }
            }
            EXPECT_EQ(got, step.want) << "step " << i;
        }
    }
}

class StreamRewriterTest : public testing::Test {
  protected:
    void SetUp() override { UseConfig(ConfigYaml("info")); }
};

// The synthetic chunk that releases held text at the end of an OpenAI stream.
std::string Synthetic(std::string_view text, std::string_view model = "m") {
    return R"(data: {"choices":[{"delta":{"content":")" + std::string(text) +
           R"("},"index":0}],"created":1700000000,"id":"chatcmpl-buffer","model":")" +
           std::string(model) + R"(","object":"chat.completion.chunk"})" + "\n\n";
}

// The content_block_delta event of an Anthropic release (a flush carries no model).
std::string TextDelta(std::string_view text, int index = 0, std::string_view model = "") {
    std::string event =
        "event: content_block_delta\n"
        R"(data: {"delta":{"text":")" +
        std::string(text) + R"(","type":"text_delta"},"index":)" + std::to_string(index);
    if (!model.empty()) event += R"(,"model":")" + std::string(model) + "\"";
    return event + R"(,"type":"content_block_delta"})" + "\n\n";
}

TEST_F(StreamRewriterTest, OpenAIForm) {
    RunCases({
        {"text is held until a sentence ends; the end marker passes",
         kOpenAI,
         "m",
         {
             {{R"(data: {"id":"c","choices":[{"index":0,"delta":{"role":"assistant","content":""}}]})"},
              {R"(data: {"choices":[{"delta":{"content":"","role":"assistant"},"index":0}],"id":"c","model":"m"})"
               "\n\n"}},
             {{R"(data: {"id":"c","choices":[{"index":0,"delta":{"content":"Hello"}}]})", ""}, {}},
             {{R"(data: {"id":"c","choices":[{"index":0,"delta":{"content":" foo."}}]})"},
              {R"(data: {"choices":[{"delta":{"content":"Howdy bar."},"index":0}],"id":"c","model":"m"})"
               "\n\n"}},
             {{"data: [DONE]"}, {"data: [DONE]\n\n"}},
             {{}, {}, true},
         }},
        {"held text goes out in a synthetic chunk before the end marker",
         kOpenAI,
         "m",
         {
             {{R"(data: {"choices":[{"index":0,"delta":{"content":"Hello"}}]})"}, {}},
             {{"data: [DONE]"}, {Synthetic("Howdy"), "data: [DONE]\n\n"}},
         }},
        {"held text goes out when the body ends without an end marker",
         kOpenAI,
         "",
         {
             {{R"(data: {"choices":[{"index":0,"delta":{"content":"foo"}}]})"}, {}},
             {{}, {Synthetic("bar", "")}, true},
         }},
        {"held text leaves inside the chunk that finishes its choice",
         kOpenAI,
         "m",
         {
             {{R"(data: {"choices":[{"index":0,"delta":{"content":"Hello"}}]})"}, {}},
             {{R"(data: {"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})"},
              {R"(data: {"choices":[{"delta":{"content":"Howdy"},"finish_reason":"stop","index":0}],"model":"m"})"
               "\n\n"}},
             {{"data: [DONE]"}, {"data: [DONE]\n\n"}},
         }},
        {"a held chunk still passes its usage and the other choices' text",
         kOpenAI,
         "m",
         {
             {{R"(data: {"choices":[{"index":0,"delta":{"content":"Hel"}},{"index":1,"delta":{"content":"x"}}],"usage":{"total_tokens":3}})"},
              {R"(data: {"choices":[{"delta":{},"index":0},{"delta":{"content":"x"},"index":1}],"model":"m","usage":{"total_tokens":3}})"
               "\n\n"}},
             {{}, {Synthetic("Hel")}, true},
         }},
        {"lines that are no decodable data pass as they came",
         kOpenAI,
         "m",
         {
             {{": keep-alive"}, {": keep-alive\n\n"}},
             {{"id: 7"}, {"id: 7\n\n"}},
             {{R"(data:{"a":1})"}, {"data:{\"a\":1}\n\n"}},
             {{"data: {broken"}, {"data: {broken\n\n"}},
             {{"data: [1,2]"}, {"data: [1,2]\n\n"}},
             {{"data: [DONE] "}, {"data: [DONE] \n\n"}},
             {{"data: null"}, {"data: null\n\n"}},
         }},
        {"an event line goes in front of the next piece, or is dropped with held text",
         kOpenAI,
         "m",
         {
             {{"event: a", R"(data: {"choices":[]})"},
              {"event: a\n"
               R"(data: {"choices":[],"model":"m"})"
               "\n\n"}},
             {{"event: b", R"(data: {"choices":[{"index":0,"delta":{"content":"x"}}]})"}, {}},
             {{R"(data: {"choices":[]})"},
              {R"(data: {"choices":[],"model":"m"})"
               "\n\n"}},
             {{"event: c", "event: d", ": x"}, {"event: d\n: x\n\n"}},
         }},
    });
}

TEST_F(StreamRewriterTest, AnthropicTransparentForm) {
    RunCases({
        {"held text leaves before its block closes",
         kTransparent,
         "claude-x",
         {
             {{"event: message_start",
               R"(data: {"type":"message_start","message":{"model":"up","id":"m1"}})"},
              {"event: message_start\n"
               R"(data: {"message":{"id":"m1","model":"up"},"model":"claude-x","type":"message_start"})"
               "\n\n"}},
             {{"event: content_block_delta",
               R"(data: {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hello"}})"},
              {}},
             // A release carries its own event line; the held one still goes in front.
             {{"event: content_block_delta",
               R"(data: {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":" foo!"}})"},
              {"event: content_block_delta\n" + TextDelta("Howdy bar!", 0, "claude-x")}},
             {{"event: content_block_delta",
               R"(data: {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":" and foo"}})"},
              {}},
             {{"event: content_block_stop", R"(data: {"type":"content_block_stop","index":0})"},
              {TextDelta(" and bar"),
               "event: content_block_stop\n"
               R"(data: {"index":0,"model":"claude-x","type":"content_block_stop"})"
               "\n\n"}},
         }},
        {"held text leaves before the message delta and the message stop, in its own block",
         kTransparent,
         "claude-x",
         {
             {{R"(data: {"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":"Hi"}})"},
              {}},
             // Other deltas close nothing.
             {{R"(data: {"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":"{"}})"},
              {R"(data: {"delta":{"partial_json":"{","type":"input_json_delta"},"index":2,"model":"claude-x","type":"content_block_delta"})"
               "\n\n"}},
             {{R"(data: {"type":"message_delta","delta":{"stop_reason":"end_turn"}})"},
              {TextDelta("Hi", 1),
               R"(data: {"delta":{"stop_reason":"end_turn"},"model":"claude-x","type":"message_delta"})"
               "\n\n"}},
             {{R"(data: {"type":"content_block_delta","index":3,"delta":{"type":"text_delta","text":"foo"}})"},
              {}},
             {{R"(data: {"type":"message_stop"})"},
              {TextDelta("bar", 3), R"(data: {"model":"claude-x","type":"message_stop"})"
                                    "\n\n"}},
             {{}, {}, true},
         }},
        {"text still held at the end of the body",
         kTransparent,
         "claude-x",
         {
             {{R"(data: {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hello"}})"},
              {}},
             {{"data: [DONE]"}, {TextDelta("Howdy"), "data: [DONE]\n\n"}},
         }},
        {"an index of any size is carried over as written",
         kTransparent,
         "",
         {
             {{R"(data: {"type":"content_block_delta","index":1e19,"delta":{"type":"text_delta","text":"Hi"}})"},
              {}},
             {{},
              {"event: content_block_delta\n"
               R"(data: {"delta":{"text":"Hi","type":"text_delta"},"index":10000000000000000000,"type":"content_block_delta"})"
               "\n\n"},
              true},
         }},
    });
}

TEST_F(StreamRewriterTest, AnthropicConvertedForm) {
    // The opening and closing events are anthropic_stream's; here only their place counts.
    const Pieces opening = sendAnthropicStreamStart("claude-x", WallTime(1700000000s));
    StreamRewriter rewriter(kConverted, "claude-x", configManager.Current(), FixedClock());
    EXPECT_EQ(Collect(rewriter.Start()), opening);

    const Pieces closing = sendAnthropicStreamEnd();
    Pieces flushed_then_closing = closing;
    flushed_then_closing.insert(flushed_then_closing.begin(), TextDelta("bar"));
    RunCases({
        {"text deltas become content_block_delta events; the end marker closes the message",
         kConverted,
         "claude-x",
         {
             {{R"(data: {"choices":[{"index":0,"delta":{"role":"assistant","content":""}}]})",
               "data: null"},
              {}},
             // A text that happens to hold the end marker's word is converted all the same.
             {{R"(data: {"choices":[{"index":0,"delta":{"content":"Hello [DONE]."}}]})"},
              {TextDelta("Howdy [DONE].")}},
             // Event lines are not held in this form, and other lines pass as they came.
             {{"event: x", ": ping"}, {"event: x\n\n", ": ping\n\n"}},
             {{R"(data: {"choices":[{"index":0,"delta":{"content":"foo"}}]})"}, {}},
             {{"data: [DONE]"}, flushed_then_closing},
             {{}, {}, true},
         }},
        {"held text leaves with the finish_reason chunk",
         kConverted,
         "claude-x",
         {
             {{R"(data: {"choices":[{"index":0,"delta":{"content":"foo"}}]})"}, {}},
             {{R"(data: {"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})"},
              {TextDelta("bar")}},
             {{"data: [DONE]"}, closing},
         }},
        {"a body that ends without an end marker gets no closing events",
         kConverted,
         "claude-x",
         {
             {{R"(data: {"choices":[{"index":0,"delta":{"content":"foo"}}]})"}, {}},
             {{}, {TextDelta("bar")}, true},
         }},
    });
}

TEST_F(StreamRewriterTest, EndFlushesAreLoggedAtDebugLevel) {
    UseConfig(ConfigYaml("debug", false));
    const std::string chunk = R"(data: {"choices":[{"index":0,"delta":{"content":"ab"}}]})";
    StreamRewriter at_done(kOpenAI, "m", configManager.Current(), FixedClock());
    std::vector<std::string> log = CaptureLog([&] {
        at_done.OnLine(chunk);
        at_done.OnLine("data: [DONE]");
    });
    EXPECT_NE(std::find(log.begin(), log.end(), "🔄 [DONE] 刷新缓冲区"), log.end());

    StreamRewriter at_end(kOpenAI, "m", configManager.Current(), FixedClock());
    log = CaptureLog([&] {
        at_end.OnLine(chunk);
        at_end.OnEnd();
    });
    EXPECT_NE(std::find(log.begin(), log.end(), "🔄 循环结束，刷新剩余缓冲区: ab"), log.end());
    EXPECT_NE(std::find(log.begin(), log.end(), "🔄 刷新缓冲区: ab"), log.end());
}

// The configuration is the one the stream started with, whatever is installed later.
TEST_F(StreamRewriterTest, KeepsTheConfigurationItStartedWith) {
    StreamRewriter rewriter(kOpenAI, "m", configManager.Current(), FixedClock());
    UseConfig(ConfigYaml("info", false));
    EXPECT_EQ(
        Collect(rewriter.OnLine(R"(data: {"choices":[{"index":0,"delta":{"content":"foo!"}}]})")),
        Pieces{R"(data: {"choices":[{"delta":{"content":"bar!"},"index":0}],"model":"m"})"
               "\n\n"});
}

}  // namespace
}  // namespace tavro
