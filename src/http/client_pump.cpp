// The pump of one exchange: a pooled or new connection, the request written while the
// answer is read, the body handed to the reader with backpressure, and the end, which
// decides whether the connection is pooled.
#include <array>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "http/client_core.hpp"

namespace tavro::http::detail {

asio::awaitable<void> ClientCore::Run(std::shared_ptr<Transfer> t) {
    auto self = shared_from_this();  // the read buffer and the pool stay while this runs
    for (int attempt = 0;; ++attempt) {
        if (t->done()) co_return;
        std::shared_ptr<Connection> conn;
        // Under an address policy, only a connection to an address it allowed will do.
        if (!t->address_policy && attempt == 0) conn = TakeIdle(t->url.origin);
        const bool reused = conn != nullptr;
        if (conn) {
            t->conn = conn;
        } else {
            auto made = co_await Connect(*t);
            if (t->done()) co_return;
            if (!made) {
                t->Fail(made.error());
                co_return;
            }
            conn = *made;
        }
        Outcome outcome = co_await Exchange(*t, conn, reused);
        if (!outcome.retry) co_return;
        // The upstream had closed the pooled connection before it saw the request, so the
        // request goes again on a new one.
        conn->Close();
        t->conn.reset();
    }
}

asio::awaitable<ClientCore::Outcome> ClientCore::Exchange(Transfer& t,
                                                          std::shared_ptr<Connection> shared,
                                                          bool reused) {
    Connection& conn = *shared;
    const std::shared_ptr<Sending> sending = WriteRequest(t, shared);
    // Every way out leaves no write behind on a connection that is kept: closing the socket
    // ends the write, which touches the request's bytes no more.
    struct CloseUnlessSent {
        Connection& conn;
        const Sending& sending;
        ~CloseUnlessSent() {
            if (!sending.done) conn.Close();
        }
    } close_unless_sent{conn, *sending};

    AnswerReader answer(t, t.head_only);
    const ReadEnd read = co_await ReadAnswer(t, conn, answer, *sending, reused);
    if (read == ReadEnd::kRetry) co_return Outcome{true};
    if (read == ReadEnd::kAnswered) co_await Finish(t, conn, answer, *sending);
    co_return Outcome{};
}

// The request goes out while the answer is read: an upstream may answer (a 413, say) before
// it has read all of a large body, and then stop reading or close. Such an early answer is
// the answer, and the connection, its request unfinished, is not reused.
std::shared_ptr<Sending> ClientCore::WriteRequest(Transfer& t,
                                                  const std::shared_ptr<Connection>& shared) {
    auto sending = std::make_shared<Sending>();
    std::array<asio::const_buffer, 2> request = {asio::buffer(t.head), asio::buffer(t.body_out)};
    // The handler holds the connection: its socket must outlive the write.
    auto on_sent = [sending, shared](const error_code& ec, size_t) {
        sending->done = true;
        sending->error = ec;
    };
    if (shared->secure) {
        asio::async_write(*shared->secure, request, std::move(on_sent));
    } else {
        asio::async_write(shared->socket, request, std::move(on_sent));
    }
    return sending;
}

// Reads the head and then the body, handing the body over as it comes.
asio::awaitable<ClientCore::ReadEnd> ClientCore::ReadAnswer(Transfer& t, Connection& conn,
                                                            AnswerReader& answer,
                                                            const Sending& sending, bool reused) {
    // A new answer is read a window at a time until the socket runs dry.
    conn.drained = false;
    bool any = false;
    for (;;) {
        error_code ec;
        const size_t n = co_await Receive(conn, ec);
        if (t.done()) co_return ReadEnd::kEnded;
        if (ec || n == 0) co_return EndOfInput(t, answer, sending, ec, any, reused);
        any = true;
        // Only a retry before any answer would send the head again.
        if (sending.done && !t.head.empty()) std::string().swap(t.head);
        std::string_view input = conn.Unparsed();
        const AnswerVerdict verdict = answer.Put(input);
        conn.Consume(conn.Unparsed().size() - input.size());
        if (t.done()) co_return ReadEnd::kEnded;
        if (verdict == AnswerVerdict::kError) {
            t.Fail(Error{answer.error(), ErrorKind::kProtocol});
            co_return ReadEnd::kEnded;
        }
        if (verdict == AnswerVerdict::kStopped) co_return ReadEnd::kAnswered;
        if (t.headers_done() && !co_await PumpBody(t)) co_return ReadEnd::kEnded;
        if (verdict == AnswerVerdict::kComplete) co_return ReadEnd::kAnswered;
    }
}

// The connection ended or failed (`ec`) before the answer was complete by its framing.
ClientCore::ReadEnd ClientCore::EndOfInput(Transfer& t, AnswerReader& answer,
                                           const Sending& sending, const error_code& ec, bool any,
                                           bool reused) {
    const bool eof = !ec || ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
    if (!any && reused && (eof || ec == asio::error::connection_reset)) return ReadEnd::kRetry;
    if (eof && answer.PutEnd() == AnswerVerdict::kComplete) return ReadEnd::kAnswered;
    if (!any && sending.error) {
        t.Fail(Error{fmt::format("Send failure: {}", sending.error.message()), ErrorKind::kSend});
    } else if (eof) {
        t.Fail(Error{answer.error(), ErrorKind::kReceive});
    } else {
        t.Fail(Error{fmt::format("Recv failure: {}", ec.message()), ErrorKind::kReceive});
    }
    return ReadEnd::kEnded;
}

// Hands what arrived to the reader, holding back while the reader is behind. False: the
// exchange ended meanwhile.
asio::awaitable<bool> ClientCore::PumpBody(Transfer& t) {
    const size_t threshold = settings.pause_threshold;
    for (;;) {
        if (auto decoded = t.Decode(threshold); !decoded) {
            t.Fail(decoded.error());
            co_return false;
        }
        if (!t.body.empty()) t.reader.Wake();
        if (t.body.size() < threshold) co_return true;
        co_await t.pump.Wait();
        if (t.done()) co_return false;
    }
}

// The answer is in: the connection goes back to the pool or is closed, what is left to
// decode is handed over, and the exchange succeeds.
asio::awaitable<void> ClientCore::Finish(Transfer& t, Connection& conn, const AnswerReader& answer,
                                         const Sending& sending) {
    // A write that has just ended may not have reported yet: its handler runs before this
    // continues.
    if (!sending.done) co_await asio::post(io, asio::use_awaitable);
    if (t.done()) co_return;
    std::shared_ptr<Connection> own = std::move(t.conn);
    // A read that filled its room may have left bytes behind in the socket; they would be
    // taken for the next request's answer.
    const bool reusable =
        answer.reusable() && sending.done && !sending.error && !t.address_policy &&
        (conn.drained && !conn.secure ? conn.Unparsed().empty() : !HasStrayInput(conn));
    if (reusable) {
        PutIdle(std::move(own));
    } else {
        conn.Close();
    }
    const size_t threshold = settings.pause_threshold;
    while (!t.done() && !t.encoded.empty()) {
        if (auto decoded = t.Decode(threshold); !decoded) {
            t.Fail(decoded.error());
            co_return;
        }
        if (!t.body.empty()) t.reader.Wake();
        if (t.body.size() >= threshold) co_await t.pump.Wait();
    }
    if (t.done()) co_return;
    if (t.inflater && !t.inflater->ended() && t.received > 0) {
        t.Fail(Error{"Error while processing content unencoding: the compressed body ends early",
                     ErrorKind::kProtocol});
        co_return;
    }
    t.Succeed();
}

}  // namespace tavro::http::detail
