#pragma once
// Bounds on what clients can hold without finishing a request: a time limit on each
// request head, a process-wide budget for bytes of unfinished heads, a time limit on
// connections that stall on their clients, a size limit on request bodies, and a cap on
// open connections that makes room by closing a stalled or the longest-idle connection.
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/intrusive/list.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <utility>

#include "http/exchange.hpp"

namespace tavro::front {

struct ConnectionLimits {
    std::chrono::seconds header_timeout{60};  // zero: none
    size_t header_budget = size_t{64} << 20;  // bytes
    size_t max_connections = 0;
    // No byte moving for this long while waiting on the client closes the connection.
    std::chrono::seconds io_timeout{60};         // zero: none
    uint64_t max_request = uint64_t{256} << 20;  // body bytes; zero: none
};

// The first bytes of every head never count against the budget: no ordinary client sends
// more, so a peer that fills the budget refuses only heads as large as its own.
inline constexpr size_t kFreeHeadBytes = 16 * 1024;

// Waiting on a client with nothing moving for this long marks a connection as one that may
// be closed to make room at the cap.
inline constexpr std::chrono::seconds kStalledAfter{1};

// The open-file limit shared out: a stream holds a client and an upstream socket, so half
// of what remains after a reserve (64 descriptors, or a quarter of a small limit).
size_t DefaultMaxConnections(size_t open_file_limit);

// What all workers share; safe from any thread.
class ConnectionBudget {
  public:
    explicit ConnectionBudget(const ConnectionLimits& limits) : limits_(limits) {}

    const ConnectionLimits& limits() const { return limits_; }

    // Takes `bytes` from the budget for unfinished heads; false (nothing taken) when they
    // do not fit.
    bool ChargeHead(size_t bytes);
    void RefundHead(size_t bytes) { head_bytes_.fetch_sub(bytes, std::memory_order_relaxed); }
    size_t head_bytes() const { return head_bytes_.load(std::memory_order_relaxed); }

    std::atomic<size_t> open_connections{0};
    // Set once the process drains: replies close their connections, nothing is accepted.
    std::atomic<bool> draining{false};

  private:
    const ConnectionLimits limits_;
    std::atomic<size_t> head_bytes_{0};
};

// A connection's place in the budget's count of open connections: taken when the
// connection is accepted, on the accepting thread, and given back when the last owner ends.
// It goes with the socket to the worker that serves the connection.
class CountedConnection {
  public:
    explicit CountedConnection(ConnectionBudget& budget) : budget_(&budget) {
        budget_->open_connections.fetch_add(1, std::memory_order_relaxed);
    }
    CountedConnection(CountedConnection&& other) noexcept
        : budget_(std::exchange(other.budget_, nullptr)) {}
    CountedConnection& operator=(CountedConnection&&) = delete;
    ~CountedConnection() {
        if (budget_ != nullptr) budget_->open_connections.fetch_sub(1, std::memory_order_relaxed);
    }

  private:
    ConnectionBudget* budget_;
};

class ConnectionLease;

// One worker's connections, used on that worker's thread only (the counts excepted). The
// connections the sweep looks at sit in queues ordered by time (heads by when they began,
// connections waiting on their clients by when a byte last moved), so each step of the sweep
// and of making room costs in proportion to what it closes, not to what is open.
class ConnectionTable {
  public:
    using Hook = boost::intrusive::list_member_hook<>;
    // Where an entry waits on its client: moved within kStalledAfter, or stalled longer.
    enum class Waiting { kNo, kMoving, kStalled };
    struct Entry {
        enum class State { kIdle, kHead, kBusy } state = State::kBusy;
        boost::asio::ip::tcp::socket* socket = nullptr;
        ConnectionTable* table = nullptr;
        std::chrono::steady_clock::time_point since;
        // Set when the table closed the connection; its coroutine ends at its next step.
        bool closed_by_table = false;
        // The request being answered, while the connection is busy with one, and its reply.
        const http::Request* request = nullptr;
        http::Reply* reply = nullptr;
        // Whether the connection waits on its client (for body bytes, or for it to take
        // reply bytes), and when a byte last moved while it did.
        bool waiting_on_client = false;
        std::chrono::steady_clock::time_point moved;
        std::list<Entry*>::iterator idle_position;
        // Places in the table's queues: linked into the entry itself, so that entering and
        // leaving one, which a write to the client does, allocates nothing.
        Hook head_hook;
        Hook waiting_hook;
        Waiting waiting = Waiting::kNo;
    };
    using Handle = std::list<Entry>::iterator;

