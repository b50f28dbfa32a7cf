// Token counts read from whole answers and from streams, in every answer form.
#include "response/token_usage.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/config.hpp"
#include "response/answer_form.hpp"

namespace tavro {
namespace {

TEST(TokenUsage, EachFormsUsageOfWholeAnswers) {
    struct Case {
        std::string body;
        TokenUsage usage;
    };
    const Case cases[] = {
        {R"({"usage":{"prompt_tokens":12,"completion_tokens":5,)"
         R"("prompt_tokens_details":{"cached_tokens":4}}})",
         {12, 5, 4}},
        {R"({"usage":{"prompt_tokens":12,"completion_tokens":5}})", {12, 5, {}}},
        {R"({"type":"message","usage":{"input_tokens":7,"output_tokens":3,)"
         R"("cache_read_input_tokens":2}})",
         {7, 3, 2}},
        {R"({"object":"response","usage":{"input_tokens":9,"output_tokens":1,)"
         R"("input_tokens_details":{"cached_tokens":0}}})",
         {9, 1, 0}},
        // Nothing is guessed from counts that are absent or not whole numbers.
        {R"({"usage":{"prompt_tokens":-1,"completion_tokens":2.5,"total_tokens":9}})", {}},
        // Only the answer's own usage counts, wherever it stands; a later one of the same
        // name wins, as when the answer is decoded.
        {R"({"content":[{"type":"tool_use","input":{"usage":{"input_tokens":99}}}],)"
         R"("text":"\"usage\":{\"input_tokens\":98}","usage":{"input_tokens":7,"output_tokens":3}})",
         {7, 3, {}}},
        {R"({"choices":[{"usage":{"prompt_tokens":5}}],"model":"m"})", {}},
        // A string that ends in an escaped backslash ends at the quote after it.
        {R"({"text":"a\\","usage":{"prompt_tokens":4},"q":"\\\"usage\":1"})", {4, {}, {}}},
        {R"({"usage":{"prompt_tokens":1},"usage":{"prompt_tokens":2}})", {2, {}, {}}},
        {" \n{ \"usage\" : { \"prompt_tokens\" : 3 } , \"id\" : \"x\" } ", {3, {}, {}}},
        {R"({"usage":{"prompt_tokens":1})", {}},
        {R"({"usage":5})", {}},
        {R"({"usage":null})", {}},
        {R"({"id":"x"})", {}},
        {"[1]", {}},
        {"", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(UsageOfAnswer(c.body), c.usage) << c.body;
}

// The whole-answer rewrite reads the usage from the tape it scans, in every form: the same
// figures as the scan of the text, also where a decoder's reading and the scan's could part.
TEST(TokenUsage, TheRewriteCountsWhatTheTextScanCounts) {
    struct Case {
        std::string body;
        TokenUsage usage;
    };
    const Case cases[] = {
        {R"({"usage":{"prompt_tokens":12,"completion_tokens":5,"prompt_tokens_details":{"cached_tokens":4}}})",
         {12, 5, 4}},
        {R"({"output":[],"usage":{"input_tokens":9,"output_tokens":1,"input_tokens_details":{"cached_tokens":0}}})",
         {9, 1, 0}},
        // Repeated: the last one counts, also when it is no object.
        {R"({"usage":{"prompt_tokens":1},"usage":{"prompt_tokens":2}})", {2, {}, {}}},
        {R"({"usage":{"prompt_tokens":1},"usage":null})", {}},
        // The root member is matched by its key as written: an escaped spelling is not it.
        {R"({"usage":{"prompt_tokens":1},"us\u0061ge":{"prompt_tokens":2}})", {1, {}, {}}},
        {R"({"us\u0061ge":{"prompt_tokens":2}})", {}},
        // Inside it, keys are read decoded and the last of repeated ones counts.
        {R"({"usage":{"prompt_\u0074okens":6,"completion_tokens":"x","completion_tokens":3}})",
         {6, 3, {}}},
        {R"({"usage":{"prompt_tokens":4,"prompt_tokens":"4"}})", {}},
        // Deeper usages are not the answer's.
        {R"({"response":{"usage":{"input_tokens":3}},"choices":[{"usage":{"prompt_tokens":5}}]})",
         {}},
        // Counts in other kinds or no whole number from 0 up are unknown; numbers in any form.
        {R"({"usage":{"prompt_tokens":"5","completion_tokens":true,"input_tokens":null,"output_tokens":[1]}})",
         {}},
        {R"({"usage":{"prompt_tokens":1e2,"completion_tokens":5.0,"prompt_tokens_details":{"cached_tokens":-0}}})",
         {100, 5, 0}},
        {R"({"usage":{"prompt_tokens":1e300,"completion_tokens":9007199254740992,"input_tokens_details":{"cached_tokens":0.5}}})",
         {{}, 9007199254740992, {}}},
        // Bodies that no decoder takes: the text scan still finds what it found before.
        {R"({"usage":{"prompt_tokens":7},"x":tru})", {7, {}, {}}},
        {R"({"usage":{"prompt_tokens":7}} trailing)", {7, {}, {}}},
        {"null", {}},
        {"", {}},
    };
    const Config config;
    for (const Case& c : cases) {
        EXPECT_EQ(UsageOfAnswer(c.body), c.usage) << c.body;
        for (AnswerForm form : {AnswerForm::kOpenAI, AnswerForm::kAnthropicTransparent,
                                AnswerForm::kAnthropicConverted, AnswerForm::kResponses}) {
            TokenUsage usage{11, 22, 33};  // every count is overwritten
            testing::internal::CaptureStderr();
            RewriteWholeAnswer(config, c.body, form, "m", &usage);
            testing::internal::GetCapturedStderr();
            EXPECT_EQ(usage, c.usage) << c.body << " in form " << static_cast<int>(form);
        }
    }
}

TEST(TokenUsage, StreamsTakeTheLastCountOfEachKind) {
    struct Case {
        std::vector<std::string> lines;
        TokenUsage usage;
    };
    const Case cases[] = {
        // Chat chunks: "usage":null on the pieces, the counts on the last chunk.
        {{R"(data: {"choices":[{"delta":{"content":"the \"usage\": 5"}}],"usage":null})",
          R"(data: {"choices":[],"usage":{"prompt_tokens":20,"completion_tokens":8}})",
          "data: [DONE]"},
         {20, 8, {}}},
        // Anthropic: input on message_start, the final output on message_delta.
        {{"event: message_start",
          R"(data: {"type":"message_start","message":{"usage":{"input_tokens":11,)"
          R"("output_tokens":1,"cache_read_input_tokens":6}}})",
          R"(data: {"type":"content_block_delta","delta":{"text":"hi"}})",
          R"(data: {"type":"message_delta","usage":{"output_tokens":42}})"},
         {11, 42, 6}},
        // Responses: on response.completed.
        {{R"(data: {"type":"response.created","response":{"usage":null}})",
          R"(data:{"type":"response.completed","response":{"usage":{"input_tokens":3,)"
          R"("output_tokens":4,"input_tokens_details":{"cached_tokens":1}}}})"},
         {3, 4, 1}},
        // No usage: nothing counted.
        {{R"(data: {"choices":[{"delta":{"content":"x"}}]})", "data: [DONE]"}, {}},
        {{R"({"usage":{"prompt_tokens":1}})", R"(data: {"usage":{"prompt_tokens":)"}, {}},
    };
    for (const Case& c : cases) {
        StreamUsage usage;
        for (const std::string& line : c.lines) usage.OnLine(line);
        EXPECT_EQ(usage.usage(), c.usage) << c.lines.front();
    }
}

}  // namespace
}  // namespace tavro
