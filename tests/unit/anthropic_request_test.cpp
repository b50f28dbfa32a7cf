/*
 * Runs ConvertAnthropicRequest on Anthropic Messages requests and checks the chat-completions
 * body, the refusal message and the log lines that come out. Convert decodes a request, then
 * converts and encodes it while the log is captured, and returns all three as an Outcome. Most
 * table tests go through Check, which brings each expectation into the same sorted, compact form
 * with Canonical before comparing texts. The log level comes from a shared configuration, so the
 * fixture installs one before each test, and a test that wants another level must install it
 * before calling Convert.
 */
#include "relay/anthropic_request.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/json.hpp"
#include "response_test_util.hpp"

namespace tavro {
namespace {

using Lines = std::vector<std::string>;
using test::CaptureLog;
using test::UseConfig;

// Owns its texts, so it outlives the request and the decoded document. A success leaves error
// empty and a refusal leaves body empty; input that is no JSON object leaves every member empty.
struct Outcome {
    std::string body;   // the converted body, encoded; empty on a refusal
    std::string error;  // the refusal's message
    Lines log;
};

// Input that is no JSON object fails the test through EXPECT, so a typing error in a table is not
// mistaken for a refusal by the converter.
Outcome Convert(std::string_view request) {
    Result<JsonValue> decoded = DecodeJsonObject(request);
    EXPECT_TRUE(decoded.ok() && decoded->IsObject()) << request;
    Outcome outcome;
    // EXPECT records a failure but does not leave the function, so the dereference below needs its
    // own check. IsObject is asked apart from success because DecodeJsonObject also accepts the
    // text null, which is no object.
    if (!decoded || !decoded->IsObject()) return outcome;
    // Decoding happens before the capture starts, so outcome.log holds nothing from that step.
    outcome.log = CaptureLog([&] {
        Result<JsonObject> converted = ConvertAnthropicRequest(*decoded->AsObject());
        if (!converted) {
            outcome.error = converted.error().message;
            return;
        }
        Result<std::string> encoded = EncodeJson(JsonValue(std::move(*converted)));
        // ASSERT returns from the enclosing function, here the lambda, which must therefore return
        // void. Convert itself goes on and returns an outcome with both texts empty.
        ASSERT_TRUE(encoded.ok());
        outcome.body = std::move(*encoded);
    });
    return outcome;
}

// The expectation written readably, in the writer's form (sorted, compact).
std::string Canonical(std::string_view json) {
    // Decoding and encoding again lets a table list members in any order and break lines between
    // them: {"b":1, "a":2} and {"a":2,"b":1} give one text. Arrays keep their order, so the order
    // of messages, parts and tool calls is still compared.
    Result<JsonValue> decoded = DecodeJson(json);
    EXPECT_TRUE(decoded.ok()) << json;
    return decoded ? EncodeJson(*decoded).value() : std::string();
}

struct Case {
    const char* name;
    const char* request;
    const char* expected;
    // Empty by default, so a row that leaves it out asserts that the conversion wrote nothing even
    // at debug level.
    Lines log = {};
};

class AnthropicRequestTest : public testing::Test {
  protected:
    // The line naming left-out members is written at debug level and missing at info, so a lower
    // level of detail would hide a member dropped by mistake.
    void SetUp() override { UseConfig("server:\n  log_level: debug\n"); }

    // These are EXPECTs, so one bad row still reports all its differences and the later rows run.
    // The error comes first, so an unexpected refusal shows its message ahead of the empty body.
    static void Check(const std::vector<Case>& cases) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            Outcome outcome = Convert(c.request);
            EXPECT_EQ(outcome.error, "");
            EXPECT_EQ(outcome.body, Canonical(c.expected));
            EXPECT_EQ(outcome.log, c.log);
        }
    }
};

