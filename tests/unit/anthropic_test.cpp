/*
 * Checks the conversion of OpenAI chat answers to the Anthropic message format, for whole bodies
 * and for streams. The conversion has two implementations, one working on a JSON tape and one on a
 * decoded tree; the helpers run both on the same input, expect equal results and hand one back,
 * which the test then compares with a literal text. So a failure inside a helper means that the
 * two paths differ, and a failure in a test means that the format changed. The fixtures install a
 * config before each test, since keyword replacement and the log level, and with them the expected
 * texts, depend on it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>
#include <variant>
#include <vector>

#include "json/json.hpp"
#include "json/json_tape.hpp"
#include "response/anthropic_convert.hpp"
#include "response/anthropic_stream.hpp"
#include "response/postprocess_tree.hpp"
#include "response_test_util.hpp"

namespace tavro {
namespace {

using Lines = std::vector<std::string>;
using test::CaptureLog;
using test::ConfigYaml;
using test::UseConfig;
using test::WithoutKeywordLines;

// Copies the pieces into owned strings, so that gtest can compare and print a whole event sequence
// at once.
Lines Collect(const StreamPieces& pieces) {
    Lines out;
    for (size_t i = 0; i < pieces.size(); ++i) out.emplace_back(pieces[i]);
    return out;
}

// The conversion on the tape, which must give what the tree reference gives, log lines too.
std::string Convert(std::string_view body, std::string_view model, Lines* log = nullptr) {
    // Filled inside the lambda, because CaptureLog returns the log lines and leaves no other way
    // to get the converted text out.
    std::string out;
    Lines lines = CaptureLog([&] {
        out = ConvertOpenAIToAnthropic(*configManager.Current(), std::string(body), model);
    });
    std::string tree;
    Lines tree_lines = CaptureLog([&] {
        tree = tree_reference::ConvertOpenAIToAnthropic(*configManager.Current(), std::string(body),
                                                        model);
    });
    // EXPECT rather than ASSERT: the caller's own comparison still runs after a mismatch, and the
    // streamed body tells which case of a table it was.
    EXPECT_EQ(out, tree) << body;
    EXPECT_EQ(lines, tree_lines) << body;
    if (log) *log = lines;
    return out;
}

// An OpenAI answer with one choice whose members are given as JSON texts.
std::string Answer(std::string_view message, std::string_view finish, std::string_view extra = "") {
    // The arguments are pasted in as raw JSON, so a string must bring its own quotes: R"("stop")"
    // gives "finish_reason":"stop", while "null" gives a JSON null. `extra` lands after the
    // closing bracket of choices and has to start with a comma, as in ,"usage":{...}. The body's
    // model, up-model, should not turn up in a result, since the caller's model replaces it.
    std::string body = R"({"id":"chatcmpl-1","object":"chat.completion","created":1700000000,)"
                       R"("model":"up-model","choices":[{"index":0,"message":)";
    body += message;
    body += R"(,"finish_reason":)";
    body += finish;
    body += "}]";
    body += extra;
    return body + "}";
}

class ConvertOpenAIToAnthropicTest : public testing::Test {
  protected:
    // At info level the keyword replacements leave no log lines, so these tests can compare the
    // complete log even when the text contained a keyword.
    void SetUp() override { UseConfig(ConfigYaml("info")); }
};

TEST_F(ConvertOpenAIToAnthropicTest, ChatCompletionBecomesAMessage) {
    Lines log;
    EXPECT_EQ(
        Convert(Answer(R"({"role":"assistant","content":"Hello, foo <3"})", R"("stop")",
                       R"(,"usage":{"prompt_tokens":12,"completion_tokens":34,"total_tokens":46})"),
                "claude-x", &log),
        R"({"content":[{"text":"Howdy, bar \u003c3","type":"text"}],"id":"chatcmpl-1",)"
        R"("model":"claude-x","role":"assistant","stop_reason":"end_turn","stop_sequence":null,)"
        R"("type":"message","usage":{"input_tokens":12,"output_tokens":34}})");
    EXPECT_EQ(log, Lines{"✅ 格式转换完成: OpenAI → Anthropic"});
}

TEST_F(ConvertOpenAIToAnthropicTest, FinishReasonMapping) {
    // `finish` is JSON text and carries its own quotes; `stop` is the bare string, which the
    // expected text puts between quotes.
    struct Case {
        std::string finish;
        std::string stop;
    };
    // The mapping is case-sensitive, and a string it does not know passes through as it is: "Stop"
    // stays "Stop" and an empty string stays empty. A value that is no string, such as null, 7 or
    // an object, counts as a normal end and gives end_turn.
    const Case cases[] = {
        {R"("stop")", "end_turn"},
        {R"("length")", "max_tokens"},
        {R"("tool_calls")", "tool_use"},
        {R"("content_filter")", "refusal"},
        {R"("Stop")", "Stop"},
        {R"("")", ""},
        {"null", "end_turn"},
        {"7", "end_turn"},
        {R"({"x":1})", "end_turn"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Convert(Answer(R"({"content":"ok"})", c.finish), "m"),
                  R"({"content":[{"text":"ok","type":"text"}],"id":"chatcmpl-1","model":"m",)"
                  R"("role":"assistant","stop_reason":")" +
                      c.stop + R"(","stop_sequence":null,"type":"message"})")
            << c.finish;
    }
}

TEST_F(ConvertOpenAIToAnthropicTest, ToolCallsBecomeToolUseBlocksAfterTheText) {
    struct Case {
        std::string name;
        std::string message;
        std::string content;
        // The warnings expected before the closing done line, which the loop appends itself.
        Lines log;
    };
    // Arguments arrive as a string holding JSON; they are decoded and written again as an object,
    // so days comes before location although the upstream sent it last. In the second case foo is
    // replaced in the text but kept in the tool's name and input, which have to match what the
    // client declared. In the third, [1] is valid JSON but no object and {"cut is no JSON, so both
    // are warned about; h has no arguments at all and gets an empty input silently. That makes
    // three blocks but two warnings.
    const Case cases[] = {
        {"two calls without text",
         R"({"role":"assistant","content":null,"tool_calls":[)"
         R"({"id":"call_1","type":"function","function":{"name":"get_weather","arguments":"{\"location\":\"Paris\",\"days\":[1,2]}"}},)"
         R"({"id":"call_2","type":"function","function":{"name":"now","arguments":"{}"}}]})",
         R"([{"id":"call_1","input":{"days":[1,2],"location":"Paris"},"name":"get_weather","type":"tool_use"},)"
         R"({"id":"call_2","input":{},"name":"now","type":"tool_use"}])",
         {}},
        {"text first, keywords replaced in the text only",
         R"({"content":"foo calls","tool_calls":[{"id":"c","function":{"name":"foo","arguments":"{\"q\":\"foo\"}"}}]})",
         R"([{"text":"bar calls","type":"text"},{"id":"c","input":{"q":"foo"},"name":"foo","type":"tool_use"}])",
         {}},
        {"arguments that are no JSON object give an empty input and a warning",
         R"({"content":"","tool_calls":[{"id":"c1","function":{"name":"f","arguments":"[1]"}},)"
         R"({"id":"c2","function":{"name":"g","arguments":"{\"cut"}},{"id":"c3","function":{"name":"h"}}]})",
         R"([{"id":"c1","input":{},"name":"f","type":"tool_use"},{"id":"c2","input":{},"name":"g","type":"tool_use"},)"
         R"({"id":"c3","input":{},"name":"h","type":"tool_use"}])",
         {"⚠️ 工具调用参数不是 JSON 对象，input 置为 {}: f (c1)",
          "⚠️ 工具调用参数不是 JSON 对象，input 置为 {}: g (c2)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Lines log;
        EXPECT_EQ(
            Convert(Answer(c.message, R"("tool_calls")"), "m", &log),
            R"({"content":)" + c.content +
                R"(,"id":"chatcmpl-1","model":"m","role":"assistant","stop_reason":"tool_use",)"
                R"("stop_sequence":null,"type":"message"})");
        // Warnings are logged while the blocks are built, so the done line comes last.
        Lines want = c.log;
        want.push_back("✅ 格式转换完成: OpenAI → Anthropic");
        EXPECT_EQ(log, want);
    }
}

TEST_F(ConvertOpenAIToAnthropicTest, ReasoningBecomesAThinkingBlockFirst) {
    struct Case {
        std::string name;
        std::string message;
        std::string content;
    };
    // reasoning_content wins over reasoning unless it is empty or no string. Whichever is used,
    // its text is copied without keyword replacement: foo stays in the thinking block while the
    // same word in the text becomes bar. A value that is no string, like {"x":1}, gives no block.
    const Case cases[] = {
        {"reasoning, text and a tool call; keywords replaced in the text only",
         R"({"reasoning_content":"Hello, foo?","content":"foo!","tool_calls":[{"id":"c","function":{"name":"f","arguments":"{}"}}]})",
         R"([{"signature":"","thinking":"Hello, foo?","type":"thinking"},{"text":"bar!","type":"text"},)"
         R"({"id":"c","input":{},"name":"f","type":"tool_use"}])"},
        {"reasoning alone, under its other name", R"({"reasoning":"r","content":null})",
         R"([{"signature":"","thinking":"r","type":"thinking"}])"},
        {"reasoning_content before reasoning",
         R"({"reasoning_content":"a","reasoning":"b","content":"ok"})",
         R"([{"signature":"","thinking":"a","type":"thinking"},{"text":"ok","type":"text"}])"},
        {"an empty reasoning_content gives way to reasoning",
         R"({"reasoning_content":"","reasoning":"b"})",
         R"([{"signature":"","thinking":"b","type":"thinking"}])"},
        {"no reasoning text, no block",
         R"({"reasoning_content":null,"reasoning":{"x":1},"content":"ok"})",
         R"([{"text":"ok","type":"text"}])"},
    };
    // The finish reason is null throughout, so the stop reason is end_turn even for the case with
    // a tool call: it follows from finish_reason alone, not from the blocks produced.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(
            Convert(Answer(c.message, "null"), "m"),
            R"({"content":)" + c.content +
                R"(,"id":"chatcmpl-1","model":"m","role":"assistant","stop_reason":"end_turn",)"
                R"("stop_sequence":null,"type":"message"})");
    }
}

TEST_F(ConvertOpenAIToAnthropicTest, ContentAndChoiceShapes) {
    // The result when nothing usable is found in the choices: an empty content array and the
    // default stop reason, but still a complete message.
    const std::string bare =
        R"({"content":[],"id":"chatcmpl-1","model":"m","role":"assistant","stop_reason":"end_turn","stop_sequence":null,"type":"message"})";
    struct Case {
        std::string body;
        std::string want;
    };
    // Message and finish reason are read independently: a message that is the string "text" gives
    // no block, yet its "length" still becomes max_tokens. When the first choice is the number 5,
    // the second is not tried in its place, so neither its text nor its finish reason shows.
    // Content given as an array of parts yields no text block either.
    const Case cases[] = {
        // An empty or null text gives no text block.
        {Answer(R"({"content":""})", "null"), bare},
        {Answer(R"({"content":null})", "null"), bare},
        {Answer(R"({"content":[{"type":"text","text":"x"}]})", "null"), bare},
        {Answer(R"("text")", R"("length")"),
         R"({"content":[],"id":"chatcmpl-1","model":"m","role":"assistant","stop_reason":"max_tokens","stop_sequence":null,"type":"message"})"},
        {R"({"id":"chatcmpl-1","choices":[]})", bare},
        {R"({"id":"chatcmpl-1","choices":[5,{"message":{"content":"x"},"finish_reason":"length"}]})",
         bare},
        {R"({"id":"chatcmpl-1","choices":{"message":{"content":"x"}}})", bare},
        // Only the first choice is read.
        {R"({"id":"chatcmpl-1","choices":[{"message":{"content":"one"}},{"message":{"content":"two"},"finish_reason":"length"}]})",
         R"({"content":[{"text":"one","type":"text"}],"id":"chatcmpl-1","model":"m","role":"assistant","stop_reason":"end_turn","stop_sequence":null,"type":"message"})"},
    };
    for (const Case& c : cases) EXPECT_EQ(Convert(c.body, "m"), c.want) << c.body;
}

TEST_F(ConvertOpenAIToAnthropicTest, UsageIdAndModel) {
    struct Case {
        std::string body;
        std::string model;
        std::string want;
    };
    // Counts are copied with their type, so 1.5 and "7" stay as they are, and a missing count
    // becomes null. Numeric cached tokens are subtracted from the prompt's: 100 less 80 leaves 20,
    // and 3 less 9 is held at 0. If the prompt count is the string "3", nothing is subtracted, but
    // the cached count is still reported. A usage that is no object is left out. The given model
    // is used even when empty, an id of 42 stays a number, and a null body converts like an empty
    // object.
    const Case cases[] = {
        {R"({"id":"a","usage":{"completion_tokens":5}})", "m",
         R"({"content":[],"id":"a","model":"m","role":"assistant","stop_reason":"end_turn","stop_sequence":null,"type":"message","usage":{"input_tokens":null,"output_tokens":5}})"},
        {R"({"id":"a","usage":{"prompt_tokens":1.5,"completion_tokens":"7"}})", "m",
         R"({"content":[],"id":"a","model":"m","role":"assistant","stop_reason":"end_turn","stop_sequence":null,"type":"message","usage":{"input_tokens":1.5,"output_tokens":"7"}})"},
        // Cached prompt tokens are counted apart from the input tokens.
        {R"({"id":"a","usage":{"prompt_tokens":100,"completion_tokens":5,"prompt_tokens_details":{"cached_tokens":80}}})",
         "m",
         R"({"content":[],"id":"a","model":"m","role":"assistant","stop_reason":"end_turn","stop_sequence":null,"type":"message","usage":{"cache_read_input_tokens":80,"input_tokens":20,"output_tokens":5}})"},
        {R"({"id":"a","usage":{"prompt_tokens":3,"prompt_tokens_details":{"cached_tokens":0}}})",
         "m",
         R"({"content":[],"id":"a","model":"m","role":"assistant","stop_reason":"end_turn","stop_sequence":null,"type":"message","usage":{"cache_read_input_tokens":0,"input_tokens":3,"output_tokens":null}})"},
        {R"({"id":"a","usage":{"prompt_tokens":3,"prompt_tokens_details":{"cached_tokens":9}}})",
         "m",
         R"({"content":[],"id":"a","model":"m","role":"assistant","stop_reason":"end_turn","stop_sequence":null,"type":"message","usage":{"cache_read_input_tokens":9,"input_tokens":0,"output_tokens":null}})"},
        {R"({"id":"a","usage":{"prompt_tokens":"3","prompt_tokens_details":{"cached_tokens":2}}})",
         "m",
         R"({"content":[],"id":"a","model":"m","role":"assistant","stop_reason":"end_turn","stop_sequence":null,"type":"message","usage":{"cache_read_input_tokens":2,"input_tokens":"3","output_tokens":null}})"},
        // Cached tokens that are no number change nothing.
        {R"({"id":"a","usage":{"prompt_tokens":3,"completion_tokens":1,"prompt_tokens_details":{"cached_tokens":"2","audio_tokens":0}}})",
         "m",
         R"({"content":[],"id":"a","model":"m","role":"assistant","stop_reason":"end_turn","stop_sequence":null,"type":"message","usage":{"input_tokens":3,"output_tokens":1}})"},
        {R"({"id":"a","usage":[1]})", "m",
         R"({"content":[],"id":"a","model":"m","role":"assistant","stop_reason":"end_turn","stop_sequence":null,"type":"message"})"},
        {R"({"id":42,"model":"up-model"})", "",
         R"({"content":[],"id":42,"model":"","role":"assistant","stop_reason":"end_turn","stop_sequence":null,"type":"message"})"},
        // Keywords are replaced only in the text, not in the id.
        {R"({"id":"foo","choices":[{"message":{"content":"foo"}}]})", "foo",
         R"({"content":[{"text":"bar","type":"text"}],"id":"foo","model":"foo","role":"assistant","stop_reason":"end_turn","stop_sequence":null,"type":"message"})"},
        {R"({"object":"chat.completion"})", "m",
         R"({"content":[],"id":null,"model":"m","role":"assistant","stop_reason":"end_turn","stop_sequence":null,"type":"message"})"},
        {"null", "m",
         R"({"content":[],"id":null,"model":"m","role":"assistant","stop_reason":"end_turn","stop_sequence":null,"type":"message"})"},
    };
    for (const Case& c : cases) EXPECT_EQ(Convert(c.body, c.model), c.want) << c.body;
}

// Answers where writing from the tape could part from encoding the tree: values copied in
// the upstream's spelling (escapes, bad UTF-8, numbers such as 1e2 or -0, unsorted and
// repeated keys), arguments that are no object, tool-call entries that are no object.
TEST_F(ConvertOpenAIToAnthropicTest, ValuesAreWrittenAsTheEncoderWritesThem) {
    struct Case {
        std::string body;
        std::string want;
        // The complete log here, done line included, unlike in the tool call test.
        Lines log;
    };
    const std::string done = "✅ 格式转换完成: OpenAI → Anthropic";
    const std::string tail =
        R"(,"model":"m","role":"assistant","stop_reason":"end_turn","stop_sequence":null,"type":"message")";
    const Case cases[] = {
        {"{\"id\":{\"z\":1e2,\"a\":[-0,\"\\u00e9\\/\"],\"a\":2},\"choices\":[{\"message\":{"
         "\"reasoning\":\"r\\u003c\\ud800\xff\",\"content\":\"Hello \\\"x\\\" <\\u2028\"}}]}",
         "{\"content\":[{\"signature\":\"\",\"thinking\":\"r\\u003c\xEF\xBF\xBD\xEF\xBF\xBD\","
         "\"type\":\"thinking\"},{\"text\":\"Howdy \\\"x\\\" \\u003c\\u2028\",\"type\":\"text\"}],"
         "\"id\":{\"a\":2,\"z\":100}" +
             tail + "}",
         {done}},
        {R"({"choices":[{"message":{"tool_calls":[7,{"id":["i"],"function":{"name":"f\u00e9","arguments":" {\"b\":1E0,\"a\":{\"y\":-0.0,\"x\":\"\\u003e\"},\"b\":[]} "}},{"function":{"arguments":"null"}},{"id":"c","function":{"name":"g","arguments":"[1]"}}]}}]})",
         R"({"content":[{"id":["i"],"input":{"a":{"x":"\u003e","y":-0},"b":[]},"name":"fé","type":"tool_use"},)"
         R"({"id":null,"input":{},"name":"","type":"tool_use"},{"id":"c","input":{},"name":"g","type":"tool_use"}],"id":null)" +
             tail + "}",
         {"⚠️ 工具调用参数不是 JSON 对象，input 置为 {}:  (<nil>)",
          "⚠️ 工具调用参数不是 JSON 对象，input 置为 {}: g (c)", done}},
        {R"({"id":"a","id":"b","usage":{"prompt_tokens":1e2,"completion_tokens":-0,"prompt_tokens_details":{"cached_tokens":2.5E1}},"usage":{"prompt_tokens":12.50,"prompt_tokens_details":{"cached_tokens":-0}}})",
         R"({"content":[],"id":"b")" + tail +
             R"(,"usage":{"cache_read_input_tokens":-0,"input_tokens":12.5,"output_tokens":null}})",
         {done}},
    };
    for (const Case& c : cases) {
        Lines log;
        EXPECT_EQ(Convert(c.body, "m", &log), c.want) << c.body;
        EXPECT_EQ(log, c.log) << c.body;
    }
}

// Input tokens less cached ones that overflow cannot be written: the prompt's count stays as
// it came, where the conversion once threw and the client got a 500.
TEST_F(ConvertOpenAIToAnthropicTest, CountsThatOverflowKeepThePromptCount) {
    // 1e308 less -1e308 is 2e308, above the largest double (about 1.8e308), so the difference
    // becomes infinity, which JSON cannot express.
    const std::string body =
        R"({"usage":{"prompt_tokens":1e308,"prompt_tokens_details":{"cached_tokens":-1e308}}})";
    const std::string converted = Convert(body, "m");
    EXPECT_NE(
        converted.find(R"("usage":{"cache_read_input_tokens":-1e+308,"input_tokens":1e+308,)"),
        std::string::npos)
        << converted;
}

TEST_F(ConvertOpenAIToAnthropicTest, UndecodableBodyComesBackUnchangedWithWarning) {
    // The array [1] is valid JSON and is still refused, because the top level must be an object. A
    // null body, in contrast, is accepted, as the usage test shows.
    for (const std::string body : {"<html>502</html>", "[1]", "{\"id\":\"x\"", ""}) {
        Lines log;
        EXPECT_EQ(Convert(body, "m", &log), body);
        // The expected reason is taken from the decoder itself, so rewording its error messages
        // does not break this test.
        EXPECT_EQ(log, Lines{"⚠️ 无法解析 OpenAI 响应: " +
                             DecodeJsonObject(body).error().message});
    }
}

TEST_F(ConvertOpenAIToAnthropicTest, KeywordLinesAtDebugLevelPrecedeTheDoneLine) {
    // Replaces the info config from SetUp; without it the replacement of foo would leave no lines
    // and the size check below would fail.
    UseConfig(ConfigYaml("debug"));
    Lines log;
    Convert(Answer(R"({"content":"foo"})", "null"), "m", &log);
    ASSERT_FALSE(log.empty());
    // With the keyword lines filtered out, the done line is all that remains; the size check then
    // proves that there were keyword lines to filter.
    EXPECT_EQ(WithoutKeywordLines(log), Lines{"✅ 格式转换完成: OpenAI → Anthropic"});
    EXPECT_GT(log.size(), 1u);
}

class AnthropicStreamTest : public testing::Test {
  protected:
    // The converter's start and end lines show at debug level but not at info, so the tests that
    // compare them need this level.
    void SetUp() override { UseConfig(ConfigYaml("debug")); }
};

TEST_F(AnthropicStreamTest, StartAndEndOfAStreamWithoutChunks) {
    // A fixed time makes the message id predictable. The cast is needed because the clock's own
    // tick may differ from a nanosecond; the expected id keeps all its digits only where the clock
    // counts nanoseconds.
    const auto now = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::nanoseconds(1765800000123456789)));
    AnthropicStreamConverter converter;
    StreamPieces out;
    Lines log = CaptureLog([&] { converter.Start("", now, out); });
    EXPECT_EQ(
        Collect(out),
        (Lines{
            "event: message_start\n"
            R"(data: {"message":{"content":[],"id":"msg_1765800000123456789","model":"","role":"assistant",)"
            R"("stop_reason":null,"stop_sequence":null,"type":"message","usage":{"input_tokens":0,"output_tokens":0}},)"
            R"("type":"message_start"})"
            "\n\n",
            "event: ping\n"
            R"(data: {"type":"ping"})"
            "\n\n",
        }));
    EXPECT_EQ(log, Lines{"📤 已发送 Anthropic 流式开始事件 (message_start + ping)"});

    // Drops the opening events, so that the next comparison covers what End adds and nothing else.
    out.clear();
    log = CaptureLog([&] { converter.End(out); });
    // No content, no block.
    EXPECT_EQ(
        Collect(out),
        (Lines{
            "event: message_delta\n"
            R"(data: {"delta":{"stop_reason":"end_turn","stop_sequence":null},"type":"message_delta","usage":{"output_tokens":0}})"
            "\n\n",
            "event: message_stop\n"
            R"(data: {"type":"message_stop"})"
            "\n\n",
        }));
    EXPECT_EQ(
        log,
        Lines{
            "📤 已发送 Anthropic 流式结束事件 (content_block_stop + message_delta + message_stop)"});
}

TEST_F(AnthropicStreamTest, StartIdIsNanosecondsOfTheWallClock) {
    // At info level Start logs nothing, which the empty log below confirms.
    UseConfig(ConfigYaml("info"));
    AnthropicStreamConverter converter;
    StreamPieces out;
    Lines log =
        CaptureLog([&] { converter.Start("claude-<x>", std::chrono::system_clock::now(), out); });
    EXPECT_TRUE(log.empty());
    // ASSERT, because out[0] is read next and must exist.
    ASSERT_EQ(out.size(), 2u);
    const std::string start(out[0]);
    const size_t id = start.find(R"("id":"msg_)");
    ASSERT_NE(id, std::string::npos);
    // The 10 skips the characters of "id":"msg_ and the search then stops at the closing quote.
    // Nanoseconds since 1970 have 19 digits from 2001 until 2286, whereas a count of microseconds
    // would have 16 today, so the length reveals the unit.
    const std::string digits = start.substr(id + 10, start.find('"', id + 10) - (id + 10));
    EXPECT_EQ(digits.size(), 19u) << digits;
    EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << digits;
    EXPECT_NE(start.find(R"("model":"claude-\u003cx\u003e")"), std::string::npos);
}

TEST_F(AnthropicStreamTest, EventOfAnyPayloadIsWrittenSorted) {
    // The members are set in the order type, b, a to show that the output order comes from
    // sorting, not from insertion.
    JsonObject payload;
    payload.Set("type", "x");
    payload.Set("b", JsonArray{1, "<"});
    payload.Set("a", nullptr);
    EXPECT_EQ(sendAnthropicStreamEvent("custom", std::move(payload)),
              "event: custom\ndata: {\"a\":null,\"b\":[1,\"\\u003c\"],\"type\":\"x\"}\n\n");
    // A payload that cannot be encoded is skipped.
    JsonObject bad;
    // JSON has no infinity, so encoding fails. The result is an empty string rather than an event
    // line without data, which a client could not read.
    bad.Set("n", std::numeric_limits<double>::infinity());
    EXPECT_EQ(sendAnthropicStreamEvent("bad", std::move(bad)), "");
}

// What the converter adds for one chunk after the opening events, read from the chunk's
// tree (the reference); read from its tape, the converter must add the very same.
Lines ConvertChunk(std::string_view line) {
    // Cuts off the six characters of the prefix without checking them, so each line passed in must
    // start with "data: ".
    const std::string_view json = line.substr(std::string_view("data: ").size());
    Result<JsonValue> document = DecodeJsonObject(json);
    EXPECT_TRUE(document.ok()) << line;
    AnthropicStreamConverter converter(RewritePath::kTreeReference);
    StreamPieces out;
    converter.Start("m", std::chrono::system_clock::now(), out);
    out.clear();
    // The EXPECT above does not stop the function, and ASSERT cannot be used in one that returns a
    // value, so a failed decode has to be kept from being dereferenced here.
    if (document) converter.Chunk(*document, out);

    JsonTape tape;
    EXPECT_TRUE(tape.ScanObject(json).ok()) << line;
    AnthropicStreamConverter on_tape(RewritePath::kTape);
    StreamPieces tape_out;
    on_tape.Start("m", std::chrono::system_clock::now(), tape_out);
    // The two converters start at different times and so carry different message ids; the opening
    // events must go before the outputs can be compared.
    tape_out.clear();
    on_tape.Chunk(tape, tape_out);
    EXPECT_EQ(Collect(tape_out), Collect(out)) << line;
    return Collect(out);
}

TEST_F(AnthropicStreamTest, TextChunkBecomesAContentBlockDelta) {
    // ConvertChunk uses a fresh converter for each call, so every text chunk here is the first of
    // its stream and opens the block at index 0 before its delta.
    const std::string text_start =
        "event: content_block_start\n"
        R"(data: {"content_block":{"text":"","type":"text"},"index":0,"type":"content_block_start"})"
        "\n\n";
    EXPECT_EQ(
        ConvertChunk(
            R"(data: {"choices":[{"delta":{"content":"Hi"},"index":0}],"id":"c1","model":"claude-x"})"),
        (Lines{
            text_start,
            "event: content_block_delta\n"
            R"(data: {"delta":{"text":"Hi","type":"text_delta"},"index":0,"type":"content_block_delta"})"
            "\n\n"}));
    EXPECT_EQ(
        ConvertChunk(
            R"(data: {"choices":[{"delta":{"content":"a\n\"b\" & <c>"},"finish_reason":"stop"}]})"),
        (Lines{
            text_start,
            "event: content_block_delta\n"
            R"(data: {"delta":{"text":"a\n\"b\" \u0026 \u003cc\u003e","type":"text_delta"},"index":0,"type":"content_block_delta"})"
            "\n\n"}));
}

TEST_F(AnthropicStreamTest, ChunksWithoutTextGiveNothing) {
    // As in the whole-body conversion, the first choice alone counts: text in the second is
    // ignored even when the first has none or is no object. Content that is a number is not turned
    // into text, and a chunk with just usage or a finish reason sends nothing at this point.
    const std::string lines[] = {
        R"(data: {"choices":[{"delta":{"role":"assistant","content":""},"index":0}]})",
        R"(data: {"choices":[{"delta":{},"finish_reason":"stop","index":0}]})",
        R"(data: {"choices":[{"delta":{}},{"delta":{"content":"second"}}]})",
        R"(data: {"choices":["x",{"delta":{"content":"second"}}]})",
        R"(data: {"choices":[{"delta":{"content":5}}]})",
        R"(data: {"choices":[]})",
        R"(data: {"choices":[],"usage":{"prompt_tokens":1,"completion_tokens":2}})",
        R"(data: {"type":"ping"})",
        "data: null",
    };
    // Empty means that not even content_block_start is sent: the block is opened by the first real
    // text, so a stream without any has no block to close.
    for (const std::string& line : lines) EXPECT_EQ(ConvertChunk(line), Lines{}) << line;
}

}  // namespace
}  // namespace tavro
