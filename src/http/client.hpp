#pragma once
// The upstream HTTP/1.1 client, on Asio and Beast's parser (TLS through OpenSSL, gzip
// through zlib). Each worker thread owns one HttpClient (its own connection pool) and hands
// it to its handlers; every call on a client and on its responses happens on that thread. Send
// completes when the final response's headers are in; the body is then read piece by piece with
// backpressure: a reader that falls behind pauses its transfer. Redirects are followed here, so
// that credentials stay with their origin.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/ip_network.hpp"
#include "common/result.hpp"
#include "common/url.hpp"
#include "http/cancellation.hpp"
#include "http/headers.hpp"
#include "tavro/build_info.hpp"

namespace tavro::http {

struct ClientSettings {
    // Bounds the whole exchange: connecting, sending, waiting and reading the body, over all
    // the redirects followed.
    std::chrono::milliseconds overall_timeout{300000};
    // Redirects followed before Send fails.
    long max_redirects = 10;
    // Idle connections kept by this client's pool, over all hosts.
    long max_idle_connections = 100;
    // A pooled connection idle for longer is closed instead of reused.
    std::chrono::seconds idle_lifetime{90};
    // Body bytes buffered ahead of the reader before the transfer is paused. A stream whose
    // client does not read holds this much (and a read's worth more) beside the socket
    // buffers, so it stays small; a whole answer only pays a wake-up of its reader per read.
    size_t pause_threshold = 8 * 1024;
    // Sent when the request carries no User-Agent header of its own.
    std::string default_user_agent = "Tavro/" + std::string(kVersion);
    // PEM file of trusted roots for verifying upstream certificates; empty: the system's.
    std::string tls_ca_file;
};

// Whether a request may connect to an address; asked before every connect attempt, so
// every address a name resolves to and every redirect hop is covered.
using AddressPolicy = std::function<bool(const IpAddress&)>;

struct UpstreamRequest {
    // Any 3xx answer with a Location is followed: 301 and 302 turn a POST into a GET, 303
    // turns anything but GET and HEAD into a GET (without body), the others keep method and
    // body.
    std::string method;
    std::string url;
    // Sent in this order, exactly as given (an empty value is sent as an empty header).
    // After a redirect to another origin (scheme, host or port), Authorization,
    // Proxy-Authorization, Cookie, x-api-key and Host are left out.
    HeaderList headers;
    // Not copied: must stay valid until the response is closed or Send fails.
    std::string_view body;
    // True: the body goes out with Content-Length (also "Content-Length: 0" when empty).
    // False: no body and no Content-Length.
    bool send_body = true;
    // Bounds this exchange instead of the client's overall_timeout; zero: no limit.
    std::optional<std::chrono::milliseconds> timeout;
    // Empty: any address. Set: only addresses it allows are connected, and no pooled
    // connection is reused (its address was never asked). When the request fails after an
    // attempt was refused, the error is "refused address <ip>", of kind kRefusedAddress.
    AddressPolicy address_policy;
    // When set (it must outlive the response), a requested cancellation ends the exchange:
    // its connection is closed, and waits for the response or its body fail with
    // "client gone", of kind kClientGone.
    Cancellation* cancellation = nullptr;
    // An address read already that `url` may continue (a channel's, read once): the first
    // hop then reads only what follows it (ComposeUrl), a redirect its whole address. Null:
    // `url` is read whole. Not copied: must stay valid until Send completes.
    const UrlBase* url_base = nullptr;
};

namespace detail {
struct Transfer;
class ClientCore;
}  // namespace detail

// The answer to one request: status and headers of the final response, and its body to
// be read. Move-only; destroying it closes it. Must not outlive its HttpClient's thread.
class UpstreamResponse {
  public:
    UpstreamResponse() = default;
    explicit UpstreamResponse(std::shared_ptr<detail::Transfer> transfer);
    UpstreamResponse(UpstreamResponse&& other) noexcept = default;
    UpstreamResponse& operator=(UpstreamResponse&& other) noexcept;
    UpstreamResponse(const UpstreamResponse&) = delete;
    UpstreamResponse& operator=(const UpstreamResponse&) = delete;
    ~UpstreamResponse();

    int status = 0;
    // In arrival order, names as received. Transfer-Encoding is never among them; when
    // the client decoded the body, Content-Encoding and Content-Length are left out too.
    HeaderList headers;

    // The next body bytes; an empty string at the end of the body; an error when the
    // transfer failed (time limit, connection lost). Bytes that arrived before a failure
    // are handed out first.
    boost::asio::awaitable<Result<std::string>> ReadSome();
    // The same, appended to `out` (nothing at the end of the body): the transfer keeps its
    // buffer, so a stream's pieces cost no allocation.
    boost::asio::awaitable<Result<void>> AppendSome(std::string& out);
    // Appends body bytes to `out` until the end of the body or until `limit` bytes were
    // appended (not an error; the rest stays unread). On failure the bytes read so far
    // stay in `out`.
    boost::asio::awaitable<Result<void>> ReadAll(std::string& out, size_t limit = SIZE_MAX);
    // Stops the transfer and frees it; the connection goes back to the pool only when the
    // body was complete. Safe to call more than once.
    void Close();

  private:
    std::shared_ptr<detail::Transfer> transfer_;
};

class HttpClient {
  public:
    // `io` must outlive the client and run on the one thread that uses it.
    explicit HttpClient(boost::asio::io_context& io, ClientSettings settings = {});
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Completes once the final response's headers are complete (1xx interim responses
    // and followed redirects are skipped), or with an error when no response arrives: its
    // kind says what failed, its text is worded as curl words it (which logs and operators
    // know). An HTTP error status is a response, not an error.
    boost::asio::awaitable<Result<UpstreamResponse>> Send(UpstreamRequest request);

    const ClientSettings& settings() const { return settings_; }

  private:
    const ClientSettings settings_;
    std::shared_ptr<detail::ClientCore> core_;
};

}  // namespace tavro::http
