#include "front/server.hpp"

// GCC 12 false positives on library code inlined here: Asio's coroutine frames are
// allocated and freed by the frame's own operators, and Beast returns an empty
// boost::optional from content_length_remaining().
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <sys/resource.h>
#include <sys/socket.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/read.hpp>
#include <cerrno>
#include <chrono>
#include <deque>
#include <thread>
#include <vector>

#include "common/log.hpp"
#include "common/service_metrics.hpp"
#include "common/text.hpp"
#include "front/connections.hpp"
#include "http/client.hpp"
#include "http/request_parser.hpp"

namespace tavro::front {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kUse = asio::as_tuple(asio::use_awaitable);
constexpr size_t kHeaderLimit = 1 << 20;
// An unread request body up to this size is read and dropped so the connection can be
// kept; a larger one closes the connection instead.
constexpr uint64_t kDrainLimit = 256 * 1024;

constexpr std::string_view kTooLarge = "413 Request Entity Too Large";
constexpr std::string_view kErrorHeaders =
    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";

// Marks its connection as waiting on the client while it lives, for the sweep that closes
// connections on which nothing moves. Moved() is called whenever bytes did.
class ClientWait {
  public:
    explicit ClientWait(ConnectionTable::Entry& entry)
        : entry_(entry), was_waiting_(entry.waiting_on_client) {
        entry_.waiting_on_client = true;
        Moved();
    }
    ~ClientWait() { entry_.waiting_on_client = was_waiting_; }
    ClientWait(const ClientWait&) = delete;
    ClientWait& operator=(const ClientWait&) = delete;

    void Moved() { entry_.moved = std::chrono::steady_clock::now(); }

  private:
    ConnectionTable::Entry& entry_;
    const bool was_waiting_;
};

// Writes everything, noting each write that moved bytes: a slow reader that keeps taking
// them is waited for, one that takes nothing is not.
template <typename Buffers>
asio::awaitable<boost::system::error_code> WriteAll(tcp::socket& socket,
                                                    ConnectionTable::Entry& entry,
                                                    const Buffers& buffers) {
    ClientWait wait(entry);
    auto [ec, n] = co_await asio::async_write(
        socket, buffers,
        [&wait](const boost::system::error_code& error, size_t) -> size_t {
            wait.Moved();
            return error ? 0 : 64 * 1024;
        },
        kUse);
    co_return ec;
}

// Writes the reply pieces of one exchange straight to the client socket.
class SocketTransport : public http::ReplyTransport {
  public:
    SocketTransport(tcp::socket& socket, ConnectionTable::Entry& entry)
        : socket_(socket), entry_(entry) {}

    asio::awaitable<bool> Write(std::string_view head, std::string_view body,
                                std::string_view tail) override {
        std::array<asio::const_buffer, 3> buffers{asio::buffer(head), asio::buffer(body),
                                                  asio::buffer(tail)};
        co_return !co_await WriteAll(socket_, entry_, buffers);
    }

  private:
    tcp::socket& socket_;
    ConnectionTable::Entry& entry_;
};

std::string PeerAddress(const tcp::socket& socket) {
    boost::system::error_code ec;
    tcp::endpoint peer = socket.remote_endpoint(ec);
    if (ec) return {};
    asio::ip::address address = peer.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    }
    return address.to_string();
}

asio::awaitable<void> WriteRaw(tcp::socket& socket, ConnectionTable::Entry& entry,
                               std::string bytes) {
    co_await WriteAll(socket, entry, asio::buffer(bytes));
}

class ConnectionBody;

// A handler's wish to hear when its client leaves before the reply is out.
struct GoneWatch {
    ConnectionBody* body;
    std::function<void()> on_gone;
    bool stopped = false;
    bool armed = false;
};

// Watching a client's socket costs a system call to arm, which an upstream that answers at
// once would make the larger part of a request's cost. So a worker arms the watches of its
// requests only once they have waited kArmAfter, checking every kArmAfter / 2: a client
// that leaves is noticed at most 75 ms later than it would be at once.
class GoneWatches {
  public:
    static constexpr auto kArmAfter = std::chrono::milliseconds(50);

