#pragma once
// The HTTP server: one listening socket, N worker threads each with its own io_context
// and upstream client, connections handed out round-robin, a coroutine per connection.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "common/result.hpp"
#include "front/connections.hpp"
#include "front/serve_connection.hpp"
#include "http/client.hpp"
#include "http/exchange.hpp"

namespace tavro::front {

class Server {
  public:
    // Binds and listens on every interface. Errors read like "listen tcp :4001: bind:
    // address already in use".
    // A max_connections of 0 is derived from the open-file limit.
    static Result<std::unique_ptr<Server>> Listen(int64_t port, unsigned workers,
                                                  ConnectionLimits limits, RequestHandler handler);
    ~Server();

    // Serves until a drain has ended (success) or accepting has failed for good.
    Result<void> Run();

    // Begins a drain: nothing more is accepted, idle connections are closed, replies close
    // their connections, and the requests in flight have `allowed` to finish before they
    // are cut. Run returns once no connection is left. Safe from any thread.
    void Drain(std::chrono::seconds allowed);

    // The event loop of the accepting thread, for signal handling.
    boost::asio::io_context& control();

    // Client connections open right now, over all workers; safe from any thread.
    size_t OpenConnections() const;

    struct Impl;

  private:
    explicit Server(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Raises the soft open-files limit to the hard limit, so that many streams can be open.
void RaiseOpenFileLimit();
// The soft open-files limit.
size_t OpenFileLimit();

}  // namespace tavro::front
