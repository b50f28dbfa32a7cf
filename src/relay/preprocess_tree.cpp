#include "relay/preprocess_tree.hpp"

#include "common/log.hpp"
#include "config/config.hpp"
#include "relay/anthropic_request.hpp"
#include "relay/images.hpp"

namespace tavro::tree_reference {
namespace {

// Notes the client's model and puts its mapping in its place; true when that changed it.
bool MapRequestModel(const Config& config, JsonObject& document, PreprocessedRequest& result) {
    std::string* model = document.GetString("model");
    if (!model) return false;
    result.requestedModel = *model;
    result.mapped_model = config.MapModel(*model);
    if (result.mapped_model == result.requestedModel) return false;
    *model = result.mapped_model;
    return true;
}

// Puts the remote images of every message inline; gives how many were.
boost::asio::awaitable<int> InlineImages(RequestContext& context, JsonArray& messages) {
    int total = 0;
    // One budget over all the messages: the limits hold for the request as a whole.
    ImageBudget budget(*context.config);
    for (JsonValue& message : messages) {
        JsonObject* object = message.AsObject();
        JsonValue* content = object ? object->Find("content") : nullptr;
        if (!content) continue;
        int inlined = co_await ProcessImageContent(context, *content, budget);
        if (inlined > 0) total += inlined;
    }
    if (total > 0) Log("🖼️ 共处理 {} 张图片", total);
    co_return total;
}

}  // namespace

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
            result.refusal = converted.error().message;
            if (const std::string* model = document->GetString("model")) {
                result.requestedModel = *model;
            }
            co_return result;
        }
        *decoded = std::move(*converted);
        document = decoded->AsObject();
        result.converted = changed = true;
    }
    if (MapRequestModel(*context.config, *document, result)) changed = true;
    result.stream = document->GetBool("stream");

    // A model the request's key may not use is refused later, before any channel is asked;
    // nothing is fetched for it meanwhile.
    const ClientKey* key = context.client_key;
    const bool model_refused = key != nullptr && !key->AllowsModel(result.requestedModel);
    JsonArray* messages = document->GetArray("messages");
    if (messages != nullptr && !model_refused) {
        if (co_await InlineImages(context, *messages) > 0) changed = true;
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

}  // namespace tavro::tree_reference
