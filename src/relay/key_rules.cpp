/*
 * Holds a request to its client key's rules and answers it when one is broken. The checks run from
 * model to open streams to request rate, so a refusal by an earlier one leaves the later counts
 * untouched. A false result means the reply has been sent, and the caller must send nothing more.
 * The rest narrows a model list to the key's models and puts the key's name to token counts and
 * log lines.
 */
#include "relay/key_rules.hpp"

#include <fmt/format.h>

#include <optional>

#include "common/log.hpp"
#include "common/service_metrics.hpp"
#include "common/text.hpp"
#include "json/json.hpp"
#include "relay/error_reply.hpp"
#include "relay/proxy_handler.hpp"
#include "response/anthropic_error.hpp"

namespace tavro {

namespace asio = boost::asio;

namespace {

// A refusal of the key's rules. Anthropic-form clients (converted /v1/messages) get their
// own error body, so that their SDKs raise the matching error classes.
asio::awaitable<void> SendRefusal(const RequestContext& context, const http::Request& request,
                                  http::Reply& reply, int status, std::string_view type,
                                  const std::string& message,
                                  std::optional<int64_t> retry_after = std::nullopt) {
    // Set before either branch sends, so both error forms carry it.
    if (retry_after) reply.SetHeader("Retry-After", std::to_string(*retry_after));
    if (ConvertsRequest(*context.config, request)) {
        reply.SetContentTypeIfNone("application/json");
        co_await reply.Send(status, AnthropicErrorBody(type, message));
    } else {
        co_await SendErrorReply(reply, status, message, type);
    }
}

asio::awaitable<bool> TakeRequest(RequestContext& context, const http::Request& request,
                                  http::Reply& reply, KeyLimits& limits) {
    // Not tested for null here: both callers have already let requests without a client key
    // through.
    const ClientKey& key = *context.client_key;
    const std::optional<int64_t> wait =
        limits.TakeRequest(key.Name, key.RequestsPerMinute, KeyLimits::Clock::now());
    // An empty result also means that the request's credit has been taken, if the key has a rate
    // limit.
    if (!wait) co_return true;
    Log("⚠️ 密钥 {} 已达每分钟请求上限 {}，{} 秒后可重试", Shown(key.Name),
        key.RequestsPerMinute, *wait);
    co_await SendRefusal(context, request, reply, 429, "rate_limit_error",
                         fmt::format("Rate limit reached for this key: {} requests per minute; "
                                     "retry after {} s",
                                     key.RequestsPerMinute, *wait),
                         *wait);
    co_return false;
}

}  // namespace

asio::awaitable<bool> ApplyKeyRules(RequestContext& context, const http::Request& request,
                                    http::Reply& reply, std::string_view model, bool stream,
                                    KeyLimits::StreamSlot& slot, KeyLimits& limits) {
    const ClientKey* key = context.client_key;
    if (key == nullptr) co_return true;
    if (!key->AllowsModel(model)) {
        Log("⚠️ 密钥 {} 无权使用模型 {}", Shown(key->Name), Shown(model));
        co_await SendRefusal(context, request, reply, 403, "permission_error",
                             fmt::format("The model \"{}\" is not allowed for this key", model));
        co_return false;
    }
    // The stream first: a request refused for it takes nothing from the bucket.
    if (stream) {
        // The slot is the caller's, so the stream stays counted after this returns, until the
        // caller releases or destroys it. With MaxStreams at 3 and three open, the slot comes back
        // empty; with a limit of 0 it is held however many are open.
        slot = limits.OpenStream(key->Name, key->MaxStreams);
        if (!slot) {
            Log("⚠️ 密钥 {} 的流已达上限 {}", Shown(key->Name), key->MaxStreams);
            // When a stream ends cannot be known; a second is a fair time to look again.
            co_await SendRefusal(context, request, reply, 429, "rate_limit_error",
                                 fmt::format("Too many open streams for this key: at most {} at "
                                             "once; retry when one ends",
                                             key->MaxStreams),
                                 1);
            co_return false;
        }
    }
    if (co_await TakeRequest(context, request, reply, limits)) co_return true;
    // Gives the stream back at once instead of when the caller's slot goes, since the refused
    // request will not use it. On an empty slot this does nothing.
    slot.Release();
    co_return false;
}

asio::awaitable<bool> ApplyKeyRate(RequestContext& context, const http::Request& request,
                                   http::Reply& reply, KeyLimits& limits) {
    if (context.client_key == nullptr) co_return true;
    co_return co_await TakeRequest(context, request, reply, limits);
}

std::string FilterModelList(const ClientKey& key, std::string body) {
    if (!key.Models) return body;
    Result<JsonValue> decoded = DecodeJsonObject(body);
    // These pointers reach into decoded, so replacing *data below changes what is encoded at the
    // end.
    JsonObject* root = decoded ? decoded->AsObject() : nullptr;
    JsonArray* data = root ? root->GetArray("data") : nullptr;
    if (data == nullptr) return body;
    JsonArray kept;
    for (JsonValue& entry : *data) {
        const JsonObject* model = entry.AsObject();
        const std::string* id = model ? model->GetString("id") : nullptr;
        // An entry that is no object or has no string id is dropped too. The id lives inside
        // entry, so it is tested before the move.
        if (id != nullptr && key.AllowsModel(*id)) kept.push_back(std::move(entry));
    }
    *data = std::move(kept);
    Result<std::string> encoded = EncodeJson(*decoded);
    return encoded ? std::move(encoded).value() : body;
}

void CountKeyTokens(const RequestContext& context, std::string_view model,
                    const TokenUsage& usage) {
    // Requests of server.key are counted here too, under their own name, although no limit applies
    // to them. A count the answer did not report is skipped, not recorded as zero.
    const std::string_view key = context.key_name;
    if (usage.input) metrics::CountTokens(key, model, "input", *usage.input);
    if (usage.output) metrics::CountTokens(key, model, "output", *usage.output);
    if (usage.cached) metrics::CountTokens(key, model, "cached", *usage.cached);
}

std::string KeyLogField(const RequestContext& context) {
    if (context.config->Keys.empty()) return {};
    return fmt::format(" | Key: {}", Shown(context.key_name));
}

}  // namespace tavro
