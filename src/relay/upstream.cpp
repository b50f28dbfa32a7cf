/*
 * Sends one request to a channel and counts the attempt, whether or not an answer came.
 * doUpstreamRequest builds the request, awaits the client and hands back the response with its
 * body still to be read. ReadWholeAnswer can then take that body in, up to a byte limit of the
 * kind AnswerSizeLimit works out from a setting in megabytes.
 */
#include "relay/upstream.hpp"

#include "common/service_metrics.hpp"
#include "common/text.hpp"

namespace tavro {
namespace {

// The request points into `channel` for its parsed address, so the channel must outlive the
// exchange just as `body` must.
http::UpstreamRequest BuildUpstreamRequest(const ChannelConfig& channel, std::string_view method,
                                           std::string_view path, std::string_view raw_query,
                                           const http::HeaderList& extra_headers,
                                           std::string_view body,
                                           std::chrono::milliseconds timeout) {
    http::UpstreamRequest request{.method = std::string(method),
                                  .url = channel.URL + std::string(path),
                                  .headers = {},
                                  .body = body,
                                  .timeout = timeout,
                                  .address_policy = {}};
    // An empty query adds no '?': path "/v1/x" with query "a=1" ends in "/v1/x?a=1", without one
    // in "/v1/x".
    if (!raw_query.empty()) {
        request.url += '?';
        request.url += raw_query;
    }
    // Read when the channel's configuration was installed; the request holds that snapshot.
    if (channel.ParsedURL) request.url_base = &*channel.ParsedURL;
    // A GET (the model list) carries no body, so it names no body type either.
    request.send_body = method != "GET";
    if (request.send_body) request.headers.Set("Content-Type", "application/json");
    request.headers.Set("Authorization", "Bearer " + channel.Key);
    for (const auto& [name, value] : extra_headers) {
        request.headers.Set(CanonicalHeaderName(name), value);
    }
    return request;
}

}  // namespace

boost::asio::awaitable<Result<http::UpstreamResponse>> doUpstreamRequest(
    http::HttpClient& client, const ChannelConfig& channel, std::string_view method,
    std::string_view path, std::string_view raw_query, const http::HeaderList& extra_headers,
    std::string_view body, std::chrono::milliseconds timeout, http::Cancellation* cancellation) {
    // Taken before the request is built and compared right after Send returns, so the time a
    // caller later spends in ReadWholeAnswer is not counted.
    const auto started = std::chrono::steady_clock::now();
    http::UpstreamRequest request =
        BuildUpstreamRequest(channel, method, path, raw_query, extra_headers, body, timeout);
    request.cancellation = cancellation;
    Result<http::UpstreamResponse> response = co_await client.Send(std::move(request));
    // Must come before the move below, while `response` still holds its status or error.
    CountChannelAttempt(channel, response, started);
    co_return std::move(response);
}

size_t AnswerSizeLimit(int64_t max_answer_mb) {
    // Negative settings mean no limit too, which also keeps the unsigned cast below from seeing
    // one.
    if (max_answer_mb <= 0) return SIZE_MAX;
    // Past this the product would wrap; no memory holds that much anyway.
    if (static_cast<uint64_t>(max_answer_mb) > (SIZE_MAX >> 20)) return SIZE_MAX;
    // A shift by 20 multiplies by 1,048,576: 8 gives 8,388,608 bytes.
    return static_cast<size_t>(max_answer_mb) << 20;
}

boost::asio::awaitable<Result<bool>> ReadWholeAnswer(http::UpstreamResponse& response,
                                                     std::string& out, size_t limit) {
    // One byte past the limit tells an answer that is too large from one that just fits.
    const size_t read_limit = limit == SIZE_MAX ? SIZE_MAX : limit + 1;
    // With a limit of 10, up to 11 bytes are read: a body of 10 gives false, one of 11 or more
    // gives true. SIZE_MAX is passed as it is, since adding one would wrap to 0.
    Result<void> read = co_await response.ReadAll(out, read_limit);
    if (!read) co_return read.error();
    co_return out.size() > limit;
}

void CountChannelAttempt(const ChannelConfig& channel,
                         const Result<http::UpstreamResponse>& response,
                         std::chrono::steady_clock::time_point started) {
    // An attempt that got no response has no status; nullopt keeps it apart from every HTTP
    // status.
    metrics::CountUpstreamAttempt(channel.Level, channel.URL,
                                  response ? std::optional<int>(response->status) : std::nullopt,
                                  std::chrono::steady_clock::now() - started);
}

}  // namespace tavro