// The model, max_tokens and the sampling values pass whatever their kind, but others are
// inspected: stream adds stream_options when it is the boolean true, and user_id becomes user when
// it is a text. Of six stop sequences, a to d stay and the warning names the other two: e with its
// newline written as \x0a, then an empty text, hence the trailing comma and space. Members without
// a counterpart share one debug line, sorted by name; a client's own stream_options is among them.
TEST_F(AnthropicRequestTest, TopLevelMembers) {
    Check({
        {"plain",
         R"({"model":"claude-x","max_tokens":64,"messages":[{"role":"user","content":"Hi"}]})",
         R"({"model":"claude-x","max_tokens":64,"messages":[{"role":"user","content":"Hi"}]})"},
        {"only messages", R"({"messages":[]})", R"({"messages":[]})"},
        {"copied whatever their kind",
         R"({"model":7,"max_tokens":"many","temperature":0.5,"top_p":null,"messages":[]})",
         R"({"model":7,"max_tokens":"many","temperature":0.5,"top_p":null,"messages":[]})"},
        {"stream asks for the usage", R"({"stream":true,"messages":[]})",
         R"({"stream":true,"stream_options":{"include_usage":true},"messages":[]})"},
        {"no stream", R"({"stream":false,"messages":[]})", R"({"stream":false,"messages":[]})"},
        {"stream not a boolean", R"({"stream":"true","messages":[]})",
         R"({"stream":"true","messages":[]})"},
        {"metadata user", R"({"metadata":{"user_id":"u-1","other":1},"messages":[]})",
         R"({"user":"u-1","messages":[]})"},
        {"metadata without a text user", R"({"metadata":{"user_id":5},"messages":[]})",
         R"({"messages":[]})"},
        {"stop sequences", R"({"stop_sequences":["END","\n\nHuman:"],"messages":[]})",
         R"({"stop":["END","\n\nHuman:"],"messages":[]})"},
        {"no stop sequences", R"({"stop_sequences":[],"messages":[]})", R"({"messages":[]})"},
        {"five stop sequences",
         R"({"stop_sequences":["a","b","c","d","e\n",""],"messages":[]})",
         R"({"stop":["a","b","c","d"],"messages":[]})",
         {R"(⚠️ stop_sequences 超过 4 个，已略去: e\x0a, )"}},
        {"members without a counterpart",
         R"({"top_k":5,"thinking":{"type":"enabled","budget_tokens":1024},"service_tier":"auto",
             "container":"c","mcp_servers":[],"stream_options":{},"x-odd":1,"model":"m",
             "messages":[]})",
         R"({"model":"m","messages":[]})",
         {"🔍 [调试] 请求转换略去: container, mcp_servers, service_tier, stream_options, "
          "thinking, top_k, x-odd"}},
    });
}

// The prompt becomes a system message ahead of the others, its blocks joined by a blank line: One.
// and Two. give One.\n\nTwo. An empty text, an empty array and null count as no prompt, so no
// system message with empty content is sent.
TEST_F(AnthropicRequestTest, SystemPrompt) {
    Check({
        {"text", R"({"system":"Be brief.","messages":[{"role":"user","content":"Hi"}]})",
         R"({"messages":[{"role":"system","content":"Be brief."},{"role":"user","content":"Hi"}]})"},
        {"blocks joined, cache_control left out",
         R"({"system":[{"type":"text","text":"One."},
                       {"type":"text","text":"Two.","cache_control":{"type":"ephemeral"}}],
             "messages":[]})",
         R"({"messages":[{"role":"system","content":"One.\n\nTwo."}]})",
         {"🔍 [调试] 请求转换略去: cache_control"}},
        {"empty text", R"({"system":"","messages":[]})", R"({"messages":[]})"},
        {"empty array", R"({"system":[],"messages":[]})", R"({"messages":[]})"},
        {"null", R"({"system":null,"messages":[]})", R"({"messages":[]})"},
    });
}

