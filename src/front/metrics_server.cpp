#include "front/metrics_server.hpp"

// GCC 12 false positives on library code inlined here, as in server.cpp.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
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
#include <thread>

#include "common/exposition.hpp"
#include "common/service_metrics.hpp"
#include "common/text.hpp"
#include "front/process_metrics.hpp"

namespace tavro::front {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kUse = asio::as_tuple(asio::use_awaitable);
// The listener is reachable from anywhere: a few scrapers at a time, each with a short
// wait for its next request, hold it at most.
constexpr int kMaxSessions = 16;
constexpr std::chrono::seconds kReadTimeout{30};

}  // namespace

struct MetricsServer::Impl {
    std::function<std::string()> render;
    asio::io_context io{1};
    tcp::acceptor acceptor{io};
    int sessions = 0;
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

    asio::awaitable<void> Serve(tcp::socket socket) {
        beast::tcp_stream stream(std::move(socket));
        beast::flat_buffer buffer;
        for (;;) {
            beast::http::request_parser<beast::http::empty_body> parser;
            parser.header_limit(16 * 1024);
            stream.expires_after(kReadTimeout);
            auto [ec, n] = co_await beast::http::async_read(stream, buffer, parser, kUse);
            if (ec) break;
            auto response = Answer(parser.get());
            stream.expires_after(kReadTimeout);
            auto [write_ec, written] = co_await beast::http::async_write(stream, response, kUse);
            if (write_ec || !response.keep_alive()) break;
        }
        boost::system::error_code ignored;
        stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
        stream.socket().close(ignored);
        --sessions;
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
            if (sessions >= kMaxSessions) continue;  // the socket closes as it goes
            ++sessions;
            asio::co_spawn(io, Serve(std::move(socket)), asio::detached);
        }
    }
};

MetricsServer::MetricsServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

MetricsServer::~MetricsServer() {
    impl_->io.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
}

Result<std::unique_ptr<MetricsServer>> MetricsServer::Listen(int64_t port,
                                                             std::function<std::string()> render) {
    if (port < 0 || port > 65535) {
        return Error{fmt::format("listen tcp: address {}: invalid port", port)};
    }
    auto impl = std::make_unique<Impl>();
    impl->render = std::move(render);
    boost::system::error_code ec;
    tcp::acceptor& acceptor = impl->acceptor;
    // Dual-stack [::] first, as the main listener does.
    tcp::endpoint endpoint(asio::ip::address_v6::any(), static_cast<uint16_t>(port));
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) {
        acceptor.set_option(asio::ip::v6_only(false), ec);
    } else {
        endpoint = tcp::endpoint(asio::ip::address_v4::any(), static_cast<uint16_t>(port));
        acceptor.open(endpoint.protocol(), ec);
    }
    if (ec)
        return Error{fmt::format("listen tcp :{}: socket: {}", port, SystemErrorText(ec.value()))};
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    acceptor.bind(endpoint, ec);
    if (ec)
        return Error{fmt::format("listen tcp :{}: bind: {}", port, SystemErrorText(ec.value()))};
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec)
        return Error{fmt::format("listen tcp :{}: listen: {}", port, SystemErrorText(ec.value()))};

    Impl* raw = impl.get();
    asio::co_spawn(raw->io, raw->AcceptLoop(), asio::detached);
    raw->thread = std::thread([raw] { raw->io.run(); });
    return std::unique_ptr<MetricsServer>(new MetricsServer(std::move(impl)));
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

Result<std::unique_ptr<MetricsServer>> StartMetrics(int64_t port, const Server& server) {
    if (port == 0) return std::unique_ptr<MetricsServer>();
    return MetricsServer::Listen(port, [&server] { return RenderMetrics(server); });
}

}  // namespace tavro::front
