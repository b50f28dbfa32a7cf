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

// These short names keep the form readable as the second entry of each table row. Here the
// upstream lines are OpenAI chunks and the client gets OpenAI chunks back.
constexpr auto kOpenAI = AnswerForm::kOpenAI;
// Anthropic events come in and Anthropic events go out, so block indexes are the upstream's own
// and are carried over unchanged.
constexpr auto kTransparent = AnswerForm::kAnthropicTransparent;
// OpenAI chunks come in and Anthropic events go out. The rewriter numbers the blocks itself here
// and must open and close them, which is why this form has the largest tables.
constexpr auto kConverted = AnswerForm::kAnthropicConverted;

// A step of a stream: the lines fed, or the end of the body when `end` is set, and the
// pieces that must come out for it.
struct Step {
    // One entry per upstream line, without its line break; an empty string stands for the blank
    // line between events. They are fed in this order, which matters because an event line or a
    // piece of text may be held for the line after it.
    std::vector<std::string> lines;
    // The pieces of the whole step in order, with the line breaks that end them. When a step feeds
    // several lines the table doesn't say which line gave which piece, so a case that cares about
    // that puts the lines in separate steps.
    Pieces want;
    // When set, OnEnd is called and `lines` is not read at all, so such steps leave it empty. The
    // default lets ordinary steps give just two members.
    bool end = false;
};

// One stream from its first line to its last. The tables fill this by position, so changing the
// order of the members would break or silently shift the rows.
struct Case {
    std::string name;
    AnswerForm form;
    // The model name the client should see. It replaces the upstream's, as when "up" becomes
    // "claude-x". With an empty name the transparent form writes no model, while the synthetic
    // OpenAI chunk still carries an empty one.
    std::string model;
    // The steps share one rewriter, so what an earlier step left held shows up in the expected
    // pieces of a later one. Taking a step out of the middle changes what the following ones must
    // expect.
    std::vector<Step> steps;
};

// Copies each piece into a string of its own. The result can then be compared with the expected
// vector in one go and doesn't depend on how long the rewriter's answer stays valid.
Pieces Collect(const StreamPieces& pieces) {
    Pieces out;
    for (size_t i = 0; i < pieces.size(); ++i) out.emplace_back(pieces[i]);
    return out;
}

// Both clocks stand still, so nothing in the expected output depends on how fast the test runs.
// The wall time is visible in two places: 1700000000 is the `created` value of a synthetic chunk,
// and the same time in nanoseconds, 1700000000000000000, follows "msg_" in the id of a converted
// message.
StreamClock FixedClock() {
    StreamClock clock;
    clock.monotonic_now = [] { return MonotonicTime(1000s); };
    clock.wall_now = [] { return WallTime(1700000000s); };
    return clock;
}

// Plays one case against a fresh rewriter, so no held text, open block or usage count can leak
// from one case or path into the next. The configuration is read when the rewriter is built and
// therefore has to be installed before this call.
void RunCase(const Case& c, RewritePath path) {
    StreamRewriter rewriter(c.form, c.model, configManager.Current(), FixedClock(), path);
    // The opening of a converted stream is checked on its own.
    Pieces start = Collect(rewriter.Start());
    // Only the converted form may give pieces before the first upstream line; for the other forms
    // an opening is a failure. Its pieces are not added to the first step, so the tables start
    // with what the first line yields.
    EXPECT_EQ(start.empty(), c.form != kConverted);
    for (size_t i = 0; i < c.steps.size(); ++i) {
        const Step& step = c.steps[i];
        Pieces got;
        if (step.end) {
            got = Collect(rewriter.OnEnd());
        } else {
            for (const std::string& line : step.lines) {
                // Collect returns owned strings that live as long as the loop, so it doesn't
                // matter that the rewriter's own answer is a temporary which may be gone before
                // the first pass.
                for (std::string& piece : Collect(rewriter.OnLine(line))) got.push_back(piece);
            }
        }
        // Compares the number, the order, the boundaries and the bytes of the pieces. Two events
        // joined into one piece would fail even though the client would receive the same bytes.
        // The check doesn't stop the case, so one wrong step can cause failures in later ones; the
        // lowest step number is the one to look at first.
        EXPECT_EQ(got, step.want) << "step " << i;
    }
}

// Each case runs with the tape rewrite the service uses and with the tree rewrite it is held
// to (the same for the forms that have only one).
void RunCases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        // Both paths are held to the same expected bytes, so a difference between them shows up as
        // a failure under just one of the two traces. A new row therefore has to hold for both.
        for (RewritePath path : {RewritePath::kTape, RewritePath::kTreeReference}) {
            // The trace lasts for this pass of the loop, and any failure inside RunCase is
            // reported with the case's name and its path. Without it a failure would give just the
            // step number.
            SCOPED_TRACE(c.name + (path == RewritePath::kTape ? " (tape)" : " (tree)"));
            RunCase(c, path);
        }
    }
}

class StreamRewriterTest : public testing::Test {
  protected:
    // Runs before each test and installs the configuration the tables are written against. Under
    // it "Hello" becomes "Howdy" and "foo" becomes "bar", and text is held until something like
    // "." or "!" ends a sentence. Tests that need another configuration install it over this one.
    void SetUp() override { UseConfig(ConfigYaml("info")); }
};

