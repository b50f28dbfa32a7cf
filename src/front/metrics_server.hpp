#pragma once
// The metrics listener: a port of its own on every interface, served by a thread of its
// own, answering GET /metrics with the Prometheus text exposition and 404 elsewhere. A
// scrape sums the workers' counters there, so it never runs on a worker's loop.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/result.hpp"
#include "front/server.hpp"

namespace tavro::front {

class MetricsServer {
  public:
    // Binds and listens; errors read like the main listener's ("listen tcp :9100: bind:
    // address already in use"). `render` makes the exposition text, on the metrics thread.
    static Result<std::unique_ptr<MetricsServer>> Listen(int64_t port,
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

// The metrics listener for server.metrics_port, or null when that is 0.
Result<std::unique_ptr<MetricsServer>> StartMetrics(int64_t port, const Server& server);

}  // namespace tavro::front
