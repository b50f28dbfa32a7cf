// The upstream client speaks HTTP/1.1 itself, on the worker's io_context: one coroutine per
// exchange (a "pump") connects or takes a pooled connection, writes the request while it
// reads the answer (AnswerReader: the head leniently, as sent, the body framed by Beast's
// parser), and hands the body to the reader through a buffer. Rules kept here:
// - Everything that ends an exchange (its end, a failure, the time limit, the client going
//   away) goes through Transfer::Fail or Transfer::Succeed, which wake both sides; the pump
//   re-checks `done` after every wait.
// - A connection goes back to the pool only when its request was all sent, its answer was
//   read to the end and nothing followed it; it is looked at again, without waiting, before
//   it is reused. Exchanges under an address policy never share connections.
// Redirects are followed by Send, one transfer per hop: only we know which headers are
// credentials, and the time limit is a deadline over the whole chain.
#include "http/client.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstring>
#include <map>
#include <unordered_set>

#include "common/log.hpp"
#include "common/text.hpp"
#include "http/answer_reader.hpp"
#include "http/url.hpp"

namespace tavro::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

namespace detail {

namespace {

// The most one read takes from a socket; also the step of gzip decoding, so a reader's
// buffer never runs more than this past the pause threshold.
constexpr size_t kReadSize = 16 * 1024;
// The most one read takes on a connection whose socket the last read drained.
constexpr size_t kWaitRoom = 1024;
// A redirect's body is read to keep its connection for reuse, but not without end.
constexpr size_t kRedirectBodyLimit = 64 * 1024;

Error ResolveError(const std::string& host) {
    return Error{fmt::format("Could not resolve host: {}", host), ErrorKind::kResolve};
}

Error ClosedError() { return Error{"response closed", ErrorKind::kClosed}; }

Error ShutDownError() { return Error{"HTTP client shut down", ErrorKind::kClosed}; }

// The text curl gave for its own limit, which logs and operators know.
Error TimeoutError(std::chrono::milliseconds after, size_t received) {
    return Error{fmt::format("Operation timed out after {} milliseconds with {} bytes received",
                             after.count(), received),
                 ErrorKind::kTimeout};
}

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
}

}  // namespace

// One connection to an upstream: a TCP socket, wrapped in TLS for https.
struct Connection {
    explicit Connection(asio::io_context& io) : socket(io) {}

    tcp::socket& lowest() { return secure ? secure->next_layer() : socket; }
    void Close() {
        error_code ignored;
        lowest().close(ignored);
    }

    tcp::socket socket;  // moved into `secure` for https
    std::unique_ptr<asio::ssl::stream<tcp::socket>> secure;
    // Read, not yet taken by the parser: [begin, end) of `input`.
    std::string_view Unparsed() const { return {input.get() + begin, end - begin}; }
    void Consume(size_t n) {
        begin += n;
        if (begin == end) begin = end = 0;
    }
    // Room for the next read at the end of the input (not cleared: it is written over).
    // A read that found the socket drained means the next one will probably wait, maybe for
    // long: an open stream then holds a small buffer between its chunks, and a burst makes
    // it grow again. A chunked body leaves each chunk's line end unparsed until the next
    // chunk, so leftovers are moved to the front first.
    asio::mutable_buffer Room() {
        if (begin > 0) {
            std::memmove(input.get(), input.get() + begin, end - begin);
            end -= begin;
            begin = 0;
        }
        const size_t want = drained ? kWaitRoom : window;
        size_t resize = 0;
        if (capacity - end < want / 2) {
            resize = std::max(end + want, capacity * 2);
        } else if (drained && capacity > 2 * (end + want)) {
            resize = end + want;
        }
        if (resize > 0) {
            std::unique_ptr<char[]> resized(new char[resize]);
            if (end > 0) std::memcpy(resized.get(), input.get(), end);
            input = std::move(resized);
            capacity = resize;
        }
        return asio::buffer(input.get() + end, std::min(want, capacity - end));
    }
    // Takes the bytes of a read into `Room()`; a read that fills a whole window widens it.
    void Received(size_t n, size_t room) {
        end += n;
        const bool filled = n == room;
        if (filled && !drained && window < kReadSize) window *= 2;
        drained = !filled;
    }

