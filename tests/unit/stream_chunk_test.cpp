/*
 * Drives the streaming rewrite one data line at a time and checks the exact bytes and log entries
 * it yields. Feed parses a line, hands it with the shared buffer_ to the rewrite chosen by the
 * test parameter, and writes the changed document out, or returns the empty text when the piece
 * was held. Pieces gather in buffer_.pendingText until a sentence end, the length, the time since
 * the last release or a finish reason lets them go; Flush empties what is still held. Time comes
 * from mono_ and wall_, so waits are exact and no test sleeps.
 */
#include "response/stream_chunk.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "json/json.hpp"
#include "response_test_util.hpp"

namespace tavro {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;
using test::CaptureLog;
using test::ConfigYaml;
using test::UseConfig;
using test::WithoutKeywordLines;

// A stream whose clocks only move when the test moves them; each test runs with the tape
// rewrite the service uses and with the tree rewrite it is held to.
class StreamChunkTest : public testing::TestWithParam<RewritePath> {
  protected:
    // The order matters: NewBuffer takes the configuration current at that moment, so it has to
    // follow UseConfig. The tests read the buffering entries, which appear at debug level but not
    // at info.
    void SetUp() override {
        UseConfig(ConfigYaml("debug"));
        NewBuffer();
    }

    // A buffer with the configuration installed now and the test's clocks.
    void NewBuffer() {
        StreamClock clock;
        // The lambdas read the fixture's fields at each call, so Advance reaches a buffer that
        // already exists. They hold `this`, and buffer_ is a member declared after the clocks, so
        // it cannot outlive what they read.
        clock.monotonic_now = [this] { return mono_; };
        clock.wall_now = [this] { return wall_; };
        buffer_ = SentenceBuffer(configManager.Current(), std::move(clock));
    }

    // Moves both clocks forward.
    void Advance(std::chrono::nanoseconds d) {
        mono_ += d;
        wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
    }

    // Rewrites one data line and returns what is written for it: the empty text when it
    // is held.
    std::string Feed(std::string_view line, std::string_view model = "gpt-4o") {
        if (GetParam() == RewritePath::kTape) return FeedTape(line, model);
        // Cuts at the first colon, the one after `data`, so colons within the JSON do not matter;
        // a space after it is left to the parser.
        Result<JsonValue> document = DecodeJsonObject(line.substr(line.find(':') + 1));
        EXPECT_TRUE(document.ok()) << line;
        if (!document) return {};
        ChunkResult result = PostprocessStreamChunkWithBuffer(*document, model, buffer_);
        if (result == ChunkResult::kHeld) return {};
        std::string out = result == ChunkResult::kTextDeltaEvent
                              ? "event: content_block_delta\ndata: "
                              : "data: ";
        EXPECT_TRUE(AppendJson(out, *document));
        return out;
    }
    std::string FeedTape(std::string_view line, std::string_view model) {
        JsonTape tape;
        Result<void> scanned = tape.ScanObject(line.substr(line.find(':') + 1));
        EXPECT_TRUE(scanned.ok()) << line;
        if (!scanned) return {};
        // The rewrite records its changes here, and AppendTape needs them along with the tape to
        // write the new text. The tree path changes its document in place instead.
        TapeEdits edits;
        ChunkResult result = PostprocessStreamChunkOnTape(tape, edits, model, buffer_);
        if (result == ChunkResult::kHeld) return {};
        std::string out = result == ChunkResult::kTextDeltaEvent
                              ? "event: content_block_delta\ndata: "
                              : "data: ";
        AppendTape(out, tape, &edits);
        return out;
    }
    std::string Flush(std::string_view model, bool anthropic) {
        return anthropic ? FlushAnthropicText(buffer_) : flushBuffer(buffer_, model);
    }
    std::string Feed(std::string_view line, Lines& log, std::string_view model = "gpt-4o") {
        std::string out;
        // Keyword lines are taken out, so a test on buffering states the buffer's own entries
        // alone. Tests that expect no entry at all, or an exact full log, call CaptureLog
        // directly.
        log = WithoutKeywordLines(CaptureLog([&] { out = Feed(line, model); }));
        return out;
    }

