// Token counts read from whole answers and from streams, in every answer form.
#include "response/token_usage.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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
