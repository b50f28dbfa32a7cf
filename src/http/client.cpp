// The curl multi handle runs on the client's io_context: curl says which sockets to watch
// and when its timer is due; Asio waits for readiness and calls curl_multi_socket_action.
// Rules kept here (each one is a known way to stall or crash this kind of glue):
// - Asio waits are one-shot while curl's interest is persistent, so a wait is re-armed
//   after every readiness while curl still wants that direction.
// - Every wait handler holds its socket record and checks `closed` first: a cancelled
//   wait that had already completed is still delivered.
// - Curl opens and closes the TCP sockets through our callbacks; Asio only borrows the fd
//   (release(), never close), so a socket is never closed under a pending wait and never
//   closed twice.
// - No curl multi call from inside a curl callback; consumers are woken by post, never
//   inline, and unpausing runs in a handler of its own.
// Redirects are followed by Send, one transfer per hop, rather than by curl: curl 7.88 keeps
// custom headers such as x-api-key on a redirect to another host, and only we know which of
// ours are credentials. The time limit is a deadline over the whole chain.
#include "http/client.hpp"

#include <curl/curl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <mutex>
#include <unordered_map>

#include "common/log.hpp"
#include "common/text.hpp"

namespace tavro::http {

namespace asio = boost::asio;

namespace detail {

// Transfers one curl multi handle takes at once; see HttpClient::cores_.
constexpr size_t kTransfersPerCore = 256;
// The idle pool of each handle after the first.
constexpr long kOverflowIdleConnections = 16;

// One descriptor that curl asked us to watch. Asio only borrows the fd.
struct SocketRecord {
    SocketRecord(asio::io_context& io, int fd, bool owned) : descriptor(io), fd(fd), owned(owned) {}
    ~SocketRecord() { Release(); }

    // Cancels pending waits (their handlers still run, see `closed`) and lets go of the fd
    // without closing it.
    void Release() {
        closed = true;
        if (descriptor.is_open()) {
            boost::system::error_code ignored;
            descriptor.cancel(ignored);
            (void)descriptor.release();
        }
    }

    asio::posix::stream_descriptor descriptor;
    int fd;
    bool owned;      // opened by our open-socket callback; closed by our close-socket callback
    int wanted = 0;  // CURL_POLL_IN / CURL_POLL_OUT bits curl currently asks for
    bool read_pending = false;
    bool write_pending = false;
    bool closed = false;
};

struct Transfer {
    explicit Transfer(asio::io_context& io) : io(io) { error_buffer[0] = '\0'; }
    ~Transfer();

    // Suspends until Wake(); callers re-check their condition in a loop.
    // (Boost 1.81's any_completion_handler move assignment recurses; swap instead.)
    asio::awaitable<void> Wait() {
        co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
            [this](auto handler) {
                asio::any_completion_handler<void()> stored(std::move(handler));
                waiter.swap(stored);
            },
            asio::use_awaitable);
    }
    void Wake() {
        if (!waiter) return;
        asio::any_completion_handler<void()> handler;
        handler.swap(waiter);
        asio::post(io, [handler = std::move(handler)]() mutable { std::move(handler)(); });
    }

    void Finish(CURLcode code);
    void FinishWithError(std::string text);
    // Ends a transfer in flight: its connection is closed, its waits fail with `text`.
    void Abort(std::string text);
    void CompleteHeaders();
    // Removes the transfer from the multi handle and frees its curl resources.
    void Release();
    void ResumeSoon(const std::shared_ptr<Transfer>& self);

    asio::io_context& io;
    std::weak_ptr<ClientCore> core;
    CURL* easy = nullptr;
    curl_slist* header_list = nullptr;
    char error_buffer[CURL_ERROR_SIZE];
    size_t pause_threshold = 0;
    bool decoding = false;  // curl decodes Content-Encoding for this transfer
    bool in_multi = false;
    bool headers_done = false;
    bool done = false;
    bool paused = false;
    bool resume_posted = false;
    std::string error_text;  // set when done with a failure
    bool timed_out = false;  // the failure was the time limit
    Cancellation::Registration cancel_registration;

    AddressPolicy address_policy;  // empty: any address
    std::string refused;           // the first address the policy refused