// The synthetic chunk that releases held text at the end of an OpenAI stream.
std::string Synthetic(std::string_view text, std::string_view model = "m") {
    // The text goes in between the quotes as it is, so a caller with quotes or backslashes must
    // pass it already escaped. The members are in alphabetical order because that is how the
    // rewriter writes objects, and the check is on bytes. An empty model is still written, as
    // "model":"", unlike in TextDelta.
    return R"(data: {"choices":[{"delta":{"content":")" + std::string(text) +
           R"("},"index":0}],"created":1700000000,"id":"chatcmpl-buffer","model":")" +
           std::string(model) + R"(","object":"chat.completion.chunk"})" + "\n\n";
}

// The content_block_delta event of an Anthropic release (a flush carries no model).
std::string TextDelta(std::string_view text, int index = 0, std::string_view model = "") {
    // The text is inserted without escaping. The index is an int, so the case with the index 1e19
    // writes its event out in full rather than using this helper.
    std::string event =
        "event: content_block_delta\n"
        R"(data: {"delta":{"text":")" +
        std::string(text) + R"(","type":"text_delta"},"index":)" + std::to_string(index);
    // The model goes between "index" and "type" to keep the members sorted. With index 0 and
    // "claude-x" the data ends in "index":0,"model":"claude-x","type":"content_block_delta"}, and
    // with no model the "type" follows the index directly.
    if (!model.empty()) event += R"(,"model":")" + std::string(model) + "\"";
    return event + R"(,"type":"content_block_delta"})" + "\n\n";
}

// Released text leaves inside the chunk that completes the sentence, not in a chunk of its own.
// "Hello" gives no piece; " foo." then makes the held text "Hello foo.", which goes out as "Howdy
// bar." in the second chunk. A synthetic chunk is needed only where no upstream chunk is left to
// carry the text, at the end marker or at the end of the body.
TEST_F(StreamRewriterTest, OpenAIForm) {
    // A chunk is dropped when its text is held and nothing else in it matters to the client. When
    // it also carries usage or another choice's text it still passes, with the held content taken
    // out of its delta: "Hel" disappears and leaves "delta":{}. An event line waits for the next
    // piece and is lost if its chunk is dropped; of two event lines in a row the second one wins.
    // A line that can't be rewritten as an object passes byte for byte, including the trailing
    // space after the end marker.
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

// Text has to reach the client before the event that closes its block or the message, so the stop
// and delta events of these cases yield two pieces, the held text first. The waiting event line
// stays with the event it came with: it is written in front of content_block_stop, not in front of
// the flushed text.
TEST_F(StreamRewriterTest, AnthropicTransparentForm) {
    // A flush uses the index of the block the text came from, not that of the event that caused
    // it. "Hi" from block 1 stays held while an input_json_delta for block 2 passes, and then
    // leaves with index 1 before message_delta. In message_start the model is set twice, inside
    // the message and at the top level. The last case uses the index 1e19, which is beyond a
    // signed 64-bit integer, to show that it comes out as 10000000000000000000 and is not cut or
    // rounded.
    RunCases({
        {"held text leaves before its block closes",
         kTransparent,
         "claude-x",
         {
             {{"event: message_start",
               R"(data: {"type":"message_start","message":{"model":"up","id":"m1"}})"},
              // Clients read the model from the message inside message_start.
              {"event: message_start\n"
               R"(data: {"message":{"id":"m1","model":"claude-x"},"model":"claude-x","type":"message_start"})"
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
        {"an index of any size is carried over as written; no model name, none written",
         kTransparent,
         "",
         {
             {{R"(data: {"type":"message_start","message":{"model":"up"}})"},
              {R"(data: {"message":{"model":"up"},"type":"message_start"})"
               "\n\n"}},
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

// The events of a converted stream, written as the converter writes them.
std::string Event(std::string_view name, std::string_view data) {
    // Gives the event line, the data line and the closing blank line as one string, because the
    // rewriter returns them as one piece. The data is taken as finished JSON and must already have
    // its members in sorted order.
    return "event: " + std::string(name) + "\ndata: " + std::string(data) + "\n\n";
}

std::string TextStart(int index) {
    // The block opens with empty text. The text itself always follows in a TextDelta, even when it
    // was complete at the time the block opened.
    return Event("content_block_start", R"({"content_block":{"text":"","type":"text"},"index":)" +
                                            std::to_string(index) +
                                            R"(,"type":"content_block_start"})");
}

std::string ThinkingStart(int index) {
    // The signature is expected to be present but empty, and no later event in these tables fills
    // it.
    return Event("content_block_start",
                 R"({"content_block":{"signature":"","thinking":"","type":"thinking"},"index":)" +
                     std::to_string(index) + R"(,"type":"content_block_start"})");
}

std::string ThinkingDelta(int index, std::string_view text) {
    return Event("content_block_delta", R"({"delta":{"thinking":")" + std::string(text) +
                                            R"(","type":"thinking_delta"},"index":)" +
                                            std::to_string(index) +
                                            R"(,"type":"content_block_delta"})");
}

std::string ToolStart(int index, std::string_view id, std::string_view name) {
    // The input is an empty object whatever the call's arguments are; those follow as JsonDelta
    // pieces. The id and the name are not escaped here, so an id containing a quote has to be
    // passed with its backslash.
    return Event("content_block_start",
                 R"({"content_block":{"id":")" + std::string(id) + R"(","input":{},"name":")" +
                     std::string(name) + R"(","type":"tool_use"},"index":)" +
                     std::to_string(index) + R"(,"type":"content_block_start"})");
}

// `json` is the piece as it stands inside the JSON string (escaped).
std::string JsonDelta(int index, std::string_view json) {
    // The arguments are a string that holds JSON, so their own quotes carry backslashes. For
    // {"city": the caller passes {\"city\": and the event contains "partial_json":"{\"city\":". A
    // single piece need not be valid JSON, as the client joins the pieces of a block.
    return Event("content_block_delta", R"({"delta":{"partial_json":")" + std::string(json) +
                                            R"(","type":"input_json_delta"},"index":)" +
                                            std::to_string(index) +
                                            R"(,"type":"content_block_delta"})");
}

std::string BlockStop(int index) {
    // Needs just the index, since the event is the same for text, thinking and tool blocks.
    return Event("content_block_stop",
                 R"({"index":)" + std::to_string(index) + R"(,"type":"content_block_stop"})");
}

// message_delta and message_stop.
Pieces MessageEnd(std::string_view stop = "end_turn",
                  std::string_view usage = R"({"output_tokens":0})") {
    // Two pieces, as the rewriter returns the events separately. The usage is JSON text and goes
    // in without quotes, whereas the stop reason is quoted here. The defaults describe a stream
    // that gave neither a finish reason nor a usage chunk: the message then ends with "end_turn"
    // and an output count of 0.
    return {
        Event("message_delta", R"({"delta":{"stop_reason":")" + std::string(stop) +
                                   R"(","stop_sequence":null},"type":"message_delta","usage":)" +
                                   std::string(usage) + "}"),
        Event("message_stop", R"({"type":"message_stop"})")};
}

