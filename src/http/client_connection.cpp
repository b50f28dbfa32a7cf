#include "http/client_connection.hpp"

#include <sys/socket.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>

namespace tavro::http::detail {

bool HasStrayInput(Connection& conn) {
    if (!conn.Unparsed().empty()) return true;
    char byte = 0;
    if (conn.secure) {
        // The socket does not block (see ConnectSocket): a TLS record without data, such as a
        // session ticket, is taken on the way and the read then finds nothing.
        error_code ec;
        const size_t n = conn.secure->read_some(asio::buffer(&byte, 1), ec);
        return n > 0 || ec != asio::error::would_block;
    }
    const ssize_t n = ::recv(conn.socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return !(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
}

asio::awaitable<size_t> Receive(Connection& conn, error_code& ec) {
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

}  // namespace tavro::http::detail