    explicit GoneWatches(asio::io_context& io) : timer_(io) {}

    void Add(std::shared_ptr<GoneWatch> watch) {
        queue_.emplace_back(std::chrono::steady_clock::now() + kArmAfter, std::move(watch));
        if (!ticking_) Tick();
    }

  private:
    void Tick();

    std::deque<std::pair<std::chrono::steady_clock::time_point, std::shared_ptr<GoneWatch>>> queue_;
    asio::steady_timer timer_;
    bool ticking_ = false;
};

// The request body, read from the connection only when a handler asks for it.
class ConnectionBody : public http::BodySource {
  public:
    ConnectionBody(tcp::socket& socket, ConnectionTable::Entry& entry, beast::flat_buffer& buffer,
                   http::RequestParser& parser, GoneWatches& watches, http::Reply& reply,
                   bool expects_continue)
        : socket_(socket),
          entry_(entry),
          buffer_(buffer),
          parser_(parser),
          watches_(watches),
          reply_(reply),
          expects_continue_(expects_continue) {}
    ~ConnectionBody() override { StopWatching(); }
    ConnectionBody(const ConnectionBody&) = delete;
    ConnectionBody& operator=(const ConnectionBody&) = delete;

    asio::awaitable<Result<std::string>> ReadBody() override {
        if (read_) co_return Error{"request body already read"};
        read_ = true;
        if (!parser_.is_done()) {
            if (expects_continue_) {
                continue_sent_ = true;
                const boost::system::error_code ec = co_await WriteAll(
                    socket_, entry_,
                    asio::buffer(std::string_view("HTTP/1.1 100 Continue\r\n\r\n")));
                if (ec) co_return Error{ec.message()};
            }
            const boost::system::error_code ec = co_await ReadRest();
            if (ec == beast::http::error::body_limit) {
                // Refused here, before the rest is read; the handler's own reply to the
                // failed read is then not sent.
                too_large_ = true;
                reply_.set_keep_alive(false);
                reply_.SetHeader("Content-Type", "text/plain; charset=utf-8");
                co_await reply_.Send(413, kTooLarge);
            }
            if (ec) {
                failed_ = true;
                co_return Error{ec.message(),
                                too_large_ ? ErrorKind::kTooLarge : ErrorKind::kReceive};
            }
        }
        // The reply may take long (a stream): an empty input buffer is not held meanwhile.
        if (buffer_.size() == 0) buffer_.shrink_to_fit();
        co_return std::move(parser_.body);
    }

    void WatchForClientGone(std::function<void()> on_gone) override {
        StopWatching();
        watch_ = std::make_shared<GoneWatch>(GoneWatch{this, std::move(on_gone)});
        watches_.Add(watch_);
    }

    // The reply is out: the connection may carry another request.
    void StopWatching() {
        if (!watch_) return;
        watch_->stopped = true;
        watch_->on_gone = nullptr;
        if (watch_->armed) {
            boost::system::error_code ignored;
            socket_.cancel(ignored);
        }
        watch_.reset();
    }

    // Whether the connection can carry another request once the reply is out.
    asio::awaitable<bool> FinishForReuse() {
        if (failed_) co_return false;
        if (parser_.is_done()) co_return true;
        // The client still waits for our go-ahead, or the body is too big to skip.
        if (expects_continue_ && !continue_sent_) co_return false;
        auto remaining = parser_.content_length_remaining();
        if (!remaining || *remaining > kDrainLimit) co_return false;
        co_return !co_await ReadRest();
    }

    // The body was refused for its size: the connection ends once the refusal is out.
    bool too_large() const { return too_large_; }

