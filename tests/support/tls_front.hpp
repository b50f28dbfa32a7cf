#pragma once
// A TLS-terminating front for a MockServer, so that every scripted handler can be reached
// over https.
//
// The front makes its own self-signed certificate (EC P-256, CA:TRUE, so that it can be
// trusted as a root) whose subjectAltName lists the names given, and writes it as PEM to
// ca_file(): a client that trusts that file verifies the front; any other does not.
//
// It listens on 127.0.0.1 with an ephemeral port. Every accepted connection gets a thread
// that completes the TLS handshake, then opens a plain TCP connection to the backend and
// relays bytes both ways. When one side ends, what was read from it is passed on and the
// other side is closed too: an orderly end (close_notify or FIN) as an orderly one, a reset
// as a reset. A connection whose handshake fails never reaches the backend.
//
// The destructor stops accepting, shuts down every open connection and joins all threads.
// Destroy the front before its backend (declare it after the MockServer).
#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/mock_server.hpp"
#include "support/temp_dir.hpp"

struct ssl_ctx_st;

namespace tavro::test {

class TlsFront {
  public:
    // `names` are subjectAltName entries in OpenSSL's notation: "DNS:localhost",
    // "IP:127.0.0.1".
    explicit TlsFront(const MockServer& backend,
                      std::vector<std::string> names = {"DNS:localhost", "IP:127.0.0.1"});
    ~TlsFront();
    TlsFront(const TlsFront&) = delete;
    TlsFront& operator=(const TlsFront&) = delete;

    uint16_t port() const { return port_; }
    std::string url() const;  // "https://127.0.0.1:PORT"
    // "https://HOST:PORT": the same front under another name, which must resolve to
    // 127.0.0.1 (e.g. "localhost").
    std::string url_for_host(std::string_view host) const;
    // The certificate to trust, as a PEM file.
    const std::string& ca_file() const { return ca_file_; }
    size_t connections() const { return connections_.load(); }  // accepted so far

  private:
    struct Conn {
        int tls_fd = -1;    // the client's side; -1 once closed; guarded by mutex_
        int plain_fd = -1;  // the backend's side; likewise
        std::thread thread;
        std::atomic<bool> finished{false};
    };

    void AcceptLoop();
    void Relay(Conn* conn);
    // Closes the fd in `slot` (a reset when `abort`) and sets it to -1, under the mutex.
    void CloseFd(int& slot, bool abort);

    uint16_t backend_port_;
    TempDir dir_;
    std::string ca_file_;
    ssl_ctx_st* context_ = nullptr;
    int listen_fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<size_t> connections_{0};
    std::thread accept_thread_;

    std::mutex mutex_;
    std::list<std::unique_ptr<Conn>> conns_;
};

}  // namespace tavro::test
