// Whole answers of the Responses API, on the tape rewrite the service uses and on the tree
// rewrite it is held to: the same tables, the same bytes and log lines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/json.hpp"
#include "response/responses_api.hpp"
#include "response_test_util.hpp"

namespace tavro {
namespace {

using Lines = std::vector<std::string>;
using test::CaptureLog;
using test::ConfigYaml;
using test::UseConfig;

using Rewrite = std::string (*)(const Config&, std::string, std::string_view);

// Both rewrites are run through one pointer type against the same literal bodies and log lines.
// That common expectation is what holds them to each other; their results are not compared
// directly.
class ResponsesAnswerTest : public testing::TestWithParam<Rewrite> {
  protected:
    // The rewrite gets the configuration current at the moment of the call, so a test must install
    // one with UseConfig first. Entries are captured even when no `log` is given, and a given
    // `log` is overwritten, not added to.
    std::string Post(std::string_view body, std::string_view model, Lines* log = nullptr) {
        std::string out;
        Lines lines = CaptureLog(
            [&] { out = GetParam()(*configManager.Current(), std::string(body), model); });
        if (log) *log = lines;
        return out;
    }
};

INSTANTIATE_TEST_SUITE_P(TapeAndTree, ResponsesAnswerTest,
                         testing::Values(&PostprocessResponsesAnswer,
                                         &tree_reference::PostprocessResponsesAnswer),
                         [](const testing::TestParamInfo<Rewrite>& info) {
                             return info.index == 0 ? "Tape" : "Tree";
                         });

// Expected bodies are in the writer's form: members sorted by key and no spaces between tokens.
// Members therefore change places even where no value changes, as in the summary part, whose `foo`
// stays because its type is summary_text.
TEST_P(ResponsesAnswerTest, RewritesModelAndOutputTextParts) {
    UseConfig(ConfigYaml("info"));
    struct Case {
        std::string name;
        std::string body;
        std::string model;
        std::string want;
    };
    const Case cases[] = {
        {"an answer: model restored, output_text parts replaced, other parts and items kept",
         R"({"id":"resp_1","model":"up","output":[{"type":"reasoning","summary":[{"type":"summary_text","text":"foo"}]},)"
         R"({"type":"message","content":[{"type":"output_text","text":"Hello foo.","annotations":[]},{"type":"refusal","refusal":"foo"}]}],)"
         R"("usage":{"input_tokens":5,"output_tokens":7}})",
         "gpt-x",
         R"({"id":"resp_1","model":"gpt-x","output":[{"summary":[{"text":"foo","type":"summary_text"}],"type":"reasoning"},)"
         R"({"content":[{"annotations":[],"text":"Howdy bar.","type":"output_text"},{"refusal":"foo","type":"refusal"}],"type":"message"}],)"
         R"("usage":{"input_tokens":5,"output_tokens":7}})"},
        {"no client model: the upstream's stays; a missing one is not added",
         R"({"model":"up","output":[{"content":[{"type":"output_text","text":"foo"}]}]})", "",
         R"({"model":"up","output":[{"content":[{"text":"bar","type":"output_text"}]}]})"},
        {"a model is added where none was, and replaces one of another kind",
         R"({"output":[],"model":null,"model":7})", "m", R"({"model":"m","output":[]})"},
        {"items, contents and parts of other kinds are passed over",
         R"({"output":[null,1,"foo",[{"type":"output_text","text":"foo"}],{"content":{"type":"output_text","text":"foo"}},)"
         R"({"content":[7,"foo",{"type":"output_text"},{"type":"output_text","text":""},{"type":"output_text","text":1},{"text":"foo"},{"type":1,"text":"foo"}]}]})",
         "",
         R"({"output":[null,1,"foo",[{"text":"foo","type":"output_text"}],{"content":{"text":"foo","type":"output_text"}},)"
         R"({"content":[7,"foo",{"type":"output_text"},{"text":"","type":"output_text"},{"text":1,"type":"output_text"},{"text":"foo"},{"text":"foo","type":1}]}]})"},
        {"output of another kind, and a response without output",
         R"({"output":{"content":[{"type":"output_text","text":"foo"}]},"x":[]})", "m",
         R"({"model":"m","output":{"content":[{"text":"foo","type":"output_text"}]},"x":[]})"},
        {"repeated keys: the last counts, for the rewrite as for the writing",
         R"({"output":[{"content":[{"type":"refusal","type":"output_text","text":"x","text":"foo"},)"
         R"({"type":"output_text","type":"refusal","text":"foo"}]}],"output":[{"content":[{"type":"output_text","text":"Hello"}]}]})",
         "", R"({"output":[{"content":[{"text":"Howdy","type":"output_text"}]}]})"},
        {"escaped keys and texts are read decoded and written by the writer's rules",
         R"({"m\u006fdel":"up","output":[{"content":[{"t\u0079pe":"output_\u0074ext","text":"f\u006fo \"<q>\" \ud83d\ude00 \u2028"}]}]})",
         "a\"<b>",
         R"({"model":"a\"\u003cb\u003e","output":[{"content":[{"text":"bar \"\u003cq\u003e\" 😀 \u2028","type":"output_text"}]}]})"},
        {"numbers in every form are written as the writer writes them",
         R"({"n":[-0,0,1E2,1e+2,0.10,-1.5e-7,12345678901234567890,1e21,123456789012345678],"output":[]})",
         "",
         R"({"n":[-0,0,100,100,0.1,-1.5e-7,12345678901234567000,1e+21,123456789012345680],"output":[]})"},
        {"a text the keywords leave alone is written again, as is",
         "{ \"output\" : [ { \"content\" : [ { \"type\" : \"output_text\", \"text\" : \"a\\/b\" } "
         "] } ] }",
         "", R"({"output":[{"content":[{"text":"a/b","type":"output_text"}]}]})"},
    };
    for (const Case& c : cases) EXPECT_EQ(Post(c.body, c.model), c.want) << c.name;
}

