#include "front/metrics_server.hpp"

// GCC 12 false positives on library code inlined here, as in server.cpp.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <chrono>
#include <list>
#include <thread>

#include "common/exposition.hpp"
#include "common/service_metrics.hpp"
#include "common/text.hpp"
#include "front/listener.hpp"
#include "front/process_metrics.hpp"

namespace tavro::front {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kUse = asio::as_tuple(asio::use_awaitable);
// Connections held at once. At the cap the one that has waited longest for its request is
// closed to make room, so peers that connect and stall cannot keep a scrape out.
constexpr size_t kMaxSessions = 16;
// How long a connection may sit without a request, then how long a head may take once its
// first byte is in: a scraper sends its few hundred bytes at once.
constexpr std::chrono::seconds kIdleTimeout{30};
constexpr std::chrono::seconds kHeadTimeout{5};
constexpr std::chrono::seconds kWriteTimeout{30};

bool EveryInterface(const asio::ip::address& address) { return address.is_unspecified(); }

}  // namespace

struct MetricsServer::Impl {
    struct Session {
        beast::tcp_stream* stream;
        // Waiting for a request (rather than answering one) since `since`.
        bool waiting = true;
        std::chrono::steady_clock::time_point since;
        bool evicted = false;
    };

    std::function<std::string()> render;
    // Only the metrics thread touches them. They outlive the loop, which the sessions still
    // on it leave when it is destroyed.
    std::list<Session> sessions;
    size_t live_sessions = 0;
    asio::io_context io{1};
    tcp::acceptor acceptor{io};
    std::thread thread;

    beast::http::response<beast::http::string_body> Answer(
        const beast::http::request<beast::http::empty_body>& request) {
        beast::http::response<beast::http::string_body> response;
        response.version(request.version());
        response.keep_alive(request.keep_alive());
        std::string_view target = request.target();
        const std::string_view path = target.substr(0, target.find('?'));
        if (path != "/metrics") {
            response.result(beast::http::status::not_found);
            response.set(beast::http::field::content_type, "text/plain; charset=utf-8");
            response.body() = "404 page not found\n";
        } else if (request.method() != beast::http::verb::get &&
                   request.method() != beast::http::verb::head) {
            response.result(beast::http::status::method_not_allowed);
            response.set(beast::http::field::allow, "GET, HEAD");
            response.set(beast::http::field::content_type, "text/plain; charset=utf-8");
            response.body() = "405 method not allowed\n";
        } else {
            response.result(beast::http::status::ok);
            response.set(beast::http::field::content_type, metrics::kExpositionContentType);
            response.body() = render();
        }
        response.prepare_payload();
        // HEAD: the length of the body a GET would get, and no body.
        if (request.method() == beast::http::verb::head) response.body().clear();
        return response;
    }

    static void Mark(Session& session, bool waiting) {
        session.waiting = waiting;
        session.since = std::chrono::steady_clock::now();
    }

    // A connection's session, left however its coroutine ends, so that no session outlives
    // its stream.
    class SessionLease {
      public:
        SessionLease(Impl& impl, beast::tcp_stream& stream)
            : impl_(impl),
              session_(impl.sessions.insert(
                  impl.sessions.end(),
                  Session{&stream, true, std::chrono::steady_clock::now(), false})) {}
        ~SessionLease() {
            if (!session_->evicted) --impl_.live_sessions;
            impl_.sessions.erase(session_);
        }
        SessionLease(const SessionLease&) = delete;
        SessionLease& operator=(const SessionLease&) = delete;
        Session& operator*() const { return *session_; }

      private:
        Impl& impl_;
        std::list<Session>::iterator session_;
    };