    // Set when this hop's answer is a redirect: its status and target. Its body is dropped.
    int redirect_status = 0;
    std::string location;
    size_t redirect_body = 0;
    bool redirect_cut = false;  // its body was too long to wait for
    bool follow = false;        // done, and the redirect is to be followed

    // The header block being received; reset at each status line.
    int block_status = 0;
    HeaderList block;
    // The final response, handed to the caller once headers_done.
    int status = 0;
    HeaderList headers;

    std::string body;  // received, not yet read
    asio::any_completion_handler<void()> waiter;
};

class ClientCore : public std::enable_shared_from_this<ClientCore> {
  public:
    ClientCore(asio::io_context& io, ClientSettings settings);
    ~ClientCore();

    // One hop: `limit` bounds it (zero: no limit); credentials go only to the first origin.
    Result<std::shared_ptr<Transfer>> Start(const UpstreamRequest& request,
                                            std::chrono::milliseconds limit, bool same_origin);
    void Remove(Transfer& transfer);
    void Recycle(CURL* easy);
    size_t ActiveTransfers() const { return active_.size(); }

    asio::io_context& io;
    const ClientSettings settings;
    CURLM* multi = nullptr;

  private:
    void Configure(Transfer& transfer, const UpstreamRequest& request,
                   std::chrono::milliseconds limit, bool same_origin);
    void SocketAction(curl_socket_t fd, int events);
    void DrainCompletions();
    void UpdateConnectionCap();
    void StartWait(const std::shared_ptr<SocketRecord>& record, bool read);
    void FailAll(const std::string& text);

    static int OnSocket(CURL* easy, curl_socket_t fd, int what, void* userp, void* socketp);
    static int OnTimer(CURLM* multi, long timeout_ms, void* userp);
    static curl_socket_t OnOpenSocket(void* clientp, curlsocktype purpose, curl_sockaddr* address);
    static int OnCloseSocket(void* clientp, curl_socket_t fd);
    static size_t OnHeader(char* data, size_t size, size_t count, void* userp);
    static size_t OnWrite(char* data, size_t size, size_t count, void* userp);

