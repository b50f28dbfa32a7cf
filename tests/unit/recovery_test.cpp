// The recovery step: a failure escaping a handler becomes a 500 with an empty body (when
// nothing was sent yet), a red log entry and a closed connection.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>
#include <stdexcept>

#include "front/routes.hpp"

namespace tavro::front {
namespace {

namespace asio = boost::asio;

// Wraps handlers that throw in WithRecovery and checks what reaches the client, what is logged and
// whether the connection may be reused. The transport collects written bytes in a string, and
// RunChain runs one request to its end and returns the stderr text. The expected outcome depends
// on two things: whether a reply had begun, and whether the failure means that the client is gone.
// In the tests that check it, keep_alive() must be false afterwards.
struct CapturingTransport : http::ReplyTransport {
    std::string written;
    asio::awaitable<bool> Write(std::string_view head, std::string_view body,
                                std::string_view tail) override {
        // The three pieces are joined in sending order, so the tests can compare the reply as one
        // text. Returning true reports a successful write.
        written.append(head).append(body).append(tail);
        co_return true;
    }
};

// Carries an Authorization value so that a test can check that the key does not reach the log.
http::Request SampleRequest() {
    http::Request request;
    request.method = "POST";
    request.path = request.raw_path = "/v1/chat/completions";
    request.headers = {{"Host", "relay"}, {"Authorization", "Bearer secret"}};
    return request;
}

// Chain, reply and request are held by reference, which works because io.run() finishes the
// coroutine before this function returns.
std::string RunChain(const Chain& chain, http::Reply& reply, http::Request& request) {
    asio::io_context io;
    testing::internal::CaptureStderr();
    auto done = asio::co_spawn(io, WithRecovery(request, reply, chain), asio::use_future);
    io.run();
    // Rethrows whatever escapes WithRecovery, so a normal return also shows that the failure was
    // contained.
    done.get();
    return testing::internal::GetCapturedStderr();
}

TEST(Recovery, FailureBeforeReplyGives500AndRedEntry) {
    CapturingTransport transport;
    http::Reply reply(transport, true);
    http::Request request = SampleRequest();
    std::string log = RunChain(
        [](http::Request&, http::Reply& r) -> asio::awaitable<void> {
            // Setting a header sends nothing yet, so the 500 can still be written.
            r.SetHeader("X-Partial", "1");
            throw std::runtime_error("index out of range");
            // Never reached, but it makes the lambda a coroutine. Without it the exception would
            // leave the call itself instead of the awaited work.
            co_return;
        },
        reply, request);
    EXPECT_TRUE(transport.written.starts_with("HTTP/1.1 500 Internal Server Error\r\n"));
    EXPECT_NE(transport.written.find("Content-Length: 0\r\n"), std::string::npos);
    EXPECT_NE(transport.written.find("Connection: close\r\n"), std::string::npos);
    // Ending with the blank line after the headers means that no body follows, in line with the
    // zero Content-Length.
    EXPECT_TRUE(transport.written.ends_with("\r\n\r\n"));
    EXPECT_FALSE(reply.keep_alive());
    // The whole entry sits between the escape code for red and the reset code checked last, so
    // later output is not coloured.
    EXPECT_TRUE(log.starts_with("\n\n\x1b[31m")) << log;
    EXPECT_NE(log.find("[Recovery] "), std::string::npos);
    EXPECT_NE(log.find(" panic recovered:\nindex out of range\n"), std::string::npos);
    EXPECT_NE(log.find("std::runtime_error"), std::string::npos);
    EXPECT_TRUE(log.ends_with("\x1b[0m\n"));
}

// Once the 200 is out, a second status line would corrupt the stream, so the failure shows in
// keep_alive() alone.
TEST(Recovery, FailureAfterReplyBeganWritesNothingMore) {
    CapturingTransport transport;
    http::Reply reply(transport, true);
    http::Request request = SampleRequest();
    RunChain(
        [](http::Request&, http::Reply& r) -> asio::awaitable<void> {
            co_await r.Send(200, "done");
            throw std::logic_error("late");
        },
        reply, request);
    EXPECT_TRUE(transport.written.starts_with("HTTP/1.1 200 OK\r\n"));
    EXPECT_EQ(transport.written.find("500"), std::string::npos);
    EXPECT_FALSE(reply.keep_alive());
}

TEST(Recovery, BrokenConnectionLogsTheHeadWithoutTheKey) {
    CapturingTransport transport;
    http::Reply reply(transport, true);
    http::Request request = SampleRequest();
    std::string log = RunChain(
        [](http::Request&, http::Reply&) -> asio::awaitable<void> {
            // A plain runtime_error has no error code, so the broken connection is recognized by
            // its text.
            throw std::runtime_error("write tcp: broken pipe");
            co_return;
        },
        reply, request);
    // No 500 is attempted, because nobody is left to read it.
    EXPECT_TRUE(transport.written.empty());
    // The request head follows the error text in the log, and the Authorization value is replaced
    // by a single *.
    EXPECT_NE(log.find("write tcp: broken pipe\nPOST /v1/chat/completions HTTP/1.1\r\n"),
              std::string::npos);
    EXPECT_NE(log.find("Authorization: *\r\n"), std::string::npos);
    EXPECT_EQ(log.find("secret"), std::string::npos);
    EXPECT_EQ(log.find("[Recovery]"), std::string::npos);
}

// A system error is read by its code, whatever its text says.
TEST(Recovery, SystemErrorsAreReadByTheirCode) {
    struct Case {
        boost::system::error_code code;
        bool client_gone;
    };
    // Two codes mean that the client is gone; invalid_argument is an ordinary failure and must
    // take the 500 path.
    for (const Case& c :
         {Case{asio::error::broken_pipe, true}, Case{asio::error::connection_reset, true},
          Case{asio::error::invalid_argument, false}}) {
        SCOPED_TRACE(c.code.message());
        CapturingTransport transport;
        http::Reply reply(transport, true);
        http::Request request = SampleRequest();
        std::string log = RunChain(
            [&c](http::Request&, http::Reply&) -> asio::awaitable<void> {
                // All three errors carry the same "write" prefix, so what differs between the
                // cases comes from the code.
                throw boost::system::system_error(c.code, "write");
                co_return;
            },
            reply, request);
        // Each check compares against client_gone, so it covers both directions: a lost client
        // gets no bytes and a logged head, the other failure gets a reply and a [Recovery] entry.
        EXPECT_EQ(transport.written.empty(), c.client_gone);
        EXPECT_EQ(log.find("[Recovery]") == std::string::npos, c.client_gone) << log;
        EXPECT_EQ(log.find("POST /v1/chat/completions HTTP/1.1\r\n") != std::string::npos,
                  c.client_gone)
            << log;
        // The connection is given up in all three cases, also when a complete 500 was sent.
        EXPECT_FALSE(reply.keep_alive());
    }
}

}  // namespace
}  // namespace tavro::front