    // Waiting for the first byte of a request: may be closed to make room.
    void SetIdle(Handle entry, std::chrono::steady_clock::time_point now);
    // Reading a request head, which must be complete by the header timeout.
    void SetReadingHead(Handle entry, std::chrono::steady_clock::time_point now);
    void SetBusy(Handle entry);

    // The connection begins or ends waiting on its client (`now` begins the wait), and
    // bytes moved while it waits.
    void StartWaiting(Entry& entry, std::chrono::steady_clock::time_point now);
    void StopWaiting(Entry& entry);
    void Moved(Entry& entry, std::chrono::steady_clock::time_point now);

    // Closes the connection idle for longest; false when none is idle.
    bool CloseLongestIdle();
    // Closes the connection that has stalled on its client for longest; false when none has
    // for kStalledAfter.
    bool CloseLongestStalled(std::chrono::steady_clock::time_point now);
    // Closes every idle connection on which no request has arrived (a drain begins).
    void CloseIdle();
    // Makes every reply being made its connection's last (a drain begins).
    void EndKeepAlive();
    // Cuts every connection that is still answering a request (a drain's deadline): the
    // client sees the connection end without the reply's end. One line per request.
    void CutBusy();
    // Closes every connection whose head is not complete `timeout` after it began.
    void CloseOverdueHeads(std::chrono::steady_clock::time_point now,
                           std::chrono::steady_clock::duration timeout);
    // Closes every connection that has waited on its client `timeout` with nothing moving
    // (zero: none), and counts those stalled for kStalledAfter into stalled_count.
    void SweepStalled(std::chrono::steady_clock::time_point now,
                      std::chrono::steady_clock::duration timeout);

    std::atomic<size_t> idle_count{0};
    // As of the last sweep, less those taken since to make room.
    std::atomic<size_t> stalled_count{0};

  private:
    // Only a lease enters and removes a connection, so that no entry outlives its socket.
    friend class ConnectionLease;
    Handle Add(boost::asio::ip::tcp::socket& socket);
    void Remove(Handle entry);

    void LeaveIdle(Entry& entry);
    void LeaveHeads(Entry& entry);
    void LeaveWaiting(Entry& entry);
    // Moves the connections that have waited kStalledAfter with nothing moving to the
    // stalled queue.
    void MarkStalled(std::chrono::steady_clock::time_point now);
    void Close(Entry& entry);
    // Closes a connection whose coroutine may be writing or about to write: later writes
    // fail at once instead of waiting on the client again.
    void Cut(Entry& entry);

    std::list<Entry> entries_;
    std::list<Entry*> idle_;  // longest idle first
    template <Hook Entry::*hook>
    using Queue = boost::intrusive::list<Entry, boost::intrusive::member_hook<Entry, Hook, hook>>;
    Queue<&Entry::head_hook> heads_;  // reading a head, earliest begun first
    // Waiting on the client, least recently moved first: within kStalledAfter, and longer.
    Queue<&Entry::waiting_hook> moving_;
    Queue<&Entry::waiting_hook> stalled_;
};

// An open connection as its worker holds it: the socket, its entry in the worker's table and
// its place in the count of open connections, all given back together when the connection's
// coroutine ends, however it ends (an exception included). The entry points at the lease's
// own socket, so the table never holds an entry whose socket is gone. Created and ended on
// the worker's thread.
class ConnectionLease {
  public:
    ConnectionLease(ConnectionTable& table, boost::asio::ip::tcp::socket socket,
                    CountedConnection counted);
    // Leaves the table, ends the sending side and closes the socket; the count goes last.
    ~ConnectionLease();
    ConnectionLease(const ConnectionLease&) = delete;
    ConnectionLease& operator=(const ConnectionLease&) = delete;

    boost::asio::ip::tcp::socket& socket() { return socket_; }
    ConnectionTable::Handle entry() const { return entry_; }

  private:
    CountedConnection counted_;
    boost::asio::ip::tcp::socket socket_;
    ConnectionTable& table_;
    ConnectionTable::Handle entry_;
};

}  // namespace tavro::front