    asio::steady_timer timer_;
    std::unordered_map<int, std::shared_ptr<SocketRecord>> sockets_;
    // Transfers currently added to the multi handle.
    std::unordered_map<Transfer*, std::shared_ptr<Transfer>> active_;
    std::vector<CURL*> spare_easy_;
};

namespace {

constexpr size_t kSpareEasyHandles = 64;
// A redirect's body is read to keep its connection for reuse, but not without end.
constexpr size_t kRedirectBodyLimit = 64 * 1024;
constexpr std::string_view kRefusedPrefix = "refused address ";

std::once_flag curl_global_once;

std::string_view TrimLineEnd(std::string_view line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    return line;
}

// "HTTP/1.1 200 OK" -> 200; 0 when the line is no status line.
int ParseStatusLine(std::string_view line) {
    if (line.substr(0, 5) != "HTTP/") return 0;
    size_t space = line.find(' ');
    if (space == std::string_view::npos || line.size() < space + 4) return 0;
    int code = 0;
    for (size_t i = space + 1; i < space + 4; ++i) {
        if (line[i] < '0' || line[i] > '9') return 0;
        code = code * 10 + (line[i] - '0');
    }
    return code;
}

std::string ErrorText(CURLcode code, const char* buffer) {
    if (buffer != nullptr && buffer[0] != '\0') return buffer;
    return curl_easy_strerror(code);
}

// Headers that vouch for the sender to one origin, or name it; none of them may follow a
// redirect to another.
bool IsOriginBound(std::string_view name) {
    static constexpr std::array<std::string_view, 5> kNames = {
        "Authorization", "Proxy-Authorization", "Cookie", "x-api-key", "Host"};
    return std::any_of(kNames.begin(), kNames.end(),
                       [&](std::string_view bound) { return EqualsIgnoreCase(name, bound); });
}

struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

std::string UrlPart(CURLU* url, CURLUPart which, unsigned int flags = 0) {
    char* part = nullptr;
    if (curl_url_get(url, which, &part, flags) != CURLUE_OK || part == nullptr) return {};
    std::string out(part);
    curl_free(part);
    return out;
}

// "scheme://host:port" with the scheme's default port filled in and the letters
// lower-cased; empty when the address cannot be read (then it matches no origin).
std::string OriginOf(const std::string& address) {
    UrlHandle url(curl_url());
    if (!url || curl_url_set(url.get(), CURLUPART_URL, address.c_str(), 0) != CURLUE_OK) return {};
    std::string scheme = UrlPart(url.get(), CURLUPART_SCHEME);
    std::string host = UrlPart(url.get(), CURLUPART_HOST);
    std::string port = UrlPart(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (scheme.empty() || host.empty()) return {};
    return ToLowerUnicode(scheme) + "://" + ToLowerUnicode(host) + ":" + port;
}

// The absolute address a Location value points to, read against the address that
// answered with it, as curl itself would follow it.
Result<std::string> RedirectTarget(const std::string& from, const std::string& location) {
    UrlHandle url(curl_url());
    if (!url) return Error{"out of memory"};
    CURLUcode code = curl_url_set(url.get(), CURLUPART_URL, from.c_str(), 0);
    if (code == CURLUE_OK) {
        code = curl_url_set(url.get(), CURLUPART_URL, location.c_str(),
                            CURLU_URLENCODE | CURLU_ALLOW_SPACE);
    }
    if (code != CURLUE_OK) {
        return Error{
            fmt::format("cannot follow redirect to \"{}\": {}", location, curl_url_strerror(code))};
    }
    std::string target = UrlPart(url.get(), CURLUPART_URL);
    if (target.empty()) return Error{"cannot follow redirect to \"" + location + "\""};
    return target;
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
}

}  // namespace

// ---- Transfer ----

Transfer::~Transfer() {
    // Owners release before dropping their reference; this only frees what is left.
    if (header_list != nullptr) curl_slist_free_all(header_list);
    if (easy != nullptr && !in_multi) curl_easy_cleanup(easy);
}

void Transfer::Finish(CURLcode code) {
    in_multi = false;
    done = true;
    if (redirect_status != 0 && (code == CURLE_OK || (code == CURLE_WRITE_ERROR && redirect_cut))) {
        follow = true;
        Wake();
        return;
    }
    if (code != CURLE_OK) {
        // All the attempts that were not refused failed as well (or none was left): the
        // refusal is what the caller needs to know.
        if (!refused.empty() && code == CURLE_COULDNT_CONNECT) {
            error_text = std::string(kRefusedPrefix) + refused;
        } else {
            error_text = ErrorText(code, error_buffer);
            timed_out = code == CURLE_OPERATION_TIMEDOUT;
        }
    }
    // A transfer that ended without a final header block hands out the last block it saw.
    if (!headers_done && code == CURLE_OK && block_status != 0 && redirect_status == 0) {
        CompleteHeaders();
    }
    Wake();
}

void Transfer::FinishWithError(std::string text) {
    done = true;
    if (error_text.empty()) error_text = std::move(text);
    Wake();
}

void Transfer::Abort(std::string text) {
    if (done) return;
    auto owner = core.lock();
    // Removed before its body is complete, the connection is closed, not pooled.
    if (in_multi && owner) owner->Remove(*this);
    in_multi = false;
    FinishWithError(std::move(text));
}

void Transfer::CompleteHeaders() {
    headers_done = true;
    status = block_status;
    bool decoded = decoding && block.Contains("Content-Encoding");
    headers.clear();
    headers.reserve(block.size());
    for (auto& h : block) {
        if (EqualsIgnoreCase(h.name, "Transfer-Encoding")) continue;
        if (decoded && (EqualsIgnoreCase(h.name, "Content-Encoding") ||
                        EqualsIgnoreCase(h.name, "Content-Length"))) {
            continue;
        }
        headers.Add(std::move(h.name), std::move(h.value));
    }
    block.clear();
    Wake();
}

void Transfer::Release() {
    // The cancellation belongs to the request, which may end before this object does.
    cancel_registration.Reset();
    auto owner = core.lock();
    if (in_multi && owner) owner->Remove(*this);
    in_multi = false;
    if (header_list != nullptr) {
        curl_slist_free_all(header_list);
        header_list = nullptr;
    }
    if (easy != nullptr) {
        if (owner) {
            owner->Recycle(easy);
        } else {
            curl_easy_cleanup(easy);
        }
        easy = nullptr;
    }
    if (!done) FinishWithError("response closed");
    waiter = nullptr;
}

void Transfer::ResumeSoon(const std::shared_ptr<Transfer>& self) {
    if (!paused || resume_posted) return;
    resume_posted = true;
    // Unpausing may call the write callback before it returns; a handler of its own keeps
    // that away from the reader's stack.
    asio::post(io, [weak = std::weak_ptr<Transfer>(self)] {
        auto t = weak.lock();
        if (!t) return;
        t->resume_posted = false;
        if (!t->paused || !t->in_multi || t->easy == nullptr) return;
        t->paused = false;
        CURLcode code = curl_easy_pause(t->easy, CURLPAUSE_CONT);
        if (code != CURLE_OK)
            Log("upstream: resuming a paused transfer failed: {}", curl_easy_strerror(code));
    });
}

// ---- ClientCore ----

ClientCore::ClientCore(asio::io_context& io_context, ClientSettings client_settings)
    : io(io_context), settings(std::move(client_settings)), timer_(io_context) {
    std::call_once(curl_global_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    multi = curl_multi_init();
    if (multi == nullptr) {
        Log("upstream: curl_multi_init failed");
        std::abort();
    }
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &ClientCore::OnSocket);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &ClientCore::OnTimer);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
    UpdateConnectionCap();
}

void ClientCore::UpdateConnectionCap() {
    // curl counts connections in use against this cap too, and when its cache is over the
    // cap it scans every connection for the oldest idle one, each time one is returned.
    // Counting the transfers in flight keeps the cap a limit on idle connections only, and
    // the scan for the times when one really must go.
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS,
                      static_cast<long>(active_.size()) + settings.max_idle_connections);
}

