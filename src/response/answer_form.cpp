/*
 * Chooses, by the form of the answer, the code that rewrites it. A whole body goes straight
 * through one function and comes back as a string, while a stream gets an object that holds the
 * form's handling for as long as the stream runs. In both switches the OpenAI form leaves by
 * `break` and is handled after the switch.
 */
#include "response/answer_form.hpp"

#include <utility>

#include "common/text.hpp"
#include "response/anthropic_convert.hpp"
#include "response/anthropic_stream.hpp"
#include "response/postprocess.hpp"
#include "response/responses_api.hpp"
#include "response/stream_chunk.hpp"
#include "response/stream_form.hpp"

namespace tavro {

std::string RewriteWholeAnswer(const Config& config, std::string body, AnswerForm form,
                               std::string_view requestedModel, TokenUsage* usage) {
    // Logged before the switch, because each branch moves the body away. The converted form is
    // logged as OpenAI: its body has not been converted yet.
    if (form == AnswerForm::kAnthropicTransparent) {
        LogDebug("🔍 [调试] Anthropic 原始响应: {}", Cut(body, 1000));
    } else {
        LogDebug("🔍 [调试] OpenAI 原始响应: {}", Cut(body, 1000));
    }
    switch (form) {
        case AnswerForm::kAnthropicConverted:
            Log("🔄 响应格式转换: OpenAI → Anthropic");
            // Read before the move: the conversion takes the body over, and its result names the
            // counts differently.
            if (usage != nullptr) *usage = UsageOfAnswer(std::string_view(body));
            return ConvertOpenAIToAnthropic(config, std::move(body), requestedModel);
        case AnswerForm::kResponses:
            if (usage != nullptr) {
                return PostprocessResponsesAnswerCountingUsage(config, std::move(body),
                                                               requestedModel, *usage);
            }
            return PostprocessResponsesAnswer(config, std::move(body), requestedModel);
        // These two share the in-place rewrite below for whole answers, though their streams have
        // separate classes.
        case AnswerForm::kOpenAI:
        case AnswerForm::kAnthropicTransparent: break;
    }
    if (usage != nullptr) {
        return PostprocessResponseCountingUsage(config, std::move(body), requestedModel, *usage);
    }
    return PostprocessResponse(config, std::move(body), requestedModel);
}

// The converted form carries block and tool-call state from chunk to chunk, so each stream needs a
// form of its own.
std::unique_ptr<StreamForm> MakeStreamForm(AnswerForm form, SentenceBuffer& buffer,
                                           std::string requestedModel, RewritePath path) {
    switch (form) {
        case AnswerForm::kAnthropicTransparent:
            return std::make_unique<AnthropicTransparentStreamForm>(
                buffer, std::move(requestedModel), path);
        case AnswerForm::kAnthropicConverted:
            return std::make_unique<AnthropicConvertedStreamForm>(buffer, std::move(requestedModel),
                                                                  path);
        case AnswerForm::kResponses:
            return std::make_unique<ResponsesStreamForm>(buffer, std::move(requestedModel), path);
        case AnswerForm::kOpenAI: break;
    }
    return std::make_unique<OpenAIStreamForm>(buffer, std::move(requestedModel), path);
}

}  // namespace tavro
