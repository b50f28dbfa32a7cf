// The upstream client speaks HTTP/1.1 itself, on the worker's io_context: one coroutine per
// exchange (a "pump") connects or takes a pooled connection, writes the request, reads the
// answer's head (leniently, as sent) and its body (framed by Beast's parser), and hands the
// body to the reader through a buffer. Rules kept here:
// - Everything that ends an exchange (its end, a failure, the time limit, the client going
//   away) goes through Transfer::Fail or Transfer::Succeed, which wake both sides; the pump
//   re-checks `done` after every wait.
// - A connection goes back to the pool only when its answer was read to the end and nothing
//   followed it; exchanges under an address policy never share connections.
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
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <cstring>
#include <map>
#include <unordered_set>

#include "common/log.hpp"
#include "common/text.hpp"
#include "http/url.hpp"

namespace tavro::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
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
// Status line and header fields of one answer.
constexpr size_t kHeadLimit = 256 * 1024;
constexpr std::string_view kRefusedPrefix = "refused address ";

// Headers that vouch for the sender to one origin, or name it; none of them may follow a
// redirect to another.
bool IsOriginBound(std::string_view name) {
    static constexpr std::array<std::string_view, 5> kNames = {
        "Authorization", "Proxy-Authorization", "Cookie", "x-api-key", "Host"};
    return std::any_of(kNames.begin(), kNames.end(),
                       [&](std::string_view bound) { return EqualsIgnoreCase(name, bound); });
}

// Where the head of an answer ends (just past its blank line); npos while it has not.
// Lines may end in CRLF or a bare LF.
size_t HeadEnd(std::string_view data) {
    for (size_t at = data.find('\n'); at != std::string_view::npos; at = data.find('\n', at + 1)) {
        if (at + 1 < data.size() && data[at + 1] == '\n') return at + 2;
        if (at + 2 < data.size() && data[at + 1] == '\r' && data[at + 2] == '\n') return at + 3;
    }
    return std::string_view::npos;
}