Pieces Join(std::initializer_list<Pieces> parts) {
    Pieces all;
    // Keeps the order of the parts and the pieces in them. It lets a row put its own block events
    // in front of the two that MessageEnd returns.
    for (const Pieces& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// A chunk whose first choice's delta carries `calls` (a JSON array text).
std::string ToolChunk(std::string_view calls) {
    // The four closing brackets end the delta, the choice, the choices array and the chunk. The
    // chunk has no finish reason and no content, so whatever comes out for it is due to the calls,
    // or to text held before it.
    return R"(data: {"choices":[{"index":0,"delta":{"tool_calls":)" + std::string(calls) + "}}]}";
}

// Checks the opening first, because RunCase looks no further than whether there is one.
TEST_F(StreamRewriterTest, AnthropicConvertedForm) {
    // No path is given here, so this rewriter uses the constructor's default, unlike those built
    // by RunCase.
    StreamRewriter rewriter(kConverted, "claude-x", configManager.Current(), FixedClock());
    // Start is called before any upstream line, so the counts can't be known yet and are written
    // as 0. The real ones go out in message_delta at the end of the stream, which is why the later
    // cases check usage there.
    EXPECT_EQ(
        Collect(rewriter.Start()),
        (Pieces{
            Event("message_start",
                  R"({"message":{"content":[],"id":"msg_1700000000000000000","model":"claude-x",)"
                  R"("role":"assistant","stop_reason":null,"stop_sequence":null,"type":"message",)"
                  R"("usage":{"input_tokens":0,"output_tokens":0}},"type":"message_start"})"),
            Event("ping", R"({"type":"ping"})")}));

    // Blocks are numbered from 0 as they open, one is open at a time, and none opens without
    // something to carry. Interleaved tool calls must therefore wait: call 1 is kept back until
    // the arguments of call 0, {"x": and [1]}, form complete JSON, and then leaves with its own
    // pieces joined. The "}" inside its string must not count as the end. Usage and finish reason
    // give no event but are kept for message_delta, where 50 prompt tokens with 30 cached become
    // 20 input tokens and 30 read from the cache.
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
              {TextStart(0), TextDelta("Howdy [DONE].")}},
             // Event lines are not held in this form, and other lines pass as they came.
             {{"event: x", ": ping"}, {"event: x\n\n", ": ping\n\n"}},
             {{R"(data: {"choices":[{"index":0,"delta":{"content":"foo"}}]})"}, {}},
             {{"data: [DONE]"}, Join({{TextDelta("bar"), BlockStop(0)}, MessageEnd()})},
             {{}, {}, true},
         }},
        {"held text leaves with the finish_reason chunk, whose reason and usage close the message",
         kConverted,
         "claude-x",
         {
             {{R"(data: {"choices":[{"index":0,"delta":{"content":"foo"}}]})"}, {}},
             {{R"(data: {"choices":[{"index":0,"delta":{},"finish_reason":"length"}]})"},
              {TextStart(0), TextDelta("bar")}},
             {{R"(data: {"choices":[],"usage":{"prompt_tokens":21,"completion_tokens":9,"total_tokens":30}})"},
              {}},
             {{"data: [DONE]"},
              Join({{BlockStop(0)},
                    MessageEnd("max_tokens", R"({"input_tokens":21,"output_tokens":9})")})},
         }},
        {"a body that ends without an end marker closes its block but not the message",
         kConverted,
         "claude-x",
         {
             {{R"(data: {"choices":[{"index":0,"delta":{"content":"foo"}}]})"}, {}},
             {{}, {TextStart(0), TextDelta("bar"), BlockStop(0)}, true},
         }},
        {"tool calls split over several deltas, one block each, after the text",
         kConverted,
         "claude-x",
         {
             {{R"(data: {"choices":[{"index":0,"delta":{"content":"Let me look."}}]})"},
              {TextStart(0), TextDelta("Let me look.")}},
             {{R"(data: {"choices":[{"index":0,"delta":{"content":" foo"}}]})"}, {}},
             // Held text ends the text block before the first tool block opens.
             {{ToolChunk(
                  R"([{"index":0,"id":"call_1","type":"function","function":{"name":"get_weather","arguments":""}}])")},
              {TextDelta(" bar"), BlockStop(0), ToolStart(1, "call_1", "get_weather")}},
             {{ToolChunk(R"([{"index":0,"function":{"arguments":"{\"city\":"}}])"),
               ToolChunk(R"([{"index":0,"function":{"arguments":" \"Paris\"}"}}])")},
              {JsonDelta(1, R"({\"city\":)"), JsonDelta(1, R"( \"Paris\"})")}},
             {{ToolChunk(
                  R"([{"index":1,"id":"call_2","type":"function","function":{"name":"now","arguments":"{}"}}])")},
              {BlockStop(1), ToolStart(2, "call_2", "now"), JsonDelta(2, "{}")}},
             {{R"(data: {"choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})",
               R"(data: {"choices":[],"usage":{"completion_tokens":17}})"},
              {}},
             {{"data: [DONE]"},
              Join({{BlockStop(2)}, MessageEnd("tool_use", R"({"output_tokens":17})")})},
         }},
        {"pieces of two calls interleaved: the second block waits until the first one's "
         "arguments are whole",
         kConverted,
         "claude-x",
         {
             {{ToolChunk(R"([{"index":0,"id":"a","function":{"name":"f","arguments":""}},)"
                         R"({"index":1,"id":"b","function":{"name":"g","arguments":""}}])")},
              {ToolStart(0, "a", "f")}},
             {{ToolChunk(R"([{"index":0,"function":{"arguments":"{\"x\":"}}])"),
               ToolChunk(R"([{"index":1,"function":{"arguments":"{\"y\":"}}])")},
              {JsonDelta(0, R"({\"x\":)")}},
             {{ToolChunk(R"([{"index":1,"function":{"arguments":"\"}\"}"}}])")}, {}},
             {{ToolChunk(R"([{"index":0,"function":{"arguments":"[1]}"}}])")},
              {JsonDelta(0, "[1]}"), BlockStop(0), ToolStart(1, "b", "g"),
               JsonDelta(1, R"({\"y\":\"}\"})")}},
             {{"data: [DONE]"}, Join({{BlockStop(1)}, MessageEnd()})},
         }},
        {"a call kept back is given out whole at the end; so is text after the tool calls",
         kConverted,
         "claude-x",
         {
             {{ToolChunk(
                  R"([{"index":0,"id":"a","function":{"name":"f","arguments":"{\"q\":"}},)"
                  R"({"index":1,"id":"b","function":{"name":"g","arguments":"not json"}}])")},
              {ToolStart(0, "a", "f"), JsonDelta(0, R"({\"q\":)")}},
             {{R"(data: {"choices":[{"index":0,"delta":{"content":"Done."}}]})"}, {}},
             {{"data: [DONE]"},
              Join({{BlockStop(0), ToolStart(1, "b", "g"), JsonDelta(1, "not json"), BlockStop(1),
                     TextStart(2), TextDelta("Done.", 2), BlockStop(2)},
                    MessageEnd()})},
         }},
        {"reasoning, then text, then a tool call, each in a block of its own; reasoning is "
         "neither held nor replaced, and after a call has begun it is kept back before late text",
         kConverted,
         "claude-x",
         {
             {{R"(data: {"choices":[{"index":0,"delta":{"role":"assistant","reasoning_content":"Hello"}}]})",
               R"(data: {"choices":[{"index":0,"delta":{"reasoning_content":", foo"}}]})"},
              {ThinkingStart(0), ThinkingDelta(0, "Hello"), ThinkingDelta(0, ", foo")}},
             {{R"(data: {"choices":[{"index":0,"delta":{"content":"Hello.","reasoning_content":null}}]})"},
              {BlockStop(0), TextStart(1), TextDelta("Howdy.", 1)}},
             {{R"(data: {"choices":[{"index":0,"delta":{"content":" foo"}}]})"}, {}},
             {{ToolChunk(R"([{"index":0,"id":"c","function":{"name":"f","arguments":"{}"}}])")},
              {TextDelta(" bar", 1), BlockStop(1), ToolStart(2, "c", "f"), JsonDelta(2, "{}")}},
             {{R"(data: {"choices":[{"index":0,"delta":{"content":"Done."}}]})",
               R"(data: {"choices":[{"index":0,"delta":{"reasoning":"late"}}]})",
               R"(data: {"choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})"},
              {}},
             {{"data: [DONE]"},
              Join({{BlockStop(2), ThinkingStart(3), ThinkingDelta(3, "late"), BlockStop(3),
                     TextStart(4), TextDelta("Done.", 4), BlockStop(4)},
                    MessageEnd("tool_use")})},
         }},
        {"reasoning only, under either name (reasoning_content first)",
         kConverted,
         "claude-x",
         {
             {{R"(data: {"choices":[{"index":0,"delta":{"reasoning":"a"}}]})",
               R"(data: {"choices":[{"index":0,"delta":{"reasoning_content":"b","reasoning":"x"},"finish_reason":"stop"}]})"},
              {ThinkingStart(0), ThinkingDelta(0, "a"), ThinkingDelta(0, "b")}},
             {{"data: [DONE]"}, Join({{BlockStop(0)}, MessageEnd()})},
         }},
        {"held text goes out before reasoning opens its block, also from the same chunk",
         kConverted,
         "claude-x",
         {
             {{R"(data: {"choices":[{"index":0,"delta":{"content":"Hello."}}]})",
               R"(data: {"choices":[{"index":0,"delta":{"content":" foo"}}]})"},
              {TextStart(0), TextDelta("Howdy.")}},
             {{R"(data: {"choices":[{"index":0,"delta":{"reasoning_content":"wait"}}]})"},
              {TextDelta(" bar"), BlockStop(0), ThinkingStart(1), ThinkingDelta(1, "wait")}},
             {{R"(data: {"choices":[{"index":0,"delta":{"content":"ok","reasoning_content":"more"}}]})"},
              {BlockStop(1), TextStart(2), TextDelta("ok", 2), BlockStop(2), ThinkingStart(3),
               ThinkingDelta(3, "more")}},
             {{}, {BlockStop(3)}, true},
         }},
        {"the usage chunk fills message_delta, cached tokens apart, and is no event; no content, "
         "no block",
         kConverted,
         "claude-x",
         {
             {{R"(data: {"choices":[{"index":0,"delta":{"role":"assistant","content":""}}]})",
               R"(data: {"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})",
               R"(data: {"choices":[],"usage":{"prompt_tokens":50,"completion_tokens":7,"prompt_tokens_details":{"cached_tokens":30}}})"},
              {}},
             {{"data: [DONE]"},
              MessageEnd("end_turn",
                         R"({"cache_read_input_tokens":30,"input_tokens":20,"output_tokens":7})")},
         }},
    });

    // Each finish reason maps as in whole answers; the last one given counts.
    const std::pair<std::string, std::string> reasons[] = {
        {"stop", "end_turn"},          {"length", "max_tokens"}, {"tool_calls", "tool_use"},
        {"content_filter", "refusal"}, {"null", "end_turn"},
    };
    // The text "ok!" ends a sentence and so leaves with its chunk, in the first step. The finish
    // reason yields nothing at that point and first becomes visible in the message_delta that the
    // end marker brings.
    for (const auto& [finish, stop] : reasons) {
        // A null reason has to stand in the chunk as the JSON literal, not as the string "null".
        // It counts as no reason given, hence the same "end_turn" as a stream that never names
        // one.
        const std::string quoted = finish == "null" ? finish : "\"" + finish + "\"";
        // A table of one row is run per reason, so each gets a fresh rewriter and a trace that
        // names it.
        RunCases({{"finish_reason " + finish,
                   kConverted,
                   "claude-x",
                   {{{R"(data: {"choices":[{"index":0,"delta":{"content":"ok!"},"finish_reason":)" +
                      quoted + "}]}"},
                     {TextStart(0), TextDelta("ok!")}},
                    {{"data: [DONE]"}, Join({{BlockStop(0)}, MessageEnd(stop)})}}}});
    }
}