    std::string origin;
    std::unique_ptr<char[]> input;
    size_t capacity = 0;
    size_t begin = 0;
    size_t end = 0;
    // The most one read takes while answers come faster than they are read: it starts
    // small and grows when reads fill it.
    size_t window = 4096;
    bool drained = false;  // the last read took all the socket had
    bool idle = false;
    Clock::time_point idle_since;
};

// Suspends a coroutine until woken. Wake posts, so the woken side never runs inside the
// waker's stack.
class Waiter {
  public:
    explicit Waiter(asio::io_context& io) : io_(io) {}
    // (Boost 1.81's any_completion_handler move assignment recurses; swap instead.)
    asio::awaitable<void> Wait() {
        co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
            [this](auto handler) {
                asio::any_completion_handler<void()> stored(std::move(handler));
                handler_.swap(stored);
            },
            asio::use_awaitable);
    }
    void Wake() {
        if (!handler_) return;
        asio::any_completion_handler<void()> handler;
        handler.swap(handler_);
        asio::post(io_, [handler = std::move(handler)]() mutable { std::move(handler)(); });
    }
    void Drop() { handler_ = nullptr; }

  private:
    asio::io_context& io_;
    asio::any_completion_handler<void()> handler_;
};

struct Transfer final : AnswerSink {
    explicit Transfer(asio::io_context& io) : io(io), reader(io), pump(io) {}
    // Only reached without Fail or Succeed when the io_context went first, with the pump
    // still waiting: the books must not keep a pointer to it.
    ~Transfer();

    // Ends the exchange with a failure: its connection is closed, both sides are woken.
    void Fail(Error error);
    // Ends the exchange with its answer (or redirect) complete.
    void Succeed();
    // The reader took bytes: a pump held back by the pause threshold may go on.
    void Resume() { pump.Wake(); }
    // A redirect is kept for Send to follow; any other answer goes to the caller.
    void OnHead(int code, HeaderList& fields) override;
    // Each piece of the body, de-chunked; false once a redirect's body is too long to wait for.
    bool OnBody(std::string_view piece) override;
    void CompleteHeaders(int code, HeaderList& fields);
    // Decodes held encoded bytes while the reader's buffer has room.
    Result<void> Decode(size_t threshold);

    asio::io_context& io;
    std::weak_ptr<ClientCore> core;

    // This hop's request.
    UrlParts url;
    std::string head;           // request line and header fields
    std::string_view body_out;  // not owned: the caller keeps it
    bool head_only = false;     // HEAD: the answer has no body
    bool decoding_allowed = false;
    AddressPolicy address_policy;
    std::chrono::milliseconds limit{0};  // zero: none
    Clock::time_point started;

    // Progress.
    bool headers_done = false;
    bool done = false;
    bool follow = false;           // done, and the redirect is to be followed
    std::optional<Error> failure;  // set when done with a failure
    size_t received = 0;           // body bytes received, for the time limit's text
    std::string refused;           // the first address the policy refused

    int redirect_status = 0;
    std::string location;
    size_t redirect_body = 0;
    bool redirect_cut = false;  // its body was too long to wait for

    int status = 0;
    HeaderList headers;
    std::string body;  // received, not yet read
    std::unique_ptr<Inflater> inflater;
    std::string encoded;  // received, not yet decoded

    std::shared_ptr<Connection> conn;
    std::unique_ptr<tcp::resolver> resolver;
    Cancellation::Registration cancel_registration;
    std::multimap<Clock::time_point, Transfer*>::iterator deadline;
    bool has_deadline = false;

    Waiter reader;  // the caller, waiting for headers or body
    Waiter pump;    // the pump, waiting for the reader to take bytes
};

// How the write of one request went; its handler may outlive the exchange.
struct Sending {
    bool done = false;
    error_code error;
};

