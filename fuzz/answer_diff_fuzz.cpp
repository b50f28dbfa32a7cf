// The whole-answer rewrite on the tape against the tree reference, on the same body, with
// keyword replacement on. The first byte picks the debug level (bit 0), the client's model
// name (bits 1-2: none, a plain one, one with characters the writer escapes) and the answer
// form (bits 3-4: chat completions and Anthropic messages rewritten in place, the Responses
// API, or a chat completion converted to an Anthropic message); the rest is the upstream's
// body. Properties: both give the very same bytes, and the token counts the tape rewrite
// reads are those that the scan of the text finds.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "fuzz_config.hpp"
#include "response/anthropic_convert.hpp"
#include "response/postprocess.hpp"
#include "response/postprocess_tree.hpp"
#include "response/responses_api.hpp"
#include "response/token_usage.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t mode = data[0];
    static constexpr std::string_view kModels[] = {"", "client-model", "m\"<&>\xE2\x80\xA8", ""};
    const std::string_view model = kModels[(mode >> 1) & 3];
    std::shared_ptr<const tavro::Config> config = tavro::fuzz::KeywordConfig((mode & 1) != 0);
    tavro::configManager.Install(config);

    const std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
    const unsigned form = (mode >> 3) & 3;
    if (form == 2) {
        const std::string tape = tavro::ConvertOpenAIToAnthropic(*config, body, model);
        const std::string tree =
            tavro::tree_reference::ConvertOpenAIToAnthropic(*config, body, model);
        tavro::fuzz::Require(tape == tree,
                             "the tape conversion writes what the tree conversion writes");
        return 0;
    }
    const bool responses = form == 1;
    tavro::TokenUsage usage;
    const std::string tape =
        responses ? tavro::PostprocessResponsesAnswerCountingUsage(*config, body, model, usage)
                  : tavro::PostprocessResponseCountingUsage(*config, body, model, usage);
    const std::string tree =
        responses ? tavro::tree_reference::PostprocessResponsesAnswer(*config, body, model)
                  : tavro::tree_reference::PostprocessResponse(*config, body, model);
    tavro::fuzz::Require(tape == tree, "the tape rewrite writes what the tree rewrite writes");
    tavro::fuzz::Require(usage == tavro::UsageOfAnswer(std::string_view(body)),
                         "the tape's usage is the text scan's");
    return 0;
}