// A tool without a type and one of type custom are treated alike, and a missing description or
// schema gives no member, as with ping. Without tools a tool_choice is dropped and named in the
// debug line, yet its shape is still checked: Refusals has a row where the text auto is refused
// though no tools are given.
TEST_F(AnthropicRequestTest, Tools) {
    Check({
        {"two tools",
         R"({"tools":[{"name":"get_weather","description":"Weather now",
                       "input_schema":{"type":"object","properties":{"city":{"type":"string"}}},
                       "cache_control":{"type":"ephemeral"}},
                      {"type":"custom","name":"ping"}],
             "messages":[]})",
         R"({"tools":[{"type":"function","function":{"name":"get_weather","description":"Weather now",
                       "parameters":{"type":"object","properties":{"city":{"type":"string"}}}}},
                      {"type":"function","function":{"name":"ping"}}],
             "messages":[]})",
         {"🔍 [调试] 请求转换略去: cache_control"}},
        {"no tools", R"({"tools":[],"messages":[]})", R"({"messages":[]})"},
        {"tool_choice without tools",
         R"({"tool_choice":{"type":"auto"},"messages":[]})",
         R"({"messages":[]})",
         {"🔍 [调试] 请求转换略去: tool_choice"}},
    });
}

// Each choice is tried with one tool present, since without tools it would be dropped. The
// parallel flag is turned round: disable_parallel_tool_use true gives parallel_tool_calls false,
// while false gives no member at all rather than parallel_tool_calls true.
TEST_F(AnthropicRequestTest, ToolChoice) {
    struct ChoiceCase {
        const char* choice;
        const char* expected;  // tool_choice and parallel_tool_calls, inside the object
    };
    const ChoiceCase cases[] = {
        {R"({"type":"auto"})", R"("tool_choice":"auto")"},
        {R"({"type":"any"})", R"("tool_choice":"required")"},
        {R"({"type":"none"})", R"("tool_choice":"none")"},
        {R"({"type":"tool","name":"ping"})",
         R"("tool_choice":{"type":"function","function":{"name":"ping"}})"},
        {R"({"type":"auto","disable_parallel_tool_use":true})",
         R"("tool_choice":"auto","parallel_tool_calls":false)"},
        {R"({"type":"any","disable_parallel_tool_use":true})",
         R"("tool_choice":"required","parallel_tool_calls":false)"},
        {R"({"type":"tool","name":"ping","disable_parallel_tool_use":true})",
         R"("tool_choice":{"type":"function","function":{"name":"ping"}},"parallel_tool_calls":false)"},
        {R"({"type":"any","disable_parallel_tool_use":false})", R"("tool_choice":"required")"},
    };
    for (const ChoiceCase& c : cases) {
        SCOPED_TRACE(c.choice);
        // The choice is pasted in as JSON and expected as bare members without braces, so a row
        // can stand for one member or for two.
        Outcome outcome = Convert(std::string(R"({"tools":[{"name":"ping"}],"tool_choice":)") +
                                  c.choice + R"(,"messages":[]})");
        // No check of error is needed to notice a refusal: it leaves body empty, which differs
        // from the expectation.
        EXPECT_EQ(
            outcome.body,
            Canonical(std::string(R"({"tools":[{"type":"function","function":{"name":"ping"}}],)") +
                      c.expected + R"(,"messages":[]})"));
        EXPECT_EQ(outcome.log, Lines{});
    }
}

