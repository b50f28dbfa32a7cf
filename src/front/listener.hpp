#pragma once
// What the main and the metrics listeners share: opening, binding and listening on a port,
// and the end of a connection's coroutine.
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <exception>

#include "common/result.hpp"

namespace tavro::front {

// Opens `acceptor`, binds it to `address` and `port` (the address reused) and listens. An
// unspecified address (0.0.0.0 or ::) means every interface: dual-stack [::], so that IPv4
// and IPv6 clients reach the one socket, or IPv4 alone where the host has no IPv6. Errors
// read like "listen tcp :4001: bind: address already in use" (every interface) or
// "listen tcp 127.0.0.1:9100: …"; a port out of range like "listen tcp: address 70000:
// invalid port".
Result<void> ListenOn(boost::asio::ip::tcp::acceptor& acceptor,
                      const boost::asio::ip::address& address, int64_t port);

// Whether `port` can be listened on; the error as ListenOn words it.
Result<void> CheckListenPort(int64_t port);

// The completion of a spawned coroutine (a connection's, an accept loop): an exception that
// escaped it is logged rather than lost. What it owned has been given back by then.
void LogEscapedException(std::exception_ptr error);

}  // namespace tavro::front