    // Waits for the socket to turn readable while the reply is made: the end of the
    // stream or a reset means the client left; bytes of a next request end the watch.
    void Arm(std::shared_ptr<GoneWatch> watch) {
        watch->armed = true;
        socket_.async_wait(tcp::socket::wait_read, [this,
                                                    watch](const boost::system::error_code& ec) {
            watch->armed = false;
            if (watch->stopped || ec == asio::error::operation_aborted) return;
            char byte;
            const ssize_t n = ::recv(socket_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
            const bool again = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
            if (!ec && again) {
                Arm(watch);
                return;
            }
            if (!ec && n > 0) return;
            watch->stopped = true;
            if (auto on_gone = std::move(watch->on_gone)) on_gone();
        });
    }

  private:
    // Reads the body to its end, waiting on the client meanwhile.
    asio::awaitable<boost::system::error_code> ReadRest() {
        ClientWait wait(entry_);
        while (!parser_.is_done()) {
            auto [ec, n] = co_await beast::http::async_read_some(socket_, buffer_, parser_, kUse);
            if (ec) co_return ec;
            wait.Moved();
        }
        co_return boost::system::error_code();
    }

    tcp::socket& socket_;
    ConnectionTable::Entry& entry_;
    beast::flat_buffer& buffer_;
    http::RequestParser& parser_;
    GoneWatches& watches_;
    http::Reply& reply_;
    bool expects_continue_;
    bool continue_sent_ = false;
    bool read_ = false;
    bool failed_ = false;
    bool too_large_ = false;
    std::shared_ptr<GoneWatch> watch_;
};

void GoneWatches::Tick() {
    const auto now = std::chrono::steady_clock::now();
    while (!queue_.empty() && queue_.front().first <= now) {
        std::shared_ptr<GoneWatch> watch = std::move(queue_.front().second);
        queue_.pop_front();
        // A stopped watch's body may be gone; a live one's body is still serving.
        if (!watch->stopped) watch->body->Arm(std::move(watch));
    }
    ticking_ = !queue_.empty();
    if (!ticking_) return;
    timer_.expires_after(kArmAfter / 2);
    timer_.async_wait([this](const boost::system::error_code& ec) {
        if (ec) {
            ticking_ = false;
            return;
        }
        Tick();
    });
}

// Everything a connection's coroutine needs from its worker and the process.
struct ConnectionScope {
    http::HttpClient& client;
    ConnectionTable& table;
    GoneWatches& watches;
    ConnectionBudget& budget;
    const RequestHandler& handler;
};

// Ends a connection whose request was answered but not read to its end. Closing with
// unread bytes would reset it and could destroy the answer before the client reads it, so
// the rest of what the client sends is read and dropped for a short while first.
asio::awaitable<void> Linger(tcp::socket& socket) {
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    asio::steady_timer deadline(socket.get_executor(), std::chrono::seconds(2));
    deadline.async_wait([&socket](const boost::system::error_code& ec) {
        boost::system::error_code ignored;
        if (!ec) socket.cancel(ignored);
    });
    char sink[16 * 1024];
    for (size_t drained = 0; drained < (size_t{4} << 20);) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(sink), kUse);
        if (ec) break;
        drained += n;
    }
    deadline.cancel();
}

// Answers a request we will not read to its end, then closes the connection.
asio::awaitable<void> WriteError(tcp::socket& socket, ConnectionTable::Entry& entry,
                                 std::string_view status) {
    metrics::CountRefusedRequest(status);
    co_await WriteRaw(
        socket, entry,
        "HTTP/1.1 " + std::string(status) + std::string(kErrorHeaders) + std::string(status));
    co_await Linger(socket);
}

// Holds the bytes of one unfinished head, beyond its free first ones, against the
// process-wide budget.
class HeadCharge {
  public:
    explicit HeadCharge(ConnectionBudget& budget) : budget_(budget) {}
    ~HeadCharge() { budget_.RefundHead(charged_); }
    bool Add(size_t bytes) {
        const size_t free = seen_ < kFreeHeadBytes ? kFreeHeadBytes - seen_ : 0;
        seen_ += bytes;
        if (bytes <= free) return true;
        if (!budget_.ChargeHead(bytes - free)) return false;
        charged_ += bytes - free;
        return true;
    }

