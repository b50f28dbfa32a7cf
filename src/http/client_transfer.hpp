#pragma once
// One exchange of the upstream client (one hop of a request) as both its sides see it: the
// pump that reads the answer from the connection and the caller that reads the body. The
// answer's head and body arrive here through AnswerSink; the body waits in `body` until
// the caller takes it.
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "common/url.hpp"
#include "http/answer_reader.hpp"
#include "http/client.hpp"
#include "http/client_connection.hpp"

namespace tavro::http::detail {

class ClientCore;

// The failures worded once, as curl words them (logs and operators know the texts).
Error ResolveError(const std::string& host);
Error ClosedError();
Error ShutDownError();
Error TimeoutError(std::chrono::milliseconds after, size_t received);

// Suspends a coroutine until woken. Wake posts, so the woken side never runs inside the
// waker's stack.
class Waiter {
  public:
    explicit Waiter(asio::io_context& io) : io_(io) {}
    // (Boost 1.81's any_completion_handler move assignment recurses; swap instead.)
    asio::awaitable<void> Wait() {
        co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
            [this](auto handler) {
                asio::any_completion_handler<void()> stored(std::move(handler));
                handler_.swap(stored);
            },
            asio::use_awaitable);
    }
    void Wake() {
        if (!handler_) return;
        asio::any_completion_handler<void()> handler;
        handler.swap(handler_);
        asio::post(io_, [handler = std::move(handler)]() mutable { std::move(handler)(); });
    }
    void Drop() { handler_ = nullptr; }

  private:
    asio::io_context& io_;
    asio::any_completion_handler<void()> handler_;
};

struct Transfer final : AnswerSink {
    explicit Transfer(asio::io_context& io) : io(io), reader(io), pump(io) {}
    // Only reached without Fail or Succeed when the io_context went first, with the pump
    // still waiting: the books must not keep a pointer to it.
    ~Transfer();

    // Ends the exchange with a failure: its connection is closed, both sides are woken.
    void Fail(Error error);
    // Ends the exchange with its answer (or redirect) complete.
    void Succeed();
    // The reader took bytes: a pump held back by the pause threshold may go on.
    void Resume() { pump.Wake(); }
    // A redirect is kept for Send to follow; any other answer goes to the caller.
    void OnHead(int code, HeaderList& fields) override;
    // Each piece of the body, de-chunked; false once a redirect's body is too long to wait for.
    bool OnBody(std::string_view piece) override;
    void CompleteHeaders(int code, HeaderList& fields);
    // Decodes held encoded bytes while the reader's buffer has room.
    Result<void> Decode(size_t threshold);

    asio::io_context& io;
    std::weak_ptr<ClientCore> core;

    // This hop's request.
    UrlParts url;
    std::string head;           // request line and header fields
    std::string_view body_out;  // not owned: the caller keeps it
    bool head_only = false;     // HEAD: the answer has no body
    bool decoding_allowed = false;
    AddressPolicy address_policy;
    std::chrono::milliseconds limit{0};  // zero: none
    Clock::time_point started;

    // Progress, as two phases: how far the answer is read, and whether the exchange ended.
    enum class Phase {
        kHead,      // no final head yet
        kRedirect,  // a redirect's head is in; its body is read (not handed out)
        kBody,      // the final answer's head is in; its body is handed out
    };
    enum class End { kRunning, kSucceeded, kFailed };
    Phase phase = Phase::kHead;
    End end = End::kRunning;
    bool done() const { return end != End::kRunning; }
    bool headers_done() const { return phase == Phase::kBody; }
    // Done, and the redirect is to be followed.
    bool follow() const { return end == End::kSucceeded && phase == Phase::kRedirect; }
    std::optional<Error> failure;  // set when it ended with a failure
    size_t received = 0;           // body bytes received, for the time limit's text
    std::string refused;           // the first address the policy refused

    int redirect_status = 0;
    std::string location;
    size_t redirect_body = 0;  // past kRedirectBodyLimit it is not waited for

    int status = 0;
    HeaderList headers;
    std::string body;  // received, not yet read
    std::unique_ptr<Inflater> inflater;
    std::string encoded;  // received, not yet decoded

    std::shared_ptr<Connection> conn;
    std::unique_ptr<tcp::resolver> resolver;
    Cancellation::Registration cancel_registration;
    std::multimap<Clock::time_point, Transfer*>::iterator deadline;
    bool has_deadline = false;

    Waiter reader;  // the caller, waiting for headers or body
    Waiter pump;    // the pump, waiting for the reader to take bytes
};

}  // namespace tavro::http::detail
