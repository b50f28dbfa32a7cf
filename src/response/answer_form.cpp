#include "response/answer_form.hpp"

#include <utility>

#include "common/text.hpp"
#include "response/anthropic_convert.hpp"
#include "response/postprocess.hpp"
#include "response/responses_api.hpp"

namespace tavro {

std::string RewriteWholeAnswer(const Config& config, std::string body, AnswerForm form,
                               std::string_view requestedModel) {
    if (form == AnswerForm::kAnthropicTransparent) {
        LogDebug("🔍 [调试] Anthropic 原始响应: {}", Cut(body, 1000));
    } else {
        LogDebug("🔍 [调试] OpenAI 原始响应: {}", Cut(body, 1000));
    }
    if (form == AnswerForm::kAnthropicConverted) {
        Log("🔄 响应格式转换: OpenAI → Anthropic");
        return ConvertOpenAIToAnthropic(config, std::move(body), requestedModel);
    }
    if (form == AnswerForm::kResponses)
        return PostprocessResponsesAnswer(config, std::move(body), requestedModel);
    return PostprocessResponse(config, std::move(body), requestedModel);
}

}  // namespace tavro
