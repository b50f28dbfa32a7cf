/*
 * Turns an address and a 64-bit port into a listening socket, with errors that name the step that
 * failed. ListenOn checks the port, lets Open choose the protocol and open the acceptor, then
 * binds and listens. LogEscapedException stands apart: it takes what a coroutine ended with and
 * logs an exception found there.
 */
#include "front/listener.hpp"

#include <boost/asio/ip/v6_only.hpp>
#include <string>

#include "common/log.hpp"
#include "common/text.hpp"

namespace tavro::front {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// "host:port" as the listen errors name it: ":9100" for every interface.
std::string ListenName(const asio::ip::address& address, int64_t port) {
    if (address.is_unspecified()) return fmt::format(":{}", port);
    // IPv6 text holds colons itself, so brackets keep the port apart: ::1 with 9100 gives
    // "[::1]:9100".
    if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), port);
    return fmt::format("{}:{}", address.to_string(), port);
}

// Opens `acceptor` for the address to bind and returns its endpoint.
tcp::endpoint Open(tcp::acceptor& acceptor, const asio::ip::address& address, uint16_t port,
                   boost::system::error_code& ec) {
    if (!address.is_unspecified()) {
        tcp::endpoint endpoint(address, port);
        acceptor.open(endpoint.protocol(), ec);
        return endpoint;
    }
    tcp::endpoint endpoint(asio::ip::address_v6::any(), port);
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) {
        // Set before the bind, after which the option can no longer change. A failure here goes
        // back in ec and does not fall through to IPv4.
        acceptor.set_option(asio::ip::v6_only(false), ec);
        return endpoint;
    }
    endpoint = tcp::endpoint(asio::ip::address_v4::any(), port);
    acceptor.open(endpoint.protocol(), ec);
    return endpoint;
}

}  // namespace

Result<void> CheckListenPort(int64_t port) {
    // Zero passes: binding to it makes the system choose a free port.
    if (port < 0 || port > 65535) {
        return Error{fmt::format("listen tcp: address {}: invalid port", port)};
    }
    return Result<void>();
}

Result<void> ListenOn(tcp::acceptor& acceptor, const asio::ip::address& address, int64_t port) {
    // Checked while still 64-bit: the cast below would turn 70000 into 4464.
    if (Result<void> checked = CheckListenPort(port); !checked) return checked;
    const auto failed = [&](std::string_view step, const boost::system::error_code& ec) {
        return Error{fmt::format("listen tcp {}: {}: {}", ListenName(address, port), step,
                                 SystemErrorText(ec.value()))};
    };
    boost::system::error_code ec;
    const tcp::endpoint endpoint = Open(acceptor, address, static_cast<uint16_t>(port), ec);
    if (ec) return failed("socket", ec);
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    acceptor.bind(endpoint, ec);
    if (ec) return failed("bind", ec);
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return failed("listen", ec);
    return Result<void>();
}

void LogEscapedException(std::exception_ptr error) {
    // Null means that the coroutine ended normally.
    if (!error) return;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        Log("❌ 协程因异常结束: {}", e.what());
    } catch (...) {
        Log("❌ 协程因异常结束: 未知异常");
    }
}

}  // namespace tavro::front
