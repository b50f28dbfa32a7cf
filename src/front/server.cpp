#include "front/server.hpp"

// GCC 12 false positives on library code inlined here, as in connection_body.cpp.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <sys/resource.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include "common/log.hpp"
#include "front/connection_body.hpp"
#include "front/connections.hpp"
#include "front/listener.hpp"
#include "front/serve_connection.hpp"
#include "http/client.hpp"

namespace tavro::front {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kUse = asio::as_tuple(asio::use_awaitable);

bool OutOfDescriptors(const boost::system::error_code& ec) {
    return ec == asio::error::no_descriptors || ec.value() == ENFILE ||
           ec == asio::error::no_buffer_space || ec == asio::error::no_memory;
}

}  // namespace

struct Server::Impl {
    // A worker owns its event loop and its upstream client; every request it accepts
    // lives on its thread alone.
    struct Worker {
        explicit Worker(http::ClientSettings settings) : client(io, std::move(settings)) {}
        // Outlives the loop: the connections still on it when it is destroyed leave the
        // table as their coroutines end.
        ConnectionTable table;
        asio::io_context io{1};
        http::HttpClient client;
        GoneWatches watches{io};
        asio::steady_timer sweep{io};
        std::thread thread;
    };

    explicit Impl(const ConnectionLimits& limits) : budget(limits) {}

    // Stops accepting, closes idle connections and lets the open requests finish; at the
    // deadline the rest are cut. Serving ends when no connection is left. Runs on the
    // accepting thread.
    void BeginDrain(std::chrono::seconds allowed) {
        if (draining) return;
        draining = true;
        budget.draining.store(true, std::memory_order_relaxed);
        boost::system::error_code ignored;
        acceptor.close(ignored);
        for (auto& worker : workers) {
            asio::post(worker->io, [w = worker.get()] {
                w->table.CloseIdle();
                w->table.EndKeepAlive();
            });
        }
        WaitForDrain(std::chrono::steady_clock::now() + allowed, false);
    }

    void WaitForDrain(std::chrono::steady_clock::time_point deadline, bool cut) {
        if (budget.open_connections.load(std::memory_order_relaxed) == 0) {
            accept_io.stop();
            return;
        }
        const auto now = std::chrono::steady_clock::now();
        if (!cut && now >= deadline) {
            for (auto& worker : workers) {
                asio::post(worker->io, [w = worker.get()] {
                    w->table.CloseIdle();
                    w->table.CutBusy();
                });
            }
            cut = true;
            // Cut requests whose handlers still wait on an upstream do not hold the exit
            // back for long.
            deadline = now + std::chrono::seconds(1);
        } else if (cut && now >= deadline) {
            accept_io.stop();
            return;
        }
        drain_timer.expires_after(std::chrono::milliseconds(20));
        drain_timer.async_wait([this, deadline, cut](const boost::system::error_code& ec) {
            if (!ec) WaitForDrain(deadline, cut);
        });
    }

    asio::io_context accept_io{1};
    tcp::acceptor acceptor{accept_io};
    std::vector<std::unique_ptr<Worker>> workers;
    RequestHandler handler;
    ConnectionBudget budget;
    Result<void> outcome;
    std::chrono::steady_clock::time_point last_refusal_log;
    bool draining = false;
    asio::steady_timer drain_timer{accept_io};

    // Says that a connection over the cap was closed, at most once a second.
    void LogRefusal();

    // Heads that are not complete in time and connections stalled on their clients are
    // closed by one sweep a second per worker, rather than a timer per read.
    void Sweep(Worker& worker) {
        worker.sweep.expires_after(std::chrono::seconds(1));
        worker.sweep.async_wait([this, &worker](const boost::system::error_code& ec) {
            if (ec) return;
            const auto now = std::chrono::steady_clock::now();
            const ConnectionLimits& limits = budget.limits();
            if (limits.header_timeout.count() > 0) {
                worker.table.CloseOverdueHeads(now, limits.header_timeout);
            }
            worker.table.SweepStalled(now, limits.io_timeout);
            Sweep(worker);
        });
    }

    // Takes one from a worker's count of stalled connections; false when it has none.
    static bool TakeStalled(Worker& worker) {
        size_t count = worker.table.stalled_count.load(std::memory_order_relaxed);
        do {
            if (count == 0) return false;
        } while (!worker.table.stalled_count.compare_exchange_weak(count, count - 1,
                                                                   std::memory_order_relaxed));
        return true;
    }

