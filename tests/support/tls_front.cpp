#include "support/tls_front.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>

namespace tavro::test {

namespace {

[[noreturn]] void Fail(const std::string& what) {
    char text[256] = "";
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    throw std::runtime_error("tls front: " + what + ": " + text);
}

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

void AddExtension(X509* cert, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // Self-signed: the certificate is its own issuer (for authorityKeyIdentifier).
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (extension == nullptr) Fail("extension " + value);
    int added = X509_add_ext(cert, extension, -1);
    X509_EXTENSION_free(extension);
    if (added != 1) Fail("adding extension " + value);
}

// A self-signed certificate that is its own root: CA:TRUE, so that trusting it as a root
// works with strict verifiers too, and serverAuth for the names given.
CertPtr MakeCertificate(EVP_PKEY* key, const std::vector<std::string>& names) {
    CertPtr cert(X509_new(), &X509_free);
    if (!cert || X509_set_version(cert.get(), 2) != 1) Fail("X509_new");
    // A random serial: certificates of two fronts in one process must not look alike.
    BIGNUM* serial = BN_new();
    bool serial_set = serial != nullptr &&
                      BN_rand(serial, 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1 &&
                      BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert.get())) != nullptr;
    BN_free(serial);
    if (!serial_set) Fail("serial");
    // Valid from an hour ago, so that a clock a little behind does not matter.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600);
    if (X509_set_pubkey(cert.get(), key) != 1) Fail("X509_set_pubkey");
    X509_NAME* subject = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("Tavro test front"), -1, -1,
                               0);
    X509_set_issuer_name(cert.get(), subject);

    std::string alt_names;
    for (const std::string& name : names) {
        if (!alt_names.empty()) alt_names += ',';
        alt_names += name;
    }
    AddExtension(cert.get(), NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(cert.get(), NID_key_usage, "critical,digitalSignature,keyCertSign");
    AddExtension(cert.get(), NID_ext_key_usage, "serverAuth");
    AddExtension(cert.get(), NID_subject_key_identifier, "hash");
    AddExtension(cert.get(), NID_authority_key_identifier, "keyid:always");
    AddExtension(cert.get(), NID_subject_alt_name, alt_names);
    if (X509_sign(cert.get(), key, EVP_sha256()) <= 0) Fail("X509_sign");
    return cert;
}

std::string ToPem(X509* cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    if (bio == nullptr || PEM_write_bio_X509(bio, cert) != 1) {
        BIO_free(bio);
        Fail("PEM_write_bio_X509");
    }
    char* data = nullptr;
    long size = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<size_t>(size));
    BIO_free(bio);
    return pem;
}

// Waits until `fd` is ready for what the failed SSL call `rc` asked for; false when it
// failed for another reason.
bool WaitForSsl(SSL* ssl, int fd, int rc) {
    int error = SSL_get_error(ssl, rc);
    short events = error == SSL_ERROR_WANT_READ    ? POLLIN
                   : error == SSL_ERROR_WANT_WRITE ? POLLOUT
                                                   : 0;
    if (events == 0) return false;
    pollfd p{fd, events, 0};
    while (::poll(&p, 1, -1) < 0) {
        if (errno != EINTR) return false;
    }
    return true;
}

int ConnectLoopback(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
}

enum class End { kNone, kOrderly, kAbort };

}  // namespace

