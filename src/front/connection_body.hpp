#pragma once
// The request body as a handler reads it from its connection, and the watch on the client's
// socket that tells a handler when its client has left.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "common/result.hpp"
#include "front/connections.hpp"
#include "http/exchange.hpp"
#include "http/request_parser.hpp"

namespace tavro::front {

// A handler's wish to hear when its client leaves before the reply is out. Its request's
// body owns it; the worker's queue and a pending wait hold it only as long as it is wanted.
// The socket belongs to the connection, which outlives every request on it, and is only
// touched while the watch is not stopped, which it is before the body ends.
class GoneWatch : public std::enable_shared_from_this<GoneWatch> {
  public:
    GoneWatch(boost::asio::ip::tcp::socket& socket, std::function<void()> on_gone)
        : socket_(socket), on_gone_(std::move(on_gone)) {}

    // Waits for the socket to turn readable while the reply is made: the end of the
    // stream or a reset means the client left; bytes of a next request end the watch.
    void Arm();
    // The reply is out, or the request ended: `on_gone` no longer runs.
    void Stop();
    bool stopped() const { return stopped_; }

  private:
    boost::asio::ip::tcp::socket& socket_;
    std::function<void()> on_gone_;
    bool stopped_ = false;
    bool armed_ = false;
};

// Watching a client's socket costs a system call to arm, which an upstream that answers at
// once would make the larger part of a request's cost. So a worker arms the watches of its
// requests only once they have waited kArmAfter, checking every kArmAfter / 2: a client
// that leaves is noticed at most 75 ms later than it would be at once.
class GoneWatches {
  public:
    static constexpr auto kArmAfter = std::chrono::milliseconds(50);

    explicit GoneWatches(boost::asio::io_context& io) : timer_(io) {}

    void Add(const std::shared_ptr<GoneWatch>& watch) {
        queue_.emplace_back(std::chrono::steady_clock::now() + kArmAfter, watch);
        if (!ticking_) Tick();
    }

  private:
    void Tick();

    // A watch whose request ended before its turn has expired here.
    std::deque<std::pair<std::chrono::steady_clock::time_point, std::weak_ptr<GoneWatch>>> queue_;
    boost::asio::steady_timer timer_;
    bool ticking_ = false;
};

// The request body, read from the connection only when a handler asks for it.
class ConnectionBody : public http::BodySource {
  public:
    ConnectionBody(boost::asio::ip::tcp::socket& socket, ConnectionTable::Entry& entry,
                   boost::beast::flat_buffer& buffer, http::RequestParser& parser,
                   GoneWatches& watches, http::Reply& reply, bool expects_continue)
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

    boost::asio::awaitable<Result<std::string>> ReadBody() override;

    void WatchForClientGone(std::function<void()> on_gone) override;

    // The reply is out: the connection may carry another request.
    void StopWatching();

    // Whether the connection can carry another request once the reply is out.
    boost::asio::awaitable<bool> FinishForReuse();

    // The body was refused for its size: the connection ends once the refusal is out.
    bool too_large() const { return too_large_; }

  private:
    // Reads the body to its end, waiting on the client meanwhile.
    boost::asio::awaitable<boost::system::error_code> ReadRest();

    boost::asio::ip::tcp::socket& socket_;
    ConnectionTable::Entry& entry_;
    boost::beast::flat_buffer& buffer_;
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

}  // namespace tavro::front