ClientCore::~ClientCore() {
    // Transfers still running end with an error; their owners may outlive us and find
    // `core` expired.
    auto active = std::move(active_);
    active_.clear();
    for (auto& [raw, transfer] : active) {
        curl_multi_remove_handle(multi, transfer->easy);
        transfer->in_multi = false;
        transfer->FinishWithError("HTTP client shut down");
    }
    for (CURL* easy : spare_easy_) curl_easy_cleanup(easy);
    spare_easy_.clear();
    // Closes the pooled connections through OnCloseSocket, which needs sockets_.
    curl_multi_cleanup(multi);
    for (auto& [fd, record] : sockets_) record->Release();
    sockets_.clear();
    timer_.cancel();
}

Result<std::shared_ptr<Transfer>> ClientCore::Start(const UpstreamRequest& request,
                                                    std::chrono::milliseconds limit,
                                                    bool same_origin) {
    auto transfer = std::make_shared<Transfer>(io);
    transfer->core = weak_from_this();
    transfer->pause_threshold = settings.pause_threshold;
    if (!spare_easy_.empty()) {
        transfer->easy = spare_easy_.back();
        spare_easy_.pop_back();
    } else {
        transfer->easy = curl_easy_init();
        if (transfer->easy == nullptr) return Error{"curl_easy_init failed"};
    }
    Configure(*transfer, request, limit, same_origin);
    CURLMcode code = curl_multi_add_handle(multi, transfer->easy);
    if (code != CURLM_OK) return Error{curl_multi_strerror(code)};
    transfer->in_multi = true;
    active_.emplace(transfer.get(), transfer);
    UpdateConnectionCap();
    return transfer;
}

