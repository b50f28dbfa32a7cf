#include "response/postprocess.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/json.hpp"
#include "response/postprocess_tree.hpp"
#include "response_test_util.hpp"

namespace tavro {
namespace {

using Lines = std::vector<std::string>;
using test::CaptureLog;
using test::ConfigYaml;
using test::UseConfig;
using test::WithoutKeywordLines;

using Rewrite = std::string (*)(const Config&, std::string, std::string_view);

// The rewrite under test: the tape one the service uses, or the tree one it is held to.
Rewrite rewrite = PostprocessResponse;

class PostprocessResponseTest : public testing::TestWithParam<Rewrite> {
  protected:
    void SetUp() override { rewrite = GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(TapeAndTree, PostprocessResponseTest,
                         testing::Values(&PostprocessResponse,
                                         &tree_reference::PostprocessResponse),
                         [](const testing::TestParamInfo<Rewrite>& info) {
                             return info.index == 0 ? "Tape" : "Tree";
                         });

// Calls the rewrite under test and returns its result; the log goes to `log`.
std::string Post(std::string_view body, std::string_view model, Lines* log = nullptr) {
    std::string out;
    Lines lines =
        CaptureLog([&] { out = rewrite(*configManager.Current(), std::string(body), model); });
    if (log) *log = lines;
    return out;
}

TEST_P(PostprocessResponseTest, UndecodableBodyComesBackUnchangedWithWarning) {
    UseConfig(ConfigYaml("debug"));
    const std::string bodies[] = {"not json",
                                  "[1,2]",
                                  "",
                                  "{\"a\":1} x",
                                  "\"text\"",
                                  "42",
                                  "{\"model\":\"m\",\"choices\":[}"};
    for (const std::string& body : bodies) {
        const std::string reason = DecodeJsonObject(body).error().message;
        Lines log;
        EXPECT_EQ(Post(body, "gpt-4o", &log), body);
        // Nothing else happens, not even the debug start line.
        EXPECT_EQ(log, Lines{"⚠️ 无法解析响应JSON: " + reason}) << body;
    }
}

TEST_P(PostprocessResponseTest, NullBodyStaysNullWithDebugLinesOnly) {
    UseConfig(ConfigYaml("debug"));
    Lines log;
    EXPECT_EQ(Post("null", "gpt-4o", &log), "null");
    EXPECT_EQ(
        log,
        (Lines{"🔧 开始后处理响应",
               "ℹ️ Anthropic 格式空响应 (content: null)，可能是工具调用响应"}));

    UseConfig(ConfigYaml("info"));
    EXPECT_EQ(Post(" null ", "gpt-4o", &log), "null");
    EXPECT_TRUE(log.empty());
}

TEST_P(PostprocessResponseTest, RestoresModelAndReencodes) {
    UseConfig(ConfigYaml("info"));
    struct Case {
        std::string body;
        std::string model;
        std::string want;
    };
    const Case cases[] = {
        {R"({"model":"mapped-x","choices":[]})", "gpt-4o", R"({"choices":[],"model":"gpt-4o"})"},
        {R"({"model":"mapped-x","choices":[]})", "", R"({"choices":[],"model":"mapped-x"})"},
        {R"({"id":1})", "m", R"({"id":1,"model":"m"})"},
        {R"({"model":5,"data":[]})", "m", R"({"data":[],"model":"m"})"},
        {R"({"model":5})", "", R"({"model":5})"},
        // Re-encoded by the writing rules even though nothing changed.
        {"{ \"z\" : 1.0,\n \"a\": \"<b>\", \"model\": \"x\" }", "",
         R"({"a":"\u003cb\u003e","model":"x","z":1})"},
    };
    for (const Case& c : cases) EXPECT_EQ(Post(c.body, c.model), c.want) << c.body;
}

TEST_P(PostprocessResponseTest, EmptyChoicesLogOnlyDebugLines) {
    const std::string body = R"({"choices":[],"model":"up"})";
    UseConfig(ConfigYaml("info"));
    Lines log;
    EXPECT_EQ(Post(body, "gpt-4o", &log), R"({"choices":[],"model":"gpt-4o"})");
    EXPECT_TRUE(log.empty());

    UseConfig(ConfigYaml("debug"));
    EXPECT_EQ(Post(body, "gpt-4o", &log), R"({"choices":[],"model":"gpt-4o"})");
    EXPECT_EQ(log, (Lines{"🔧 开始后处理响应", "🔄 还原模型ID: gpt-4o",
                          "📋 处理 0 个 choice (OpenAI 格式)"}));
}

TEST_P(PostprocessResponseTest, ReplacesKeywordsInEveryChoiceWithItsLogLines) {
    UseConfig(ConfigYaml("debug"));
    const std::string body =
        R"({"model":"up","choices":[)"
        R"({"index":0,"message":{"role":"assistant","content":"foo here"},"finish_reason":"stop"},)"
        R"({"index":1,"message":{"role":"assistant","content":"nothing"}},)"
        R"({"index":2,"message":{"role":"assistant","content":"Hello foo"}}]})";
    Lines log;
    EXPECT_EQ(
        Post(body, "m", &log),
        R"({"choices":[)"
        R"({"finish_reason":"stop","index":0,"message":{"content":"bar here","role":"assistant"}},)"
        R"({"index":1,"message":{"content":"nothing","role":"assistant"}},)"
        R"({"index":2,"message":{"content":"Howdy bar","role":"assistant"}}],"model":"m"})");
    EXPECT_EQ(log, (Lines{
                       "🔧 开始后处理响应",
                       "🔄 还原模型ID: m",
                       "📋 处理 3 个 choice (OpenAI 格式)",
                       "💬 处理 message.content (choice 0)",
                       "🔍 开始检查关键词替换，内容长度: 8",
                       "📝 原始内容片段: foo here",
                       "✅ 关键词替换: \"foo\" → \"bar\" (1处)",
                       "📝 替换后内容片段: bar here",
                       "✅ choice 0 内容已替换",
                       "💬 处理 message.content (choice 1)",
                       "🔍 开始检查关键词替换，内容长度: 7",
                       "📝 原始内容片段: nothing",
                       "ℹ️ 未找到匹配的关键词",
                       "💬 处理 message.content (choice 2)",
                       "🔍 开始检查关键词替换，内容长度: 9",
                       "📝 原始内容片段: Hello foo",
                       "✅ 关键词替换: \"foo\" → \"bar\" (1处)",
                       "✅ 关键词替换: \"Hello\" → \"Howdy\" (1处)",
                       "📝 替换后内容片段: Howdy bar",
                       "✅ choice 2 内容已替换",
                   }));
}

TEST_P(PostprocessResponseTest, ChoiceIndexCountsSkippedElements) {
    UseConfig(ConfigYaml("debug"));
    Lines log;
    EXPECT_EQ(Post(R"({"choices":[7,{"message":"foo"},{"message":{"content":"foo"}}]})", "", &log),
              R"({"choices":[7,{"message":"foo"},{"message":{"content":"bar"}}]})");
    EXPECT_EQ(WithoutKeywordLines(log),
              (Lines{"🔧 开始后处理响应", "📋 处理 3 个 choice (OpenAI 格式)",
                     "💬 处理 message.content (choice 2)", "✅ choice 2 内容已替换"}));
}

TEST_P(PostprocessResponseTest, ContentThatIsNotANonEmptyTextIsNotReplaced) {
    UseConfig(ConfigYaml("debug"));
    const std::string bodies[] = {
        R"({"choices":[{"message":{"content":""}}]})",
        R"({"choices":[{"message":{"content":null,"tool_calls":[]}}]})",
        R"({"choices":[{"message":{"content":[{"text":"foo","type":"text"}]}}]})",
        R"({"choices":[{"message":{"content":42}}]})",
        R"({"choices":[{"delta":{"content":"foo"}}]})",
    };
    for (const std::string& body : bodies) {
        Lines log;
        EXPECT_EQ(Post(body, "", &log), body);
        EXPECT_EQ(log, (Lines{"🔧 开始后处理响应", "📋 处理 1 个 choice (OpenAI 格式)"})) << body;
    }
}

TEST_P(PostprocessResponseTest, TypesToolCallsAndLogsTheirCountAtEveryLevel) {
    UseConfig(ConfigYaml("info"));
    Lines log;
    EXPECT_EQ(
        Post(R"({"choices":[{"message":{"content":null,"tool_calls":[)"
             R"({"id":"a","type":"function","function":{"name":"f"}},{"id":"b"}]}}]})",
             "", &log),
        R"({"choices":[{"message":{"content":null,"tool_calls":[)"
        R"({"function":{"name":"f"},"id":"a","type":"function"},{"id":"b","type":"function"}]}}]})");
    EXPECT_EQ(log, Lines{"🔧 响应包含工具调用: 2 个"});

    // A present "type" keeps its value, null included; non-object entries are left alone.
    EXPECT_EQ(
        Post(R"({"choices":[{"message":{"tool_calls":[{"type":null},"x",{"type":"custom"}]}}]})",
             "", &log),
        R"({"choices":[{"message":{"tool_calls":[{"type":null},"x",{"type":"custom"}]}}]})");
    EXPECT_EQ(log, Lines{"🔧 响应包含工具调用: 3 个"});
}

TEST(ProcessToolCallsInResponse, TypesMessageAndDeltaCallsButLogsMessageCallsOnly) {
    UseConfig(ConfigYaml("info"));
    JsonValue doc =
        DecodeJson(R"([{"delta":{"tool_calls":[{"index":0},{"index":1,"type":"function"}]}},)"
                   R"({"message":{"tool_calls":[]},"delta":{"tool_calls":[]}},)"
                   R"("skip",)"
                   R"({"message":{"tool_calls":[{}]},"delta":{"tool_calls":[{}]}}])")
            .value();
    Lines log = CaptureLog([&] { ProcessToolCallsInResponse(*doc.AsArray()); });
    EXPECT_EQ(
        EncodeJson(doc).value(),
        R"([{"delta":{"tool_calls":[{"index":0,"type":"function"},{"index":1,"type":"function"}]}},)"
        R"({"delta":{"tool_calls":[]},"message":{"tool_calls":[]}},)"
        R"("skip",)"
        R"({"delta":{"tool_calls":[{"type":"function"}]},"message":{"tool_calls":[{"type":"function"}]}}])");
    EXPECT_EQ(log, Lines{"🔧 响应包含工具调用: 1 个"});
}

TEST_P(PostprocessResponseTest, AnthropicShapeReplacesTextBlocksOnly) {
    UseConfig(ConfigYaml("debug"));
    Lines log;
    EXPECT_EQ(
        Post(
            R"({"type":"message","model":"up","content":[)"
            R"({"type":"text","text":"foo and Hello"},)"
            R"({"type":"tool_use","name":"foo","input":{"q":"foo"}},)"
            R"({"type":"text","text":"plain"},{"type":"text","text":""},{"type":"Text","text":"foo"}]})",
            "claude-x", &log),
        R"({"content":[{"text":"bar and Howdy","type":"text"},)"
        R"({"input":{"q":"foo"},"name":"foo","type":"tool_use"},)"
        R"({"text":"plain","type":"text"},{"text":"","type":"text"},{"text":"foo","type":"Text"}],)"
        R"("model":"claude-x","type":"message"})");
    EXPECT_EQ(WithoutKeywordLines(log),
              (Lines{"🔧 开始后处理响应", "🔄 还原模型ID: claude-x",
                     "📋 处理 Anthropic 格式响应，content 数组长度: 5",
                     "💬 处理 content[0].text (Anthropic)", "✅ content[0] 内容已替换",
                     "💬 处理 content[2].text (Anthropic)"}));
}

TEST_P(PostprocessResponseTest, ChoicesArrayWinsOverContentArray) {
    UseConfig(ConfigYaml("info"));
    EXPECT_EQ(
        Post(
            R"({"choices":[{"message":{"content":"foo"}}],"content":[{"type":"text","text":"foo"}]})",
            ""),
        R"({"choices":[{"message":{"content":"bar"}}],"content":[{"text":"foo","type":"text"}]})");
    // A "choices" that is not an array does not select the OpenAI shape.
    EXPECT_EQ(Post(R"({"choices":{},"content":[{"type":"text","text":"foo"}]})", ""),
              R"({"choices":{},"content":[{"text":"bar","type":"text"}]})");
}

TEST_P(PostprocessResponseTest, ContentOfAnotherKindWritesTwoWarningsWithTheBodyAsReceived) {
    UseConfig(ConfigYaml("info"));
    Lines log;
    EXPECT_EQ(Post("{ \"content\": 42 }", "m", &log), R"({"content":42,"model":"m"})");
    EXPECT_EQ(log, (Lines{"⚠️ 响应中没有 choices 或 content 字段",
                          "🔍 响应内容: { \"content\": 42 }"}));

    // The body is cut to 500 bytes, also inside a character.
    const std::string exact = R"({"content":")" + std::string(500 - 14, 'a') + R"("})";
    ASSERT_EQ(exact.size(), 500u);
    Post(exact, "", &log);
    EXPECT_EQ(log.at(1), "🔍 响应内容: " + exact);

    std::string longer = R"({"content":")";
    while (longer.size() < 600) longer += "汉";
    longer += R"("})";
    EXPECT_EQ(Post(longer, "", &log), longer);
    EXPECT_EQ(log.at(1), "🔍 响应内容: " + longer.substr(0, 500) + "...");
    EXPECT_EQ(log.size(), 2u);
}

TEST_P(PostprocessResponseTest, NullOrMissingContentWritesDebugSummaryOnly) {
    const std::string anthropic =
        R"({"content":null,"stop_reason":"tool_use","usage":{"input_tokens":1500000,"output_tokens":7}})";
    const std::string embeddings = R"({"object":"list","data":[],"usage":{"prompt_tokens":3}})";

    UseConfig(ConfigYaml("info"));
    Lines log;
    EXPECT_EQ(Post(anthropic, "", &log), anthropic);
    EXPECT_TRUE(log.empty());

    UseConfig(ConfigYaml("debug"));
    EXPECT_EQ(Post(anthropic, "", &log), anthropic);
    EXPECT_EQ(
        log,
        (Lines{"🔧 开始后处理响应",
               "ℹ️ Anthropic 格式空响应 (content: null)，可能是工具调用响应",
               "🛑 停止原因: tool_use", "📊 Token 使用: 输入=1.5e+06, 输出=7"}));

    EXPECT_EQ(Post(embeddings, "", &log),
              R"({"data":[],"object":"list","usage":{"prompt_tokens":3}})");
    EXPECT_EQ(
        log,
        (Lines{"🔧 开始后处理响应",
               "ℹ️ Anthropic 格式空响应 (content: null)，可能是工具调用响应",
               "📊 Token 使用: 输入=<nil>, 输出=<nil>"}));

    // A stop_reason of another kind is not shown.
    Post(R"({"stop_reason":1,"usage":{"input_tokens":null,"output_tokens":"x"}})", "", &log);
    EXPECT_EQ(log.back(), "📊 Token 使用: 输入=<nil>, 输出=x");
    EXPECT_EQ(log.size(), 3u);
}

}  // namespace
}  // namespace tavro