    // At the cap, a new connection is let in only when another can make room for it: one
    // stalled on its client (the longest of a worker that has one), or else the longest-idle
    // one of the worker with most idle connections.
    bool MakeRoom() {
        if (budget.open_connections.load(std::memory_order_relaxed) <
            budget.limits().max_connections) {
            return true;
        }
        for (auto& worker : workers) {
            if (!TakeStalled(*worker)) continue;
            asio::post(worker->io, [w = worker.get()] {
                if (!w->table.CloseLongestStalled(std::chrono::steady_clock::now())) {
                    w->table.CloseLongestIdle();
                }
            });
            return true;
        }
        Worker* most_idle = nullptr;
        size_t most = 0;
        for (auto& worker : workers) {
            size_t idle = worker->table.idle_count.load(std::memory_order_relaxed);
            if (idle > most) most = idle, most_idle = worker.get();
        }
        if (most_idle == nullptr) return false;
        asio::post(most_idle->io, [most_idle] { most_idle->table.CloseLongestIdle(); });
        return true;
    }

    asio::awaitable<void> AcceptLoop() {
        size_t next = 0;
        asio::steady_timer backoff(accept_io);
        // Filled by the accept itself, which saves asking the socket for its peer.
        tcp::endpoint peer;
        for (;;) {
            Worker& worker = *workers[next];
            next = (next + 1) % workers.size();
            auto [ec, socket] = co_await acceptor.async_accept(worker.io, peer, kUse);
            if (!ec) {
                if (!MakeRoom()) {
                    boost::system::error_code ignored;
                    socket.close(ignored);
                    LogRefusal();
                    continue;
                }
                CountedConnection counted(budget);
                asio::co_spawn(worker.io,
                               ServeConnection(std::move(socket), peer, std::move(counted),
                                               ConnectionScope{worker.client, worker.table,
                                                               worker.watches, budget, handler}),
                               LogEscapedException);
                continue;
            }
            if (draining) co_return;
            if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
                outcome = Error{fmt::format("accept tcp: {}", ec.message())};
                co_return;
            }
            // Out of descriptors (or a transient error): wait a moment instead of spinning;
            // the connections already open keep being served.
            backoff.expires_after(OutOfDescriptors(ec) ? std::chrono::milliseconds(50)
                                                       : std::chrono::milliseconds(5));
            co_await backoff.async_wait(kUse);
        }
    }
};

void Server::Impl::LogRefusal() {
    const auto now = std::chrono::steady_clock::now();
    if (now - last_refusal_log < std::chrono::seconds(1)) return;
    last_refusal_log = now;
    Log("⚠️ 连接数已达上限 {}，且没有空闲连接可关闭，新连接已被关闭",
        budget.limits().max_connections);
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::~Server() {
    for (auto& worker : impl_->workers) worker->io.stop();
    for (auto& worker : impl_->workers) {
        if (worker->thread.joinable()) worker->thread.join();
    }
    // While the budget lives: connections still on a loop give back their places.
    impl_->workers.clear();
}

Result<std::unique_ptr<Server>> Server::Listen(int64_t port, unsigned workers,
                                               ConnectionLimits limits, RequestHandler handler) {
    if (limits.max_connections == 0)
        limits.max_connections = DefaultMaxConnections(OpenFileLimit());
    auto impl = std::make_unique<Impl>(limits);
    impl->handler = std::move(handler);
    if (Result<void> listening = ListenOn(impl->acceptor, asio::ip::address(), port); !listening)
        return listening.error();
    // Accepted sockets inherit it, which saves a system call per connection. Only a wish: a
    // listener that refuses it serves on.
    boost::system::error_code ignored;
    impl->acceptor.set_option(tcp::no_delay(true), ignored);

    size_t count = std::max(1u, workers);
    http::ClientSettings settings;
    // The process-wide idle-connection cap is shared out among the workers' pools.
    settings.max_idle_connections = std::max<long>(1, 100 / static_cast<long>(count));
    for (size_t i = 0; i < count; ++i) {
        impl->workers.push_back(std::make_unique<Impl::Worker>(settings));
    }
    for (auto& worker_ptr : impl->workers) {
        Impl::Worker* worker = worker_ptr.get();
        impl->Sweep(*worker);
        worker->thread = std::thread([worker] {
            // The entries of one turn of the loop go out with one write.
            BatchThreadLog([&io = worker->io] { asio::post(io, [] { FlushThreadLog(); }); });
            auto guard = asio::make_work_guard(worker->io);
            worker->io.run();
            BatchThreadLog(nullptr);
        });
    }
    return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Result<void> Server::Run() {
    impl_->outcome = Result<void>();
    asio::co_spawn(impl_->accept_io, impl_->AcceptLoop(), LogEscapedException);
    impl_->accept_io.run();
    if (impl_->draining) return Result<void>();
    if (impl_->outcome.ok()) return Error{"serving ended"};
    return impl_->outcome;
}

boost::asio::io_context& Server::control() { return impl_->accept_io; }

void Server::Drain(std::chrono::seconds allowed) {
    asio::post(impl_->accept_io, [impl = impl_.get(), allowed] { impl->BeginDrain(allowed); });
}

size_t Server::OpenConnections() const {
    return impl_->budget.open_connections.load(std::memory_order_relaxed);
}

size_t OpenFileLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1 << 20;
    return static_cast<size_t>(limit.rlim_cur);
}

void RaiseOpenFileLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    if (limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

}  // namespace tavro::front