    asio::awaitable<void> Serve(tcp::socket socket) {
        beast::tcp_stream stream(std::move(socket));
        SessionLease session(*this, stream);
        beast::flat_buffer buffer;
        for (;;) {
            Mark(*session, true);
            if (buffer.size() == 0) {
                // Idle until the next request begins.
                stream.expires_after(kIdleTimeout);
                auto [ec, n] = co_await stream.async_read_some(buffer.prepare(4096), kUse);
                if (ec) break;
                buffer.commit(n);
            }
            // From the first byte, the whole head within kHeadTimeout, however it trickles.
            beast::http::request_parser<beast::http::empty_body> parser;
            parser.header_limit(16 * 1024);
            stream.expires_after(kHeadTimeout);
            auto [ec, n] = co_await beast::http::async_read(stream, buffer, parser, kUse);
            if (ec) break;
            Mark(*session, false);
            auto response = Answer(parser.get());
            stream.expires_after(kWriteTimeout);
            auto [write_ec, written] = co_await beast::http::async_write(stream, response, kUse);
            if (write_ec || !response.keep_alive()) break;
        }
        boost::system::error_code ignored;
        stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
        stream.socket().close(ignored);
    }

    // Closes the connection that has waited longest for a request, or with none waiting,
    // the one longest at its answer. Its coroutine ends on its own when its wait is cut.
    void EvictOne() {
        Session* chosen = nullptr;
        for (Session& session : sessions) {
            if (session.evicted) continue;
            if (chosen == nullptr || (session.waiting && !chosen->waiting) ||
                (session.waiting == chosen->waiting && session.since < chosen->since)) {
                chosen = &session;
            }
        }
        if (chosen == nullptr) return;
        chosen->evicted = true;
        --live_sessions;
        chosen->stream->close();
    }

    asio::awaitable<void> AcceptLoop() {
        asio::steady_timer backoff(io);
        for (;;) {
            auto [ec, socket] = co_await acceptor.async_accept(kUse);
            if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
                co_return;
            }
            if (ec) {
                // Out of descriptors, most likely: wait instead of spinning.
                backoff.expires_after(std::chrono::milliseconds(50));
                co_await backoff.async_wait(kUse);
                continue;
            }
            if (live_sessions >= kMaxSessions) EvictOne();
            ++live_sessions;
            asio::co_spawn(io, Serve(std::move(socket)), LogEscapedException);
        }
    }
};

MetricsServer::MetricsServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

MetricsServer::~MetricsServer() {
    impl_->io.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
}

Result<std::unique_ptr<MetricsServer>> MetricsServer::Listen(const std::string& bind, int64_t port,
                                                             std::function<std::string()> render) {
    if (Result<void> checked = CheckListenPort(port); !checked) return checked.error();
    boost::system::error_code ec;
    const asio::ip::address address = asio::ip::make_address(bind, ec);
    if (ec) return Error{fmt::format("listen tcp: address {}: invalid IP address", bind)};
    auto impl = std::make_unique<Impl>();
    impl->render = std::move(render);
    if (Result<void> listening = ListenOn(impl->acceptor, address, port); !listening)
        return listening.error();

    Impl* raw = impl.get();
    asio::co_spawn(raw->io, raw->AcceptLoop(), LogEscapedException);
    raw->thread = std::thread([raw] { raw->io.run(); });
    return std::unique_ptr<MetricsServer>(new MetricsServer(std::move(impl)));
}

std::string MetricsUrl(const std::string& bind, int64_t port) {
    boost::system::error_code ec;
    const asio::ip::address address = asio::ip::make_address(bind, ec);
    std::string host = "localhost";
    if (!ec && !EveryInterface(address)) {
        host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
    }
    return fmt::format("http://{}:{}/metrics", host, port);
}

std::string RenderMetrics(const Server& server) {
    std::vector<metrics::FamilySnapshot> families = metrics::Collect(metrics::ServiceFamilies());
    metrics::FamilySnapshot connections;
    connections.name = "tavro_open_connections";
    connections.help = "Client connections open on the relay's port.";
    connections.kind = metrics::Kind::kGauge;
    connections.series.push_back(
        metrics::Series{.value = static_cast<double>(server.OpenConnections())});
    families.push_back(std::move(connections));
    for (metrics::FamilySnapshot& family : ProcessFamilies()) families.push_back(std::move(family));
    return metrics::RenderExposition(families);
}

Result<std::unique_ptr<MetricsServer>> StartMetrics(const std::string& bind, int64_t port,
                                                    const Server& server) {
    if (port == 0) return std::unique_ptr<MetricsServer>();
    return MetricsServer::Listen(bind, port, [&server] { return RenderMetrics(server); });
}

}  // namespace tavro::front
