#pragma once
// Writing to a client's socket while its connection's entry tracks whether it waits on the
// client, for the sweep that closes connections on which nothing moves.
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <string_view>

#include "front/connections.hpp"
#include "http/exchange.hpp"

namespace tavro::front {

inline constexpr auto kUse = boost::asio::as_tuple(boost::asio::use_awaitable);

inline constexpr std::string_view kTooLarge = "413 Request Entity Too Large";

// Marks its connection as waiting on the client while it lives, for the sweep that closes
// connections on which nothing moves. Moved() is called whenever bytes did.
class ClientWait {
  public:
    explicit ClientWait(ConnectionTable::Entry& entry)
        : entry_(entry), was_waiting_(entry.waiting_on_client) {
        entry_.table->StartWaiting(entry_, std::chrono::steady_clock::now());
    }
    ~ClientWait() {
        if (!was_waiting_) entry_.table->StopWaiting(entry_);
    }
    ClientWait(const ClientWait&) = delete;
    ClientWait& operator=(const ClientWait&) = delete;

    void Moved() { entry_.table->Moved(entry_, std::chrono::steady_clock::now()); }

  private:
    ConnectionTable::Entry& entry_;
    const bool was_waiting_;
};

// Writes everything, noting each write that moved bytes: a slow reader that keeps taking
// them is waited for, one that takes nothing is not.
template <typename Buffers>
boost::asio::awaitable<boost::system::error_code> WriteAll(boost::asio::ip::tcp::socket& socket,
                                                           ConnectionTable::Entry& entry,
                                                           const Buffers& buffers) {
    ClientWait wait(entry);
    auto [ec, n] = co_await boost::asio::async_write(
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
    SocketTransport(boost::asio::ip::tcp::socket& socket, ConnectionTable::Entry& entry)
        : socket_(socket), entry_(entry) {}

    boost::asio::awaitable<bool> Write(std::string_view head, std::string_view body,
                                       std::string_view tail) override {
        std::array<boost::asio::const_buffer, 3> buffers{
            boost::asio::buffer(head), boost::asio::buffer(body), boost::asio::buffer(tail)};
        co_return !co_await WriteAll(socket_, entry_, buffers);
    }

  private:
    boost::asio::ip::tcp::socket& socket_;
    ConnectionTable::Entry& entry_;
};

}  // namespace tavro::front
