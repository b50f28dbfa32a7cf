#include "response/stream_chunk.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <utility>

#include "common/log.hpp"
#include "common/text.hpp"
#include "config/config.hpp"
#include "json/json.hpp"
#include "response/anthropic_stream.hpp"
#include "response/postprocess.hpp"

namespace tavro {
namespace {

constexpr std::string_view kDataPrefix = "data: ";
constexpr std::string_view kDoneLine = "data: [DONE]";
constexpr std::string_view kTextDeltaEventPrefix = "event: content_block_delta\ndata: ";

// Why held text is released; only shown in a debug line, so it is formatted lazily.
struct FlushReason {
    enum Kind { kNone, kMaxLength, kSentenceEnd, kTimeout, kFinish } kind = kNone;
    size_t length = 0;
    int64_t elapsedMs = 0;
};

}  // namespace
}  // namespace tavro

template <>
struct fmt::formatter<tavro::FlushReason> : fmt::formatter<std::string_view> {
    template <typename Ctx>
    auto format(const tavro::FlushReason& r, Ctx& ctx) const {
        switch (r.kind) {
            case tavro::FlushReason::kMaxLength:
                return fmt::format_to(ctx.out(), "达到最大长度 {}", r.length);
            case tavro::FlushReason::kSentenceEnd:
                return fmt::format_to(ctx.out(), "包含句子结束符");
            case tavro::FlushReason::kTimeout:
                return fmt::format_to(ctx.out(), "超时 {}ms", r.elapsedMs);
            case tavro::FlushReason::kFinish:
                return fmt::format_to(ctx.out(), "finish_reason");
            case tavro::FlushReason::kNone:
                break;
        }
        return ctx.out();
    }
};