// Chunks where reading the tape could part from reading the tree: text the buffer changed in
// a choice other than the first, deltas that are no object, numbers and strings in the
// upstream's own spelling, repeated keys, and events that are no OpenAI chunk.
TEST_F(StreamRewriterTest, AnthropicConvertedFormOddChunks) {
    // Usage adds up over chunks: a cached count of 5 from one chunk survives a later chunk that
    // gives just the other counts. Numbers are computed, so 1e2 less 2.5E1 gives 75. With 1e308
    // and -1e308 the difference would exceed the range of a double, and the prompt count is kept
    // as it is, since infinity can't be written in JSON. A lone surrogate or a bad byte becomes
    // U+FFFD. In the call list, "x" takes place 0, so the call after it has index 1 and the next
    // chunk's index 1 continues it.
    RunCases({
        {"a finishing choice whose delta is no object takes the held text",
         kConverted,
         "claude-x",
         {
             {{R"(data: {"choices":[{"delta":{"content":"foo"}}]})"}, {}},
             {{R"(data: {"choices":[{"delta":5,"finish_reason":"length"}]})"},
              {TextStart(0), TextDelta("bar")}},
             {{"data: [DONE]"}, Join({{BlockStop(0)}, MessageEnd("max_tokens")})},
         }},
        {"only the first choice is read, also when the buffer took another one's text",
         kConverted,
         "claude-x",
         {
             {{R"(data: {"choices":["x",{"delta":{"content":"Hi."}}]})"}, {}},
             {{R"(data: {"choices":[{"delta":{"content":""}},{"delta":{"content":"foo"}}]})"}, {}},
             {{R"(data: {"choices":[{"delta":{}},{"finish_reason":"stop"}]})"}, {}},
             {{"data: [DONE]"}, MessageEnd()},
         }},
        {"held text leaves a chunk that carries usage, which still counts",
         kConverted,
         "claude-x",
         {
             {{R"(data: {"choices":[{"delta":{"content":"foo"}}],"usage":{"completion_tokens":3}})"},
              {}},
             {{"data: [DONE]"},
              Join({{TextStart(0), TextDelta("bar"), BlockStop(0)},
                    MessageEnd("end_turn", R"({"output_tokens":3})")})},
         }},
        {"counts in any spelling are written in the writer's; counts that are no number pass",
         kConverted,
         "claude-x",
         {
             {{R"(data: {"choices":[],"usage":{"prompt_tokens":1e2,"completion_tokens":-0,"prompt_tokens_details":{"cached_tokens":2.5E1}}})"},
              {}},
             {{"data: [DONE]"},
              MessageEnd("end_turn",
                         R"({"cache_read_input_tokens":25,"input_tokens":75,"output_tokens":-0})")},
         }},
        {"a count less the cached ones that overflows keeps the prompt's count, and the event "
         "goes out",
         kConverted,
         "claude-x",
         {
             {{R"(data: {"choices":[],"usage":{"prompt_tokens":1e308,"prompt_tokens_details":{"cached_tokens":-1e308}}})"},
              {}},
             {{"data: [DONE]"},
              MessageEnd(
                  "end_turn",
                  R"({"cache_read_input_tokens":-1e+308,"input_tokens":1e+308,"output_tokens":0})")},
         }},
        {"counts that are no number",
         kConverted,
         "claude-x",
         {
             {{R"(data: {"choices":[],"usage":{"prompt_tokens_details":{"cached_tokens":5}}})",
               R"(data: {"choices":[],"usage":{"prompt_tokens":"7","completion_tokens":{"b":1,"a":[true,null]}}})"},
              {}},
             {{"data: [DONE]"},
              MessageEnd(
                  "end_turn",
                  R"({"cache_read_input_tokens":5,"input_tokens":"7","output_tokens":{"a":[true,null],"b":1}})")},
         }},
        {"escapes and bad UTF-8 in reasoning, names and arguments; calls without an index count "
         "by their place",
         kConverted,
         "claude-x",
         {
             {{"data: {\"choices\":[{\"delta\":{\"reasoning\":\"a\\u003cb\\ud800 \xff\"}}]}"},
              {ThinkingStart(0), ThinkingDelta(0, "a\\u003cb\xEF\xBF\xBD \xEF\xBF\xBD")}},
             {{ToolChunk("[\"x\",{\"id\":\"i\\\"d\",\"function\":{\"name\":\"f\\u00e9\","
                         "\"arguments\":\"{\\\"a\\\":\\\"\xfe\\\"}\"}}]")},
              {BlockStop(0), ToolStart(1, "i\\\"d", "f\xC3\xA9"),
               JsonDelta(1, "{\\\"a\\\":\\\"\xEF\xBF\xBD\\\"}")}},
             {{ToolChunk(R"([{"index":1,"function":{"arguments":"x"}}])")}, {JsonDelta(1, "x")}},
             {{"data: [DONE]"}, Join({{BlockStop(1)}, MessageEnd()})},
         }},
        {"of repeated keys the last counts",
         kConverted,
         "claude-x",
         {
             {{R"(data: {"choices":[{"delta":{"content":"a"}}],"choices":[{"delta":{"content":"Yes.","content":"No."},"finish_reason":"stop","finish_reason":"length"}]})"},
              {TextStart(0), TextDelta("No.")}},
             {{"data: [DONE]"}, Join({{BlockStop(0)}, MessageEnd("max_tokens")})},
         }},
        {"an event that is no OpenAI chunk is rewritten as in the transparent form",
         kConverted,
         "claude-x",
         {
             {{R"(data: {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hello."}})",
               R"(data: {"choices":{},"usage":{"completion_tokens":4}})"},
              {TextDelta("Howdy.", 0, "claude-x")}},
             {{"data: [DONE]"}, MessageEnd("end_turn", R"({"output_tokens":4})")},
         }},
    });
}

