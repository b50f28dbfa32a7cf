#pragma once
// The upstream client's engine, kept inside http/. It speaks HTTP/1.1 itself, on the
// worker's io_context: one coroutine per exchange (a "pump") connects or takes a pooled
// connection, writes the request while it reads the answer (AnswerReader: the head
// leniently, as sent, the body framed by Beast's parser), and hands the body to the reader
// through a buffer. Its parts, one file each:
//   client.cpp             Send with its redirects, and the start of each hop
//   client_pump.cpp        the pump: write, read the answer, hand the body over, finish
//   client_connect.cpp     resolve, connect, TLS
//   client_pool.cpp        idle connections
//   client_deadlines.cpp   the time limits, on one timer
//   client_transfer.*      one exchange as the pump and the reader share it
//   client_connection.*    a connection and its read buffer
// Rules kept here:
// - Everything that ends an exchange (its end, a failure, the time limit, the client going
//   away) goes through Transfer::Fail or Transfer::Succeed, which wake both sides; the pump
//   re-checks `done()` after every wait.
// - A connection goes back to the pool only when its request was all sent, its answer was
//   read to the end and nothing followed it; it is looked at again, without waiting, before
//   it is reused. Exchanges under an address policy never share connections.
// Redirects are followed by Send, one transfer per hop: only we know which headers are
// credentials, and the time limit is a deadline over the whole chain.
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/url.hpp"
#include "http/answer_reader.hpp"
#include "http/client.hpp"
#include "http/client_connection.hpp"
#include "http/client_transfer.hpp"

namespace tavro::http::detail {

// How the write of one request went; its handler may outlive the exchange.
struct Sending {
    bool done = false;
    error_code error;
};

class ClientCore : public std::enable_shared_from_this<ClientCore> {
  public:
    ClientCore(asio::io_context& io, ClientSettings settings)
        : io(io), settings(std::move(settings)), timer_(io) {}
    ~ClientCore() { Shutdown(); }

    // One hop: `limit` bounds it (zero: no limit); credentials go only to the first origin.
    Result<std::shared_ptr<Transfer>> Start(const UpstreamRequest& request,
                                            std::chrono::milliseconds limit, bool same_origin);
    // Ends every exchange in flight and closes the pool.
    void Shutdown();
    // The exchange ended: it leaves the books.
    void Retire(Transfer& t);

    asio::io_context& io;
    const ClientSettings settings;

  private:
    struct Outcome {
        bool retry = false;  // a reused connection turned out closed before answering
    };

    // How reading an answer ended.
    enum class ReadEnd {
        kAnswered,  // the answer (or as much of a redirect's as is worth reading) is in
        kRetry,     // a reused connection turned out closed before answering
        kEnded,     // the exchange ended meanwhile, or failed
    };

    // The pump of one exchange (client_pump.cpp): a connection, then the exchange on it.
    asio::awaitable<void> Run(std::shared_ptr<Transfer> t);
    asio::awaitable<Outcome> Exchange(Transfer& t, std::shared_ptr<Connection> conn, bool reused);
    std::shared_ptr<Sending> WriteRequest(Transfer& t, const std::shared_ptr<Connection>& conn);
    asio::awaitable<ReadEnd> ReadAnswer(Transfer& t, Connection& conn, AnswerReader& answer,
                                        const Sending& sending, bool reused);
    ReadEnd EndOfInput(Transfer& t, AnswerReader& answer, const Sending& sending,
                       const error_code& ec, bool any, bool reused);
    asio::awaitable<bool> PumpBody(Transfer& t);
    asio::awaitable<void> Finish(Transfer& t, Connection& conn, const AnswerReader& answer,
                                 const Sending& sending);

    // A new connection (client_connect.cpp): resolve, connect, TLS.
    asio::awaitable<Result<std::shared_ptr<Connection>>> Connect(Transfer& t);
    asio::awaitable<Result<std::vector<tcp::endpoint>>> Resolve(Transfer& t);
    asio::awaitable<Result<void>> ConnectSocket(Transfer& t, Connection& conn,
                                                const std::vector<tcp::endpoint>& endpoints);
    asio::awaitable<Result<void>> Handshake(Transfer& t, Connection& conn);

    Result<void> BuildHead(Transfer& t, const UpstreamRequest& request, bool same_origin) const;

    // The pool (client_pool.cpp).
    std::shared_ptr<Connection> TakeIdle(const std::string& origin);
    void PutIdle(std::shared_ptr<Connection> conn);
    // The deadlines (client_deadlines.cpp): one timer for all of them.
    void ArmDeadline(Transfer& t);
    void ArmTimer(Clock::time_point at);
    void OnDeadlines();
    Result<asio::ssl::context*> TlsContext();

    asio::steady_timer timer_;
    bool timer_armed_ = false;
    Clock::time_point timer_at_;
    uint64_t timer_generation_ = 0;
    std::multimap<Clock::time_point, Transfer*> deadlines_;
    std::unordered_set<Transfer*> active_;
    // Oldest first; one list over all origins, as the idle cap is one over all of them.
    std::vector<std::shared_ptr<Connection>> idle_;
    std::unique_ptr<asio::ssl::context> tls_;
    bool shut_down_ = false;
};

}  // namespace tavro::http::detail