    // An upstream OpenAI chunk carrying `text` in its first choice.
    static std::string Chunk(std::string_view text) {
        std::string line =
            R"(data: {"id":"c1","object":"chat.completion.chunk","choices":[{"index":0,"delta":{"content":)";
        AppendJsonString(line, text);
        return line + "}}]}";
    }
    // What the relay writes for a released OpenAI chunk carrying `text`.
    static std::string Released(std::string_view text, std::string_view model = "gpt-4o") {
        std::string line = R"(data: {"choices":[{"delta":{"content":)";
        AppendJsonString(line, text);
        line += R"(},"index":0}],"id":"c1","model":)";
        AppendJsonString(line, model);
        return line + R"(,"object":"chat.completion.chunk"})";
    }
    static std::string AnthropicDelta(std::string_view text) {
        std::string line =
            R"(data: {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":)";
        AppendJsonString(line, text);
        return line + "}}";
    }

    MonotonicTime mono_ = MonotonicTime(1000s);
    // FlushWritesASyntheticChunk spells out this value plus two seconds in `created`, so the two
    // have to change together.
    WallTime wall_ = WallTime(1700000000s);
    SentenceBuffer buffer_{nullptr};
};

INSTANTIATE_TEST_SUITE_P(TapeAndTree, StreamChunkTest,
                         testing::Values(RewritePath::kTape, RewritePath::kTreeReference),
                         [](const testing::TestParamInfo<RewritePath>& info) {
                             return info.param == RewritePath::kTape ? "Tape" : "Tree";
                         });

// Replacement works on the joined text: neither Hel nor lo is a keyword, but Hello! becomes
// Howdy!. The waits add up from the last release, not from the last piece, so the second entry
// says 100 + 50 = 150 ms.
TEST_P(StreamChunkTest, HoldsPiecesUntilASentenceEndsThenReleasesTheWholeTextReplaced) {
    Advance(100ms);
    Lines log;
    EXPECT_EQ(Feed(Chunk("Hel"), log), "");
    EXPECT_EQ(log, Lines{"📦 缓冲中: Hel (长度: 3, 距上次: 100ms)"});

    Advance(50ms);
    EXPECT_EQ(Feed(Chunk("lo"), log), "");
    EXPECT_EQ(log, Lines{"📦 缓冲中: Hello (长度: 5, 距上次: 150ms)"});
    EXPECT_EQ(buffer_.pendingText, "Hello");

    Advance(20ms);
    EXPECT_EQ(Feed(Chunk("!"), log), Released("Howdy!"));
    EXPECT_EQ(log, Lines{"🚀 刷新缓冲区 (包含句子结束符): Howdy!"});
    EXPECT_EQ(buffer_.pendingText, "");
    EXPECT_EQ(buffer_.lastFlush, mono_);

    // The next wait is counted from the release.
    Advance(200ms);
    EXPECT_EQ(Feed(Chunk("Next"), log), "");
    EXPECT_EQ(log, Lines{"📦 缓冲中: Next (长度: 4, 距上次: 200ms)"});
}

// With no sentence end and no time passing, length alone decides: 40 + 9 = 49 bytes stay, and one
// more makes 50 and goes. The entry for held text shows just its first 30 bytes, while the release
// entry shows all 50.
TEST_P(StreamChunkTest, ReleasesAtFiftyBytesButNotAtFortyNine) {
    Lines log;
    EXPECT_EQ(Feed(Chunk(std::string(40, 'a'))), "");
    EXPECT_EQ(Feed(Chunk(std::string(9, 'b')), log), "");
    EXPECT_EQ(log, Lines{"📦 缓冲中: " + std::string(30, 'a') + "... (长度: 49, 距上次: 0ms)"});

    EXPECT_EQ(Feed(Chunk("c"), log), Released(std::string(40, 'a') + std::string(9, 'b') + "c"));
    EXPECT_EQ(log, Lines{"🚀 刷新缓冲区 (达到最大长度 50): " + std::string(40, 'a') +
                         std::string(9, 'b') + "c"});
    EXPECT_EQ(buffer_.pendingText, "");
}