TlsFront::TlsFront(const MockServer& backend, std::vector<std::string> names)
    : backend_port_(backend.port()) {
    KeyPtr key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
    if (!key) Fail("EC key");
    CertPtr cert = MakeCertificate(key.get(), names);
    ca_file_ = dir_.Write("front-ca.pem", ToPem(cert.get()));

    context_ = SSL_CTX_new(TLS_server_method());
    if (context_ == nullptr) Fail("SSL_CTX_new");
    SSL_CTX_set_min_proto_version(context_, TLS1_2_VERSION);
    // A client that closes without close_notify ends its side in order, like a FIN does
    // on a plain connection; clients commonly do.
    SSL_CTX_set_options(context_, SSL_OP_IGNORE_UNEXPECTED_EOF);
    if (SSL_CTX_use_certificate(context_, cert.get()) != 1 ||
        SSL_CTX_use_PrivateKey(context_, key.get()) != 1) {
        SSL_CTX_free(context_);
        Fail("certificate or key");
    }

    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    if (listen_fd_ < 0 ||
        ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listen_fd_, 1024) != 0) {
        if (listen_fd_ >= 0) ::close(listen_fd_);
        SSL_CTX_free(context_);
        throw std::runtime_error("tls front: socket/bind/listen failed");
    }
    socklen_t length = sizeof address;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    accept_thread_ = std::thread([this] { AcceptLoop(); });
}

TlsFront::~TlsFront() {
    stopping_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);  // wakes the blocked accept
    accept_thread_.join();
    ::close(listen_fd_);
    {
        // Blocked polls see the shutdown and their relays end.
        std::lock_guard lock(mutex_);
        for (auto& conn : conns_) {
            if (conn->tls_fd >= 0) ::shutdown(conn->tls_fd, SHUT_RDWR);
            if (conn->plain_fd >= 0) ::shutdown(conn->plain_fd, SHUT_RDWR);
        }
    }
    for (auto& conn : conns_) {
        if (conn->thread.joinable()) conn->thread.join();
    }
    SSL_CTX_free(context_);
}

std::string TlsFront::url() const { return url_for_host("127.0.0.1"); }

std::string TlsFront::url_for_host(std::string_view host) const {
    return "https://" + std::string(host) + ":" + std::to_string(port_);
}

void TlsFront::CloseFd(int& slot, bool abort) {
    std::lock_guard lock(mutex_);
    if (slot < 0) return;
    if (abort) {
        // With a zero linger time, close sends RST instead of FIN.
        linger no_linger{1, 0};
        ::setsockopt(slot, SOL_SOCKET, SO_LINGER, &no_linger, sizeof no_linger);
    }
    ::close(slot);
    slot = -1;
}

void TlsFront::AcceptLoop() {
    for (;;) {
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (stopping_) {
            if (fd >= 0) ::close(fd);
            return;
        }
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno == EMFILE || errno == ENFILE) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
            return;
        }
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        ++connections_;
        // Join the threads of connections that ended, so a long test does not pile them up.
        for (auto it = conns_.begin(); it != conns_.end();) {
            if ((*it)->finished) {
                (*it)->thread.join();
                std::lock_guard lock(mutex_);
                it = conns_.erase(it);
            } else {
                ++it;
            }
        }
        auto conn = std::make_unique<Conn>();
        conn->tls_fd = fd;
        Conn* raw = conn.get();
        {
            std::lock_guard lock(mutex_);
            conns_.push_back(std::move(conn));
        }
        raw->thread = std::thread([this, raw] { Relay(raw); });
    }
}