  private:
    ConnectionBudget& budget_;
    size_t seen_ = 0;
    size_t charged_ = 0;
};

// Reads one request head into `parser`. Waiting for the first byte is idle time, which
// has no limit; from the first byte on, the head must be complete within the header
// timeout and its bytes count against the budget for unfinished heads.
asio::awaitable<beast::error_code> ReadHead(tcp::socket& socket, beast::flat_buffer& buffer,
                                            http::RequestParser& parser,
                                            ConnectionTable::Handle entry, ConnectionScope& scope) {
    // Idle until the first byte arrives; the first read waits for it, so idle time costs no
    // extra wait on the event loop.
    bool idle = buffer.size() == 0;
    if (idle && scope.budget.draining.load(std::memory_order_relaxed)) {
        // A drain closes idle connections; a request already on its way is still served.
        boost::system::error_code ec;
        if (socket.available(ec) == 0 || ec) co_return beast::http::error::end_of_stream;
    }
    if (idle) {
        scope.table.SetIdle(entry, std::chrono::steady_clock::now());
    } else {
        scope.table.SetReadingHead(entry, std::chrono::steady_clock::now());
    }
    HeadCharge charge(scope.budget);
    for (;;) {
        if (buffer.size() > 0) {
            beast::error_code ec;
            buffer.consume(parser.put(buffer.data(), ec));
            if (ec && ec != beast::http::error::need_more) co_return ec;
            if (parser.is_header_done()) co_return beast::error_code();
        }
        auto space = buffer.prepare(beast::read_size(buffer, 64 * 1024));
        auto [ec, n] = co_await socket.async_read_some(space, kUse);
        if (entry->closed_by_table) co_return asio::error::operation_aborted;
        if (ec == asio::error::eof) {
            if (!parser.got_some() && buffer.size() == 0)
                co_return beast::http::error::end_of_stream;
            co_return beast::http::error::partial_message;
        }
        if (ec) co_return ec;
        buffer.commit(n);
        if (idle) {
            idle = false;
            scope.table.SetReadingHead(entry, std::chrono::steady_clock::now());
        }
        if (!charge.Add(n)) co_return beast::http::error::header_limit;
    }
}

