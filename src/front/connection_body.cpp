#include "front/connection_body.hpp"

// GCC 12 false positives on library code inlined here: Asio's coroutine frames are
// allocated and freed by the frame's own operators, and Beast returns an empty
// boost::optional from content_length_remaining().
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <sys/socket.h>

#include <boost/beast/http/read.hpp>
#include <cerrno>

#include "front/client_io.hpp"

namespace tavro::front {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

// An unread request body up to this size is read and dropped so the connection can be
// kept; a larger one closes the connection instead.
constexpr uint64_t kDrainLimit = 256 * 1024;

}  // namespace

void GoneWatch::Arm() {
    armed_ = true;
    socket_.async_wait(
        tcp::socket::wait_read, [self = shared_from_this()](const boost::system::error_code& ec) {
            self->armed_ = false;
            if (self->stopped_ || ec == asio::error::operation_aborted) return;
            char byte;
            const ssize_t n =
                ::recv(self->socket_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
            const bool again = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
            if (!ec && again) {
                self->Arm();
                return;
            }
            if (!ec && n > 0) return;
            self->stopped_ = true;
            if (auto on_gone = std::move(self->on_gone_)) on_gone();
        });
}

void GoneWatch::Stop() {
    stopped_ = true;
    on_gone_ = nullptr;
    if (armed_) {
        boost::system::error_code ignored;
        socket_.cancel(ignored);
    }
}

void GoneWatches::Tick() {
    const auto now = std::chrono::steady_clock::now();
    while (!queue_.empty() && queue_.front().first <= now) {
        std::shared_ptr<GoneWatch> watch = queue_.front().second.lock();
        queue_.pop_front();
        if (watch && !watch->stopped()) watch->Arm();
    }
    ticking_ = !queue_.empty();
    if (!ticking_) return;
    timer_.expires_after(kArmAfter / 2);
    timer_.async_wait([this](const boost::system::error_code& ec) {
        if (ec) {
            ticking_ = false;
            return;
        }
        Tick();
    });
}

asio::awaitable<Result<std::string>> ConnectionBody::ReadBody() {
    if (read_) co_return Error{"request body already read"};
    read_ = true;
    if (!parser_.is_done()) {
        if (expects_continue_) {
            continue_sent_ = true;
            const boost::system::error_code ec = co_await WriteAll(
                socket_, entry_, asio::buffer(std::string_view("HTTP/1.1 100 Continue\r\n\r\n")));
            if (ec) co_return Error{ec.message()};
        }
        const boost::system::error_code ec = co_await ReadRest();
        if (ec == beast::http::error::body_limit) {
            // Refused here, before the rest is read; the handler's own reply to the
            // failed read is then not sent.
            too_large_ = true;
            reply_.set_keep_alive(false);
            reply_.SetHeader("Content-Type", "text/plain; charset=utf-8");
            co_await reply_.Send(413, kTooLarge);
        }
        if (ec) {
            failed_ = true;
            co_return Error{ec.message(), too_large_ ? ErrorKind::kTooLarge : ErrorKind::kReceive};
        }
    }
    // The reply may take long (a stream): an empty input buffer is not held meanwhile.
    if (buffer_.size() == 0) buffer_.shrink_to_fit();
    co_return std::move(parser_.body);
}

void ConnectionBody::WatchForClientGone(std::function<void()> on_gone) {
    StopWatching();
    watch_ = std::make_shared<GoneWatch>(socket_, std::move(on_gone));
    watches_.Add(watch_);
}

void ConnectionBody::StopWatching() {
    if (!watch_) return;
    watch_->Stop();
    watch_.reset();
}

asio::awaitable<bool> ConnectionBody::FinishForReuse() {
    if (failed_) co_return false;
    if (parser_.is_done()) co_return true;
    // The client still waits for our go-ahead, or the body is too big to skip.
    if (expects_continue_ && !continue_sent_) co_return false;
    auto remaining = parser_.content_length_remaining();
    if (!remaining || *remaining > kDrainLimit) co_return false;
    co_return !co_await ReadRest();
}

asio::awaitable<boost::system::error_code> ConnectionBody::ReadRest() {
    ClientWait wait(entry_);
    while (!parser_.is_done()) {
        auto [ec, n] = co_await beast::http::async_read_some(socket_, buffer_, parser_, kUse);
        if (ec) co_return ec;
        wait.Moved();
    }
    co_return boost::system::error_code();
}

}  // namespace tavro::front