// The limit counts bytes, not characters. Each of these takes three in UTF-8, so 17 make 51, where
// 16 would make 48 and fall short. The log cut at 50 leaves 16 whole characters and two bytes of
// the last.
TEST_P(StreamChunkTest, SeventeenCjkCharactersAreReleasedByLengthAlone) {
    std::string text;
    for (int i = 0; i < 17; ++i) text += "汉";
    ASSERT_EQ(text.size(), 51u);
    Lines log;
    EXPECT_EQ(Feed(Chunk(text), log), Released(text));
    // The log cut counts bytes and ends inside the seventeenth character.
    EXPECT_EQ(log, Lines{"🚀 刷新缓冲区 (达到最大长度 51): " + text.substr(0, 50) + "..."});
}

TEST_P(StreamChunkTest, EachSentenceEndReleasesAndOtherPunctuationDoesNot) {
    struct Case {
        std::string piece;
        bool releases;
    };
    // With at most five bytes in the buffer and the clocks at rest, neither length nor time can
    // cause a release, so the result depends on the punctuation alone.
    const Case cases[] = {
        {"。", true}, {"！", true},  {"？", true}, {"\n", true},  {".", true},  {"!", true},
        {"?", true},  {"，", false}, {"…", false}, {"；", false}, {":", false}, {"\r", false},
    };
    for (const Case& c : cases) {
        // A piece that releases nothing stays in the buffer, so without this the next case would
        // start with the previous one's text.
        buffer_.pendingText.clear();
        EXPECT_EQ(Feed(Chunk("ab")), "");
        Lines log;
        const std::string out = Feed(Chunk(c.piece), log);
        if (c.releases) {
            EXPECT_EQ(out, Released("ab" + c.piece)) << c.piece;
            // Text from the upstream is escaped in the log: a line feed cannot end the entry.
            const std::string shown = c.piece == "\n" ? "\\x0a" : c.piece;
            EXPECT_EQ(log, Lines{"🚀 刷新缓冲区 (包含句子结束符): ab" + shown});
        } else {
            EXPECT_EQ(out, "") << c.piece;
            EXPECT_EQ(buffer_.pendingText, "ab" + c.piece);
        }
    }
}

// The buffer is not split at the stop: all of it goes, the unfinished sentence included, and
// keywords after the stop are replaced too.
TEST_P(StreamChunkTest, FullStopInsideAPieceReleasesTheLettersAfterIt) {
    EXPECT_EQ(Feed(Chunk("Hi")), "");
    EXPECT_EQ(Feed(Chunk(" there. And foo")), Released("Hi there. And bar"));
    EXPECT_EQ(buffer_.pendingText, "");
}

// Holding a piece does not restart the wait: a is held at 0 ms and b at exactly 300 ms, which is
// not yet over the limit. At 300.9 ms c releases all three, so the comparison is finer than the
// whole milliseconds shown in the entry.
TEST_P(StreamChunkTest, TimeoutNeedsStrictlyMoreThanThreeHundredMilliseconds) {
    EXPECT_EQ(Feed(Chunk("a")), "");
    Advance(300ms);
    Lines log;
    EXPECT_EQ(Feed(Chunk("b"), log), "");
    EXPECT_EQ(log, Lines{"📦 缓冲中: ab (长度: 2, 距上次: 300ms)"});

    // Just over: released, with the milliseconds truncated in the reason.
    Advance(900us);
    EXPECT_EQ(Feed(Chunk("c"), log), Released("abc"));
    EXPECT_EQ(log, Lines{"🚀 刷新缓冲区 (超时 300ms): abc"});
}