asio::awaitable<void> ServeConnection(tcp::socket socket, ConnectionScope scope) {
    ConnectionTable::Handle entry = scope.table.Add(socket);
    socket.set_option(tcp::no_delay(true));
    const std::string peer = PeerAddress(socket);
    beast::flat_buffer buffer;
    for (;;) {
        http::RequestParser parser;
        parser.header_limit(kHeaderLimit);
        // A larger Content-Length is refused with the head, a chunked body once it passes.
        const uint64_t max_request = scope.budget.limits().max_request;
        parser.body_limit(max_request > 0 ? boost::optional<uint64_t>(max_request) : boost::none);
        beast::error_code ec = co_await ReadHead(socket, buffer, parser, entry, scope);
        if (ec) {
            if (ec == beast::http::error::header_limit) {
                co_await WriteError(socket, *entry, "431 Request Header Fields Too Large");
            } else if (ec == beast::http::error::body_limit) {
                co_await WriteError(socket, *entry, kTooLarge);
            } else if (ec != beast::http::error::end_of_stream && ec != asio::error::eof &&
                       ec != asio::error::connection_reset &&
                       ec != asio::error::operation_aborted &&
                       ec != beast::http::error::partial_message) {
                co_await WriteError(socket, *entry, "400 Bad Request");
            }
            break;
        }
        scope.table.SetBusy(entry);

        std::optional<http::RequestTarget> target = http::SplitTarget(parser.target);
        std::optional<std::string> path;
        if (target) path = http::DecodePath(target->raw_path);
        // A body whose end cannot be found would be read as the next request.
        if (!path || !http::HasSoundFraming(parser)) {
            co_await WriteError(socket, *entry, "400 Bad Request");
            break;
        }

        http::Request request;
        request.method = std::move(parser.method);
        request.path = std::move(*path);
        request.raw_path = std::string(target->raw_path);
        request.raw_query = std::string(target->raw_query);
        request.version = parser.version;
        request.headers = std::move(parser.headers);
        request.peer_address = peer;

        SocketTransport transport(socket, *entry);
        // While the process drains, each reply is the connection's last; a drain that begins
        // while this one is made says so too, unless its head is already out.
        const bool keep_alive =
            parser.keep_alive() && !scope.budget.draining.load(std::memory_order_relaxed);
        http::Reply reply(transport, keep_alive, request.version >= 11);
        reply.set_head_only(request.method == "HEAD");
        ConnectionBody body(socket, *entry, buffer, parser, scope.watches, reply,
                            EqualsIgnoreCase(request.headers.Get("Expect"), "100-continue"));
        request.body_source = &body;
        entry->request = &request;
        entry->reply = &reply;
        try {
            co_await scope.handler(scope.client, request, reply);
        } catch (const std::exception& e) {
            // The handler chain has its own recovery; this only guards the connection.
            Log("❌ {}", e.what());
            reply.set_keep_alive(false);
        }
        entry->request = nullptr;
        entry->reply = nullptr;
        body.StopWatching();
        // Cut by a drain's deadline or for stalling: the reply must not look complete.
        if (entry->closed_by_table) break;
        if (!reply.started()) co_await reply.Send(200, {});
        if (reply.streaming()) co_await reply.EndStream();
        if (body.too_large()) {
            co_await Linger(socket);
            break;
        }
        if (!reply.keep_alive()) break;
        if (!co_await body.FinishForReuse()) break;
        // An idle connection keeps no large buffer from an earlier request.
        if (buffer.size() == 0 && buffer.capacity() > 64 * 1024) buffer.shrink_to_fit();
    }
    scope.table.Remove(entry);
    scope.budget.open_connections.fetch_sub(1, std::memory_order_relaxed);
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    socket.close(ignored);
}

bool OutOfDescriptors(const boost::system::error_code& ec) {
    return ec == asio::error::no_descriptors || ec.value() == ENFILE ||
           ec == asio::error::no_buffer_space || ec == asio::error::no_memory;
}

}  // namespace

struct Server::Impl {
    // A worker owns its event loop and its upstream client; every request it accepts
    // lives on its thread alone.
    struct Worker {
        explicit Worker(http::ClientSettings settings) : client(io, std::move(settings)) {}
        asio::io_context io{1};
        http::HttpClient client;
        ConnectionTable table;
        GoneWatches watches{io};
        asio::steady_timer sweep{io};
        std::thread thread;
    };

    explicit Impl(const ConnectionLimits& limits) : budget(limits) {}

    // Stops accepting, closes idle connections and lets the open requests finish; at the
    // deadline the rest are cut. Serving ends when no connection is left. Runs on the
    // accepting thread.
    void BeginDrain(std::chrono::seconds allowed) {
        if (draining) return;
        draining = true;
        budget.draining.store(true, std::memory_order_relaxed);
        boost::system::error_code ignored;
        acceptor.close(ignored);
        for (auto& worker : workers) {
            asio::post(worker->io, [w = worker.get()] {
                w->table.CloseIdle();
                w->table.EndKeepAlive();
            });
        }
        WaitForDrain(std::chrono::steady_clock::now() + allowed, false);
    }

    void WaitForDrain(std::chrono::steady_clock::time_point deadline, bool cut) {
        if (budget.open_connections.load(std::memory_order_relaxed) == 0) {
            accept_io.stop();
            return;
        }
        const auto now = std::chrono::steady_clock::now();
        if (!cut && now >= deadline) {
            for (auto& worker : workers) {
                asio::post(worker->io, [w = worker.get()] {
                    w->table.CloseIdle();
                    w->table.CutBusy();
                });
            }
            cut = true;
            // Cut requests whose handlers still wait on an upstream do not hold the exit
            // back for long.
            deadline = now + std::chrono::seconds(1);
        } else if (cut && now >= deadline) {
            accept_io.stop();
            return;
        }
        drain_timer.expires_after(std::chrono::milliseconds(20));
        drain_timer.async_wait([this, deadline, cut](const boost::system::error_code& ec) {
            if (!ec) WaitForDrain(deadline, cut);
        });
    }

