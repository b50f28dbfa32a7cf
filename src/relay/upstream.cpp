#include "relay/upstream.hpp"

#include "common/service_metrics.hpp"
#include "common/text.hpp"

namespace tavro {
namespace {

http::UpstreamRequest BuildUpstreamRequest(const ChannelConfig& channel, std::string_view method,
                                           std::string_view path, std::string_view raw_query,
                                           const http::HeaderList& extra_headers,
                                           std::string_view body,
                                           std::chrono::milliseconds timeout) {
    http::UpstreamRequest request;
    request.method = std::string(method);
    request.url = channel.URL + std::string(path);
    if (!raw_query.empty()) {
        request.url += '?';
        request.url += raw_query;
    }
    request.headers.Set("Content-Type", "application/json");
    request.headers.Set("Authorization", "Bearer " + channel.Key);
    for (const auto& [name, value] : extra_headers) {
        request.headers.Set(CanonicalHeaderName(name), value);
    }
    request.body = body;
    request.send_body = true;
    request.timeout = timeout;
    return request;
}

}  // namespace

boost::asio::awaitable<Result<http::UpstreamResponse>> doUpstreamRequest(
    http::HttpClient& client, const ChannelConfig& channel, std::string_view method,
    std::string_view path, std::string_view raw_query, const http::HeaderList& extra_headers,
    std::string_view body, std::chrono::milliseconds timeout, http::Cancellation* cancellation) {
    const auto started = std::chrono::steady_clock::now();
    http::UpstreamRequest request =
        BuildUpstreamRequest(channel, method, path, raw_query, extra_headers, body, timeout);
    request.cancellation = cancellation;
    Result<http::UpstreamResponse> response = co_await client.Send(std::move(request));
    CountChannelAttempt(channel, response, started);
    co_return std::move(response);
}

void CountChannelAttempt(const ChannelConfig& channel,
                         const Result<http::UpstreamResponse>& response,
                         std::chrono::steady_clock::time_point started) {
    metrics::CountUpstreamAttempt(channel.Level, channel.URL,
                                  response ? std::optional<int>(response->status) : std::nullopt,
                                  std::chrono::steady_clock::now() - started);
}

}  // namespace tavro