// The wait runs from the last release, here from the buffer's creation, and not from the first
// held piece. After a pause a single piece therefore goes out at once, and no later lo can
// complete this Hel to a keyword.
TEST_P(StreamChunkTest, FirstPieceAfterEightHundredMillisecondsIsReleasedAlone) {
    Advance(800ms);
    Lines log;
    EXPECT_EQ(Feed(Chunk("Hel"), log), Released("Hel"));
    EXPECT_EQ(log, Lines{"🚀 刷新缓冲区 (超时 800ms): Hel"});
}

TEST_P(StreamChunkTest, LastConditionThatHoldsNamesTheReason) {
    // These 50 bytes end in a stop, so length and sentence end both hold, and the sentence end is
    // named. After 400 ms more the timeout holds as well and is named instead.
    const std::string fifty = std::string(49, 'x') + ".";
    Lines log;
    EXPECT_EQ(Feed(Chunk(fifty), log), Released(fifty));
    EXPECT_EQ(log, Lines{"🚀 刷新缓冲区 (包含句子结束符): " + fifty});

    Advance(400ms);
    EXPECT_EQ(Feed(Chunk(fifty), log), Released(fifty));
    EXPECT_EQ(log, Lines{"🚀 刷新缓冲区 (超时 400ms): " + fifty});
}

TEST_P(StreamChunkTest, ChunksWithoutTextPassReencodedWithModelRestored) {
    // Set by hand, so that a chunk which touched the buffer would show. An empty content counts as
    // no text: the role chunk goes out at once, ahead of the held piece, with up replaced by
    // gpt-4o.
    buffer_.pendingText = "held";
    Lines log;
    EXPECT_EQ(
        Feed(
            R"(data: {"id":"c1","model":"up","choices":[{"index":0,"delta":{"role":"assistant","content":""}}]})",
            log),
        R"(data: {"choices":[{"delta":{"content":"","role":"assistant"},"index":0}],"id":"c1","model":"gpt-4o"})");
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(Feed(R"(data: {"choices":[],"usage":{"total_tokens":3}})"),
              R"(data: {"choices":[],"model":"gpt-4o","usage":{"total_tokens":3}})");
    EXPECT_EQ(buffer_.pendingText, "held");
    // The chunk that ends the choice takes the held text along, so no text follows it.
    EXPECT_EQ(
        Feed(
            R"(data: { "choices": [ {"index":0, "delta":{}, "finish_reason":"stop"} ], "model":"up" })",
            ""),
        R"(data: {"choices":[{"delta":{"content":"held"},"finish_reason":"stop","index":0}],"model":"up"})");
    EXPECT_EQ(buffer_.pendingText, "");
    // This time the finish chunk has no delta at all, so one is made to carry the held text.
    buffer_.pendingText = "more";
    EXPECT_EQ(
        Feed(R"(data: {"choices":[{"index":0,"finish_reason":"length"}]})", ""),
        R"(data: {"choices":[{"delta":{"content":"more"},"finish_reason":"length","index":0}]})");
    // Nothing held: a finish chunk passes as it is.
    EXPECT_EQ(Feed(R"(data: {"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})", ""),
              R"(data: {"choices":[{"delta":{},"finish_reason":"stop","index":0}]})");
}

