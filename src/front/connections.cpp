#include "front/connections.hpp"

#include <algorithm>

#include "common/log.hpp"
#include "common/text.hpp"

namespace tavro::front {

// A limit of 1024 reserves 64 and gives (1024 - 64) / 2 = 480; a limit of 100 reserves 25 and
// gives 37. The result is at least 1.
size_t DefaultMaxConnections(size_t open_file_limit) {
    const size_t reserve = std::min<size_t>(64, open_file_limit / 4);
    return std::max<size_t>(1, (open_file_limit - reserve) / 2);
}

bool ConnectionBudget::ChargeHead(size_t bytes) {
    size_t held = head_bytes_.load(std::memory_order_relaxed);
    do {
        // A failed exchange reloads `held`, so the limit is tested again against what other
        // threads charged meanwhile. A sum equal to the budget still fits.
        if (held + bytes > limits_.header_budget) return false;
    } while (!head_bytes_.compare_exchange_weak(held, held + bytes, std::memory_order_relaxed));
    return true;
}

ConnectionTable::Handle ConnectionTable::Add(boost::asio::ip::tcp::socket& socket) {
    entries_.emplace_back();
    entries_.back().socket = &socket;
    entries_.back().table = this;
    return std::prev(entries_.end());
}

void ConnectionTable::Remove(Handle entry) {
    LeaveIdle(*entry);
    LeaveHeads(*entry);
    LeaveWaiting(*entry);
    entries_.erase(entry);
}

// The entry stores the address of socket_, so socket_ must stay declared, and thus built, before
// entry_.
ConnectionLease::ConnectionLease(ConnectionTable& table, boost::asio::ip::tcp::socket socket,
                                 CountedConnection counted)
    : counted_(std::move(counted)),
      socket_(std::move(socket)),
      table_(table),
      entry_(table.Add(socket_)) {}

ConnectionLease::~ConnectionLease() {
    // Leaving the table comes first, so that no table method finds a closed socket.
    table_.Remove(entry_);
    boost::system::error_code ignored;
    socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
    socket_.close(ignored);
}

void ConnectionTable::SetIdle(Handle entry, std::chrono::steady_clock::time_point now) {
    if (entry->state == Entry::State::kIdle) return;
    LeaveHeads(*entry);
    entry->state = Entry::State::kIdle;
    entry->since = now;
    entry->idle_position = idle_.insert(idle_.end(), &*entry);
    idle_count.fetch_add(1, std::memory_order_relaxed);
}

void ConnectionTable::SetReadingHead(Handle entry, std::chrono::steady_clock::time_point now) {
    LeaveIdle(*entry);
    LeaveHeads(*entry);
    entry->state = Entry::State::kHead;
    entry->since = now;
    // Heads begin in the order of the clock, so the queue stays ordered by `since`.
    if (!entry->closed_by_table) heads_.push_back(*entry);
}

void ConnectionTable::SetBusy(Handle entry) {
    LeaveIdle(*entry);
    LeaveHeads(*entry);
    entry->state = Entry::State::kBusy;
}

void ConnectionTable::StartWaiting(Entry& entry, std::chrono::steady_clock::time_point now) {
    entry.waiting_on_client = true;
    Moved(entry, now);
}

void ConnectionTable::StopWaiting(Entry& entry) {
    entry.waiting_on_client = false;
    LeaveWaiting(entry);
}

void ConnectionTable::Moved(Entry& entry, std::chrono::steady_clock::time_point now) {
    entry.moved = now;
    if (!entry.waiting_on_client || entry.closed_by_table) return;
    // To the back: the queue stays ordered by the time a byte last moved.
    LeaveWaiting(entry);
    moving_.push_back(entry);
    entry.waiting = Waiting::kMoving;
}

// Keeps idle_, idle_count and the state in step. It does nothing for an entry that is not idle, so
// callers need not check.
void ConnectionTable::LeaveIdle(Entry& entry) {
    if (entry.state != Entry::State::kIdle) return;
    idle_.erase(entry.idle_position);
    idle_count.fetch_sub(1, std::memory_order_relaxed);
    entry.state = Entry::State::kBusy;
}

void ConnectionTable::LeaveHeads(Entry& entry) {
    if (entry.head_hook.is_linked()) heads_.erase(heads_.iterator_to(entry));
}

void ConnectionTable::LeaveWaiting(Entry& entry) {
    if (entry.waiting == Waiting::kNo) return;
    auto& queue = entry.waiting == Waiting::kStalled ? stalled_ : moving_;
    queue.erase(queue.iterator_to(entry));
    entry.waiting = Waiting::kNo;
}

void ConnectionTable::MarkStalled(std::chrono::steady_clock::time_point now) {
    while (!moving_.empty() && now - moving_.front().moved >= kStalledAfter) {
        Entry& entry = moving_.front();
        moving_.pop_front();
        entry.waiting = Waiting::kStalled;
        stalled_.push_back(entry);
    }
}

void ConnectionTable::Close(Entry& entry) {
    entry.closed_by_table = true;
    // A closed connection is not looked at again: its coroutine ends at its next step.
    LeaveHeads(entry);
    LeaveWaiting(entry);
    boost::system::error_code ignored;
    // Cancelling wakes the connection's pending wait; its coroutine then closes the socket,
    // so the descriptor is released by its one owner.
    entry.socket->cancel(ignored);
}

void ConnectionTable::Cut(Entry& entry) {
    entry.closed_by_table = true;
    LeaveHeads(entry);
    LeaveWaiting(entry);
    boost::system::error_code ignored;
    entry.socket->shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    entry.socket->cancel(ignored);
}

bool ConnectionTable::CloseLongestStalled(std::chrono::steady_clock::time_point now) {
    MarkStalled(now);
    if (stalled_.empty()) return false;
    Cut(stalled_.front());
    return true;
}

bool ConnectionTable::CloseLongestIdle() {
    while (!idle_.empty()) {
        Entry& entry = *idle_.front();
        LeaveIdle(entry);
        // An entry closed earlier makes no further room, so the next one is tried.
        if (entry.closed_by_table) continue;
        Close(entry);
        return true;
    }
    return false;
}

void ConnectionTable::CloseIdle() {
    // A request already waiting on an idle connection is served, and its answer closes the
    // connection: closing it unread would reset it, and a proxy in front does not send a
    // POST that reached us to another instance.
    for (auto it = idle_.begin(); it != idle_.end();) {
        Entry& entry = **it;
        // Advanced first, because LeaveIdle erases this node from idle_.
        ++it;
        boost::system::error_code ec;
        if (!entry.closed_by_table && entry.socket->available(ec) > 0 && !ec) continue;
        LeaveIdle(entry);
        if (!entry.closed_by_table) Close(entry);
    }
}

void ConnectionTable::EndKeepAlive() {
    for (Entry& entry : entries_) {
        if (entry.reply != nullptr) entry.reply->set_keep_alive(false);
    }
}

void ConnectionTable::CutBusy() {
    for (Entry& entry : entries_) {
        if (entry.closed_by_table || entry.request == nullptr) continue;
        Log("✂️ 排空超时，强制结束请求: {} {} | Client: {}",
            Shown(entry.request->method), Shown(entry.request->path),
            entry.request->client_address);
        // Both directions: writes still to come fail instead of reaching the client.
        Cut(entry);
    }
}

void ConnectionTable::CloseOverdueHeads(std::chrono::steady_clock::time_point now,
                                        std::chrono::steady_clock::duration timeout) {
    while (!heads_.empty() && now - heads_.front().since >= timeout) Close(heads_.front());
}

void ConnectionTable::SweepStalled(std::chrono::steady_clock::time_point now,
                                   std::chrono::steady_clock::duration timeout) {
    MarkStalled(now);
    // A time limit is whole seconds, so every connection past it has stalled too.
    while (timeout.count() > 0 && !stalled_.empty() && now - stalled_.front().moved >= timeout) {
        Cut(stalled_.front());
    }
    stalled_count.store(stalled_.size(), std::memory_order_relaxed);
}

}  // namespace tavro::front
