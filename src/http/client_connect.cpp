// A new connection for an exchange: the name resolved, each address asked of the policy
// and tried in turn, the socket set up, and for https the TLS handshake with the peer's
// certificate verified against the host name.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>

#include "http/client_core.hpp"

namespace tavro::http::detail {

namespace {

// Keeps a long wait for an answer from being taken for a dead peer by the network between.
void SetUpSocket(tcp::socket& socket) {
    error_code ec;
    socket.set_option(tcp::no_delay(true), ec);
    socket.set_option(asio::socket_base::keep_alive(true), ec);
    const int keep_idle = 60;
    ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &keep_idle, sizeof keep_idle);
    ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &keep_idle, sizeof keep_idle);
}

error_code LastError() { return error_code(errno, asio::error::get_system_category()); }

// Connects the open, non-blocking socket as Asio's async_connect would, less the poll that
// it makes before asking for the outcome: the wait for writability already says the
// connect has ended.
asio::awaitable<error_code> ConnectTo(tcp::socket& socket, const tcp::endpoint& endpoint) {
    if (::connect(socket.native_handle(), endpoint.data(), endpoint.size()) == 0)
        co_return error_code();
    if (errno != EINPROGRESS && errno != EAGAIN) co_return LastError();
    error_code ec;
    co_await socket.async_wait(tcp::socket::wait_write,
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return ec;
    int failure = 0;
    socklen_t size = sizeof failure;
    if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_ERROR, &failure, &size) != 0)
        co_return LastError();
    co_return error_code(failure, asio::error::get_system_category());
}

}  // namespace

asio::awaitable<Result<std::shared_ptr<Connection>>> ClientCore::Connect(Transfer& t) {
    const Clock::time_point began = Clock::now();
    auto endpoints = co_await Resolve(t);
    if (!endpoints) co_return endpoints.error();

    auto conn = std::make_shared<Connection>(io);
    conn->origin = t.url.origin;
    t.conn = conn;  // so that Fail closes it
    auto connected = co_await ConnectSocket(t, *conn, *endpoints);
    if (!connected) {
        // The exchange ended while connecting, so the reason already recorded in the transfer wins
        // over the socket error that its end caused.
        if (t.done()) co_return t.failure.value_or(ClosedError());
        t.conn.reset();
        // A refusal outranks a connect failure: if the first address is refused and the second is
        // allowed but unreachable, the error names the refused one.
        if (!t.refused.empty()) {
            co_return Error{"refused address " + t.refused, ErrorKind::kRefusedAddress};
        }
        // Counted from before Resolve, so the time of the name lookup is included.
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count();
        co_return Error{fmt::format("Failed to connect to {} port {} after {} ms: {}", t.url.host,
                                    t.url.port, elapsed, connected.error().message),
                        ErrorKind::kConnect};
    }
    // Must come before Handshake, which moves the socket out of `conn->socket`; the options move
    // along with it.
    SetUpSocket(conn->socket);
    if (!t.url.tls) co_return conn;
    auto handshake = co_await Handshake(t, *conn);
    if (!handshake) co_return handshake.error();
    co_return conn;
}

asio::awaitable<Result<std::vector<tcp::endpoint>>> ClientCore::Resolve(Transfer& t) {
    std::vector<tcp::endpoint> endpoints;
    error_code ec;
    // A literal address needs no lookup, but still goes through the address policy in
    // ConnectSocket.
    if (t.url.host_is_address) {
        endpoints.emplace_back(asio::ip::make_address(t.url.host, ec), t.url.port);
        if (ec) co_return ResolveError(t.url.host);
        co_return endpoints;
    }
    t.resolver = std::make_unique<tcp::resolver>(io);
    auto results = co_await t.resolver->async_resolve(
        t.url.host, std::to_string(t.url.port), asio::redirect_error(asio::use_awaitable, ec));
    t.resolver.reset();
    // Checked before `ec`, since the exchange may have ended during the lookup, whatever the
    // lookup itself brought.
    if (t.done()) co_return t.failure.value_or(ClosedError());
    if (ec) co_return ResolveError(t.url.host);
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
    co_return endpoints;
}