// A held chunk is swallowed whole only when the text was all it carried; a finish reason,
// usage, tool-call deltas, reasoning or another choice's text go on without the held piece,
// so that they are not lost.
TEST_P(StreamChunkTest, HeldChunkPassesOnWhatElseItCarries) {
    struct Case {
        std::string line;
        std::string want;
    };
    // The `content` member is taken out of the line, not emptied, which leaves an empty delta
    // where it stood alone. The piece is then in the buffer and no longer in the line, so it is
    // not sent twice.
    const Case cases[] = {
        {R"(data: {"choices":[{"index":0,"delta":{"content":"Bye"}}],"usage":{"total_tokens":9}})",
         R"(data: {"choices":[{"delta":{},"index":0}],"model":"gpt-4o","usage":{"total_tokens":9}})"},
        {R"(data: {"choices":[{"index":0,"delta":{"content":"Bye","tool_calls":[{"index":0,"function":{"arguments":"{"}}]}}]})",
         R"(data: {"choices":[{"delta":{"tool_calls":[{"function":{"arguments":"{"},"index":0,"type":"function"}]},"index":0}],"model":"gpt-4o"})"},
        {R"(data: {"choices":[{"index":0,"delta":{"content":"Bye","reasoning_content":"foo"}}]})",
         R"(data: {"choices":[{"delta":{"reasoning_content":"foo"},"index":0}],"model":"gpt-4o"})"},
        {R"(data: {"choices":[{"index":0,"delta":{"content":"Bye","reasoning":"r"}}]})",
         R"(data: {"choices":[{"delta":{"reasoning":"r"},"index":0}],"model":"gpt-4o"})"},
        // The second choice's text is sent as it came, like the other choices of a release.
        {R"(data: {"choices":[{"index":0,"delta":{"content":"Bye"}},{"index":1,"delta":{"content":"foo"}}]})",
         R"(data: {"choices":[{"delta":{},"index":0},{"delta":{"content":"foo"},"index":1}],"model":"gpt-4o"})"},
    };
    for (const Case& c : cases) {
        buffer_.pendingText.clear();
        Lines log;
        EXPECT_EQ(Feed(c.line, log), c.want) << c.line;
        EXPECT_EQ(log, Lines{"📦 缓冲中: Bye (长度: 3, 距上次: 0ms)"});
        EXPECT_EQ(buffer_.pendingText, "Bye");
    }

    // A last piece that comes with its finish reason is released at once, whatever its size.
    buffer_.pendingText = "See ";
    Lines finish_log;
    EXPECT_EQ(
        Feed(
            R"(data: {"choices":[{"index":0,"delta":{"content":"you"},"finish_reason":"length"}]})",
            finish_log),
        R"(data: {"choices":[{"delta":{"content":"See you"},"finish_reason":"length","index":0}],"model":"gpt-4o"})");
    // See you has 7 bytes and no stop, and the clocks stand still, so the finish reason is what
    // releases it.
    EXPECT_EQ(finish_log, Lines{"🚀 刷新缓冲区 (finish_reason): See you"});
    EXPECT_EQ(buffer_.pendingText, "");

    // Role, id, null members and an empty reasoning are not worth a line of their own.
    buffer_.pendingText.clear();
    EXPECT_EQ(
        Feed(
            R"(data: {"id":"c1","choices":[{"index":0,"delta":{"role":"assistant","content":"Bye","reasoning_content":""},"finish_reason":null}],"usage":null})"),
        "");
    EXPECT_EQ(buffer_.pendingText, "Bye");
    // The held text goes out later in the synthetic chunk.
    EXPECT_NE(Flush("gpt-4o", false).find(R"("content":"Bye")"), std::string::npos);
}

TEST_P(StreamChunkTest, OnlyTheFirstChoiceWithTextFeedsTheBuffer) {
    // The foo held from choice 0 is joined to the text of choice 1, the first with any in the next
    // chunk: foo x. becomes bar x. There is one buffer for all choices, not one for each index.
    EXPECT_EQ(Feed(Chunk("foo")), "");
    // Released: the held text goes into the first choice with text; the other keeps its
    // own text, unreplaced.
    EXPECT_EQ(
        Feed(
            R"(data: {"choices":[{"index":0,"delta":{}},{"index":1,"delta":{"content":" x."}},{"index":2,"delta":{"content":"foo!"}}]})"),
        R"(data: {"choices":[{"delta":{},"index":0},{"delta":{"content":"bar x."},"index":1},{"delta":{"content":"foo!"},"index":2}],"model":"gpt-4o"})");
}

TEST_P(StreamChunkTest, ToolCallDeltasAreTypedAndMessageToolCallsLogged) {
    Lines log;
    EXPECT_EQ(
        Feed(R"(data: {"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"t"}]}}]})",
             log),
        R"(data: {"choices":[{"delta":{"tool_calls":[{"id":"t","index":0,"type":"function"}]},"index":0}],"model":"gpt-4o"})");
    EXPECT_TRUE(log.empty());

    // The count entry belongs to tool calls in a whole message and appears at info level; the
    // delta above wrote nothing even at debug. The type is added in both places.
    UseConfig(ConfigYaml("info"));
    log = CaptureLog([&] {
        EXPECT_EQ(
            Feed(R"(data: {"choices":[{"message":{"tool_calls":[{"id":"t"}]}}]})", ""),
            R"(data: {"choices":[{"message":{"tool_calls":[{"id":"t","type":"function"}]}}]})");
    });
    EXPECT_EQ(log, Lines{"🔧 响应包含工具调用: 1 个"});
}