void ClientCore::Configure(Transfer& t, const UpstreamRequest& request,
                           std::chrono::milliseconds limit, bool same_origin) {
    CURL* e = t.easy;
    curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.error_buffer);
    curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    // HTTP/1.1 only: one connection per transfer, so pausing a slow reader's transfer
    // never holds back another transfer sharing its connection.
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    // What is left of the overall limit; the connect phase gets the same bound instead of
    // curl's own.
    long timeout_ms = static_cast<long>(limit.count());
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, timeout_ms);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    // An empty string disables proxies, the environment's included.
    curl_easy_setopt(e, CURLOPT_PROXY, "");
    curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, static_cast<long>(settings.idle_lifetime.count()));
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &ClientCore::OnOpenSocket);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &t);
    if (request.address_policy) {
        t.address_policy = request.address_policy;
        // A pooled connection was opened without asking this policy; and one opened for a
        // policy's request is not kept for others.
        curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
        curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
    }
    // Connections outlive the easy handle that opened them, so the close callback gets the
    // client, never the transfer.
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &ClientCore::OnCloseSocket);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, this);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &ClientCore::OnHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &ClientCore::OnWrite);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);

    // A caller that negotiates its own encoding gets the bytes as sent.
    if (!request.headers.Contains("Accept-Encoding")) {
        curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");
        t.decoding = true;
    }
    if (!request.headers.Contains("User-Agent")) {
        curl_easy_setopt(e, CURLOPT_USERAGENT, settings.default_user_agent.c_str());
    }

    curl_slist* list = nullptr;
    auto append = [&](const std::string& line) {
        curl_slist* next = curl_slist_append(list, line.c_str());
        if (next != nullptr) list = next;
    };
    std::string line;
    for (const auto& h : request.headers) {
        if (!same_origin && IsOriginBound(h.name)) continue;
        // curl reads "Name:" as "remove this header"; "Name;" sends it with an empty value.
        line.assign(h.name);
        if (h.value.empty()) {
            line += ';';
        } else {
            line += ": ";
            line += h.value;
        }
        append(line);
    }
    // curl's own additions that the upstream should not see.
    if (!request.headers.Contains("Expect")) append("Expect:");
    if (!request.headers.Contains("Accept")) append("Accept:");
    if (request.send_body && !request.headers.Contains("Content-Type")) append("Content-Type:");
    t.header_list = list;
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, list);

    if (request.send_body) {
        const char* data = request.body.data() != nullptr ? request.body.data() : "";
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(request.body.size()));
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, data);
        if (request.method != "POST")
            curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    } else if (request.method == "HEAD") {
        curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else {
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
        if (request.method != "GET")
            curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
}

void ClientCore::Remove(Transfer& transfer) {
    curl_multi_remove_handle(multi, transfer.easy);
    transfer.in_multi = false;
    active_.erase(&transfer);
    UpdateConnectionCap();
}

void ClientCore::Recycle(CURL* easy) {
    if (spare_easy_.size() >= kSpareEasyHandles) {
        curl_easy_cleanup(easy);
        return;
    }
    // Drops every pointer into the finished transfer; the pool lives in the multi handle.
    curl_easy_reset(easy);
    spare_easy_.push_back(easy);
}

void ClientCore::SocketAction(curl_socket_t fd, int events) {
    int running = 0;
    CURLMcode code = curl_multi_socket_action(multi, fd, events, &running);
    if (code != CURLM_OK) {
        // The multi handle is in an unknown state; nothing in flight can be trusted.
        Log("upstream: curl_multi_socket_action failed: {}", curl_multi_strerror(code));
        FailAll(curl_multi_strerror(code));
        return;
    }
    DrainCompletions();
}

void ClientCore::DrainCompletions() {
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
        if (message->msg != CURLMSG_DONE) continue;
        // The message does not survive curl_multi_remove_handle.
        CURL* easy = message->easy_handle;
        CURLcode result = message->data.result;
        Transfer* raw = nullptr;
        curl_easy_getinfo(easy, CURLINFO_PRIVATE, &raw);
        auto it = active_.find(raw);
        if (it == active_.end()) {
            curl_multi_remove_handle(multi, easy);
            continue;
        }
        auto transfer = std::move(it->second);
        active_.erase(it);
        curl_multi_remove_handle(multi, easy);
        UpdateConnectionCap();
        transfer->Finish(result);
    }
}

void ClientCore::FailAll(const std::string& text) {
    auto active = std::move(active_);
    active_.clear();
    for (auto& [raw, transfer] : active) {
        curl_multi_remove_handle(multi, transfer->easy);
        transfer->in_multi = false;
        transfer->FinishWithError(text);
    }
}