// The shape of content depends on the blocks. Texts and text documents alone join into one string
// with a blank line between, so Notes and Summarise give Notes\n\nSummarise. An image or a PDF
// turns the content into an array of parts in block order, with the texts kept apart. Base64
// sources become data URLs built from media_type and data. An empty block array drops the message.
// A lost cache_control is logged, but citations and a document title go without a line.
TEST_F(AnthropicRequestTest, UserMessages) {
    Check({
        {"text stays text",
         R"({"messages":[{"role":"user","content":"Hi"},{"role":"assistant","content":"Hello"}]})",
         R"({"messages":[{"role":"user","content":"Hi"},{"role":"assistant","content":"Hello"}]})"},
        {"text blocks become one text",
         R"({"messages":[{"role":"user","content":[
             {"type":"text","text":"First."},
             {"type":"text","text":"Second.","cache_control":{"type":"ephemeral"},"citations":[]}]}]})",
         R"({"messages":[{"role":"user","content":"First.\n\nSecond."}]})",
         {"🔍 [调试] 请求转换略去: cache_control"}},
        {"both image sources",
         R"({"messages":[{"role":"user","content":[
             {"type":"text","text":"Compare"},
             {"type":"image","source":{"type":"base64","media_type":"image/png","data":"iVBORw0K"}},
             {"type":"image","source":{"type":"url","url":"https://example.com/cat.jpg"}}]}]})",
         R"({"messages":[{"role":"user","content":[
             {"type":"text","text":"Compare"},
             {"type":"image_url","image_url":{"url":"data:image/png;base64,iVBORw0K"}},
             {"type":"image_url","image_url":{"url":"https://example.com/cat.jpg"}}]}]})"},
        {"text document",
         R"({"messages":[{"role":"user","content":[
             {"type":"document","source":{"type":"text","media_type":"text/plain","data":"Notes"},
              "title":"notes.txt"},
             {"type":"text","text":"Summarise"}]}]})",
         R"({"messages":[{"role":"user","content":"Notes\n\nSummarise"}]})"},
        {"pdf document",
         R"({"messages":[{"role":"user","content":[
             {"type":"document","source":{"type":"base64","media_type":"application/pdf","data":"JVBERi0x"}},
             {"type":"text","text":"Summarise"}]}]})",
         R"({"messages":[{"role":"user","content":[
             {"type":"file","file":{"filename":"document.pdf","file_data":"data:application/pdf;base64,JVBERi0x"}},
             {"type":"text","text":"Summarise"}]}]})"},
        {"empty blocks leave no message", R"({"messages":[{"role":"user","content":[]}]})",
         R"({"messages":[]})"},
    });
}

// Each tool_result becomes a tool message of its own, placed before the user message made of the
// rest even if the text stood first, because chat completions expects tool messages right after
// the calls they answer. Tool messages here carry text alone: images move to the user message, in
// result order and ahead of its text, and a result holding just images keeps an empty content.
// When nothing remains, no user message follows. is_error is dropped without a log line.
TEST_F(AnthropicRequestTest, ToolResults) {
    Check({
        {"text result, then the rest of the message",
         R"({"messages":[{"role":"user","content":[
             {"type":"text","text":"Here you go"},
             {"type":"tool_result","tool_use_id":"toolu_1","content":"22 C","is_error":false}]}]})",
         R"({"messages":[{"role":"tool","tool_call_id":"toolu_1","content":"22 C"},
                         {"role":"user","content":"Here you go"}]})"},
        {"consecutive results, only results",
         R"({"messages":[{"role":"user","content":[
             {"type":"tool_result","tool_use_id":"toolu_1","content":"one"},
             {"type":"tool_result","tool_use_id":"toolu_2","content":[
                 {"type":"text","text":"two"},{"type":"text","text":"three"}]},
             {"type":"tool_result","tool_use_id":"toolu_3","is_error":true}]}]})",
         R"({"messages":[{"role":"tool","tool_call_id":"toolu_1","content":"one"},
                         {"role":"tool","tool_call_id":"toolu_2","content":"two\n\nthree"},
                         {"role":"tool","tool_call_id":"toolu_3","content":""}]})"},
        {"images of results come first",
         R"({"messages":[{"role":"user","content":[
             {"type":"text","text":"Look"},
             {"type":"tool_result","tool_use_id":"toolu_1","content":[
                 {"type":"text","text":"screenshot"},
                 {"type":"image","source":{"type":"base64","media_type":"image/jpeg","data":"/9j/"}}]},
             {"type":"tool_result","tool_use_id":"toolu_2","content":[
                 {"type":"image","source":{"type":"url","url":"https://example.com/a.png"}}]}]}]})",
         R"({"messages":[{"role":"tool","tool_call_id":"toolu_1","content":"screenshot"},
                         {"role":"tool","tool_call_id":"toolu_2","content":""},
                         {"role":"user","content":[
                             {"type":"image_url","image_url":{"url":"data:image/jpeg;base64,/9j/"}},
                             {"type":"image_url","image_url":{"url":"https://example.com/a.png"}},
                             {"type":"text","text":"Look"}]}]})"},
        {"result images alone",
         R"({"messages":[{"role":"user","content":[
             {"type":"tool_result","tool_use_id":"toolu_1","content":[
                 {"type":"image","source":{"type":"url","url":"https://example.com/a.png"}}]}]}]})",
         R"({"messages":[{"role":"tool","tool_call_id":"toolu_1","content":""},
                         {"role":"user","content":[
                             {"type":"image_url","image_url":{"url":"https://example.com/a.png"}}]}]})"},
    });
}