// No model is added to null although one is given, and held text stays held. Spaces around it are
// dropped, because the document is written anew.
TEST_P(StreamChunkTest, NullDataLineComesBackAsNull) {
    buffer_.pendingText = "held";
    EXPECT_EQ(Feed("data: null"), "data: null");
    EXPECT_EQ(Feed("data:  null "), "data: null");
    EXPECT_EQ(buffer_.pendingText, "held");
}

TEST_P(StreamChunkTest, AnthropicEventsGetATopLevelModel) {
    EXPECT_EQ(Feed(R"(data: {"type": "ping"})", "claude-x"),
              R"(data: {"model":"claude-x","type":"ping"})");
    EXPECT_EQ(Feed(R"(data: {"type":"ping"})", ""), R"(data: {"type":"ping"})");
    // This event can carry the model twice, in the message and at the top, and both get the
    // client's name. With an empty model the first is left alone and the second is not added.
    EXPECT_EQ(
        Feed(R"(data: {"type":"message_start","message":{"model":"up","id":"m1"}})", "claude-x"),
        R"(data: {"message":{"id":"m1","model":"claude-x"},"model":"claude-x","type":"message_start"})");
    EXPECT_EQ(Feed(R"(data: {"type":"message_start","message":{"model":"up"}})", ""),
              R"(data: {"message":{"model":"up"},"type":"message_start"})");
    // Deltas other than non-empty text pass through without touching the buffer.
    EXPECT_EQ(
        Feed(
            R"(data: {"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{\"a\""}})",
            "claude-x"),
        R"(data: {"delta":{"partial_json":"{\"a\"","type":"input_json_delta"},"index":1,"model":"claude-x","type":"content_block_delta"})");
    // An empty text delta is no release, so it gets a plain data line without the event line that
    // a released one brings.
    EXPECT_EQ(
        Feed(AnthropicDelta(""), ""),
        R"(data: {"delta":{"text":"","type":"text_delta"},"index":0,"type":"content_block_delta"})");
    EXPECT_EQ(buffer_.pendingText, "");
}

TEST_P(StreamChunkTest, AnthropicTextDeltasAreBufferedAndReleasedWithTheirOwnEventLine) {
    Advance(10ms);
    Lines log;
    EXPECT_EQ(Feed(AnthropicDelta("Hello"), log, "claude-x"), "");
    EXPECT_EQ(log, Lines{"📦 缓冲中 [Anthropic]: Hello (长度: 5, 距上次: 10ms)"});
    EXPECT_EQ(
        Feed(AnthropicDelta(" foo."), log, "claude-x"),
        "event: content_block_delta\n"
        R"(data: {"delta":{"text":"Howdy bar.","type":"text_delta"},"index":0,"model":"claude-x","type":"content_block_delta"})");
    EXPECT_EQ(log, Lines{"🚀 刷新缓冲区 [Anthropic] (包含句子结束符): Howdy bar."});
    EXPECT_EQ(buffer_.pendingText, "");
    EXPECT_EQ(buffer_.lastFlush, mono_);
}

TEST_P(StreamChunkTest, NoLineAtInfoLevel) {
    UseConfig(ConfigYaml("info"));
    // The buffer from SetUp was built with the debug configuration, so a new one is needed to pick
    // up the info level. The calls below then cover a hold, a release and a flush.
    NewBuffer();
    Lines log = CaptureLog([&] {
        EXPECT_EQ(Feed(Chunk("Hello")), "");
        EXPECT_EQ(Feed(Chunk(" foo!")), Released("Howdy bar!"));
        EXPECT_EQ(Feed(Chunk("x")), "");
        EXPECT_NE(Flush("gpt-4o", false), "");
    });
    EXPECT_TRUE(log.empty());
}

