// The upstream client's face: Send with its redirects, one transfer per hop, and the start
// of each hop (its address read, or composed onto the caller's base, its request head
// written, its pump spawned). The parts behind it are described in client_core.hpp.
#include "http/client.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <optional>
#include <utility>

#include "common/log.hpp"
#include "common/text.hpp"
#include "common/url.hpp"
#include "http/client_core.hpp"

namespace tavro::http {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace detail {

namespace {

// Headers that vouch for the sender to one origin, or name it; none of them may follow a
// redirect to another.
bool IsOriginBound(std::string_view name) {
    static constexpr std::array<std::string_view, 5> kNames = {
        "Authorization", "Proxy-Authorization", "Cookie", "x-api-key", "Host"};
    return std::any_of(kNames.begin(), kNames.end(),
                       [&](std::string_view bound) { return EqualsIgnoreCase(name, bound); });
}

// The request for the next hop, by the redirect's status (RFC 9110, 15.4).
void PrepareRedirect(UpstreamRequest& request, int status, std::string target) {
    const bool to_get = ((status == 301 || status == 302) && request.method == "POST") ||
                        (status == 303 && request.method != "GET" && request.method != "HEAD");
    if (to_get) {
        request.method = "GET";
        request.body = {};
        request.send_body = false;
    }
    request.url = std::move(target);
    request.url_base = nullptr;
}

}  // namespace

Result<std::shared_ptr<Transfer>> ClientCore::Start(const UpstreamRequest& request,
                                                    std::chrono::milliseconds limit,
                                                    bool same_origin) {
    if (shut_down_) return ShutDownError();
    std::optional<UrlParts> url =
        request.url_base != nullptr ? ComposeUrl(*request.url_base, request.url) : std::nullopt;
    if (!url) {
        Result<UrlParts> read = ParseUrl(request.url);
        if (!read) return Error{read.error().message, ErrorKind::kBadRequest};
        url = std::move(*read);
    }
    auto t = std::make_shared<Transfer>(io);
    t->core = weak_from_this();
    t->url = std::move(*url);
    t->limit = limit;
    t->started = Clock::now();
    t->head_only = request.method == "HEAD";
    t->address_policy = request.address_policy;
    // A caller that negotiates its own encoding gets the bytes as sent.
    t->decoding_allowed = !request.headers.Contains("Accept-Encoding");

    if (auto head = BuildHead(*t, request, same_origin); !head) return head.error();
    active_.insert(t.get());
    ArmDeadline(*t);
    asio::co_spawn(io, Run(t), [](std::exception_ptr e) {
        if (!e) return;
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& error) {
            Log("upstream: an exchange ended with an exception: {}", error.what());
        }
    });
    return t;
}

// The request line and header fields of one hop; the body is sent as it is, with its length.
Result<void> ClientCore::BuildHead(Transfer& t, const UpstreamRequest& request,
                                   bool same_origin) const {
    std::string& head = t.head;
    head.reserve(256 + request.headers.size() * 48 + request.url.size());
    head += request.method;
    head += ' ';
    head += t.url.target;
    head += " HTTP/1.1\r\n";
    const bool own_host = same_origin && request.headers.Contains("Host");
    if (!own_host) {
        head += "Host: ";
        head += t.url.host_header;
        head += "\r\n";
    }
    for (const auto& h : request.headers) {
        if (!same_origin && IsOriginBound(h.name)) continue;
        // The framing is ours: the body below is sent with its own length.
        if (EqualsIgnoreCase(h.name, "Content-Length") ||
            EqualsIgnoreCase(h.name, "Transfer-Encoding")) {
            continue;
        }
        if (h.name.empty() || BreaksHeaderLine(h.name) || BreaksHeaderLine(h.value)) {
            return Error{fmt::format("header field \"{}\" cannot be sent", Cut(h.name, 64)),
                         ErrorKind::kBadRequest};
        }
        head += h.name;
        head += h.value.empty() ? ":" : ": ";
        head += h.value;
        head += "\r\n";
    }
    if (same_origin && !t.url.userinfo.empty() && !request.headers.Contains("Authorization")) {
        head += "Authorization: Basic ";
        head += Base64Encode(t.url.userinfo);
        head += "\r\n";
    }
    if (!request.headers.Contains("User-Agent")) {
        head += "User-Agent: ";
        head += settings.default_user_agent;
        head += "\r\n";
    }
    if (t.decoding_allowed) head += "Accept-Encoding: gzip\r\n";
    if (request.send_body) {
        head += "Content-Length: ";
        head += std::to_string(request.body.size());
        head += "\r\n";
        t.body_out = request.body;
    }
    head += "\r\n";

    return Result<void>();
}

}  // namespace detail

// ---- HttpClient ----

HttpClient::HttpClient(asio::io_context& io, ClientSettings settings)
    : settings_(std::move(settings)), core_(std::make_shared<detail::ClientCore>(io, settings_)) {}

HttpClient::~HttpClient() { core_->Shutdown(); }

asio::awaitable<Result<UpstreamResponse>> HttpClient::Send(UpstreamRequest request) {
    // Not held across a wait: the client may be destroyed meanwhile, which ends the
    // transfer in flight and leaves no client for another hop.
    const std::weak_ptr<detail::ClientCore> weak_core = core_;
    const long most_redirects = settings_.max_redirects;
    const std::chrono::milliseconds limit = request.timeout.value_or(settings_.overall_timeout);
    const Clock::time_point started_at = Clock::now();
    std::string first_origin;  // read at the first redirect
    bool same_origin = true;
    for (long followed = 0;; ++followed) {
        std::chrono::milliseconds left{0};  // zero: no limit
        if (limit.count() > 0) {
            left = limit - std::chrono::ceil<std::chrono::milliseconds>(Clock::now() - started_at);
            if (left.count() <= 0) {
                co_return detail::TimeoutError(limit, 0);
            }
        }
        auto core = weak_core.lock();
        if (!core) co_return detail::ShutDownError();
        auto started = core->Start(request, left, same_origin);
        core.reset();
        if (!started) co_return started.error();
        std::shared_ptr<detail::Transfer> t = *started;
        // Owns the transfer from here on, so every way out of this coroutine closes it.
        UpstreamResponse response(t);
        if (request.cancellation != nullptr) {
            t->cancel_registration =
                request.cancellation->OnCancel([weak = std::weak_ptr<detail::Transfer>(t)] {
                    if (auto transfer = weak.lock()) {
                        transfer->Fail(Error{"client gone", ErrorKind::kClientGone});
                    }
                });
        }
        while (!t->headers_done() && !t->done()) co_await t->reader.Wait();
        if (t->headers_done()) {
            response.status = t->status;
            response.headers = std::move(t->headers);
            co_return std::move(response);
        }
        if (!t->follow()) {
            if (t->failure) co_return *t->failure;
            co_return Error{"no response from upstream", ErrorKind::kReceive};
        }
        const int status = t->redirect_status;
        const std::string location = std::move(t->location);
        response.Close();
        if (most_redirects >= 0 && followed >= most_redirects) {
            co_return Error{fmt::format("Maximum ({}) redirects followed", most_redirects),
                            ErrorKind::kRedirect};
        }
        if (followed == 0) first_origin = OriginOf(request.url);
        Result<std::string> target = RedirectTarget(request.url, location);
        if (!target) co_return Error{target.error().message, ErrorKind::kRedirect};
        detail::PrepareRedirect(request, status, std::move(*target));
        same_origin = !first_origin.empty() && OriginOf(request.url) == first_origin;
    }
}

}  // namespace tavro::http
