#include "relay/proxy_handler.hpp"

#include "common/log.hpp"
#include "common/text.hpp"
#include "config/config.hpp"
#include "json/reply.hpp"
#include "relay/preprocess.hpp"
#include "relay/upstream.hpp"
#include "response/anthropic_convert.hpp"
#include "response/postprocess.hpp"
#include "response/stream_loop.hpp"

namespace tavro {

namespace asio = boost::asio;

bool IsFailoverStatus(int status) {
    switch (status) {
        case 401: case 403: case 429: case 500: case 502: case 503: case 504:
            return true;
        default:
            return false;
    }
}

namespace {

// Every upstream header but Content-Length; of repeated values the last one stays.
void CopyUpstreamHeaders(const http::UpstreamResponse& response, http::Reply& reply) {
    for (const http::Header& header : response.headers) {
        if (EqualsIgnoreCase(header.name, "Content-Length")) continue;
        reply.SetHeader(header.name, header.value);
    }
}

std::string ContentTypeOf(const http::UpstreamResponse& response) {
    const std::string* value = response.FirstHeader("Content-Type");
    return value ? *value : std::string();
}

}  // namespace

asio::awaitable<void> ProxyHandler(http::Request& request, http::Reply& reply) {
    const std::vector<const ChannelConfig*> channels = configManager.GetAllAvailableChannels();
    if (channels.empty()) {
        co_await SendErrorReply(reply, 503, "No available channel", "service_unavailable");
        co_return;
    }
    Result<std::string> raw_body = co_await request.ReadBody();
    if (!raw_body) {
        co_await SendErrorReply(reply, 400, "Failed to read request", "invalid_request_error");
        co_return;
    }
    PreprocessedRequest prepared = co_await PreprocessRequest(std::move(*raw_body));
    const std::string& requestedModel = prepared.requestedModel;

    std::string model_display = requestedModel;
    if (!prepared.mappedModel.empty() && prepared.mappedModel != requestedModel) {
        model_display = requestedModel + "→" + prepared.mappedModel;
    }
    Log("→ 收到请求{} | Model: {} | Client: {}", prepared.stream ? " [STREAM]" : "", model_display,
        request.client_address);

    const bool messages_request = request.path == "/v1/messages";
    const bool openai_mode = configManager.GetServerConfig().Protocol == "openai";
    const bool converting = openai_mode && messages_request;
    const bool transparent_messages = !openai_mode && messages_request;
    const std::string upstream_path = openai_mode ? "/v1/chat/completions" : request.path;
    if (messages_request && openai_mode) Log("🔄 协议转换: Anthropic → OpenAI");
    if (messages_request && !openai_mode) Log("🔄 透明中转: Anthropic → Anthropic");

    ExtraHeaders extra_headers;
    if (std::string_view agent = request.Header("User-Agent"); !agent.empty()) {
        extra_headers.emplace_back("User-Agent", std::string(agent));
    }
    if (transparent_messages) {
        if (std::string_view version = request.Header("anthropic-version"); !version.empty()) {
            extra_headers.emplace_back("anthropic-version", std::string(version));
            Log("📤 转发 Anthropic 版本头: {}", version);
        }
        if (std::string_view key = request.Header("x-api-key"); !key.empty()) {
            extra_headers.emplace_back("x-api-key", std::string(key));
        }
    }

    std::optional<http::UpstreamResponse> chosen;
    const ChannelConfig* chosen_channel = nullptr;
    for (size_t i = 0; i < channels.size(); ++i) {
        const ChannelConfig& channel = *channels[i];
        const bool last = i + 1 == channels.size();
        if (i > 0) Log("🔄 故障转移: 切换到备用渠道 [Level {}] {}", channel.Level, channel.URL);
        Result<http::UpstreamResponse> response =
            co_await doUpstreamRequest(channel, request.method, upstream_path, request.raw_query,
                                       extra_headers, prepared.body);
        if (!response) {
            Log("❌ 渠道 [Level {}] {} 请求失败: {}", channel.Level, channel.URL,
                response.error().message);
            if (last) {
                co_await SendErrorReply(reply, 502, "All channels failed", "upstream_error");
                co_return;
            }
            continue;
        }
        if (IsFailoverStatus(response->status) && !last) {
            Log("⚠️ 渠道 [Level {}] {} 返回 {}，尝试备用渠道", channel.Level, channel.URL,
                response->status);
            response->Close();
            continue;
        }
        chosen.emplace(std::move(*response));
        chosen_channel = &channel;
        break;
    }
    http::UpstreamResponse& response = *chosen;  // closed when it goes out of scope
    const int status = response.status;
    const std::string content_type = ContentTypeOf(response);
    Log("📡 上游响应: Status={}, ContentType={} | 渠道: [Level {}] {}", status, content_type,
        chosen_channel->Level, chosen_channel->URL);

    if (prepared.stream && status == 200) {
        co_await RelayEventStream(reply, response, requestedModel,
                                  StreamOptions{converting, messages_request});
        response.Close();
        co_return;
    }

    std::string body;
    if (Result<void> read = co_await response.ReadAll(body); !read) {
        Log("❌ 读取响应失败: {}", read.error().message);
        co_await SendErrorReply(reply, 500, "Failed to read response", "internal_error");
        co_return;
    }
    Log("📥 收到上游响应: Status={}, Length={} bytes", status, body.size());

    if (status == 200) {
        if (content_type.find("application/json") != std::string::npos) {
            if (transparent_messages) {
                LogDebug("🔍 [调试] Anthropic 原始响应: {}", Cut(body, 1000));
            } else {
                LogDebug("🔍 [调试] OpenAI 原始响应: {}", Cut(body, 1000));
            }
            if (converting) {
                Log("🔄 响应格式转换: OpenAI → Anthropic");
                body = ConvertOpenAIToAnthropic(body, requestedModel);
            } else {
                body = PostprocessResponse(body, requestedModel);
            }
        }
        CopyUpstreamHeaders(response, reply);
        reply.SetContentTypeIfNone(content_type);
        co_await reply.Send(200, body);
        Log("← 完成 | Status: {}", status);
    } else {
        LogDebug("⚠️ 上游返回错误: {}", Cut(body, 200));
        CopyUpstreamHeaders(response, reply);
        reply.SetContentTypeIfNone(content_type);
        co_await reply.Send(status, body);
        Log("← 完成 | Status: {} (上游错误)", status);
    }
    response.Close();
}

}  // namespace tavro
