#pragma once
// One connection of the upstream client: its socket (TLS for https) and its read buffer,
// which grows while answers arrive faster than they are read and shrinks while a stream
// waits between its pieces.
#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

namespace tavro::http::detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

// The most one read takes from a socket; also the step of gzip decoding, so a reader's
// buffer never runs more than this past the pause threshold.
inline constexpr size_t kReadSize = 16 * 1024;
// The most one read takes on a connection whose socket the last read drained.
inline constexpr size_t kWaitRoom = 1024;

// One connection to an upstream: a TCP socket, wrapped in TLS for https.
struct Connection {
    explicit Connection(asio::io_context& io) : socket(io) {}

    tcp::socket& lowest() { return secure ? secure->next_layer() : socket; }
    void Close() {
        error_code ignored;
        lowest().close(ignored);
    }

    tcp::socket socket;  // moved into `secure` for https
    std::unique_ptr<asio::ssl::stream<tcp::socket>> secure;
    // Read, not yet taken by the parser: [begin, end) of `input`.
    std::string_view Unparsed() const { return {input.get() + begin, end - begin}; }
    void Consume(size_t n) {
        begin += n;
        if (begin == end) begin = end = 0;
    }
    // Room for the next read at the end of the input (not cleared: it is written over).
    // A read that found the socket drained means the next one will probably wait, maybe for
    // long: an open stream then holds a small buffer between its chunks, and a burst makes
    // it grow again. A chunked body leaves each chunk's line end unparsed until the next
    // chunk, so leftovers are moved to the front first.
    asio::mutable_buffer Room() {
        if (begin > 0) {
            std::memmove(input.get(), input.get() + begin, end - begin);
            end -= begin;
            begin = 0;
        }
        const size_t want = drained ? kWaitRoom : window;
        size_t resize = 0;
        if (capacity - end < want / 2) {
            resize = std::max(end + want, capacity * 2);
        } else if (drained && capacity > 2 * (end + want)) {
            resize = end + want;
        }
        if (resize > 0) {
            std::unique_ptr<char[]> resized(new char[resize]);
            if (end > 0) std::memcpy(resized.get(), input.get(), end);
            input = std::move(resized);
            capacity = resize;
        }
        return asio::buffer(input.get() + end, std::min(want, capacity - end));
    }
    // Takes the bytes of a read into `Room()`; a read that fills a whole window widens it.
    void Received(size_t n, size_t room) {
        end += n;
        const bool filled = n == room;
        if (filled && !drained && window < kReadSize) window *= 2;
        drained = !filled;
    }

    std::string origin;
    std::unique_ptr<char[]> input;
    size_t capacity = 0;
    size_t begin = 0;
    size_t end = 0;
    // The most one read takes while answers come faster than they are read: it starts
    // small and grows when reads fill it.
    size_t window = 4096;
    bool drained = false;  // the last read took all the socket had
    bool idle = false;
    Clock::time_point idle_since;
};

// Whether the upstream sent anything, or ended the connection, while no request of ours was
// out. Nothing is due between answers, so such bytes would be taken for the next request's
// answer. Does not wait.
bool HasStrayInput(Connection& conn);

// Adds what the next read brings to the connection's input; returns its size.
asio::awaitable<size_t> Receive(Connection& conn, error_code& ec);

}  // namespace tavro::http::detail
