#include "relay/upstream.hpp"

#include "common/text.hpp"

namespace tavro {

namespace {

void SetHeader(std::vector<http::Header>& headers, std::string name, std::string value) {
    std::erase_if(headers, [&](const http::Header& h) { return EqualsIgnoreCase(h.name, name); });
    headers.push_back({std::move(name), std::move(value)});
}

}  // namespace

http::UpstreamRequest BuildUpstreamRequest(const ChannelConfig& channel, std::string_view method,
                                           std::string_view path, std::string_view raw_query,
                                           const ExtraHeaders& extra_headers,
                                           std::string_view body) {
    http::UpstreamRequest request;
    request.method = std::string(method);
    request.url = channel.URL + std::string(path);
    if (!raw_query.empty()) {
        request.url += '?';
        request.url += raw_query;
    }
    SetHeader(request.headers, "Content-Type", "application/json");
    SetHeader(request.headers, "Authorization", "Bearer " + channel.Key);
    for (const auto& [name, value] : extra_headers) {
        SetHeader(request.headers, CanonicalHeaderName(name), value);
    }
    request.body = body;
    request.send_body = true;
    return request;
}

boost::asio::awaitable<Result<http::UpstreamResponse>> doUpstreamRequest(
    const ChannelConfig& channel, std::string_view method, std::string_view path,
    std::string_view raw_query, const ExtraHeaders& extra_headers, std::string_view body) {
    co_return co_await http::ThisThreadClient().Send(
        BuildUpstreamRequest(channel, method, path, raw_query, extra_headers, body));
}

}  // namespace tavro