namespace tavro {
namespace {

// 。！？ and the line feed and ASCII . ! ?. Decoded text is well-formed UTF-8, so a byte
// search cannot find a multi-byte sentence end inside another character.
bool HasSentenceEnd(std::string_view text) {
    if (text.find_first_of("\n.!?") != std::string_view::npos) return true;
    return text.find("\xE3\x80\x82") != std::string_view::npos ||  // 。
           text.find("\xEF\xBC\x81") != std::string_view::npos ||  // ！
           text.find("\xEF\xBC\x9F") != std::string_view::npos;    // ？
}

// The conditions are tested in a fixed order and the last one that holds names the reason.
FlushReason DecideRelease(const std::string& pending, size_t maxLen,
                          std::chrono::steady_clock::duration elapsed,
                          std::chrono::steady_clock::duration flushTimeout, int64_t elapsedMs) {
    FlushReason reason;
    reason.length = pending.size();
    reason.elapsedMs = elapsedMs;
    if (pending.size() >= maxLen) reason.kind = FlushReason::kMaxLength;
    if (HasSentenceEnd(pending)) reason.kind = FlushReason::kSentenceEnd;
    if (elapsed > flushTimeout && !pending.empty()) reason.kind = FlushReason::kTimeout;
    return reason;
}

// The delta of the first choice that carries a non-empty text; only that one feeds the
// buffer.
JsonObject* FirstTextDelta(JsonArray& choices) {
    for (JsonValue& element : choices) {
        JsonObject* choice = element.AsObject();
        JsonObject* delta = choice ? choice->GetObject("delta") : nullptr;
        const std::string* content = delta ? delta->GetString("content") : nullptr;
        if (content != nullptr && !content->empty()) return delta;
    }
    return nullptr;
}

bool IsPresent(const JsonObject& object, std::string_view key) {
    const JsonValue* value = object.Find(key);
    return value != nullptr && !value->IsNull();
}

// The first choice that ends in this chunk (a finish reason that is not null).
JsonObject* FinishingChoice(JsonArray& choices) {
    for (JsonValue& element : choices) {
        JsonObject* choice = element.AsObject();
        if (choice != nullptr && IsPresent(*choice, "finish_reason")) return choice;
    }
    return nullptr;
}

// Whether a chunk whose text piece goes into the buffer carries anything else the client
// needs: a finish reason, usage, tool-call deltas or another choice's text. Swallowing such
// a chunk whole would lose that data for good.
bool CarriesMoreThanText(const JsonObject& chunk, const JsonArray& choices,
                         const JsonObject* textDelta) {
    if (IsPresent(chunk, "usage")) return true;
    for (const JsonValue& element : choices) {
        const JsonObject* choice = element.AsObject();
        if (choice == nullptr) continue;
        if (IsPresent(*choice, "finish_reason")) return true;
        const JsonObject* delta = choice->GetObject("delta");
        if (delta == nullptr) continue;
        const JsonArray* calls = delta->GetArray("tool_calls");
        if ((calls != nullptr && !calls->empty()) || IsPresent(*delta, "function_call"))
            return true;
        const std::string* content = delta->GetString("content");
        if (delta != textDelta && content != nullptr && !content->empty()) return true;
    }
    return false;
}

// delta.text of a content_block_delta event with a non-empty text_delta.
std::string* AnthropicDeltaText(JsonObject& event) {
    const std::string* type = event.GetString("type");
    if (type == nullptr || *type != "content_block_delta") return nullptr;
    JsonObject* delta = event.GetObject("delta");
    if (delta == nullptr) return nullptr;
    const std::string* deltaType = delta->GetString("type");
    if (deltaType == nullptr || *deltaType != "text_delta") return nullptr;
    std::string* text = delta->GetString("text");
    return (text != nullptr && !text->empty()) ? text : nullptr;
}

std::string EncodeDataLine(std::string_view prefix, const JsonValue& doc, std::string_view line) {
    std::string out(prefix);
    if (!AppendJson(out, doc)) return std::string(line);
    return out;
}

// Adds the chunk's text piece to the buffer. Returns nothing while the text is held; on
// release the piece in the document is replaced by the whole held text, keyword replaced,
// and the encoded document is returned.
std::optional<std::string> BufferTextPiece(std::string& piece, const JsonValue& doc,
                                           std::string_view line, StreamBuffer& buffer,
                                           size_t maxLen,
                                           std::chrono::steady_clock::duration flushTimeout,
                                           bool anthropic, bool finishing = false) {
    buffer.pendingText += piece;
    const auto elapsed = buffer.clock.monotonicNow() - buffer.lastFlush;
    const int64_t elapsedMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    FlushReason reason =
        DecideRelease(buffer.pendingText, maxLen, elapsed, flushTimeout, elapsedMs);
    if (reason.kind == FlushReason::kNone && finishing) reason.kind = FlushReason::kFinish;

    if (reason.kind == FlushReason::kNone) {
        if (anthropic) {
            LogDebug("📦 缓冲中 [Anthropic]: {} (长度: {}, 距上次: {}ms)",
                     Cut(buffer.pendingText, 30), buffer.pendingText.size(), elapsedMs);
        } else {
            LogDebug("📦 缓冲中: {} (长度: {}, 距上次: {}ms)", Cut(buffer.pendingText, 30),
                     buffer.pendingText.size(), elapsedMs);
        }
        return std::nullopt;
    }

    std::string replaced = configManager.ReplaceKeywords(buffer.pendingText);
    if (anthropic) {
        LogDebug("🚀 刷新缓冲区 [Anthropic] ({}): {}", reason, Cut(replaced, 50));
    } else {
        LogDebug("🚀 刷新缓冲区 ({}): {}", reason, Cut(replaced, 50));
    }
    piece = std::move(replaced);
    buffer.pendingText.clear();
    buffer.lastFlush = buffer.clock.monotonicNow();
    return EncodeDataLine(anthropic ? kTextDeltaEventPrefix : kDataPrefix, doc, line);
}

}  // namespace

std::string PostprocessStreamChunkWithBuffer(std::string_view line, std::string_view requestedModel,
                                             StreamBuffer& buffer, size_t maxLen,
                                             std::chrono::steady_clock::duration flushTimeout) {
    if (!line.starts_with(kDataPrefix) || line == kDoneLine) return std::string(line);
    Result<JsonValue> decoded = DecodeJsonObject(line.substr(kDataPrefix.size()));
    if (!decoded) return std::string(line);

    // The literal null is a document without members: nothing is added to it.
    if (JsonObject* chunk = decoded->AsObject()) {
        if (!requestedModel.empty()) chunk->Set("model", requestedModel);
        if (JsonArray* choices = chunk->GetArray("choices")) {
            ProcessToolCallsInResponse(*choices);
            JsonObject* finishing = FinishingChoice(*choices);
            if (JsonObject* delta = FirstTextDelta(*choices)) {
                std::optional<std::string> released =
                    BufferTextPiece(*delta->GetString("content"), *decoded, line, buffer, maxLen,
                                    flushTimeout, false, finishing != nullptr);
                if (released) return std::move(*released);
                // The text is held. The rest of the chunk is dropped with it, unless it
                // carries data that would otherwise be lost: then it goes on without the
                // held piece.
                if (!CarriesMoreThanText(*chunk, *choices, delta)) return {};
                delta->Erase("content");
            } else if (finishing != nullptr && !buffer.pendingText.empty()) {
                // The choice ends without text of its own: what is held goes out with its
                // finish reason instead of after it, where clients no longer look.
                std::string replaced = configManager.ReplaceKeywords(buffer.pendingText);
                LogDebug("🚀 刷新缓冲区 ({}): {}", FlushReason{FlushReason::kFinish},
                         Cut(replaced, 50));
                JsonObject* finishingDelta = finishing->GetObject("delta");
                if (finishingDelta == nullptr) {
                    finishingDelta = finishing->Set("delta", JsonObject()).AsObject();
                }
                finishingDelta->Set("content", std::move(replaced));
                buffer.pendingText.clear();
                buffer.lastFlush = buffer.clock.monotonicNow();
            }
        } else if (std::string* piece = AnthropicDeltaText(*chunk)) {
            if (buffer.pendingText.empty()) {
                const std::optional<double> index = chunk->GetNumber("index");
                buffer.pendingIndex = index ? static_cast<int64_t>(*index) : 0;
            }
            return BufferTextPiece(*piece, *decoded, line, buffer, maxLen, flushTimeout, true)
                .value_or(std::string());
        }
    }
    return EncodeDataLine(kDataPrefix, *decoded, line);
}

bool ClosesAnthropicText(std::string_view line) {
    if (!line.starts_with(kDataPrefix)) return false;
    Result<JsonValue> decoded = DecodeJsonObject(line.substr(kDataPrefix.size()));
    const JsonObject* event = decoded ? decoded->AsObject() : nullptr;
    const std::string* type = event ? event->GetString("type") : nullptr;
    return type != nullptr && (*type == "content_block_stop" || *type == "message_delta" ||
                               *type == "message_stop");
}

std::string flushBuffer(StreamBuffer& buffer, std::string_view requestedModel, bool anthropicMode) {
    if (buffer.pendingText.empty()) return {};
    LogDebug("🔄 刷新缓冲区: {}", Cut(buffer.pendingText, 50));
    const std::string replaced = configManager.ReplaceKeywords(buffer.pendingText);

    std::string event;
    if (anthropicMode) {
        // The synthetic event carries no "model" member.
        event += kTextDeltaEventPrefix;
        AppendContentBlockDeltaPayload(event, replaced, buffer.pendingIndex);
    } else {
        const int64_t created = std::chrono::duration_cast<std::chrono::seconds>(
                                    buffer.clock.wallNow().time_since_epoch())
                                    .count();
        event += R"(data: {"choices":[{"delta":{"content":)";
        AppendJsonString(event, replaced);
        event += R"(},"index":0}],"created":)";
        event += std::to_string(created);
        event += R"(,"id":"chatcmpl-buffer","model":)";
        AppendJsonString(event, requestedModel);
        event += R"(,"object":"chat.completion.chunk"})";
    }
    event += "\n\n";
    buffer.pendingText.clear();
    return event;
}

}  // namespace tavro