void ClientCore::StartWait(const std::shared_ptr<SocketRecord>& record, bool read) {
    (read ? record->read_pending : record->write_pending) = true;
    auto wait =
        read ? asio::posix::descriptor_base::wait_read : asio::posix::descriptor_base::wait_write;
    record->descriptor.async_wait(wait, [this, record, read](const boost::system::error_code& ec) {
        (read ? record->read_pending : record->write_pending) = false;
        // A record that was released may have been outlived by its handler, and by the
        // client itself; nothing of either may be touched then.
        if (record->closed) return;
        int flag = read ? CURL_POLL_IN : CURL_POLL_OUT;
        if ((record->wanted & flag) == 0) return;  // curl lost interest meanwhile
        // A wait cancelled when curl dropped the socket may find the interest back by now:
        // then it only re-arms.
        if (ec != asio::error::operation_aborted) {
            int events = ec ? CURL_CSELECT_ERR : (read ? CURL_CSELECT_IN : CURL_CSELECT_OUT);
            SocketAction(record->fd, events);
        }
        // One-shot wait, persistent interest: watch again unless the socket callback
        // already did or curl no longer wants it.
        bool pending = read ? record->read_pending : record->write_pending;
        if (!record->closed && (record->wanted & flag) != 0 && !pending) StartWait(record, read);
    });
}

int ClientCore::OnSocket(CURL*, curl_socket_t fd, int what, void* userp, void*) {
    auto* self = static_cast<ClientCore*>(userp);
    auto it = self->sockets_.find(fd);
    if (what == CURL_POLL_REMOVE) {
        if (it == self->sockets_.end()) return 0;
        it->second->wanted = 0;
        // No wait may outlive curl's interest: an idle pooled connection would otherwise
        // keep one pending for as long as it stays open.
        if (it->second->descriptor.is_open()) {
            boost::system::error_code ignored;
            it->second->descriptor.cancel(ignored);
        }
        // Sockets we opened stay registered until our close callback; curl's own
        // descriptors (resolver wake-ups) may be closed right after this.
        if (!it->second->owned) {
            it->second->Release();
            self->sockets_.erase(it);
        }
        return 0;
    }
    std::shared_ptr<SocketRecord> record;
    if (it != self->sockets_.end()) {
        record = it->second;
    } else {
        record = std::make_shared<SocketRecord>(self->io, fd, false);
        boost::system::error_code ec;
        record->descriptor.assign(fd, ec);
        if (ec) {
            Log("upstream: cannot watch descriptor {}: {}", fd, ec.message());
            record->closed = true;
            return -1;
        }
        self->sockets_.emplace(fd, record);
    }
    record->wanted = 0;
    if (what == CURL_POLL_IN || what == CURL_POLL_INOUT) record->wanted |= CURL_POLL_IN;
    if (what == CURL_POLL_OUT || what == CURL_POLL_INOUT) record->wanted |= CURL_POLL_OUT;
    // A wait left over from an earlier interest is harmless: its handler checks `wanted`.
    if ((record->wanted & CURL_POLL_IN) != 0 && !record->read_pending)
        self->StartWait(record, true);
    if ((record->wanted & CURL_POLL_OUT) != 0 && !record->write_pending)
        self->StartWait(record, false);
    return 0;
}

int ClientCore::OnTimer(CURLM*, long timeout_ms, void* userp) {
    auto* self = static_cast<ClientCore*>(userp);
    if (timeout_ms < 0) {
        self->timer_.cancel();
        return 0;
    }
    // Also for 0: the wait completes through the io_context, never inside this callback.
    self->timer_.expires_after(std::chrono::milliseconds(timeout_ms));
    self->timer_.async_wait([weak = self->weak_from_this()](const boost::system::error_code& ec) {
        if (ec == asio::error::operation_aborted) return;
        auto core = weak.lock();
        if (!core) return;
        core->SocketAction(CURL_SOCKET_TIMEOUT, 0);
    });
    return 0;
}

