// The client's model name in every answer form, whole and streamed, with a name and
// without one: an upstream object keeps its own model when the request named none, and an
// object the relay writes itself carries the name as it is, empty too.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "response/answer_form.hpp"
#include "response/stream_rewriter.hpp"
#include "response_test_util.hpp"

namespace tavro {
namespace {

using namespace std::chrono_literals;

// What the client gets under one name: the whole answer, and the stream's pieces joined.
struct Want {
    // Both texts are compared byte for byte, so the order of JSON keys and the blank line after
    // each event are part of what is expected.
    std::string whole;
    std::string stream;
};

struct Case {
    AnswerForm form;
    std::string whole;               // the upstream's whole answer
    std::vector<std::string> lines;  // the upstream's stream
    Want named;                      // the request named "client-x"
    Want unnamed;                    // the request named no model
};

std::string Stream(AnswerForm form, const std::string& model, const std::vector<std::string>& lines,
                   RewritePath path) {
    StreamClock clock;
    clock.monotonic_now = [] { return MonotonicTime(1000s); };
    clock.wall_now = [] { return WallTime(1700000000s); };
    StreamRewriter rewriter(form, model, configManager.Current(), clock, path);
    std::string out;
    auto add = [&out](const StreamPieces& pieces) {
        for (size_t i = 0; i < pieces.size(); ++i) out += pieces[i];
    };
    add(rewriter.Start());
    for (const std::string& line : lines) add(rewriter.OnLine(line));
    add(rewriter.OnEnd());
    return out;
}

TEST(ClientModel, EveryFormWithAndWithoutAName) {
    // The configuration has to be in place before the loop, because both the whole answer and the
    // stream read configManager.Current().
    test::UseConfig(test::ConfigYaml("info"));
    // A template: %M% stands where the model goes, and the replacement brings its own JSON quotes,
    // so an empty name is written as "" and the event stays valid JSON.
    const std::string message_start =
        R"(event: message_start
data: {"message":{"content":[],"id":"msg_1700000000000000000","model":%M%,"role":"assistant","stop_reason":null,"stop_sequence":null,"type":"message","usage":{"input_tokens":0,"output_tokens":0}},"type":"message_start"}

event: ping
data: {"type":"ping"}

)";
    auto with = [](std::string text, std::string_view model) {
        text.replace(text.find("%M%"), 3, model);
        return text;
    };
    const std::string synthetic =
        R"(data: {"choices":[{"delta":{"content":"Hi"},"index":0}],"created":1700000000,"id":"chatcmpl-buffer","model":%M%,"object":"chat.completion.chunk"})"
        "\n\n";
    const Case cases[] = {
        {AnswerForm::kOpenAI,
         R"({"model":"up","choices":[]})",
         {R"(data: {"model":"up","choices":[]})",
          R"(data: {"choices":[{"index":0,"delta":{"content":"Hi"}}]})"},
         {R"({"choices":[],"model":"client-x"})", R"(data: {"choices":[],"model":"client-x"})"
                                                  "\n\n" +
                                                      with(synthetic, R"("client-x")")},
         {R"({"choices":[],"model":"up"})", R"(data: {"choices":[],"model":"up"})"
                                            "\n\n" +
                                                with(synthetic, R"("")")}},
        {AnswerForm::kAnthropicTransparent,
         R"({"type":"message","model":"up","content":[]})",
         {R"(data: {"type":"message_start","message":{"model":"up"}})"},
         {R"({"content":[],"model":"client-x","type":"message"})",
          R"(data: {"message":{"model":"client-x"},"model":"client-x","type":"message_start"})"
          "\n\n"},
         {R"({"content":[],"model":"up","type":"message"})",
          R"(data: {"message":{"model":"up"},"type":"message_start"})"
          "\n\n"}},
        {AnswerForm::kAnthropicConverted,
         R"({"model":"up","choices":[]})",
         {},
         {R"({"content":[],"id":null,"model":"client-x","role":"assistant","stop_reason":"end_turn","stop_sequence":null,"type":"message"})",
          with(message_start, R"("client-x")")},
         {R"({"content":[],"id":null,"model":"","role":"assistant","stop_reason":"end_turn","stop_sequence":null,"type":"message"})",
          with(message_start, R"("")")}},
        {AnswerForm::kResponses,
         R"({"model":"up","output":[]})",
         {R"(data: {"type":"response.created","response":{"model":"up"}})"},
         {R"({"model":"client-x","output":[]})",
          R"(data: {"response":{"model":"client-x"},"type":"response.created"})"
          "\n\n"},
         {R"({"model":"up","output":[]})",
          R"(data: {"response":{"model":"up"},"type":"response.created"})"
          "\n\n"}},
    };
    for (const Case& c : cases) {
        for (const auto& [model, want] : {std::pair{"client-x", c.named}, {"", c.unnamed}}) {
            SCOPED_TRACE(testing::Message()
                         << "form " << static_cast<int>(c.form) << ", model \"" << model << "\"");
            testing::internal::CaptureStderr();
            EXPECT_EQ(RewriteWholeAnswer(*configManager.Current(), c.whole, c.form, model),
                      want.whole);
            // On the tape and on the tree reference (one path for a form that has only one).
            for (RewritePath path : {RewritePath::kTape, RewritePath::kTreeReference}) {
                EXPECT_EQ(Stream(c.form, model, c.lines, path), want.stream);
            }
            testing::internal::GetCapturedStderr();
        }
    }
}

}  // namespace
}  // namespace tavro