// Pieces are still held and joined by the same rules. The foo pair is in this configuration too,
// so it is the switch that keeps it from being applied.
TEST_P(StreamChunkTest, WithReplacementOffTheBufferOnlyRegroups) {
    UseConfig(ConfigYaml("info", false));
    NewBuffer();
    EXPECT_EQ(Feed(Chunk("foo")), "");
    EXPECT_EQ(Feed(Chunk(" foo.")), Released("foo foo."));
}

TEST_P(StreamChunkTest, FlushWithNothingHeldWritesNothing) {
    Lines log = CaptureLog([&] {
        EXPECT_EQ(Flush("gpt-4o", false), "");
        EXPECT_EQ(Flush("gpt-4o", true), "");
    });
    EXPECT_TRUE(log.empty());
}

TEST_P(StreamChunkTest, FlushWritesASyntheticChunk) {
    EXPECT_EQ(Feed(Chunk("Hello")), "");
    // Moves the wall clock to 1700000002.5, which `created` gives in whole seconds, cut to
    // 1700000002.
    Advance(2500ms);
    const MonotonicTime released = buffer_.lastFlush;
    std::string out;
    Lines log = WithoutKeywordLines(CaptureLog([&] { out = Flush("", false); }));
    // Unlike a rewritten upstream chunk, the flushed one has a model member even when the model is
    // empty, and its text ends with the blank line that closes an event.
    EXPECT_EQ(out,
              R"(data: {"choices":[{"delta":{"content":"Howdy"},"index":0}],"created":1700000002,)"
              R"("id":"chatcmpl-buffer","model":"","object":"chat.completion.chunk"})"
              "\n\n");
    // This entry shows the text before replacement, while the entry of a release shows it after.
    EXPECT_EQ(log, Lines{"🔄 刷新缓冲区: Hello"});
    EXPECT_EQ(buffer_.pendingText, "");
    // The monotonic clock is 2.5 s past this value, so a flush that moved lastFlush would be
    // noticed.
    EXPECT_EQ(buffer_.lastFlush, released);
}

TEST_P(StreamChunkTest, FlushInAnthropicModeWritesAnEventWithoutModel) {
    buffer_.pendingText = std::string(40, 'a') + " Hello <b> \"q\" " + std::string(10, 'z');
    std::string out;
    Lines log = WithoutKeywordLines(CaptureLog([&] { out = Flush("claude-x", true); }));
    EXPECT_EQ(out,
              "event: content_block_delta\n"
              R"(data: {"delta":{"text":")" +
                  std::string(40, 'a') + R"( Howdy \u003cb\u003e \"q\" )" + std::string(10, 'z') +
                  R"(","type":"text_delta"},"index":0,"type":"content_block_delta"})"
                  "\n\n");
    // The cut falls after 50 bytes: the 40 letters, then 10 more up to the closing bracket of the
    // tag. The log keeps the brackets that the event writes as escapes.
    EXPECT_EQ(log, Lines{"🔄 刷新缓冲区: " + std::string(40, 'a') + " Hello <b>..."});
    EXPECT_EQ(buffer_.pendingText, "");
}

// No clock is given, so the buffer reads the real steady clock, and lastFlush can only be bounded
// by one reading before and one after. A null configuration is enough to build it.
TEST(SentenceBuffer, StartsEmptyAtTheCurrentTime) {
    const auto before = std::chrono::steady_clock::now();
    SentenceBuffer buffer(nullptr);
    EXPECT_EQ(buffer.pendingText, "");
    EXPECT_GE(buffer.lastFlush, before);
    EXPECT_LE(buffer.lastFlush, std::chrono::steady_clock::now());
}

}  // namespace
}  // namespace tavro