void TlsFront::Relay(Conn* conn) {
    // OpenSSL writes to the socket with write(), which raises SIGPIPE when the client has
    // gone; blocked in this thread, the write fails with EPIPE instead.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);

    const int tls = conn->tls_fd;
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(context_), &SSL_free);
    bool handshake_done = false;
    if (ssl && SSL_set_fd(ssl.get(), tls) == 1) {
        SSL_set_accept_state(ssl.get());
        SSL_set_mode(ssl.get(),
                     SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        for (;;) {
            int rc = SSL_do_handshake(ssl.get());
            if (rc == 1) {
                handshake_done = true;
                break;
            }
            if (stopping_ || !WaitForSsl(ssl.get(), tls, rc)) break;
        }
    }
    // Only a verified client reaches the backend.
    int plain = handshake_done ? ConnectLoopback(backend_port_) : -1;
    if (plain >= 0) {
        std::lock_guard lock(mutex_);
        if (stopping_) {
            ::close(plain);
            plain = -1;
        } else {
            conn->plain_fd = plain;
        }
    }

    End tls_end = End::kNone;
    End plain_end = End::kNone;
    bool failed = plain < 0;  // a write failed, or there is nothing to relay to
    std::string to_plain;     // read from the client, not yet sent to the backend
    std::string to_tls;       // read from the backend, not yet sent to the client
    char buffer[16 * 1024];
    while (!failed) {
        bool progress = false;
        short tls_events = 0;
        short plain_events = 0;

        // Client to backend. SSL_read is called until it asks for the socket, so bytes it
        // already holds (SSL_pending) never wait for the fd to turn readable.
        if (tls_end == End::kNone && to_plain.empty()) {
            int n = SSL_read(ssl.get(), buffer, sizeof buffer);
            if (n > 0) {
                to_plain.assign(buffer, static_cast<size_t>(n));
                progress = true;
            } else {
                int error = SSL_get_error(ssl.get(), n);
                if (error == SSL_ERROR_WANT_READ) {
                    tls_events |= POLLIN;
                } else if (error == SSL_ERROR_WANT_WRITE) {
                    tls_events |= POLLOUT;
                } else {
                    tls_end = error == SSL_ERROR_ZERO_RETURN ? End::kOrderly : End::kAbort;
                    progress = true;
                }
            }
        }
        if (!to_plain.empty()) {
            ssize_t n = ::send(plain, to_plain.data(), to_plain.size(), MSG_NOSIGNAL);
            if (n > 0) {
                to_plain.erase(0, static_cast<size_t>(n));
                progress = true;
            } else if (n < 0 && errno == EAGAIN) {
                plain_events |= POLLOUT;
            } else if (n < 0 && errno == EINTR) {
                progress = true;
            } else {
                failed = true;
            }
        }

        // Backend to client.
        if (plain_end == End::kNone && to_tls.empty()) {
            ssize_t n = ::recv(plain, buffer, sizeof buffer, 0);
            if (n > 0) {
                to_tls.assign(buffer, static_cast<size_t>(n));
                progress = true;
            } else if (n == 0) {
                plain_end = End::kOrderly;
                progress = true;
            } else if (errno == EAGAIN) {
                plain_events |= POLLIN;
            } else if (errno == EINTR) {
                progress = true;
            } else {
                plain_end = End::kAbort;
                progress = true;
            }
        }
        if (!to_tls.empty()) {
            // A retry after WANT_WRITE passes the same bytes again, as OpenSSL requires.
            int n = SSL_write(ssl.get(), to_tls.data(), static_cast<int>(to_tls.size()));
            if (n > 0) {
                to_tls.erase(0, static_cast<size_t>(n));
                progress = true;
            } else {
                int error = SSL_get_error(ssl.get(), n);
                if (error == SSL_ERROR_WANT_WRITE) {
                    tls_events |= POLLOUT;
                } else if (error == SSL_ERROR_WANT_READ) {
                    tls_events |= POLLIN;
                } else {
                    failed = true;
                }
            }
        }

        // One side ended: once what it sent is passed on, the other side ends too.
        if (failed || (tls_end != End::kNone && to_plain.empty()) ||
            (plain_end != End::kNone && to_tls.empty()))
            break;
        if (progress) continue;
        pollfd fds[2] = {{tls, tls_events, 0}, {plain, plain_events, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) failed = true;
    }

    // A failed handshake ends in order; after it, a failure on either side is passed on as
    // a reset.
    const bool abort =
        handshake_done && (failed || tls_end == End::kAbort || plain_end == End::kAbort);
    // The backend ended in order: the client gets close_notify (best effort; the socket is
    // non-blocking and the client may be gone).
    if (!abort && handshake_done && tls_end == End::kNone) SSL_shutdown(ssl.get());
    ssl.reset();
    ERR_clear_error();
    CloseFd(conn->plain_fd, abort);
    CloseFd(conn->tls_fd, abort);
    conn->finished = true;
}

}  // namespace tavro::test