    asio::io_context accept_io{1};
    tcp::acceptor acceptor{accept_io};
    std::vector<std::unique_ptr<Worker>> workers;
    RequestHandler handler;
    ConnectionBudget budget;
    Result<void> outcome;
    std::chrono::steady_clock::time_point last_refusal_log;
    bool draining = false;
    asio::steady_timer drain_timer{accept_io};

    // Says that a connection over the cap was closed, at most once a second.
    void LogRefusal();

    // Heads that are not complete in time and connections stalled on their clients are
    // closed by one sweep a second per worker, rather than a timer per read.
    void Sweep(Worker& worker) {
        worker.sweep.expires_after(std::chrono::seconds(1));
        worker.sweep.async_wait([this, &worker](const boost::system::error_code& ec) {
            if (ec) return;
            const auto now = std::chrono::steady_clock::now();
            const ConnectionLimits& limits = budget.limits();
            if (limits.header_timeout.count() > 0) {
                worker.table.CloseOverdueHeads(now, limits.header_timeout);
            }
            worker.table.SweepStalled(now, limits.io_timeout);
            Sweep(worker);
        });
    }

    // Takes one from a worker's count of stalled connections; false when it has none.
    static bool TakeStalled(Worker& worker) {
        size_t count = worker.table.stalled_count.load(std::memory_order_relaxed);
        do {
            if (count == 0) return false;
        } while (!worker.table.stalled_count.compare_exchange_weak(count, count - 1,
                                                                   std::memory_order_relaxed));
        return true;
    }

    // At the cap, a new connection is let in only when another can make room for it: one
    // stalled on its client (the longest of a worker that has one), or else the longest-idle
    // one of the worker with most idle connections.
    bool MakeRoom() {
        if (budget.open_connections.load(std::memory_order_relaxed) <
            budget.limits().max_connections) {
            return true;
        }
        for (auto& worker : workers) {
            if (!TakeStalled(*worker)) continue;
            asio::post(worker->io, [w = worker.get()] {
                if (!w->table.CloseLongestStalled(std::chrono::steady_clock::now())) {
                    w->table.CloseLongestIdle();
                }
            });
            return true;
        }
        Worker* most_idle = nullptr;
        size_t most = 0;
        for (auto& worker : workers) {
            size_t idle = worker->table.idle_count.load(std::memory_order_relaxed);
            if (idle > most) most = idle, most_idle = worker.get();
        }
        if (most_idle == nullptr) return false;
        asio::post(most_idle->io, [most_idle] { most_idle->table.CloseLongestIdle(); });
        return true;
    }

    asio::awaitable<void> AcceptLoop() {
        size_t next = 0;
        asio::steady_timer backoff(accept_io);
        for (;;) {
            Worker& worker = *workers[next];
            next = (next + 1) % workers.size();
            auto [ec, socket] = co_await acceptor.async_accept(worker.io, kUse);
            if (!ec) {
                if (!MakeRoom()) {
                    boost::system::error_code ignored;
                    socket.close(ignored);
                    LogRefusal();
                    continue;
                }
                budget.open_connections.fetch_add(1, std::memory_order_relaxed);
                asio::co_spawn(worker.io,
                               ServeConnection(std::move(socket),
                                               ConnectionScope{worker.client, worker.table,
                                                               worker.watches, budget, handler}),
                               asio::detached);
                continue;
            }
            if (draining) co_return;
            if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
                outcome = Error{fmt::format("accept tcp: {}", ec.message())};
                co_return;
            }
            // Out of descriptors (or a transient error): wait a moment instead of spinning;
            // the connections already open keep being served.
            backoff.expires_after(OutOfDescriptors(ec) ? std::chrono::milliseconds(50)
                                                       : std::chrono::milliseconds(5));
            co_await backoff.async_wait(kUse);
        }
    }
};