curl_socket_t ClientCore::OnOpenSocket(void* clientp, curlsocktype purpose,
                                       curl_sockaddr* address) {
    auto* t = static_cast<Transfer*>(clientp);
    auto self = t->core.lock();
    if (!self || purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
    if (t->address_policy) {
        // Refusing one attempt lets curl go on with the name's next address.
        std::optional<IpAddress> ip = IpAddress::FromSockaddr(&address->addr);
        if (!ip || !t->address_policy(*ip)) {
            if (t->refused.empty())
                t->refused = ip ? ip->ToString() : fmt::format("of family {}", address->family);
            return CURL_SOCKET_BAD;
        }
    }
    int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (fd < 0) return CURL_SOCKET_BAD;
    auto stale = self->sockets_.find(fd);
    if (stale != self->sockets_.end()) {
        // A descriptor curl closed without telling us; its number was reused.
        stale->second->Release();
        self->sockets_.erase(stale);
    }
    auto record = std::make_shared<SocketRecord>(self->io, fd, true);
    boost::system::error_code ec;
    record->descriptor.assign(fd, ec);
    if (ec) {
        Log("upstream: cannot watch socket {}: {}", fd, ec.message());
        record->closed = true;
        ::close(fd);
        return CURL_SOCKET_BAD;
    }
    self->sockets_.emplace(fd, std::move(record));
    return fd;
}

int ClientCore::OnCloseSocket(void* clientp, curl_socket_t fd) {
    auto* self = static_cast<ClientCore*>(clientp);
    auto it = self->sockets_.find(fd);
    if (it != self->sockets_.end()) {
        it->second->Release();
        self->sockets_.erase(it);
    }
    return ::close(fd);
}

size_t ClientCore::OnHeader(char* data, size_t size, size_t count, void* userp) {
    auto* t = static_cast<Transfer*>(userp);
    size_t length = size * count;
    // Trailers of the final response or of a redirect.
    if (t->headers_done || t->redirect_status != 0) return length;
    std::string_view line = TrimLineEnd(std::string_view(data, length));
    if (int code = ParseStatusLine(line); code != 0) {
        // Every response of the chain (interim, redirect, final) starts a new block.
        t->block_status = code;
        t->block.clear();
        return length;
    }
    if (line.empty()) {
        int code = t->block_status;
        // curl goes on to the next response after an interim one; the caller never sees it.
        if (code >= 100 && code < 200) {
            t->block.clear();
            return length;
        }
        if (code >= 300 && code < 400) {
            for (const auto& h : t->block) {
                if (EqualsIgnoreCase(h.name, "Location") && !TrimAsciiSpace(h.value).empty()) {
                    t->location = std::string(TrimAsciiSpace(h.value));
                    break;
                }
            }
            // Send follows it once this transfer is done; the caller never sees it.
            if (!t->location.empty()) {
                t->redirect_status = code;
                t->block.clear();
                return length;
            }
        }
        t->CompleteHeaders();
        return length;
    }
    if ((line.front() == ' ' || line.front() == '\t') && !t->block.empty()) {
        // Obsolete line folding: continues the previous value.
        t->block.back().value += ' ';
        t->block.back().value += TrimAsciiSpace(line);
        return length;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return length;
    t->block.Add(std::string(line.substr(0, colon)),
                 std::string(TrimAsciiSpace(line.substr(colon + 1))));
    return length;
}

size_t ClientCore::OnWrite(char* data, size_t size, size_t count, void* userp) {
    auto* t = static_cast<Transfer*>(userp);
    size_t length = size * count;
    if (t->redirect_status != 0) {
        t->redirect_body += length;
        if (t->redirect_body <= kRedirectBodyLimit) return length;
        t->redirect_cut = true;
        return 0;  // ends the transfer; its connection is dropped
    }
    if (!t->headers_done) t->CompleteHeaders();  // a body can only follow a final response
    // Pausing takes nothing: curl delivers the same bytes again after resuming. An empty
    // buffer always accepts, so a delivery larger than the threshold cannot stall.
    if (!t->body.empty() && t->body.size() + length > t->pause_threshold) {
        t->paused = true;
        return CURL_WRITEFUNC_PAUSE;
    }
    t->body.append(data, length);
    t->Wake();
    return length;
}

}  // namespace detail

// ---- UpstreamResponse ----

UpstreamResponse::UpstreamResponse(std::shared_ptr<detail::Transfer> transfer)
    : transfer_(std::move(transfer)) {}

UpstreamResponse& UpstreamResponse::operator=(UpstreamResponse&& other) noexcept {
    if (this != &other) {
        Close();
        status = other.status;
        headers = std::move(other.headers);
        transfer_ = std::move(other.transfer_);
    }
    return *this;
}

UpstreamResponse::~UpstreamResponse() { Close(); }

asio::awaitable<Result<std::string>> UpstreamResponse::ReadSome() {
    auto t = transfer_;
    if (!t) co_return Error{"response closed"};
    while (t->body.empty() && !t->done) co_await t->Wait();
    if (!t->body.empty()) {
        std::string out = std::move(t->body);
        t->body.clear();
        t->ResumeSoon(t);
        co_return out;
    }
    if (!t->error_text.empty()) co_return Error{t->error_text, t->timed_out};
    co_return std::string();
}

asio::awaitable<Result<void>> UpstreamResponse::ReadAll(std::string& out, size_t limit) {
    auto t = transfer_;
    if (!t) co_return Error{"response closed"};
    size_t appended = 0;
    while (appended < limit) {
        while (t->body.empty() && !t->done) co_await t->Wait();
        if (t->body.empty()) break;
        size_t take = std::min(limit - appended, t->body.size());
        if (take == t->body.size()) {
            out += t->body;
            t->body.clear();
            t->ResumeSoon(t);
        } else {
            out.append(t->body, 0, take);
            t->body.erase(0, take);
        }
        appended += take;
    }
    if (appended < limit && !t->error_text.empty()) co_return Error{t->error_text, t->timed_out};
    co_return Result<void>();
}

void UpstreamResponse::Close() {
    if (!transfer_) return;
    auto t = std::move(transfer_);
    t->Release();
}

// ---- HttpClient ----

HttpClient::HttpClient(asio::io_context& io, ClientSettings settings)
    : io_(io), settings_(std::move(settings)) {
    cores_.push_back(std::make_shared<detail::ClientCore>(io_, settings_));
}

HttpClient::~HttpClient() = default;

std::shared_ptr<detail::ClientCore> HttpClient::CoreForNewRequest() {
    for (const auto& core : cores_) {
        if (core->ActiveTransfers() < detail::kTransfersPerCore) return core;
    }
    ClientSettings overflow = settings_;
    overflow.max_idle_connections =
        std::min(settings_.max_idle_connections, detail::kOverflowIdleConnections);
    cores_.push_back(std::make_shared<detail::ClientCore>(io_, std::move(overflow)));
    return cores_.back();
}

asio::awaitable<Result<UpstreamResponse>> HttpClient::Send(UpstreamRequest request) {
    using Clock = std::chrono::steady_clock;
    // Not held across a wait: the client may be destroyed meanwhile, which ends the
    // transfer in flight and leaves no client for another hop.
    // Every hop of a request goes through the same handle.
    const std::weak_ptr<detail::ClientCore> weak_core = CoreForNewRequest();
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
                // The text curl gives when its own limit ends a hop.
                co_return Error{
                    fmt::format("Operation timed out after {} milliseconds with 0 "
                                "bytes received",
                                limit.count())};
            }
        }
        auto core = weak_core.lock();
        if (!core) co_return Error{"HTTP client shut down"};
        auto started = core->Start(request, left, same_origin);
        core.reset();
        if (!started) co_return started.error();
        std::shared_ptr<detail::Transfer> t = *started;
        // Owns the transfer from here on, so every way out of this coroutine closes it.
        UpstreamResponse response(t);
        if (request.cancellation != nullptr) {
            t->cancel_registration =
                request.cancellation->OnCancel([weak = std::weak_ptr<detail::Transfer>(t)] {
                    if (auto transfer = weak.lock()) transfer->Abort("client gone");
                });
        }
        while (!t->headers_done && !t->done) co_await t->Wait();
        if (t->headers_done) {
            response.status = t->status;
            response.headers = std::move(t->headers);
            co_return std::move(response);
        }
        if (!t->follow) {
            co_return Error{t->error_text.empty() ? std::string("no response from upstream")
                                                  : t->error_text};
        }
        const int status = t->redirect_status;
        const std::string location = std::move(t->location);
        response.Close();
        if (most_redirects >= 0 && followed >= most_redirects) {
            co_return Error{fmt::format("Maximum ({}) redirects followed", most_redirects)};
        }
        if (followed == 0) first_origin = detail::OriginOf(request.url);
        Result<std::string> target = detail::RedirectTarget(request.url, location);
        if (!target) co_return target.error();
        detail::PrepareRedirect(request, status, std::move(*target));
        same_origin = !first_origin.empty() && detail::OriginOf(request.url) == first_origin;
    }
}

bool IsRefusedAddress(const Error& error) {
    return std::string_view(error.message).starts_with(detail::kRefusedPrefix);
}

}  // namespace tavro::http