// Texts are joined even when a tool call stood between them, and the calls are gathered in their
// order. arguments is a string holding JSON, so input is encoded into it, or {} where input is
// missing. content is null when there are calls but no text, and an empty string when neither
// remains, so the message survives. Dropped thinking blocks are logged in order of appearance,
// each name once: in the third row the top-level thinking and the block give a single entry.
TEST_F(AnthropicRequestTest, AssistantMessages) {
    Check({
        {"text and several tool calls",
         R"({"messages":[{"role":"assistant","content":[
             {"type":"thinking","thinking":"Two cities.","signature":"sig"},
             {"type":"text","text":"Checking both."},
             {"type":"tool_use","id":"toolu_1","name":"get_weather","input":{"city":"Paris"}},
             {"type":"redacted_thinking","data":"xyz"},
             {"type":"text","text":"One moment."},
             {"type":"tool_use","id":"toolu_2","name":"get_weather","input":{"city":"Oslo","days":[1,2]}}]}]})",
         R"({"messages":[{"role":"assistant","content":"Checking both.\n\nOne moment.","tool_calls":[
             {"id":"toolu_1","type":"function","function":{"name":"get_weather","arguments":"{\"city\":\"Paris\"}"}},
             {"id":"toolu_2","type":"function","function":{"name":"get_weather",
              "arguments":"{\"city\":\"Oslo\",\"days\":[1,2]}"}}]}]})",
         {"🔍 [调试] 请求转换略去: thinking, redacted_thinking"}},
        {"tool calls only, input missing",
         R"({"messages":[{"role":"assistant","content":[
             {"type":"tool_use","id":"toolu_1","name":"ping"}]}]})",
         R"({"messages":[{"role":"assistant","content":null,"tool_calls":[
             {"id":"toolu_1","type":"function","function":{"name":"ping","arguments":"{}"}}]}]})"},
        {"only thinking",
         R"({"thinking":{"type":"enabled"},"messages":[{"role":"assistant","content":[
             {"type":"thinking","thinking":"Hm.","signature":""}]}]})",
         R"({"messages":[{"role":"assistant","content":""}]})",
         {"🔍 [调试] 请求转换略去: thinking"}},
        {"a whole tool round",
         R"({"model":"m","max_tokens":100,"stream":true,
             "tools":[{"name":"get_weather","input_schema":{"type":"object"}}],
             "messages":[
               {"role":"user","content":"Weather in Paris?"},
               {"role":"assistant","content":[
                 {"type":"tool_use","id":"toolu_1","name":"get_weather","input":{"city":"Paris"}}]},
               {"role":"user","content":[
                 {"type":"tool_result","tool_use_id":"toolu_1","content":"22 C"}]}]})",
         R"({"model":"m","max_tokens":100,"stream":true,"stream_options":{"include_usage":true},
             "tools":[{"type":"function","function":{"name":"get_weather","parameters":{"type":"object"}}}],
             "messages":[
               {"role":"user","content":"Weather in Paris?"},
               {"role":"assistant","content":null,"tool_calls":[
                 {"id":"toolu_1","type":"function","function":{"name":"get_weather",
                  "arguments":"{\"city\":\"Paris\"}"}}]},
               {"role":"tool","tool_call_id":"toolu_1","content":"22 C"}]})"},
    });
}