void Server::Impl::LogRefusal() {
    const auto now = std::chrono::steady_clock::now();
    if (now - last_refusal_log < std::chrono::seconds(1)) return;
    last_refusal_log = now;
    Log("⚠️ 连接数已达上限 {}，且没有空闲连接可关闭，新连接已被关闭",
        budget.limits().max_connections);
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::~Server() {
    for (auto& worker : impl_->workers) worker->io.stop();
    for (auto& worker : impl_->workers) {
        if (worker->thread.joinable()) worker->thread.join();
    }
}

Result<std::unique_ptr<Server>> Server::Listen(int64_t port, unsigned workers,
                                               ConnectionLimits limits, RequestHandler handler) {
    if (port < 0 || port > 65535) {
        return Error{fmt::format("listen tcp: address {}: invalid port", port)};
    }
    if (limits.max_connections == 0)
        limits.max_connections = DefaultMaxConnections(OpenFileLimit());
    auto impl = std::make_unique<Impl>(limits);
    impl->handler = std::move(handler);
    boost::system::error_code ec;
    tcp::acceptor& acceptor = impl->acceptor;
    const tcp::endpoint endpoint = OpenEveryInterface(acceptor, static_cast<uint16_t>(port), ec);
    if (ec)
        return Error{fmt::format("listen tcp :{}: socket: {}", port, SystemErrorText(ec.value()))};
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    acceptor.bind(endpoint, ec);
    if (ec)
        return Error{fmt::format("listen tcp :{}: bind: {}", port, SystemErrorText(ec.value()))};
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec)
        return Error{fmt::format("listen tcp :{}: listen: {}", port, SystemErrorText(ec.value()))};

    size_t count = std::max(1u, workers);
    http::ClientSettings settings;
    // The process-wide idle-connection cap is shared out among the workers' pools.
    settings.max_idle_connections = std::max<long>(1, 100 / static_cast<long>(count));
    for (size_t i = 0; i < count; ++i) {
        impl->workers.push_back(std::make_unique<Impl::Worker>(settings));
    }
    for (auto& worker_ptr : impl->workers) {
        Impl::Worker* worker = worker_ptr.get();
        impl->Sweep(*worker);
        worker->thread = std::thread([worker] {
            // The entries of one turn of the loop go out with one write.
            BatchThreadLog([&io = worker->io] { asio::post(io, [] { FlushThreadLog(); }); });
            auto guard = asio::make_work_guard(worker->io);
            worker->io.run();
            BatchThreadLog(nullptr);
        });
    }
    return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Result<void> Server::Run() {
    impl_->outcome = Result<void>();
    asio::co_spawn(impl_->accept_io, impl_->AcceptLoop(), asio::detached);
    impl_->accept_io.run();
    if (impl_->draining) return Result<void>();
    if (impl_->outcome.ok()) return Error{"serving ended"};
    return impl_->outcome;
}

boost::asio::io_context& Server::control() { return impl_->accept_io; }

void Server::Drain(std::chrono::seconds allowed) {
    asio::post(impl_->accept_io, [impl = impl_.get(), allowed] { impl->BeginDrain(allowed); });
}

size_t Server::OpenConnections() const {
    return impl_->budget.open_connections.load(std::memory_order_relaxed);
}

tcp::endpoint OpenEveryInterface(tcp::acceptor& acceptor, uint16_t port,
                                 boost::system::error_code& ec) {
    tcp::endpoint endpoint(asio::ip::address_v6::any(), port);
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) {
        acceptor.set_option(asio::ip::v6_only(false), ec);
        return endpoint;
    }
    endpoint = tcp::endpoint(asio::ip::address_v4::any(), port);
    acceptor.open(endpoint.protocol(), ec);
    return endpoint;
}

size_t OpenFileLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1 << 20;
    return static_cast<size_t>(limit.rlim_cur);
}

void RaiseOpenFileLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    if (limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

}  // namespace tavro::front
