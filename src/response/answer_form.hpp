#pragma once
// The two entry points of answer rewriting, one for whole answers and one for streams
// (stream_rewriter.hpp), both steered by the form in which the client gets its answer. A
// form's rules live in the files of that form; this file's two switches (RewriteWholeAnswer
// and MakeStreamForm) are the only places that name every form.
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "response/token_usage.hpp"

namespace tavro {

enum class AnswerForm {
    kOpenAI,                // OpenAI-style routes: answers rewritten in place
    kAnthropicTransparent,  // /v1/messages relayed to an Anthropic-style upstream
    kAnthropicConverted,    // /v1/messages answered from an OpenAI-style upstream, converted
    kResponses,             // /v1/responses: response objects and their response.* events
};

// Whether the client reads Anthropic events and messages.
constexpr bool IsAnthropic(AnswerForm form) {
    return form == AnswerForm::kAnthropicTransparent || form == AnswerForm::kAnthropicConverted;
}

// Rewrites a whole JSON answer with status 200 for the client: model name, tool-call types
// and keywords, or, in the converted form, the Anthropic message made from it. The body is
// taken over (and freed as soon as it has been decoded).
// When `usage` is given it receives the answer's token counts (UsageOfAnswer's figures),
// read from the tape where the form's rewrite scans one.
std::string RewriteWholeAnswer(const Config& config, std::string body, AnswerForm form,
                               std::string_view requestedModel, TokenUsage* usage = nullptr);

}  // namespace tavro