// Positions in the messages count from 0 and follow the nesting: messages.1.content.0 is the first
// block of the second message, and messages.0.content.0.content.0 is a block inside a tool result.
// Whether a block type is accepted depends on the role, so tool_use is refused for a user and
// tool_result for an assistant. A block without a type is reported as (none).
TEST_F(AnthropicRequestTest, Refusals) {
    // Holds no body and no log, since both must be empty for every row.
    struct Refusal {
        const char* request;
        const char* error;
    };
    const Refusal cases[] = {
        {R"({"messages":{}})", "messages must be an array"},
        {R"({"messages":[{"role":"assistant","content":[{"type":"server_tool_use","id":"s","name":"web_search"}]}]})",
         "messages.0.content.0: block type server_tool_use has no chat-completions form in an "
         "assistant message"},
        {R"({"messages":[{"role":"user","content":"a"},{"role":"user","content":[{"type":"web_search_tool_result"}]}]})",
         "messages.1.content.0: block type web_search_tool_result has no chat-completions form "
         "in a user message"},
        {R"({"messages":[{"role":"user","content":[{"type":"tool_use","id":"t","name":"n"}]}]})",
         "messages.0.content.0: block type tool_use has no chat-completions form in a user "
         "message"},
        {R"({"messages":[{"role":"user","content":[{"type":"thinking","thinking":""}]}]})",
         "messages.0.content.0: block type thinking has no chat-completions form in a user "
         "message"},
        {R"({"messages":[{"role":"assistant","content":[{"type":"tool_result","tool_use_id":"t"}]}]})",
         "messages.0.content.0: block type tool_result has no chat-completions form in an "
         "assistant message"},
        {R"({"messages":[{"role":"assistant","content":[{"type":"image","source":{"type":"url","url":"u"}}]}]})",
         "messages.0.content.0: block type image has no chat-completions form in an assistant "
         "message"},
        {R"({"messages":[{"role":"user","content":[{"text":"no type"}]}]})",
         "messages.0.content.0: block type (none) has no chat-completions form in a user "
         "message"},
        {R"({"messages":[{"role":"user","content":["text"]}]})",
         "messages.0.content.0: a block must be an object"},
        {R"({"messages":[{"role":"user","content":[{"type":"text","text":7}]}]})",
         "messages.0.content.0: a text block needs a text"},
        {R"({"messages":["hi"]})", "messages.0: a message must be an object"},
        {R"({"messages":[{"role":"system","content":"x"}]})",
         "messages.0: role system has no chat-completions form"},
        {R"({"messages":[{"role":"user"}]})",
         "messages.0: content must be a text or an array of blocks"},
        {R"({"messages":[{"role":"user","content":[{"type":"image","source":{"type":"file","file_id":"f"}}]}]})",
         "messages.0.content.0: image source type file has no chat-completions form"},
        {R"({"messages":[{"role":"user","content":[{"type":"image","source":{"type":"base64","data":"x"}}]}]})",
         "messages.0.content.0: a base64 image needs media_type and data texts"},
        {R"({"messages":[{"role":"user","content":[{"type":"document","source":{"type":"url","url":"u"}}]}]})",
         "messages.0.content.0: document source type url has no chat-completions form"},
        {R"({"messages":[{"role":"user","content":[{"type":"document","source":{"type":"base64","media_type":"text/csv","data":"x"}}]}]})",
         "messages.0.content.0: document media type text/csv has no chat-completions form"},
        {R"({"messages":[{"role":"user","content":[{"type":"tool_result","tool_use_id":"t","content":7}]}]})",
         "messages.0.content.0: a tool result's content must be a text or an array of blocks"},
        {R"({"messages":[{"role":"user","content":[{"type":"tool_result","tool_use_id":"t","content":[{"type":"document"}]}]}]})",
         "messages.0.content.0.content.0: block type document in a tool result has no "
         "chat-completions form"},
        {R"({"messages":[{"role":"user","content":[{"type":"tool_result","content":"x"}]}]})",
         "messages.0.content.0: a tool result needs a tool_use_id text"},
        {R"({"messages":[{"role":"assistant","content":[{"type":"tool_use","id":"t"}]}]})",
         "messages.0.content.0: a tool use needs id and name texts"},
        {R"({"tools":[{"type":"web_search_20250305","name":"web_search"}],"messages":[]})",
         "tool type web_search_20250305 has no chat-completions form"},
        {R"({"tools":[{"name":"a"},{"type":"bash_20250124","name":"bash"}],"messages":[]})",
         "tool type bash_20250124 has no chat-completions form"},
        {R"({"tools":["ping"],"messages":[]})", "tools.0: a tool must be an object"},
        {R"({"tools":[{"description":"d"}],"messages":[]})", "tools.0: a tool needs a name text"},
        {R"({"tools":{},"messages":[]})", "tools must be an array"},
        {R"({"tools":[{"name":"a"}],"tool_choice":{"type":"required"},"messages":[]})",
         "tool_choice type required has no chat-completions form"},
        {R"({"tools":[{"name":"a"}],"tool_choice":{"type":"tool"},"messages":[]})",
         "tool_choice of type tool needs a name text"},
        {R"({"tool_choice":"auto","messages":[]})", "tool_choice must be an object"},
        {R"({"system":42,"messages":[]})", "system must be a text or an array of text blocks"},
        {R"({"system":[{"type":"image"}],"messages":[]})",
         "system.0: block type image has no chat-completions form"},
        {R"({"stop_sequences":["a",1],"messages":[]})", "stop_sequences must be an array of texts"},
        {R"({"stop_sequences":"a","top_k":1,"messages":[]})",
         "stop_sequences must be an array of texts"},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.request);
        // The last row also has a top_k, which would be named in a debug line if the conversion
        // succeeded. Its empty log shows that such names are held back until the request is
        // accepted.
        Outcome outcome = Convert(c.request);
        EXPECT_EQ(outcome.error, c.error);
        EXPECT_EQ(outcome.body, "");
        EXPECT_EQ(outcome.log, Lines{});  // nothing half told about a refused request
    }
}

