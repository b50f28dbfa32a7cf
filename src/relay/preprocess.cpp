/*
 * Prepares a request body for relaying by decoding it once, changing the decoded document in place
 * and encoding it again only if a step set `changed`. Conversion comes first, since the later
 * steps read "model", "stream" and "messages" from whichever document is current then. Otherwise
 * the client's bytes go on exactly as they came.
 */
#include "relay/preprocess.hpp"

#include "common/log.hpp"
#include "config/config.hpp"
#include "relay/anthropic_request.hpp"
#include "relay/images.hpp"

namespace tavro {

const JsonArray& ProcessToolCalls(const JsonArray& tools) {
    if (!tools.empty()) Log("🔧 检测到工具调用: {} 个工具", tools.size());
    return tools;
}

boost::asio::awaitable<PreprocessedRequest> PreprocessRequest(RequestContext& context,
                                                              std::string body,
                                                              bool convert_anthropic) {
    PreprocessedRequest result;
    Result<JsonValue> decoded = DecodeJsonObject(body);
    JsonObject* document = decoded ? decoded->AsObject() : nullptr;
    if (!document) {
        // Not JSON, or the null document: relayed as it came, with nothing to report.
        result.body = std::move(body);
        co_return result;
    }
    bool changed = false;
    if (convert_anthropic && document->GetArray("messages") != nullptr) {
        Result<JsonObject> converted = ConvertAnthropicRequest(*document);
        if (!converted) {
            // The caller must test `refusal` before using the result: body and mapped_model stay
            // empty here, and only the requested model is filled in for the log.
            result.refusal = converted.error().message;
            if (const std::string* model = document->GetString("model")) {
                result.requestedModel = *model;
            }
            co_return result;
        }
        *decoded = std::move(*converted);
        // The assignment replaced the value that `document` pointed into, so the pointer is taken
        // again.
        document = decoded->AsObject();
        result.converted = changed = true;
    }
    if (std::string* model = document->GetString("model")) {
        result.requestedModel = *model;
        result.mapped_model = context.config->MapModel(*model);
        // If "a" maps to "b", the document now says "b" while requestedModel keeps "a" for the
        // answer.
        if (result.mapped_model != result.requestedModel) {
            *model = result.mapped_model;
            changed = true;
        }
    }
    result.stream = document->GetBool("stream");

    if (JsonArray* messages = document->GetArray("messages")) {
        int total = 0;
        // One budget over all the messages: the limits hold for the request as a whole.
        ImageBudget budget(*context.config);
        for (JsonValue& message : *messages) {
            JsonObject* object = message.AsObject();
            // Messages that are not objects or have no content are left for the upstream to judge.
            JsonValue* content = object ? object->Find("content") : nullptr;
            if (!content) continue;
            int inlined = co_await ProcessImageContent(context, *content, budget);
            if (inlined > 0) {
                total += inlined;
                changed = true;
            }
        }
        if (total > 0) Log("🖼️ 共处理 {} 张图片", total);
    }
    if (const JsonArray* tools = document->GetArray("tools"); tools && !tools->empty()) {
        ProcessToolCalls(*tools);
    }

    if (changed) {
        if (Result<std::string> encoded = EncodeJson(*decoded)) {
            result.body = std::move(*encoded);
            co_return result;
        }
    }
    result.body = std::move(body);
    co_return result;
}

}  // namespace tavro
