#include "relay/proxy_handler.hpp"

#include <chrono>
#include <optional>
#include <span>

#include "common/log.hpp"
#include "common/service_metrics.hpp"
#include "common/text.hpp"
#include "relay/error_reply.hpp"
#include "relay/key_rules.hpp"
#include "relay/preprocess.hpp"
#include "relay/stream_relay.hpp"
#include "relay/upstream.hpp"
#include "response/anthropic_error.hpp"
#include "response/stream_rewriter.hpp"

namespace tavro {

namespace asio = boost::asio;

// Statuses after which the next channel is tried. Others, such as 200, 400 or 404, end the search
// and go to the client.
bool IsFailoverStatus(int status) {
    switch (status) {
        case 401:
        case 403:
        case 429:
        case 500:
        case 502:
        case 503:
        case 504: return true;
        default: return false;
    }
}

// Governs the body only: in openai mode PlanRelay sends /v1/messages to the chat-completions path
// even when ConvertRequests is off, and the body then goes there in its Anthropic form.
bool ConvertsRequest(const Config& config, const http::Request& request) {
    return config.Server.Protocol == "openai" && config.Server.ConvertRequests &&
           request.path == "/v1/messages";
}

// Derives everything from the mode and the request path. In openai mode /v1/messages goes to
// /v1/chat/completions with its answer converted back; in another mode it keeps its path and takes
// the transparent form. A path that is neither messages nor responses keeps the plan's default
// form.
RelayPlan PlanRelay(const Config& config, const http::Request& request) {
    RelayPlan plan;
    const bool messages_request = request.path == "/v1/messages";
    const bool responses_request = request.path == "/v1/responses";
    const bool openai_mode = config.Server.Protocol == "openai";
    // The Responses API is OpenAI's own: it keeps its path in either mode.
    plan.upstream_path = openai_mode && !responses_request ? "/v1/chat/completions" : request.path;
    if (responses_request) {
        plan.form = AnswerForm::kResponses;
    } else if (messages_request && openai_mode) {
        plan.form = AnswerForm::kAnthropicConverted;
        // Clients whose requests are converted expect errors in the Anthropic form too, so both
        // follow the same setting.
        plan.anthropic_errors = config.Server.ConvertRequests;
        Log("🔄 协议转换: Anthropic → OpenAI");
    } else if (messages_request) {
        plan.form = AnswerForm::kAnthropicTransparent;
        Log("🔄 透明中转: Anthropic → Anthropic");
    }
    if (std::string_view agent = request.headers.Get("User-Agent"); !agent.empty()) {
        plan.extra_headers.Add("User-Agent", std::string(agent));
    }
    // These headers mean something only to an Anthropic upstream, so the other forms leave them
    // out. The version is logged, the key is not.
    if (plan.form == AnswerForm::kAnthropicTransparent) {
        if (std::string_view version = request.headers.Get("anthropic-version"); !version.empty()) {
            plan.extra_headers.Add("anthropic-version", std::string(version));
            Log("📤 转发 Anthropic 版本头: {}", Shown(version));
        }
        if (std::string_view key = request.headers.Get("x-api-key"); !key.empty()) {
            plan.extra_headers.Add("x-api-key", std::string(key));
        }
    }
    return plan;
}

namespace {

// The answer that TryChannels settled on, with what the relay steps need. It owns the upstream
// response, so it must live until the reply is finished; the channel is only pointed to.
struct ChosenAnswer {
    http::UpstreamResponse response;
    const ChannelConfig* channel;
    std::chrono::steady_clock::time_point started;  // when its attempt began
    // A whole answer's body, read before the answer was chosen, and how that read ended.
    std::string body;
    // Keeps its default for a streamed 200, whose body is still unread.
    Result<void> read;
};

// Tries the channels in order until one answers with a status that does not fail over, or
// the last one answers at all. A whole answer (anything but a streamed 200) is read here,
// so that one over the size limit can still fail over. Nothing when every attempt failed
// without a usable answer.
asio::awaitable<std::optional<ChosenAnswer>> TryChannels(
    RequestContext& context, std::span<const ChannelConfig* const> channels, const RelayPlan& plan,
    const http::Request& request, std::string_view body, bool stream) {
    const size_t answer_limit = AnswerSizeLimit(context.config->Server.MaxAnswerMb);
    for (size_t i = 0; i < channels.size(); ++i) {
        // Nobody is left to answer.
        if (context.cancellation.requested()) co_return std::nullopt;
        const ChannelConfig& channel = *channels[i];
        // The last channel's failover status is passed on, as there is nothing left to try: with
        // answers 503 and then 429, the client gets the 429.
        const bool last = i + 1 == channels.size();
        if (i > 0) Log("🔄 故障转移: 切换到备用渠道 [Level {}] {}", channel.Level, channel.URL);
        if (i > 0) metrics::CountFailover();
        // Taken anew for each attempt, so a later timeout line does not count the time spent on
        // earlier channels.
        const auto started = std::chrono::steady_clock::now();
        Result<http::UpstreamResponse> response = co_await doUpstreamRequest(
            context.client, channel, request.method, plan.upstream_path, request.raw_query,
            plan.extra_headers, body, context.config->UpstreamTimeout(), &context.cancellation);
        if (!response) {
            // The client left ("🔌 客户端已断开" is logged); the channel did not fail.
            if (context.cancellation.requested()) co_return std::nullopt;
            Log("❌ 渠道 [Level {}] {} 请求失败: {}", channel.Level, channel.URL,
                Shown(response.error().message));
            // After the last channel this ends the loop, and the caller answers 502 even if an
            // earlier channel had returned a status.
            continue;
        }
        if (IsFailoverStatus(response->status) && !last) {
            Log("⚠️ 渠道 [Level {}] {} 返回 {}，尝试备用渠道", channel.Level,
                channel.URL, response->status);
            response->Close();
            continue;
        }
        ChosenAnswer chosen{std::move(*response), &channel, started, {}, {}};
        // Logged when the head is in, before a whole answer's body is read.
        Log("📡 上游响应: Status={}, ContentType={} | 渠道: [Level {}] {}", chosen.response.status,
            Shown(chosen.response.headers.Get("Content-Type")), channel.Level, channel.URL);
        // A streaming request answered with an error status is read whole as well, since only a
        // 200 is relayed as events.
        if (!(stream && chosen.response.status == 200)) {
            Result<bool> too_large =
                co_await ReadWholeAnswer(chosen.response, chosen.body, answer_limit);
            if (!too_large) {
                // A broken read does not fail over; it is kept for RelayWholeAnswer to report.
                chosen.read = too_large.error();
            } else if (*too_large) {
                Log("❌ 渠道 [Level {}] {} 请求失败: answer larger than {} MiB", channel.Level,
                    channel.URL, context.config->Server.MaxAnswerMb);
                chosen.response.Close();
                // Unlike a failover status, an oversized answer is given up even on the last
                // channel.
                continue;
            }
        }
        co_return chosen;
    }
    co_return std::nullopt;
}

// A whole answer, read while the channels were tried: rewritten when it is a JSON success,
// sent with the upstream's status and headers.
asio::awaitable<void> RelayWholeAnswer(RequestContext& context, http::Reply& reply,
                                       ChosenAnswer& chosen, const RelayPlan& plan,
                                       const std::string& requestedModel, TokenUsage& usage) {
    const http::UpstreamResponse& response = chosen.response;
    const int status = response.status;
    const std::string content_type(response.headers.Get("Content-Type"));
    std::string body = std::move(chosen.body);
    if (!chosen.read) {
        if (context.cancellation.requested()) co_return;
        Log("❌ 读取响应失败: {}", Shown(chosen.read.error().message));
        co_await SendErrorReply(reply, 500, "Failed to read response", "internal_error");
        co_return;
    }
    Log("📥 收到上游响应: Status={}, Length={} bytes", status, body.size());
    const bool anthropic_error = plan.anthropic_errors && status >= 400;
    if (status == 200 && content_type.find("application/json") != std::string::npos) {
        // Tokens are counted by key only where keys are configured; others pay nothing.
        // The rewrite reads them from the tape it makes anyway.
        body = RewriteWholeAnswer(*context.config, std::move(body), plan.form, requestedModel,
                                  context.config->Keys.empty() ? nullptr : &usage);
    } else if (status != 200) {
        LogDebug("⚠️ 上游返回错误: {}", Cut(body, 200));
        if (anthropic_error) body = AnthropicErrorFromUpstream(status, body);
    }
    http::CopyUpstreamHeaders(response.headers, reply);
    // The body is JSON now, whatever the upstream's error page was.
    if (anthropic_error) reply.SetHeader("Content-Type", "application/json");
    reply.SetContentTypeIfNone(content_type);
    co_await reply.Send(status, body);
    Log("← 完成 | Status: {}{}", status, status == 200 ? "" : " (上游错误)");
}

// A stream that the upstream began with 200, rewritten event by event; gives the token
// counts its events carried.
asio::awaitable<TokenUsage> RelayStream(RequestContext& context, http::Reply& reply,
                                        ChosenAnswer& chosen, const RelayPlan& plan,
                                        const std::string& requestedModel) {
    const Config& config = *context.config;
    StreamRewriter rewriter(plan.form, requestedModel, context.config);
    StreamUsage stream_usage;
    const StreamEnd end = co_await RelayEventStream(reply, chosen.response, rewriter,
                                                    config.Server.CancelOnDisconnect,
                                                    config.Keys.empty() ? nullptr : &stream_usage);
    if (end == StreamEnd::kClientGone && !context.cancellation.requested()) {
        Log("🔌 客户端已断开，取消上游请求");
    }
    if (end == StreamEnd::kTimedOut) {
        const auto elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - chosen.started);
        Log("⏱️ 上游超时: 渠道 [Level {}] {} 已用时 {:.1f}s，上限 "
            "{}s，流已结束",
            chosen.channel->Level, chosen.channel->URL, elapsed.count(),
            config.Server.UpstreamTimeout);
    }
    co_return stream_usage.usage();
}

// A request the conversion refused, before any channel is asked: no upstream could read it.
asio::awaitable<void> SendConversionRefusal(http::Reply& reply, const std::string& refusal) {
    Log("❌ 请求无法转换为 OpenAI 格式: {}", Shown(refusal));
    reply.SetContentTypeIfNone("application/json");
    co_await reply.Send(400, AnthropicErrorBody("invalid_request_error", refusal));
}

// The request's line in the log: the model as the client named it, with its mapping.
void LogArrival(const RequestContext& context, const PreprocessedRequest& prepared,
                const http::Request& request) {
    const std::string& requestedModel = prepared.requestedModel;
    std::string model_display = requestedModel;
    if (!prepared.mapped_model.empty() && prepared.mapped_model != requestedModel) {
        model_display = requestedModel + "→" + prepared.mapped_model;
    }
    Log("→ 收到请求{} | Model: {} | Client: {}{}", prepared.stream ? " [STREAM]" : "",
        Shown(model_display), request.client_address, KeyLogField(context));
}

}  // namespace