// The type is text from the request repeated in the message, so its length is bounded: of 300
// characters the first 100 stay, followed by three dots.
TEST_F(AnthropicRequestTest, LongTypeNamesAreCut) {
    const std::string type(300, 'x');
    Outcome outcome = Convert(R"({"tools":[{"type":")" + type + R"(","name":"a"}],"messages":[]})");
    EXPECT_EQ(outcome.error,
              "tool type " + type.substr(0, 100) + "... has no chat-completions form");
}

TEST_F(AnthropicRequestTest, DeepInputsGoWhole) {
    // Nearly as deep as a body may be: the schema is copied and the input encoded, not walked.
    const std::string deep = std::string(9000, '[') + std::string(9000, ']');
    // Arrays stand in for the schema and the input, which also shows that neither has to be an
    // object. Both sit some levels below the top of the request, so the decoder's depth limit must
    // leave room for more than 9000.
    Outcome outcome = Convert(R"({"tools":[{"name":"a","input_schema":)" + deep +
                              R"(}],"messages":[{"role":"assistant","content":[)"
                              R"({"type":"tool_use","id":"t","name":"a","input":)" +
                              deep + "}]}]}");
    // Checked first because a refusal would leave body empty, and the searches below would then
    // fail without giving the reason.
    EXPECT_EQ(outcome.error, "");
    EXPECT_NE(outcome.body.find(R"("parameters":)" + deep), std::string::npos);
    // The input arrives inside a JSON string. Brackets need no escaping there, so the same text
    // can be searched for, and the closing quote shows that nothing was cut or added at its end.
    EXPECT_NE(outcome.body.find(R"("arguments":")" + deep + "\""), std::string::npos);
}

TEST_F(AnthropicRequestTest, NoDebugLineAtInfoLevel) {
    // Replaces the debug configuration from SetUp, and must do so before Convert runs.
    UseConfig("server:\n  log_level: info\n");
    Outcome outcome =
        Convert(R"({"top_k":3,"stop_sequences":["a","b","c","d","e"],"messages":[]})");
    EXPECT_EQ(outcome.body, Canonical(R"({"stop":["a","b","c","d"],"messages":[]})"));
    // The two reports have different levels: the line about top_k disappears at info, while the
    // warning about the fifth stop sequence stays.
    EXPECT_EQ(outcome.log, Lines{"⚠️ stop_sequences 超过 4 个，已略去: e"});
}

}  // namespace
}  // namespace tavro