// Model m is passed each time, so an unchanged body also shows that no model is added. At debug
// level the parse warning must be the only entry, with no keyword or model line after it.
TEST_P(ResponsesAnswerTest, BodiesThatAreNoObjectComeBackUnchanged) {
    UseConfig(ConfigYaml("debug"));
    for (const std::string body : {"not json", "[1]", "", "{\"a\":1} x", "{\"output\":[}"}) {
        Lines log;
        EXPECT_EQ(Post(body, "m", &log), body);
        // The reason is taken from DecodeJsonObject itself, so its wording can change without
        // touching this test, but both rewrites must log that same message.
        EXPECT_EQ(log,
                  Lines{"⚠️ 无法解析响应JSON: " + DecodeJsonObject(body).error().message})
            << body;
    }
    // The literal null comes back as it came, without a line.
    Lines log;
    // The spaces around null survive, which shows that the input itself is returned and not a
    // newly written null.
    EXPECT_EQ(Post(" null ", "m", &log), " null ");
    EXPECT_TRUE(log.empty());
}

TEST_P(ResponsesAnswerTest, LogsEachReplacementAndTheModelAtDebugLevel) {
    UseConfig(ConfigYaml("debug"));
    Lines log;
    EXPECT_EQ(Post(R"({"output":[{"content":[{"type":"output_text","text":"foo"},)"
                   R"({"type":"output_text","text":"x"}]}]})",
                   "m", &log),
              R"({"model":"m","output":[{"content":[{"text":"bar","type":"output_text"},)"
              R"({"text":"x","type":"output_text"}]}]})");
    // Entries come part by part, then the model. The text foo has a match and gives four lines; x
    // has none and gives three, without the line for the replaced text. The lengths 3 and 1 are
    // those of each text, not of the body.
    EXPECT_EQ(log, (Lines{"🔍 开始检查关键词替换，内容长度: 3", "📝 原始内容片段: foo",
                          "✅ 关键词替换: \"foo\" → \"bar\" (1处)", "📝 替换后内容片段: bar",
                          "🔍 开始检查关键词替换，内容长度: 1", "📝 原始内容片段: x",
                          "ℹ️ 未找到匹配的关键词", "🔄 还原模型ID: m"}));

    // Switched off, the replacement still says so at debug level, once per text.
    UseConfig(ConfigYaml("debug", false));
    // An empty model keeps the model line away, so the one entry left is the replacement's. The
    // body is still written anew, as the moved `text` member shows.
    EXPECT_EQ(Post(R"({"output":[{"content":[{"type":"output_text","text":"foo"}]}]})", "", &log),
              R"({"output":[{"content":[{"text":"foo","type":"output_text"}]}]})");
    EXPECT_EQ(log, Lines{"⚠️ 关键词替换已关闭，跳过处理"});
}

}  // namespace
}  // namespace tavro