asio::awaitable<void> ProxyHandler(RequestContext& context, http::Request& request,
                                   http::Reply& reply) {
    const Config& config = *context.config;
    const std::vector<const ChannelConfig*> channels = config.GetAllAvailableChannels();
    if (channels.empty()) {
        co_await SendErrorReply(reply, 503, "No available channel", "service_unavailable");
        co_return;
    }
    Result<std::string> raw_body = co_await request.ReadBody();
    if (!raw_body) {
        co_await SendErrorReply(reply, 400, "Failed to read request", "invalid_request_error");
        co_return;
    }
    if (config.Server.CancelOnDisconnect && request.body_source != nullptr) {
        request.body_source->WatchForClientGone([&context] {
            Log("🔌 客户端已断开，取消上游请求");
            context.cancellation.Request();
        });
    }
    PreprocessedRequest prepared =
        co_await PreprocessRequest(context, std::move(*raw_body), ConvertsRequest(config, request));
    const std::string& requestedModel = prepared.requestedModel;
    LogArrival(context, prepared, request);
    KeyLimits::StreamSlot stream_slot;  // held until the stream ends
    if (context.client_key != nullptr &&
        !co_await ApplyKeyRules(context, request, reply, requestedModel, prepared.stream,
                                stream_slot)) {
        co_return;
    }

    const RelayPlan plan = PlanRelay(config, request);
    if (prepared.refusal) {
        co_await SendConversionRefusal(reply, *prepared.refusal);
        co_return;
    }
    if (prepared.converted) LogDebug("🔍 [调试] 转换后的 OpenAI 请求: {}", Cut(prepared.body, 1000));
    std::optional<ChosenAnswer> chosen =
        co_await TryChannels(context, channels, plan, request, prepared.body, prepared.stream);
    if (!chosen) {
        if (context.cancellation.requested()) co_return;
        co_await SendErrorReply(reply, 502, "All channels failed", "upstream_error");
        co_return;
    }
    http::UpstreamResponse& response = chosen->response;  // closed when `chosen` goes
    // No channel will be asked again: a long stream need not hold the request meanwhile.
    std::string().swap(prepared.body);

    TokenUsage usage;
    if (prepared.stream && response.status == 200) {
        usage = co_await RelayStream(context, reply, *chosen, plan, requestedModel);
    } else {
        co_await RelayWholeAnswer(context, reply, *chosen, plan, requestedModel, usage);
    }
    response.Close();
    CountKeyTokens(context, requestedModel, usage);
}

}  // namespace tavro
