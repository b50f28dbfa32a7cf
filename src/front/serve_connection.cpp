#include "front/serve_connection.hpp"

// GCC 12 false positives on library code inlined here, as in connection_body.cpp.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/read.hpp>
#include <chrono>
#include <optional>
#include <string>

#include "common/log.hpp"
#include "common/service_metrics.hpp"
#include "common/text.hpp"
#include "front/client_io.hpp"
#include "front/connection_body.hpp"
#include "http/request_parser.hpp"

namespace tavro::front {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

constexpr size_t kHeaderLimit = 1 << 20;

constexpr std::string_view kErrorHeaders =
    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";

std::string PeerAddress(const tcp::endpoint& peer) {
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

// Reads the next request's head and makes it a Request. Answers a head that cannot be
// served; nothing (the connection ends) then, or when the client closed or left.
asio::awaitable<std::optional<http::Request>> ReadRequest(ConnectionLease& lease,
                                                          beast::flat_buffer& buffer,
                                                          http::RequestParser& parser,
                                                          ConnectionScope& scope) {
    tcp::socket& socket = lease.socket();
    ConnectionTable::Entry& entry = *lease.entry();
    beast::error_code ec = co_await ReadHead(socket, buffer, parser, lease.entry(), scope);
    if (ec) {
        if (ec == beast::http::error::header_limit) {
            co_await WriteError(socket, entry, "431 Request Header Fields Too Large");
        } else if (ec == beast::http::error::body_limit) {
            co_await WriteError(socket, entry, kTooLarge);
        } else if (ec != beast::http::error::end_of_stream && ec != asio::error::eof &&
                   ec != asio::error::connection_reset && ec != asio::error::operation_aborted &&
                   ec != beast::http::error::partial_message) {
            co_await WriteError(socket, entry, "400 Bad Request");
        }
        co_return std::nullopt;
    }
    scope.table.SetBusy(lease.entry());

    std::optional<http::RequestTarget> target = http::SplitTarget(parser.target);
    std::optional<std::string> path;
    if (target) path = http::DecodePath(target->raw_path);
    // A body whose end cannot be found would be read as the next request.
    if (!path || !http::HasSoundFraming(parser)) {
        co_await WriteError(socket, entry, "400 Bad Request");
        co_return std::nullopt;
    }

    http::Request request;
    request.method = std::move(parser.method);
    request.path = std::move(*path);
    request.raw_path = std::string(target->raw_path);
    request.raw_query = std::string(target->raw_query);
    request.version = parser.version;
    request.headers = std::move(parser.headers);
    co_return request;
}

// Hands one request to the handler and finishes its reply. Returns whether the connection
// can carry another request.
asio::awaitable<bool> ServeRequest(ConnectionLease& lease, beast::flat_buffer& buffer,
                                   http::RequestParser& parser, http::Request& request,
                                   ConnectionScope& scope) {
    tcp::socket& socket = lease.socket();
    ConnectionTable::Entry& entry = *lease.entry();
    SocketTransport transport(socket, entry);
    // While the process drains, each reply is the connection's last; a drain that begins
    // while this one is made says so too, unless its head is already out.
    const bool keep_alive =
        parser.keep_alive() && !scope.budget.draining.load(std::memory_order_relaxed);
    http::Reply reply(transport, keep_alive, request.version >= 11);
    reply.set_head_only(request.method == "HEAD");
    ConnectionBody body(socket, entry, buffer, parser, scope.watches, reply,
                        EqualsIgnoreCase(request.headers.Get("Expect"), "100-continue"));
    request.body_source = &body;
    entry.request = &request;
    entry.reply = &reply;
    try {
        co_await scope.handler(scope.client, request, reply);
    } catch (const std::exception& e) {
        // The handler chain has its own recovery; this only guards the connection.
        Log("❌ {}", e.what());
        reply.set_keep_alive(false);
    }
    entry.request = nullptr;
    entry.reply = nullptr;
    body.StopWatching();
    // Cut by a drain's deadline or for stalling: the reply must not look complete.
    if (entry.closed_by_table) co_return false;
    if (!reply.started()) co_await reply.Send(200, {});
    if (reply.streaming()) co_await reply.EndStream();
    if (body.too_large()) {
        co_await Linger(socket);
        co_return false;
    }
    if (!reply.keep_alive()) co_return false;
    co_return co_await body.FinishForReuse();
}

}  // namespace

asio::awaitable<void> ServeConnection(tcp::socket socket, tcp::endpoint peer_endpoint,
                                      CountedConnection counted, ConnectionScope scope) {
    ConnectionLease lease(scope.table, std::move(socket), std::move(counted));
    // The socket has TCP_NODELAY from the listening socket (see Server::Listen).
    const std::string peer = PeerAddress(peer_endpoint);
    beast::flat_buffer buffer;
    for (;;) {
        http::RequestParser parser;
        parser.header_limit(kHeaderLimit);
        // A larger Content-Length is refused with the head, a chunked body once it passes.
        const uint64_t max_request = scope.budget.limits().max_request;
        parser.body_limit(max_request > 0 ? boost::optional<uint64_t>(max_request) : boost::none);
        std::optional<http::Request> request = co_await ReadRequest(lease, buffer, parser, scope);
        if (!request) break;
        request->peer_address = peer;
        if (!co_await ServeRequest(lease, buffer, parser, *request, scope)) break;
        // An idle connection keeps no large buffer from an earlier request.
        if (buffer.size() == 0 && buffer.capacity() > 64 * 1024) buffer.shrink_to_fit();
    }
}

}  // namespace tavro::front
