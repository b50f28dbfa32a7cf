// The time limits of the exchanges in flight: one timer, set for the earliest of them.
#include <fmt/format.h>

#include "http/client_core.hpp"

namespace tavro::http::detail {

void ClientCore::Retire(Transfer& t) {
    active_.erase(&t);
    if (t.has_deadline) {
        deadlines_.erase(t.deadline);
        t.has_deadline = false;
        // A timer left set would keep the io_context busy with nothing to do.
        if (deadlines_.empty() && timer_armed_) {
            timer_armed_ = false;
            ++timer_generation_;
            timer_.cancel();
        }
    }
}

void ClientCore::ArmDeadline(Transfer& t) {
    if (t.limit.count() <= 0) return;
    const Clock::time_point at = t.started + t.limit;
    t.deadline = deadlines_.emplace(at, &t);
    t.has_deadline = true;
    // The timer stays set for deadlines that have gone meanwhile (it then finds nothing
    // due) while others are left: re-arming it for every exchange costs a system call.
    if (!timer_armed_ || at < timer_at_) ArmTimer(at);
}

void ClientCore::ArmTimer(Clock::time_point at) {
    timer_armed_ = true;
    timer_at_ = at;
    const uint64_t generation = ++timer_generation_;
    timer_.expires_at(at);
    timer_.async_wait([weak = weak_from_this(), generation](const error_code& ec) {
        auto self = weak.lock();
        if (!self || ec == asio::error::operation_aborted) return;
        if (generation != self->timer_generation_) return;
        self->OnDeadlines();
    });
}

void ClientCore::OnDeadlines() {
    timer_armed_ = false;
    const Clock::time_point now = Clock::now();
    while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
        Transfer* t = deadlines_.begin()->second;
        // The text curl gave for its own limit, which logs and operators know.
        t->Fail(TimeoutError(
            std::chrono::duration_cast<std::chrono::milliseconds>(now - t->started), t->received));
    }
    if (!deadlines_.empty()) ArmTimer(deadlines_.begin()->first);
}

}  // namespace tavro::http::detail
