#pragma once
// The metrics listener: a port of its own on the address given (every interface for
// 0.0.0.0 or ::), served by a thread of its own, answering GET /metrics with the
// Prometheus text exposition and 404 elsewhere. A scrape sums the workers' counters there,
// so it never runs on a worker's loop. It asks for no key, so it holds few connections and
// gives each little time.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/result.hpp"
#include "front/server.hpp"

namespace tavro::front {

class MetricsServer {
  public:
    // Binds `bind` (an IP address) and listens; errors read like the main listener's
    // ("listen tcp :9100: bind: address already in use", "listen tcp 127.0.0.1:9100: …").
    // `render` makes the exposition text, on the metrics thread.
    static Result<std::unique_ptr<MetricsServer>> Listen(const std::string& bind, int64_t port,
                                                         std::function<std::string()> render);
    // Stops serving and joins the thread.
    ~MetricsServer();

    struct Impl;

  private:
    explicit MetricsServer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// The whole exposition: the service's metrics, the server's open connections and the
// process figures.
std::string RenderMetrics(const Server& server);

// Where a scraper finds it: "http://localhost:9100/metrics" when it listens on every
// interface, else with the bound address ("http://[::1]:9100/metrics").
std::string MetricsUrl(const std::string& bind, int64_t port);

// The metrics listener for server.metrics_bind and server.metrics_port, or null when the
// port is 0.
Result<std::unique_ptr<MetricsServer>> StartMetrics(const std::string& bind, int64_t port,
                                                    const Server& server);

}  // namespace tavro::front