// Whether the upstream sent anything, or ended the connection, while no request of ours was
// out. Nothing is due between answers, so such bytes would be taken for the next request's
// answer. Does not wait.
bool HasStrayInput(Connection& conn) {
    if (!conn.Unparsed().empty()) return true;
    char byte = 0;
    if (conn.secure) {
        // The socket does not block (see Connect): a TLS record without data, such as a
        // session ticket, is taken on the way and the read then finds nothing.
        error_code ec;
        const size_t n = conn.secure->read_some(asio::buffer(&byte, 1), ec);
        return n > 0 || ec != asio::error::would_block;
    }
    const ssize_t n = ::recv(conn.socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return !(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
}

class ClientCore : public std::enable_shared_from_this<ClientCore> {
  public:
    ClientCore(asio::io_context& io, ClientSettings settings)
        : io(io), settings(std::move(settings)), timer_(io) {}
    ~ClientCore() { Shutdown(); }

    // One hop: `limit` bounds it (zero: no limit); credentials go only to the first origin.
    Result<std::shared_ptr<Transfer>> Start(const UpstreamRequest& request,
                                            std::chrono::milliseconds limit, bool same_origin);
    // Ends every exchange in flight and closes the pool.
    void Shutdown();
    // The exchange ended: it leaves the books.
    void Retire(Transfer& t);

    asio::io_context& io;
    const ClientSettings settings;

  private:
    struct Outcome {
        bool retry = false;  // a reused connection turned out closed before answering
    };

    asio::awaitable<void> Run(std::shared_ptr<Transfer> t);
    asio::awaitable<Result<std::shared_ptr<Connection>>> Connect(Transfer& t);
    asio::awaitable<Outcome> Exchange(Transfer& t, std::shared_ptr<Connection> conn, bool reused);
    // Adds what the next read brings to the connection's input; returns its size.
    asio::awaitable<size_t> Receive(Connection& conn, error_code& ec);

    std::shared_ptr<Connection> TakeIdle(const std::string& origin);
    void PutIdle(std::shared_ptr<Connection> conn);
    void ArmDeadline(Transfer& t);
    void ArmTimer(Clock::time_point at);
    void OnDeadlines();
    Result<asio::ssl::context*> TlsContext();

    asio::steady_timer timer_;
    bool timer_armed_ = false;
    Clock::time_point timer_at_;
    uint64_t timer_generation_ = 0;
    std::multimap<Clock::time_point, Transfer*> deadlines_;
    std::unordered_set<Transfer*> active_;
    // Oldest first; one list over all origins, as the idle cap is one over all of them.
    std::vector<std::shared_ptr<Connection>> idle_;
    std::unique_ptr<asio::ssl::context> tls_;
    bool shut_down_ = false;
    // The last few addresses read: a worker sends most requests to a handful of addresses,
    // and reading one costs more than the rest of the request head.
    std::array<std::pair<std::string, UrlParts>, 4> parsed_;
    size_t next_parsed_ = 0;
    Result<UrlParts> Parsed(const std::string& url);
};

// ---- Transfer ----

void Transfer::Fail(Error error) {
    if (done) return;
    done = true;
    failure = std::move(error);
    if (conn) {
        conn->Close();
        conn.reset();
    }
    if (resolver) resolver->cancel();
    if (auto owner = core.lock()) owner->Retire(*this);
    reader.Wake();
    pump.Wake();
}

Transfer::~Transfer() {
    if (done) return;
    if (auto owner = core.lock()) owner->Retire(*this);
}

void Transfer::Succeed() {
    if (done) return;
    done = true;
    if (redirect_status != 0) follow = true;
    if (auto owner = core.lock()) owner->Retire(*this);
    reader.Wake();
    pump.Wake();
}

void Transfer::CompleteHeaders(int code, HeaderList& fields) {
    headers_done = true;
    status = code;
    const std::string_view coding = TrimAsciiSpace(fields.Get("Content-Encoding"));
    const bool decoded = decoding_allowed && !head_only &&
                         (EqualsIgnoreCase(coding, "gzip") || EqualsIgnoreCase(coding, "x-gzip") ||
                          EqualsIgnoreCase(coding, "deflate"));
    if (decoded) inflater = std::make_unique<Inflater>();
    headers.clear();
    headers.reserve(fields.size());
    for (auto& h : fields) {
        if (EqualsIgnoreCase(h.name, "Transfer-Encoding")) continue;
        if (decoded && (EqualsIgnoreCase(h.name, "Content-Encoding") ||
                        EqualsIgnoreCase(h.name, "Content-Length"))) {
            continue;
        }
        headers.Add(std::move(h.name), std::move(h.value));
    }
    fields.clear();
    reader.Wake();
}

void Transfer::OnHead(int code, HeaderList& fields) {
    std::string_view target = TrimAsciiSpace(fields.Get("Location"));
    if (code >= 300 && code < 400 && !target.empty()) {
        // Send follows it once its body is read; the caller never sees it.
        redirect_status = code;
        location = std::string(target);
    } else {
        CompleteHeaders(code, fields);
    }
}

bool Transfer::OnBody(std::string_view piece) {
    if (redirect_status != 0) {
        redirect_body += piece.size();
        if (redirect_body > kRedirectBodyLimit) redirect_cut = true;
        return !redirect_cut;
    }
    received += piece.size();
    if (inflater) {
        encoded.append(piece);
    } else {
        body.append(piece);
    }
    return true;
}

Result<void> Transfer::Decode(size_t threshold) {
    while (inflater && !encoded.empty() && body.size() < threshold) {
        auto step = inflater->Step(encoded, body, kReadSize);
        if (!step) return step;
    }
    return Result<void>();
}

// ---- ClientCore ----

void ClientCore::Shutdown() {
    if (shut_down_) return;
    shut_down_ = true;
    // Transfers still running end with an error; their readers may outlive us.
    std::vector<Transfer*> active(active_.begin(), active_.end());
    for (Transfer* t : active) t->Fail(ShutDownError());
    for (auto& conn : idle_) conn->Close();
    idle_.clear();
    timer_.cancel();
}

void ClientCore::Retire(Transfer& t) {
    active_.erase(&t);
    if (t.has_deadline) {
        deadlines_.erase(t.deadline);
        t.has_deadline = false;
        // A timer left set would keep the io_context busy with nothing to do.
        if (deadlines_.empty() && timer_armed_) {
            timer_armed_ = false;
            ++timer_generation_;
            timer_.cancel();
        }
    }
}

Result<UrlParts> ClientCore::Parsed(const std::string& url) {
    for (const auto& [text, parts] : parsed_) {
        if (text == url && !text.empty()) return parts;
    }
    auto parts = ParseUrl(url);
    if (parts) {
        parsed_[next_parsed_] = {url, *parts};
        next_parsed_ = (next_parsed_ + 1) % parsed_.size();
    }
    return parts;
}

Result<std::shared_ptr<Transfer>> ClientCore::Start(const UpstreamRequest& request,
                                                    std::chrono::milliseconds limit,
                                                    bool same_origin) {
    if (shut_down_) return ShutDownError();
    auto url = Parsed(request.url);
    if (!url) return Error{url.error().message, ErrorKind::kBadRequest};
    auto t = std::make_shared<Transfer>(io);
    t->core = weak_from_this();
    t->url = std::move(*url);
    t->limit = limit;
    t->started = Clock::now();
    t->head_only = request.method == "HEAD";
    t->address_policy = request.address_policy;
    // A caller that negotiates its own encoding gets the bytes as sent.
    t->decoding_allowed = !request.headers.Contains("Accept-Encoding");

    std::string& head = t->head;
    head.reserve(256 + request.headers.size() * 48 + request.url.size());
    head += request.method;
    head += ' ';
    head += t->url.target;
    head += " HTTP/1.1\r\n";
    const bool own_host = same_origin && request.headers.Contains("Host");
    if (!own_host) {
        head += "Host: ";
        head += t->url.host_header;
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
    if (same_origin && !t->url.userinfo.empty() && !request.headers.Contains("Authorization")) {
        head += "Authorization: Basic ";
        head += Base64Encode(t->url.userinfo);
        head += "\r\n";
    }
    if (!request.headers.Contains("User-Agent")) {
        head += "User-Agent: ";
        head += settings.default_user_agent;
        head += "\r\n";
    }
    if (t->decoding_allowed) head += "Accept-Encoding: gzip\r\n";
    if (request.send_body) {
        head += "Content-Length: ";
        head += std::to_string(request.body.size());
        head += "\r\n";
        t->body_out = request.body;
    }
    head += "\r\n";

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

void ClientCore::ArmDeadline(Transfer& t) {
    if (t.limit.count() <= 0) return;
    const Clock::time_point at = t.started + t.limit;
    t.deadline = deadlines_.emplace(at, &t);
    t.has_deadline = true;
    // The timer stays set for deadlines that have gone meanwhile (it then finds nothing
    // due) while others are left: re-arming it for every exchange costs a system call.
    if (!timer_armed_ || at < timer_at_) ArmTimer(at);
}

void ClientCore::ArmTimer(Clock::time_point at) {
    timer_armed_ = true;
    timer_at_ = at;
    const uint64_t generation = ++timer_generation_;
    timer_.expires_at(at);
    timer_.async_wait([weak = weak_from_this(), generation](const error_code& ec) {
        auto self = weak.lock();
        if (!self || ec == asio::error::operation_aborted) return;
        if (generation != self->timer_generation_) return;
        self->OnDeadlines();
    });
}

void ClientCore::OnDeadlines() {
    timer_armed_ = false;
    const Clock::time_point now = Clock::now();
    while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
        Transfer* t = deadlines_.begin()->second;
        // The text curl gave for its own limit, which logs and operators know.
        t->Fail(TimeoutError(
            std::chrono::duration_cast<std::chrono::milliseconds>(now - t->started), t->received));
    }
    if (!deadlines_.empty()) ArmTimer(deadlines_.begin()->first);
}

Result<asio::ssl::context*> ClientCore::TlsContext() {
    if (tls_) return tls_.get();
    auto context = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
    error_code ec;
    context->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                             asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                             asio::ssl::context::no_tlsv1_1,
                         ec);
    if (settings.tls_ca_file.empty()) {
        context->set_default_verify_paths(ec);
    } else {
        context->load_verify_file(settings.tls_ca_file, ec);
    }
    if (ec) {
        return Error{fmt::format("error setting certificate verify locations: {}", ec.message()),
                     ErrorKind::kTls};
    }
    // Buffers of idle TLS connections go back to the allocator.
    SSL_CTX_set_mode(context->native_handle(), SSL_MODE_RELEASE_BUFFERS);
    tls_ = std::move(context);
    return tls_.get();
}

std::shared_ptr<Connection> ClientCore::TakeIdle(const std::string& origin) {
    const Clock::time_point now = Clock::now();
    // The oldest ones may have outlived their welcome.
    auto expired = std::find_if(idle_.begin(), idle_.end(), [&](const auto& conn) {
        return now - conn->idle_since < settings.idle_lifetime;
    });
    for (auto it = idle_.begin(); it != expired; ++it) {
        (*it)->idle = false;
        (*it)->Close();
    }
    idle_.erase(idle_.begin(), expired);
    for (size_t i = idle_.size(); i-- > 0;) {
        if (idle_[i]->origin != origin) continue;
        std::shared_ptr<Connection> conn = std::move(idle_[i]);
        idle_.erase(idle_.begin() + static_cast<std::ptrdiff_t>(i));
        conn->idle = false;
        // Closed by the upstream, or carrying bytes nobody asked for (a late answer, an
        // idle 408 before a close): not ours to send on.
        if (HasStrayInput(*conn)) {
            conn->Close();
            continue;
        }
        return conn;
    }
    return nullptr;
}

void ClientCore::PutIdle(std::shared_ptr<Connection> conn) {
    if (shut_down_ || settings.max_idle_connections <= 0) {
        conn->Close();
        return;
    }
    if (idle_.size() >= static_cast<size_t>(settings.max_idle_connections)) {
        idle_.front()->idle = false;
        idle_.front()->Close();
        idle_.erase(idle_.begin());
    }
    conn->idle = true;
    conn->idle_since = Clock::now();
    // Not watched while idle: a pending read would keep the io_context from ever running
    // out of work. TakeIdle looks at it before it is used again; a connection the upstream
    // closes just then is found out by the request, which goes again on a new one (see Run).
    idle_.push_back(conn);
}

asio::awaitable<size_t> ClientCore::Receive(Connection& conn, error_code& ec) {
    auto room = conn.Room();
    size_t n = 0;
    if (conn.secure) {
        n = co_await conn.secure->async_read_some(room,
                                                  asio::redirect_error(asio::use_awaitable, ec));
    } else {
        n = co_await conn.socket.async_read_some(room,
                                                 asio::redirect_error(asio::use_awaitable, ec));
    }
    conn.Received(n, room.size());
    co_return n;
}

asio::awaitable<Result<std::shared_ptr<Connection>>> ClientCore::Connect(Transfer& t) {
    const Clock::time_point began = Clock::now();
    std::vector<tcp::endpoint> endpoints;
    error_code ec;
    if (t.url.host_is_address) {
        endpoints.emplace_back(asio::ip::make_address(t.url.host, ec), t.url.port);
        if (ec) co_return ResolveError(t.url.host);
    } else {
        t.resolver = std::make_unique<tcp::resolver>(io);
        auto results = co_await t.resolver->async_resolve(
            t.url.host, std::to_string(t.url.port), asio::redirect_error(asio::use_awaitable, ec));
        t.resolver.reset();
        if (t.done) co_return t.failure.value_or(ClosedError());
        if (ec) co_return ResolveError(t.url.host);
        for (const auto& entry : results) endpoints.push_back(entry.endpoint());
    }

    auto conn = std::make_shared<Connection>(io);
    conn->origin = t.url.origin;
    t.conn = conn;  // so that Fail closes it
    error_code last;
    bool connected = false;
    for (const tcp::endpoint& endpoint : endpoints) {
        if (t.address_policy) {
            // Refusing one address goes on with the name's next one.
            std::optional<IpAddress> ip = IpAddress::FromSockaddr(endpoint.data());
            if (!ip || !t.address_policy(*ip)) {
                if (t.refused.empty())
                    t.refused = ip ? ip->ToString() : endpoint.address().to_string();
                continue;
            }
        }
        conn->socket.open(endpoint.protocol(), ec);
        if (ec) {
            last = ec;
            continue;
        }
        co_await conn->socket.async_connect(endpoint,
                                            asio::redirect_error(asio::use_awaitable, ec));
        if (t.done) co_return t.failure.value_or(ClosedError());
        if (!ec) {
            connected = true;
            break;
        }
        last = ec;
        conn->socket.close(ec);
    }
    if (!connected) {
        t.conn.reset();
        if (!t.refused.empty()) {
            co_return Error{"refused address " + t.refused, ErrorKind::kRefusedAddress};
        }
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count();
        co_return Error{
            fmt::format("Failed to connect to {} port {} after {} ms: {}", t.url.host, t.url.port,
                        elapsed, last ? last.message() : std::string("Couldn't connect to server")),
            ErrorKind::kConnect};
    }
    conn->socket.set_option(tcp::no_delay(true), ec);
    conn->socket.set_option(asio::socket_base::keep_alive(true), ec);
    const int keep_idle = 60;
    ::setsockopt(conn->socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &keep_idle,
                 sizeof keep_idle);
    ::setsockopt(conn->socket.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &keep_idle,
                 sizeof keep_idle);
    conn->socket.non_blocking(true, ec);
    if (!t.url.tls) co_return conn;

    auto context = TlsContext();
    if (!context) co_return context.error();
    conn->secure =
        std::make_unique<asio::ssl::stream<tcp::socket>>(std::move(conn->socket), **context);
    SSL* ssl = conn->secure->native_handle();
    if (!t.url.host_is_address) SSL_set_tlsext_host_name(ssl, t.url.host.c_str());
    conn->secure->set_verify_mode(asio::ssl::verify_peer);
    conn->secure->set_verify_callback(asio::ssl::host_name_verification(t.url.host));
    co_await conn->secure->async_handshake(asio::ssl::stream_base::client,
                                           asio::redirect_error(asio::use_awaitable, ec));
    if (t.done) co_return t.failure.value_or(ClosedError());
    if (ec) {
        t.conn.reset();
        const long verified = SSL_get_verify_result(ssl);
        if (verified != X509_V_OK) {
            co_return Error{
                fmt::format("SSL certificate problem: {}", X509_verify_cert_error_string(verified)),
                ErrorKind::kTls};
        }
        co_return Error{fmt::format("SSL connect error: {}", ec.message()), ErrorKind::kTls};
    }
    co_return conn;
}

asio::awaitable<void> ClientCore::Run(std::shared_ptr<Transfer> t) {
    auto self = shared_from_this();  // the read buffer and the pool stay while this runs
    for (int attempt = 0;; ++attempt) {
        if (t->done) co_return;
        std::shared_ptr<Connection> conn;
        // Under an address policy, only a connection to an address it allowed will do.
        if (!t->address_policy && attempt == 0) conn = TakeIdle(t->url.origin);
        const bool reused = conn != nullptr;
        if (conn) {
            t->conn = conn;
        } else {
            auto made = co_await Connect(*t);
            if (t->done) co_return;
            if (!made) {
                t->Fail(made.error());
                co_return;
            }
            conn = *made;
        }
        Outcome outcome = co_await Exchange(*t, conn, reused);
        if (!outcome.retry) co_return;
        // The upstream had closed the pooled connection before it saw the request, so the
        // request goes again on a new one.
        conn->Close();
        t->conn.reset();
    }
}

asio::awaitable<ClientCore::Outcome> ClientCore::Exchange(Transfer& t,
                                                          std::shared_ptr<Connection> shared,
                                                          bool reused) {
    Connection& conn = *shared;
    // The request goes out while the answer is read: an upstream may answer (a 413, say)
    // before it has read all of a large body, and then stop reading or close. Such an early
    // answer is the answer, and the connection, its request unfinished, is not reused.
    auto sending = std::make_shared<Sending>();
    {
        std::array<asio::const_buffer, 2> request = {asio::buffer(t.head),
                                                     asio::buffer(t.body_out)};
        // The handler holds the connection: its socket must outlive the write.
        auto on_sent = [sending, shared](const error_code& ec, size_t) {
            sending->done = true;
            sending->error = ec;
        };
        if (conn.secure) {
            asio::async_write(*conn.secure, request, std::move(on_sent));
        } else {
            asio::async_write(conn.socket, request, std::move(on_sent));
        }
    }
    // Every way out leaves no write behind on a connection that is kept: closing the socket
    // ends the write, which touches the request's bytes no more.
    struct CloseUnlessSent {
        Connection& conn;
        const Sending& sending;
        ~CloseUnlessSent() {
            if (!sending.done) conn.Close();
        }
    } close_unless_sent{conn, *sending};

    // A new answer is read a window at a time until the socket runs dry.
    conn.drained = false;
    AnswerReader answer(t, t.head_only);
    AnswerVerdict verdict = AnswerVerdict::kNeedMore;
    bool any = false;
    const size_t threshold = settings.pause_threshold;
    while (verdict == AnswerVerdict::kNeedMore) {
        error_code ec;
        const size_t n = co_await Receive(conn, ec);
        if (t.done) co_return Outcome{};
        if (ec || n == 0) {
            const bool eof = ec == asio::error::eof || (!ec && n == 0) ||
                             ec == asio::ssl::error::stream_truncated;
            if (!any && reused && (eof || ec == asio::error::connection_reset)) {
                co_return Outcome{true};
            }
            if (eof) verdict = answer.PutEnd();
            if (verdict == AnswerVerdict::kComplete) break;
            if (!any && sending->error) {
                t.Fail(Error{fmt::format("Send failure: {}", sending->error.message()),
                             ErrorKind::kSend});
            } else if (eof) {
                t.Fail(Error{answer.error(), ErrorKind::kReceive});
            } else {
                t.Fail(Error{fmt::format("Recv failure: {}", ec.message()), ErrorKind::kReceive});
            }
            co_return Outcome{};
        }
        any = true;
        // Only a retry before any answer would send the head again.
        if (sending->done && !t.head.empty()) std::string().swap(t.head);
        std::string_view input = conn.Unparsed();
        verdict = answer.Put(input);
        conn.Consume(conn.Unparsed().size() - input.size());
        if (t.done) co_return Outcome{};
        if (verdict == AnswerVerdict::kError) {
            t.Fail(Error{answer.error(), ErrorKind::kProtocol});
            co_return Outcome{};
        }
        if (verdict == AnswerVerdict::kStopped) break;
        if (!t.headers_done) continue;
        // Hand over what arrived; hold back while the reader is behind.
        for (;;) {
            if (auto decoded = t.Decode(threshold); !decoded) {
                t.Fail(decoded.error());
                co_return Outcome{};
            }
            if (!t.body.empty()) t.reader.Wake();
            if (t.body.size() < threshold) break;
            co_await t.pump.Wait();
            if (t.done) co_return Outcome{};
        }
    }

    // The answer (or as much of a redirect's as is worth reading) is in. A write that has
    // just ended may not have reported yet: its handler runs before this continues.
    if (!sending->done) co_await asio::post(io, asio::use_awaitable);
    if (t.done) co_return Outcome{};
    std::shared_ptr<Connection> own = std::move(t.conn);
    // A read that filled its room may have left bytes behind in the socket; they would be
    // taken for the next request's answer.
    const bool reusable =
        answer.reusable() && sending->done && !sending->error && !t.address_policy &&
        (conn.drained && !conn.secure ? conn.Unparsed().empty() : !HasStrayInput(conn));
    if (reusable) {
        PutIdle(std::move(own));
    } else {
        conn.Close();
    }
    while (!t.done && !t.encoded.empty()) {
        if (auto decoded = t.Decode(threshold); !decoded) {
            t.Fail(decoded.error());
            co_return Outcome{};
        }
        if (!t.body.empty()) t.reader.Wake();
        if (t.body.size() >= threshold) co_await t.pump.Wait();
    }
    if (t.done) co_return Outcome{};
    if (t.inflater && !t.inflater->ended() && t.received > 0) {
        t.Fail(Error{"Error while processing content unencoding: the compressed body ends early",
                     ErrorKind::kProtocol});
        co_return Outcome{};
    }
    t.Succeed();
    co_return Outcome{};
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
    if (!t) co_return detail::ClosedError();
    while (t->body.empty() && !t->done) co_await t->reader.Wait();
    if (!t->body.empty()) {
        std::string out = std::move(t->body);
        t->body.clear();
        t->Resume();
        co_return out;
    }
    if (t->failure) co_return *t->failure;
    co_return std::string();
}

asio::awaitable<Result<void>> UpstreamResponse::ReadAll(std::string& out, size_t limit) {
    auto t = transfer_;
    if (!t) co_return detail::ClosedError();
    size_t appended = 0;
    while (appended < limit) {
        while (t->body.empty() && !t->done) co_await t->reader.Wait();
        if (t->body.empty()) break;
        size_t take = std::min(limit - appended, t->body.size());
        if (take == t->body.size()) {
            if (out.empty()) {
                out = std::move(t->body);
                t->body.clear();
            } else {
                out += t->body;
                t->body.clear();
            }
            t->Resume();
        } else {
            out.append(t->body, 0, take);
            t->body.erase(0, take);
        }
        appended += take;
    }
    if (appended < limit && t->failure) co_return *t->failure;
    co_return Result<void>();
}

void UpstreamResponse::Close() {
    if (!transfer_) return;
    auto t = std::move(transfer_);
    // The cancellation belongs to the request, which may end before the transfer does.
    t->cancel_registration.Reset();
    // Closed before its end, the connection is closed too, not pooled.
    if (!t->done) t->Fail(detail::ClosedError());
    t->reader.Drop();
}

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
        while (!t->headers_done && !t->done) co_await t->reader.Wait();
        if (t->headers_done) {
            response.status = t->status;
            response.headers = std::move(t->headers);
            co_return std::move(response);
        }
        if (!t->follow) {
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
