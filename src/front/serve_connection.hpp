#pragma once
// One client connection from its acceptance to its close: request heads read within their
// limits, each request handed to the handler with its lazily read body, and the connection
// kept or ended after each reply.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <functional>

#include "front/connections.hpp"
#include "http/client.hpp"
#include "http/exchange.hpp"

namespace tavro::front {

class GoneWatches;

// Handles one request from its head to the end of its reply, with the upstream client of
// the worker that runs it.
using RequestHandler = std::function<boost::asio::awaitable<void>(
    http::HttpClient& client, http::Request& request, http::Reply& reply)>;

// Everything a connection's coroutine needs from its worker and the process.
struct ConnectionScope {
    http::HttpClient& client;
    ConnectionTable& table;
    GoneWatches& watches;
    ConnectionBudget& budget;
    const RequestHandler& handler;
};

// Serves the connection on the worker whose table and watches `scope` names. It takes its
// socket, the peer's address as the accept gave it, and its place in the open-connection
// count by value, as a spawned coroutine must.
boost::asio::awaitable<void> ServeConnection(boost::asio::ip::tcp::socket socket,
                                             boost::asio::ip::tcp::endpoint peer,
                                             CountedConnection counted, ConnectionScope scope);

}  // namespace tavro::front
