// The whole-answer rewrite on the document tree, as it was before the tape: kept as the
// reference the tape rewrite is tested and fuzzed against.
#include "response/postprocess_tree.hpp"

#include <cassert>

#include "common/log.hpp"
#include "common/text.hpp"
#include "config/config.hpp"
#include "response/client_model.hpp"
#include "response/postprocess.hpp"

namespace tavro::tree_reference {
namespace {

// Replaces keywords in the text member `key` of `holder` when it is a non-empty text.
// Returns true when the text changed, which only the caller's debug lines ask: without
// them the text moves through the replacement instead of being copied for a comparison.
bool ReplaceTextMember(const Config& config, JsonObject& holder, std::string_view key) {
    std::string* text = holder.GetString(key);
    if (text == nullptr || text->empty()) return false;
    if (!configManager.IsDebugLog()) {
        *text = config.ReplaceKeywords(std::move(*text));
        return false;
    }
    std::string replaced = config.ReplaceKeywords(*text);
    if (replaced == *text) return false;
    *text = std::move(replaced);
    return true;
}

void RewriteOpenAIChoices(const Config& config, JsonArray& choices) {
    LogDebug("📋 处理 {} 个 choice (OpenAI 格式)", choices.size());
    ProcessToolCallsInResponse(choices);
    for (size_t i = 0; i < choices.size(); ++i) {
        JsonObject* choice = choices[i].AsObject();
        JsonObject* message = choice ? choice->GetObject("message") : nullptr;
        if (message == nullptr) continue;
        const std::string* content = message->GetString("content");
        if (content == nullptr || content->empty()) continue;
        LogDebug("💬 处理 message.content (choice {})", i);
        if (ReplaceTextMember(config, *message, "content")) LogDebug("✅ choice {} 内容已替换", i);
    }
}

void RewriteAnthropicContent(const Config& config, JsonArray& content) {
    LogDebug("📋 处理 Anthropic 格式响应，content 数组长度: {}", content.size());
    for (size_t i = 0; i < content.size(); ++i) {
        JsonObject* block = content[i].AsObject();
        if (block == nullptr) continue;
        const std::string* type = block->GetString("type");
        if (type == nullptr || *type != "text") continue;
        const std::string* text = block->GetString("text");
        if (text == nullptr || text->empty()) continue;
        LogDebug("💬 处理 content[{}].text (Anthropic)", i);
        if (ReplaceTextMember(config, *block, "text")) LogDebug("✅ content[{}] 内容已替换", i);
    }
}

// Neither "choices" nor "content" holds anything: typically an Anthropic tool-call answer
// or an answer of another endpoint (embeddings and the like).
void LogEmptyAnswer(const JsonObject& doc) {
    LogDebug("ℹ️ Anthropic 格式空响应 (content: null)，可能是工具调用响应");
    if (const std::string* stop = doc.GetString("stop_reason"))
        LogDebug("🛑 停止原因: {}", Shown(*stop));
    if (const JsonObject* usage = doc.GetObject("usage")) {
        LogDebug("📊 Token 使用: 输入={}, 输出={}",
                 Shown(FormatJsonPlain(usage->Find("input_tokens"))),
                 Shown(FormatJsonPlain(usage->Find("output_tokens"))));
    }
}

}  // namespace

std::string PostprocessResponse(const Config& config, std::string body,
                                std::string_view requestedModel) {
    Result<JsonValue> decoded = DecodeJsonObject(body);
    if (!decoded) {
        Log("⚠️ 无法解析响应JSON: {}", decoded.error().message);
        return body;
    }
    LogDebug("🔧 开始后处理响应");

    // The literal null decodes to a document without members that takes no new ones.
    static const JsonObject kNoMembers;
    JsonObject* object = decoded->AsObject();
    const JsonObject& doc = object ? *object : kNoMembers;

    // Only an answer of neither shape shows the body again (in its warning); any other
    // frees it now, before the rewriting copies texts and the new text is written.
    const JsonValue* found_content = doc.Find("content");
    if (doc.GetArray("choices") != nullptr || found_content == nullptr || found_content->IsNull() ||
        found_content->IsArray()) {
        std::string().swap(body);
    }

    if (!requestedModel.empty() && object != nullptr) {
        RestoreModel(*object, requestedModel);
        LogDebug("🔄 还原模型ID: {}", Shown(requestedModel));
    }

    JsonArray* choices = object ? object->GetArray("choices") : nullptr;
    JsonArray* content = object ? object->GetArray("content") : nullptr;
    if (choices != nullptr) {
        RewriteOpenAIChoices(config, *choices);
    } else if (content != nullptr) {
        RewriteAnthropicContent(config, *content);
    } else if (const JsonValue* other = doc.Find("content"); other && !other->IsNull()) {
        Log("⚠️ 响应中没有 choices 或 content 字段");
        Log("🔍 响应内容: {}", Cut(body, 500));
    } else {
        LogEmptyAnswer(doc);
    }

    Result<std::string> encoded = EncodeJson(*decoded);
    assert(encoded && "decoded numbers are finite and rewriting adds texts only");
    return std::move(encoded).value();
}

}  // namespace tavro::tree_reference