// Tries the addresses in turn. Its error's text is the last connect failure's; the caller
// words the whole.
asio::awaitable<Result<void>> ClientCore::ConnectSocket(
    Transfer& t, Connection& conn, const std::vector<tcp::endpoint>& endpoints) {
    error_code last;
    for (const tcp::endpoint& endpoint : endpoints) {
        if (t.address_policy) {
            // Refusing one address goes on with the name's next one.
            std::optional<IpAddress> ip = IpAddress::FromSockaddr(endpoint.data());
            if (!ip || !t.address_policy(*ip)) {
                if (t.refused.empty())
                    t.refused = ip ? ip->ToString() : endpoint.address().to_string();
                continue;
            }
        }
        error_code ec;
        conn.socket.open(endpoint.protocol(), ec);
        if (ec) {
            last = ec;
            continue;
        }
        // Non-blocking for the connect below and, later, for the peek at a pooled
        // connection's stray input (see HasStrayInput).
        conn.socket.non_blocking(true, ec);
        if (!ec) ec = co_await ConnectTo(conn.socket, endpoint);
        if (t.done()) co_return t.failure.value_or(ClosedError());
        if (!ec) co_return Result<void>();
        last = ec;
        conn.socket.close(ec);
    }
    co_return Error{last ? last.message() : std::string("Couldn't connect to server"),
                    ErrorKind::kConnect};
}

asio::awaitable<Result<void>> ClientCore::Handshake(Transfer& t, Connection& conn) {
    auto context = TlsContext();
    if (!context) co_return context.error();
    // From here on `conn.socket` is only a moved-from shell; `lowest()` finds the live socket
    // inside `secure`.
    conn.secure =
        std::make_unique<asio::ssl::stream<tcp::socket>>(std::move(conn.socket), **context);
    SSL* ssl = conn.secure->native_handle();
    // The server name extension carries host names only, so a literal address is not sent.
    if (!t.url.host_is_address) SSL_set_tlsext_host_name(ssl, t.url.host.c_str());
    // Both settings must precede the handshake: verify_peer makes it fail on a bad certificate
    // chain, and the callback also requires the certificate to match the host.
    conn.secure->set_verify_mode(asio::ssl::verify_peer);
    conn.secure->set_verify_callback(asio::ssl::host_name_verification(t.url.host));
    error_code ec;
    co_await conn.secure->async_handshake(asio::ssl::stream_base::client,
                                          asio::redirect_error(asio::use_awaitable, ec));
    if (t.done()) co_return t.failure.value_or(ClosedError());
    if (!ec) co_return Result<void>();
    // Only the transfer's reference goes. Connect still holds the connection, so `ssl` stays valid
    // for the lines below.
    t.conn.reset();
    // Tells a rejected certificate from other failures. The result is also X509_V_OK when no
    // certificate was presented, as when the peer hangs up early, and the general message then
    // applies.
    const long verified = SSL_get_verify_result(ssl);
    if (verified != X509_V_OK) {
        co_return Error{
            fmt::format("SSL certificate problem: {}", X509_verify_cert_error_string(verified)),
            ErrorKind::kTls};
    }
    co_return Error{fmt::format("SSL connect error: {}", ec.message()), ErrorKind::kTls};
}

// Built on first use and then shared by all TLS connections of this client. `tls_` keeps
// ownership; callers get a plain pointer.
Result<asio::ssl::context*> ClientCore::TlsContext() {
    if (tls_) return tls_.get();
    auto context = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
    error_code ec;
    // Leaves TLS 1.2 and later.
    context->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                             asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                             asio::ssl::context::no_tlsv1_1,
                         ec);
    // A configured CA file replaces the system's default locations; it does not add to them.
    if (settings.tls_ca_file.empty()) {
        context->set_default_verify_paths(ec);
    } else {
        context->load_verify_file(settings.tls_ca_file, ec);
    }
    if (ec) {
        return Error{fmt::format("error setting certificate verify locations: {}", ec.message()),
                     ErrorKind::kTls};
    }
    // Buffers of idle TLS connections go back to the allocator.
    SSL_CTX_set_mode(context->native_handle(), SSL_MODE_RELEASE_BUFFERS);
    // Stored only once fully set up, so after a failure the next call starts afresh.
    tls_ = std::move(context);
    return tls_.get();
}

}  // namespace tavro::http::detail