// A response.output_text.delta event as the rewriter writes it (members sorted).
std::string ResponsesDelta(std::string_view text, int sequence, int content_index = 0) {
    // The sequence number is a parameter because a flush repeats that of the last event held: "
    // foo" with number 6 is flushed as " bar" with number 6, before the done event with number 7.
    // The item id and output index are fixed, so two events from this helper belong to different
    // parts only if their content index differs.
    return Event("response.output_text.delta",
                 R"({"content_index":)" + std::to_string(content_index) + R"(,"delta":")" +
                     std::string(text) +
                     R"(","item_id":"msg_1","output_index":0,"sequence_number":)" +
                     std::to_string(sequence) + R"(,"type":"response.output_text.delta"})");
}

// The upstream's line of the same event.
std::string ResponsesDeltaLine(std::string_view text, int sequence, int content_index = 0) {
    // The members are deliberately not in sorted order here, while ResponsesDelta has them sorted.
    // The line has no event line with it; a row that wants one adds it in front.
    return R"(data: {"type":"response.output_text.delta","item_id":"msg_1","output_index":0,"content_index":)" +
           std::to_string(content_index) + R"(,"delta":")" + std::string(text) +
           R"(","sequence_number":)" + std::to_string(sequence) + "}";
}

TEST_F(StreamRewriterTest, ResponsesForm) {
    // Declared inside the test, as the forms at the top of the file cover the chat and message
    // streams alone.
    constexpr auto kResponses = AnswerForm::kResponses;
    // Deltas are held like chat text, but events that repeat the whole text, such as the done and
    // completed events, are replaced in one go: "Hello foo. foo" becomes "Howdy bar. bar" although
    // its last word ends no sentence. Both ways must give the client the same text. A part of type
    // refusal keeps its "foo". A flush writes its own event line even if the upstream sent none.
    // When a delta for content index 1 arrives while text of index 0 is held, the old text goes
    // first and the new one is then held in its turn.
    RunCases({
        {"model restored in response objects; text held, released, flushed before its done "
         "event; whole texts replaced as a whole",
         kResponses,
         "gpt-x",
         {
             {{"event: response.created",
               R"(data: {"type":"response.created","sequence_number":0,"response":{"id":"resp_1","model":"up","output":[],"status":"in_progress"}})"},
              {Event(
                  "response.created",
                  R"({"response":{"id":"resp_1","model":"gpt-x","output":[],"status":"in_progress"},"sequence_number":0,"type":"response.created"})")}},
             // The event line goes with its held data line.
             {{"event: response.output_text.delta", ResponsesDeltaLine("Hello", 4)}, {}},
             {{"event: response.output_text.delta", ResponsesDeltaLine(" foo.", 5)},
              {ResponsesDelta("Howdy bar.", 5)}},
             {{"event: response.output_text.delta", ResponsesDeltaLine(" foo", 6)}, {}},
             {{"event: response.output_text.done",
               R"(data: {"type":"response.output_text.done","item_id":"msg_1","output_index":0,"content_index":0,"text":"Hello foo. foo","sequence_number":7})"},
              {ResponsesDelta(" bar", 6),
               Event(
                   "response.output_text.done",
                   R"({"content_index":0,"item_id":"msg_1","output_index":0,"sequence_number":7,"text":"Howdy bar. bar","type":"response.output_text.done"})")}},
             {{"event: response.content_part.done",
               R"(data: {"type":"response.content_part.done","item_id":"msg_1","output_index":0,"content_index":0,"part":{"type":"output_text","text":"Hello foo. foo","annotations":[]},"sequence_number":8})"},
              {Event(
                  "response.content_part.done",
                  R"({"content_index":0,"item_id":"msg_1","output_index":0,"part":{"annotations":[],"text":"Howdy bar. bar","type":"output_text"},"sequence_number":8,"type":"response.content_part.done"})")}},
             {{"event: response.completed",
               R"(data: {"type":"response.completed","sequence_number":9,"response":{"id":"resp_1","model":"up","output":[{"type":"reasoning","summary":[]},{"type":"message","id":"msg_1","content":[{"type":"output_text","text":"Hello foo. foo"},{"type":"refusal","refusal":"foo"}]}]}})"},
              {Event(
                  "response.completed",
                  R"({"response":{"id":"resp_1","model":"gpt-x","output":[{"summary":[],"type":"reasoning"},{"content":[{"text":"Howdy bar. bar","type":"output_text"},{"refusal":"foo","type":"refusal"}],"id":"msg_1","type":"message"}]},"sequence_number":9,"type":"response.completed"})")}},
             {{}, {}, true},
         }},
        {"held text goes out before another part's delta, before any other event, and at the end",
         kResponses,
         "",
         {
             {{ResponsesDeltaLine("foo", 1)}, {}},
             {{ResponsesDeltaLine("foo", 2, 1)}, {ResponsesDelta("bar", 1)}},
             {{R"(data: {"type":"response.function_call_arguments.delta","delta":"{"})"},
              {ResponsesDelta("bar", 2, 1),
               R"(data: {"delta":"{","type":"response.function_call_arguments.delta"})"
               "\n\n"}},
             {{ResponsesDeltaLine("Hel", 3)}, {}},
             {{}, {ResponsesDelta("Hel", 3)}, true},
         }},
        {"an output item's parts are replaced; other lines pass",
         kResponses,
         "gpt-x",
         {
             {{R"(data: {"type":"response.output_item.done","item":{"type":"message","content":[{"type":"output_text","text":"foo"}]}})"},
              {R"(data: {"item":{"content":[{"text":"bar","type":"output_text"}],"type":"message"},"type":"response.output_item.done"})"
               "\n\n"}},
             {{": keep-alive", "data: {broken"}, {": keep-alive\n\n", "data: {broken\n\n"}},
         }},
    });
}

// Events as upstreams may write them: the part a delta belongs to named in other spellings,
// missing or as objects; repeated keys, escapes, other kinds where objects are expected.
TEST_F(StreamRewriterTest, ResponsesFormOddEvents) {
    // What is at stake is whether two deltas belong to the same part. If equal places were taken
    // as different, the text would be flushed too early and a word split over two deltas would
    // miss its replacement; if different places were taken as equal, text would move from one part
    // into another.
    constexpr auto kResponses = AnswerForm::kResponses;
    // The start of an event, up to and including the comma after its type. Each row adds the other
    // members and the closing brace, which leaves it free to drop a member, repeat one or give it
    // an unusual value.
    const std::string delta = R"(data: {"type":"response.output_text.delta",)";
    RunCases({
        {"places are compared as values: equal numbers and texts in any spelling, objects by "
         "their members, a missing one as null",
         kResponses,
         "",
         {
             {{delta + R"("item_id":"msg_1","output_index":0,"content_index":0,"delta":"foo"})"},
              {}},
             {{delta +
               R"("item_id":"msg_\u0031","output_index":0.0,"content_index":-0,"delta":" foo"})"},
              {}},
             // An empty or missing delta passes by itself and leaves the held text alone.
             {{delta + R"("item_id":"msg_1","output_index":0,"content_index":0,"delta":""})",
               delta + R"("item_id":"msg_1","output_index":0,"content_index":0,"delta":7})"},
              {R"(data: {"content_index":0,"delta":"","item_id":"msg_1","output_index":0,"type":"response.output_text.delta"})"
               "\n\n",
               R"(data: {"content_index":0,"delta":7,"item_id":"msg_1","output_index":0,"type":"response.output_text.delta"})"
               "\n\n"}},
             {{delta + R"("item_id":"msg_1","output_index":1e0,"content_index":0,"delta":"x"})"},
              {Event(
                  "response.output_text.delta",
                  R"({"content_index":-0,"delta":"bar bar","item_id":"msg_1","output_index":0,"type":"response.output_text.delta"})")}},
             {{delta +
               R"("item_id":{"a":1,"b":[2]},"output_index":1,"content_index":null,"delta":"y"})"},
              {Event(
                  "response.output_text.delta",
                  R"({"content_index":0,"delta":"x","item_id":"msg_1","output_index":1,"type":"response.output_text.delta"})")}},
             {{delta + R"("item_id":{"b":[2.0],"a":1},"output_index":1,"delta":"z."})"},
              {R"(data: {"delta":"yz.","item_id":{"a":1,"b":[2]},"output_index":1,"type":"response.output_text.delta"})"
               "\n\n"}},
         }},
        {"a held event keeps what was rewritten in it; repeated keys count once, the last",
         kResponses,
         "gpt-x",
         {
             {{delta +
               R"("delta":"Hel","delta":"Hello","response":{"model":"up","output":[{"content":[{"type":"output_text","text":"foo"}]}]},"n":1E2})"},
              {}},
             {{"data: null"},
              {Event(
                   "response.output_text.delta",
                   R"({"delta":"Howdy","n":100,"response":{"model":"gpt-x","output":[{"content":[{"text":"bar","type":"output_text"}]}]},"type":"response.output_text.delta"})"),
               "data: null\n\n"}},
             {{delta + R"("delta":"f\u006fo \"<q>\"","type":"response.output_text.delta"})"}, {}},
             {{R"(data: {"type":"response.output_text.done","text":"foo","part":{"type":"output_text","text":"foo"}})"},
              {Event("response.output_text.delta",
                     R"({"delta":"bar \"\u003cq\u003e\"","type":"response.output_text.delta"})"),
               R"(data: {"part":{"text":"foo","type":"output_text"},"text":"bar","type":"response.output_text.done"})"
               "\n\n"}},
             {{R"(data: {"type":"response.content_part.done","part":["foo"],"item":{"content":[{"type":"output_text","text":"foo"}]}})",
               R"(data: {"type":7,"response":{"output":[{"content":[{"type":"output_text","text":"foo"}]}]}})"},
              {R"(data: {"item":{"content":[{"text":"bar","type":"output_text"}]},"part":["foo"],"type":"response.content_part.done"})"
               "\n\n",
               R"(data: {"response":{"model":"gpt-x","output":[{"content":[{"text":"bar","type":"output_text"}]}]},"type":7})"
               "\n\n"}},
             {{delta + R"("delta":"Hello"})", "data: [DONE]"},
              {Event("response.output_text.delta",
                     R"({"delta":"Howdy","type":"response.output_text.delta"})"),
               "data: [DONE]\n\n"}},
         }},
    });
}

// Looks at the log rather than at the pieces, which the calls below ignore. The end marker and the
// end of the body are checked apart because each logs a message of its own.
TEST_F(StreamRewriterTest, EndFlushesAreLoggedAtDebugLevel) {
    // Replaces the configuration from SetUp. It has to come before the rewriters are built, since
    // they are given the current configuration at that moment.
    UseConfig(ConfigYaml("debug", false));
    // "ab" ends no sentence, so it stays held and there is something to flush. It also contains no
    // word that is replaced, so the log shows the same text whether it is written before or after
    // the replacement.
    const std::string chunk = R"(data: {"choices":[{"index":0,"delta":{"content":"ab"}}]})";
    StreamRewriter at_done(kOpenAI, "m", configManager.Current(), FixedClock());
    // Both lines are fed inside the capture, as the message is expected while the end marker is
    // handled.
    std::vector<std::string> log = CaptureLog([&] {
        at_done.OnLine(chunk);
        at_done.OnLine("data: [DONE]");
    });
    // The search is for a log line equal to the whole text, emoji included, so a change of wording
    // in the rewriter must be made here as well. Other lines in the log don't matter.
    EXPECT_NE(std::find(log.begin(), log.end(), "🔄 [DONE] 刷新缓冲区"), log.end());

    // A second rewriter is needed because the first has already given out its held text at the end
    // marker, which would leave OnEnd nothing to flush.
    StreamRewriter at_end(kOpenAI, "m", configManager.Current(), FixedClock());
    log = CaptureLog([&] {
        at_end.OnLine(chunk);
        at_end.OnEnd();
    });
    // The end of the body logs two lines: this one, which names the reason for the flush, and the
    // general one below. Both carry the held text, and their order is not checked.
    EXPECT_NE(std::find(log.begin(), log.end(), "🔄 循环结束，刷新剩余缓冲区: ab"), log.end());
    EXPECT_NE(std::find(log.begin(), log.end(), "🔄 刷新缓冲区: ab"), log.end());
}

// The configuration is the one the stream started with, whatever is installed later.
TEST_F(StreamRewriterTest, KeepsTheConfigurationItStartedWith) {
    // Built while the configuration from SetUp is still current; this line has to stay ahead of
    // the next one for the test to show anything.
    StreamRewriter rewriter(kOpenAI, "m", configManager.Current(), FixedClock());
    // Installs another configuration after the stream has begun, as a reload in the middle of an
    // answer would.
    UseConfig(ConfigYaml("info", false));
    // "foo!" ends a sentence, so it comes out at once and no end marker is needed. That it comes
    // out as "bar!" shows the replacement of the first configuration still at work.
    EXPECT_EQ(
        Collect(rewriter.OnLine(R"(data: {"choices":[{"index":0,"delta":{"content":"foo!"}}]})")),
        Pieces{R"(data: {"choices":[{"delta":{"content":"bar!"},"index":0}],"model":"m"})"
               "\n\n"});
}

}  // namespace
}  // namespace tavro