// Reads a head as curl did: the status line, then "name: value" lines with the names as
// sent; a line starting with white space continues the previous value (obsolete folding);
// a line without a colon is skipped. A bare CR inside a line stays in it.
bool ReadHead(std::string_view head, int& version, int& code, HeaderList& fields) {
    bool first = true;
    while (!head.empty()) {
        const size_t end = head.find('\n');
        std::string_view line = head.substr(0, end);
        head = end == std::string_view::npos ? std::string_view() : head.substr(end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (first) {
            // "HTTP/1.1 200 OK"
            if (line.size() < 12 || line.substr(0, 7) != "HTTP/1." || line[8] != ' ') return false;
            version = line[7] == '0' ? 10 : 11;
            code = 0;
            for (size_t i = 9; i < 12; ++i) {
                if (line[i] < '0' || line[i] > '9') return false;
                code = code * 10 + (line[i] - '0');
            }
            if (line.size() > 12 && line[12] != ' ') return false;
            first = false;
            continue;
        }
        if (line.empty()) break;
        if ((line.front() == ' ' || line.front() == '\t') && !fields.empty()) {
            fields.back().value += ' ';
            fields.back().value += TrimAsciiSpace(line);
            continue;
        }
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) continue;
        fields.Add(std::string(line.substr(0, colon)),
                   std::string(TrimAsciiSpace(line.substr(colon + 1))));
    }
    return !first && code >= 100;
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

// gzip and zlib-wrapped deflate, decoded in bounded steps.
class Inflater {
  public:
    Inflater() {
        // 32 + 15: the wrapper (gzip or zlib) is read from the stream's first bytes.
        ready_ = inflateInit2(&stream_, 32 + 15) == Z_OK;
    }
    ~Inflater() {
        if (ready_) inflateEnd(&stream_);
    }
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;

    // Decodes from the front of `in` into `out`, adding at most `most` bytes; what was
    // decoded is erased from `in`. Members after the end of the stream are ignored.
    Result<void> Step(std::string& in, std::string& out, size_t most) {
        if (!ready_) return Error{"Error while processing content unencoding: zlib init failed"};
        if (ended_) {
            in.clear();
            return Result<void>();
        }
        const size_t before = out.size();
        out.resize(before + most);
        stream_.next_in = reinterpret_cast<Bytef*>(in.data());
        stream_.avail_in = static_cast<uInt>(in.size());
        stream_.next_out = reinterpret_cast<Bytef*>(out.data() + before);
        stream_.avail_out = static_cast<uInt>(most);
        const int code = inflate(&stream_, Z_NO_FLUSH);
        out.resize(before + most - stream_.avail_out);
        in.erase(0, in.size() - stream_.avail_in);
        if (code == Z_STREAM_END) {
            ended_ = true;
            in.clear();
        } else if (code != Z_OK && code != Z_BUF_ERROR) {
            return Error{fmt::format("Error while processing content unencoding: {}",
                                     stream_.msg != nullptr ? stream_.msg : "invalid data")};
        }
        return Result<void>();
    }
    bool ended() const { return ended_; }

  private:
    z_stream stream_{};
    bool ready_ = false;
    bool ended_ = false;
};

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

struct Transfer {
    explicit Transfer(asio::io_context& io) : io(io), reader(io), pump(io) {}
    // Only reached without Fail or Succeed when the io_context went first, with the pump
    // still waiting: the books must not keep a pointer to it.
    ~Transfer();

    // Ends the exchange with a failure: its connection is closed, both sides are woken.
    void Fail(std::string text, bool by_time_limit = false);
    // Ends the exchange with its answer (or redirect) complete.
    void Succeed();
    // The reader took bytes: a pump held back by the pause threshold may go on.
    void Resume() { pump.Wake(); }
    void CompleteHeaders(int code, HeaderList& fields);
    // Called by the parser with each piece of the body, de-chunked.
    void TakeBody(std::string_view piece);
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
    bool timed_out = false;
    bool follow = false;     // done, and the redirect is to be followed
    std::string error_text;  // set when done with a failure
    size_t received = 0;     // body bytes received, for the time limit's text
    std::string refused;     // the first address the policy refused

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

class ResponseParser final : public beast::http::basic_parser<false> {
  public:
    ResponseParser(Transfer& t, bool head_only) : t_(t) {
        header_limit(static_cast<std::uint32_t>(kHeadLimit));
        body_limit(boost::none);
        skip(head_only);
    }

  private:
    void on_request_impl(beast::http::verb, beast::string_view, beast::string_view, int,
                         error_code&) override {}
    // The head is read by ReadHead; the parser sees only its framing.
    void on_response_impl(int, beast::string_view, int, error_code&) override {}
    void on_field_impl(beast::http::field, beast::string_view, beast::string_view,
                       error_code&) override {}
    void on_header_impl(error_code&) override {}
    void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
    size_t on_body_impl(beast::string_view piece, error_code&) override {
        t_.TakeBody(piece);
        return piece.size();
    }
    void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
    size_t on_chunk_body_impl(std::uint64_t, beast::string_view piece, error_code&) override {
        t_.TakeBody(piece);
        return piece.size();
    }
    void on_finish_impl(error_code&) override {}

    Transfer& t_;
};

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
    asio::awaitable<Outcome> Exchange(Transfer& t, Connection& conn, bool reused);
    // Adds what the next read brings to the connection's input; returns its size.
    asio::awaitable<size_t> Receive(Connection& conn, error_code& ec);
    // Runs the parser over `data`; returns false when the exchange ended (failure) or the
    // message is complete (`complete` set).
    void Parse(Transfer& t, std::optional<ResponseParser>& parser, std::string_view& data,
               bool& complete);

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

void Transfer::Fail(std::string text, bool by_time_limit) {
    if (done) return;
    done = true;
    error_text = std::move(text);
    timed_out = by_time_limit;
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

void Transfer::TakeBody(std::string_view piece) {
    if (redirect_status != 0) {
        redirect_body += piece.size();
        if (redirect_body > kRedirectBodyLimit) redirect_cut = true;
        return;
    }
    received += piece.size();
    if (inflater) {
        encoded.append(piece);
    } else {
        body.append(piece);
    }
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
    for (Transfer* t : active) t->Fail("HTTP client shut down");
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
    if (shut_down_) return Error{"HTTP client shut down"};
    auto url = Parsed(request.url);
    if (!url) return url.error();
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
            return Error{fmt::format("header field \"{}\" cannot be sent", Cut(h.name, 64))};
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
        t->Fail(fmt::format(
                    "Operation timed out after {} milliseconds with {} bytes received",
                    std::chrono::duration_cast<std::chrono::milliseconds>(now - t->started).count(),
                    t->received),
                true);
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
    if (ec)
        return Error{fmt::format("error setting certificate verify locations: {}", ec.message())};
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
    for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
        if ((*it)->origin != origin) continue;
        std::shared_ptr<Connection> conn = std::move(*it);
        idle_.erase(std::next(it).base());
        conn->idle = false;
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
    // out of work. A connection the upstream closed meanwhile is found out when used, and
    // the request goes again on a new one (see Run).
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
        if (ec) co_return Error{fmt::format("Could not resolve host: {}", t.url.host)};
    } else {
        t.resolver = std::make_unique<tcp::resolver>(io);
        auto results = co_await t.resolver->async_resolve(
            t.url.host, std::to_string(t.url.port), asio::redirect_error(asio::use_awaitable, ec));
        t.resolver.reset();
        if (t.done) co_return Error{t.error_text};
        if (ec) co_return Error{fmt::format("Could not resolve host: {}", t.url.host)};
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
        if (t.done) co_return Error{t.error_text};
        if (!ec) {
            connected = true;
            break;
        }
        last = ec;
        conn->socket.close(ec);
    }
    if (!connected) {
        t.conn.reset();
        if (!t.refused.empty()) co_return Error{std::string(kRefusedPrefix) + t.refused};
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count();
        co_return Error{fmt::format(
            "Failed to connect to {} port {} after {} ms: {}", t.url.host, t.url.port, elapsed,
            last ? last.message() : std::string("Couldn't connect to server"))};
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
    if (t.done) co_return Error{t.error_text};
    if (ec) {
        t.conn.reset();
        const long verified = SSL_get_verify_result(ssl);
        if (verified != X509_V_OK) {
            co_return Error{fmt::format("SSL certificate problem: {}",
                                        X509_verify_cert_error_string(verified))};
        }
        co_return Error{fmt::format("SSL connect error: {}", ec.message())};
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
                t->Fail(made.error().message);
                co_return;
            }
            conn = *made;
        }
        Outcome outcome = co_await Exchange(*t, *conn, reused);
        if (!outcome.retry) co_return;
        // The upstream had closed the pooled connection before it saw the request, so the
        // request goes again on a new one.
        conn->Close();
        t->conn.reset();
    }
}

void ClientCore::Parse(Transfer& t, std::optional<ResponseParser>& parser, std::string_view& data,
                       bool& complete) {
    while (!data.empty() && !t.done) {
        if (!parser->is_header_done()) {
            const size_t end = HeadEnd(data);
            if (end == std::string_view::npos) return;  // more to come
            int version = 11;
            int code = 0;
            HeaderList fields;
            if (!ReadHead(data.substr(0, end), version, code, fields)) {
                t.Fail("Weird server reply");
                return;
            }
            data.remove_prefix(end);
            // The fields are read leniently above, as the caller gets them (the relay decides
            // what of them to pass on); only the framing goes through Beast's strict parser,
            // which then reads the body.
            std::string framing = fmt::format("HTTP/1.{} {} -\r\n", version == 10 ? 0 : 1, code);
            for (const auto& h : fields) {
                if (EqualsIgnoreCase(h.name, "Content-Length") ||
                    EqualsIgnoreCase(h.name, "Transfer-Encoding") ||
                    EqualsIgnoreCase(h.name, "Connection")) {
                    framing += h.name;
                    framing += ": ";
                    framing += h.value;
                    framing += "\r\n";
                }
            }
            framing += "\r\n";
            error_code ec;
            parser->put(asio::buffer(framing), ec);
            if (ec || !parser->is_header_done()) {
                t.Fail(fmt::format("Weird server reply: {}",
                                   ec ? ec.message() : std::string("unreadable framing")));
                return;
            }
            // Interim answers are skipped: the caller never sees them.
            if (code >= 100 && code < 200 && code != 101) {
                parser.emplace(t, t.head_only);
                continue;
            }
            std::string_view target = TrimAsciiSpace(fields.Get("Location"));
            if (code >= 300 && code < 400 && !target.empty()) {
                // Send follows it once its body is read; the caller never sees it.
                t.redirect_status = code;
                t.location = std::string(target);
            } else {
                t.CompleteHeaders(code, fields);
            }
            parser->eager(true);
            if (parser->is_done()) {
                complete = true;
                return;
            }
            continue;
        }
        error_code ec;
        const size_t used = parser->put(asio::buffer(data.data(), data.size()), ec);
        data.remove_prefix(used);
        if (ec == beast::http::error::need_more) return;
        if (ec) {
            t.Fail(fmt::format("Weird server reply: {}", ec.message()));
            return;
        }
        if (parser->is_done()) {
            complete = true;
            return;
        }
        if (t.redirect_cut) return;
    }
}

asio::awaitable<ClientCore::Outcome> ClientCore::Exchange(Transfer& t, Connection& conn,
                                                          bool reused) {
    error_code ec;
    std::array<asio::const_buffer, 2> request = {asio::buffer(t.head), asio::buffer(t.body_out)};
    if (conn.secure) {
        co_await asio::async_write(*conn.secure, request,
                                   asio::redirect_error(asio::use_awaitable, ec));
    } else {
        co_await asio::async_write(conn.socket, request,
                                   asio::redirect_error(asio::use_awaitable, ec));
    }
    if (t.done) co_return Outcome{};
    if (ec) {
        if (reused) co_return Outcome{true};
        t.Fail(fmt::format("Send failure: {}", ec.message()));
        co_return Outcome{};
    }

    // A new answer is read a window at a time until the socket runs dry.
    conn.drained = false;
    std::optional<ResponseParser> parser;
    parser.emplace(t, t.head_only);
    parser->eager(false);  // stop after each header block, to look at it
    bool any = false;
    bool complete = false;
    const size_t threshold = settings.pause_threshold;
    while (!complete) {
        const size_t n = co_await Receive(conn, ec);
        if (t.done) co_return Outcome{};
        if (ec || n == 0) {
            const bool eof = ec == asio::error::eof || (!ec && n == 0) ||
                             ec == asio::ssl::error::stream_truncated;
            if (!any && reused && (eof || ec == asio::error::connection_reset)) {
                co_return Outcome{true};
            }
            if (eof && parser->is_header_done()) {
                error_code end;
                parser->put_eof(end);
                if (!end) {
                    complete = true;
                    break;
                }
            }
            if (!any && eof) {
                t.Fail("Empty reply from server");
            } else if (eof && t.headers_done) {
                const auto left = parser->content_length_remaining();
                t.Fail(left ? fmt::format("transfer closed with {} bytes remaining to read", *left)
                            : std::string("transfer closed with outstanding read data remaining"));
            } else if (eof) {
                t.Fail("Recv failure: the connection was closed in the middle of the answer");
            } else {
                t.Fail(fmt::format("Recv failure: {}", ec.message()));
            }
            co_return Outcome{};
        }
        if (!any) {
            any = true;
            // Only a retry before any answer would send it again.
            std::string().swap(t.head);
        }
        std::string_view input = conn.Unparsed();
        Parse(t, parser, input, complete);
        if (t.done) co_return Outcome{};
        conn.Consume(conn.Unparsed().size() - input.size());
        if (t.redirect_cut) break;
        if (conn.Unparsed().size() > kHeadLimit) {
            t.Fail("Weird server reply: a line of the answer has no end");
            co_return Outcome{};
        }
        if (!t.headers_done) continue;
        // Hand over what arrived; hold back while the reader is behind.
        for (;;) {
            if (auto decoded = t.Decode(threshold); !decoded) {
                t.Fail(decoded.error().message);
                co_return Outcome{};
            }
            if (!t.body.empty()) t.reader.Wake();
            if (t.body.size() < threshold) break;
            co_await t.pump.Wait();
            if (t.done) co_return Outcome{};
        }
    }

    // The answer (or as much of a redirect's as is worth reading) is in.
    std::shared_ptr<Connection> own = std::move(t.conn);
    const bool reusable = complete && !t.redirect_cut && parser->keep_alive() &&
                          conn.Unparsed().empty() && !t.address_policy;
    if (reusable) {
        PutIdle(std::move(own));
    } else {
        conn.Close();
    }
    while (!t.done && !t.encoded.empty()) {
        if (auto decoded = t.Decode(threshold); !decoded) {
            t.Fail(decoded.error().message);
            co_return Outcome{};
        }
        if (!t.body.empty()) t.reader.Wake();
        if (t.body.size() >= threshold) co_await t.pump.Wait();
    }
    if (t.done) co_return Outcome{};
    if (t.inflater && !t.inflater->ended() && t.received > 0) {
        t.Fail("Error while processing content unencoding: the compressed body ends early");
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
    if (!t) co_return Error{"response closed"};
    while (t->body.empty() && !t->done) co_await t->reader.Wait();
    if (!t->body.empty()) {
        std::string out = std::move(t->body);
        t->body.clear();
        t->Resume();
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
    if (appended < limit && !t->error_text.empty()) co_return Error{t->error_text, t->timed_out};
    co_return Result<void>();
}

void UpstreamResponse::Close() {
    if (!transfer_) return;
    auto t = std::move(transfer_);
    // The cancellation belongs to the request, which may end before the transfer does.
    t->cancel_registration.Reset();
    // Closed before its end, the connection is closed too, not pooled.
    if (!t->done) t->Fail("response closed");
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
                co_return Error{
                    fmt::format("Operation timed out after {} milliseconds with 0 bytes received",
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
                    if (auto transfer = weak.lock()) transfer->Fail("client gone");
                });
        }
        while (!t->headers_done && !t->done) co_await t->reader.Wait();
        if (t->headers_done) {
            response.status = t->status;
            response.headers = std::move(t->headers);
            co_return std::move(response);
        }
        if (!t->follow) {
            co_return Error{
                t->error_text.empty() ? std::string("no response from upstream") : t->error_text,
                t->timed_out};
        }
        const int status = t->redirect_status;
        const std::string location = std::move(t->location);
        response.Close();
        if (most_redirects >= 0 && followed >= most_redirects) {
            co_return Error{fmt::format("Maximum ({}) redirects followed", most_redirects)};
        }
        if (followed == 0) first_origin = OriginOf(request.url);
        Result<std::string> target = RedirectTarget(request.url, location);
        if (!target) co_return target.error();
        detail::PrepareRedirect(request, status, std::move(*target));
        same_origin = !first_origin.empty() && OriginOf(request.url) == first_origin;
    }
}

bool IsRefusedAddress(const Error& error) {
    return std::string_view(error.message).starts_with(detail::kRefusedPrefix);
}

}  // namespace tavro::http
