/*
 * Meters each key name in two ways: a bucket of credit for requests and an atomic count of open
 * streams. Both sit in one State per name, found or made under the mutex; the bucket changes with
 * that lock held, the stream count by atomic operations. A slot shares ownership of the State, so
 * giving a stream back needs neither lock nor lookup.
 */
#include "relay/key_limits.hpp"

#include <algorithm>

namespace tavro {

namespace {

constexpr int64_t kMinuteNanoseconds = int64_t{60} * 1'000'000'000;

}  // namespace

KeyLimits::StreamSlot& KeyLimits::StreamSlot::operator=(StreamSlot&& other) noexcept {
    if (this != &other) {
        Release();
        state_ = std::move(other.state_);
    }
    return *this;
}

void KeyLimits::StreamSlot::Release() {
    if (state_) state_->streams.fetch_sub(1, std::memory_order_relaxed);
    // Emptying the slot makes a second call, such as the destructor's after an early Release,
    // count nothing down.
    state_.reset();
}

std::shared_ptr<KeyLimits::State> KeyLimits::StateOf(std::string_view name) {
    auto found = states_.find(std::string(name));
    if (found != states_.end()) return found->second;
    return states_.emplace(std::string(name), std::make_shared<State>()).first->second;
}

std::optional<int64_t> KeyLimits::TakeRequest(std::string_view name, int64_t per_minute,
                                              Clock::time_point now) {
    if (per_minute <= 0) return std::nullopt;
    const int64_t capacity = per_minute * kMinuteNanoseconds;
    std::lock_guard lock(mutex_);
    std::shared_ptr<State> state = StateOf(name);
    // A new name starts with a full bucket. Since now is read before the lock is taken, it may be
    // older than last; it then adds nothing and last stays.
    if (!state->filled) {
        state->filled = true;
        state->credit = capacity;
        state->last = now;
    } else if (now > state->last) {
        // A minute refills any bucket, so longer pauses add no more (and cannot overflow).
        const int64_t elapsed = std::min<int64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(now - state->last).count(),
            kMinuteNanoseconds);
        state->credit = std::min(capacity, state->credit + elapsed * per_minute);
        state->last = now;
    }
    // A lowered limit shrinks a bucket that held more.
    state->credit = std::min(capacity, state->credit);
    if (state->credit >= kMinuteNanoseconds) {
        state->credit -= kMinuteNanoseconds;
        return std::nullopt;
    }
    // Both divisions round up: at 7 per minute and no credit left, 8,571,428,572 ns become 9 s.
    const int64_t wait_nanoseconds =
        (kMinuteNanoseconds - state->credit + per_minute - 1) / per_minute;
    return std::max<int64_t>(1, (wait_nanoseconds + 999'999'999) / 1'000'000'000);
}

KeyLimits::StreamSlot KeyLimits::OpenStream(std::string_view name, int64_t max) {
    std::shared_ptr<State> state;
    {
        std::lock_guard lock(mutex_);
        state = StateOf(name);
    }
    int64_t open = state->streams.load(std::memory_order_relaxed);
    // A failed exchange reloads open, so the limit is tested again and two workers cannot both
    // take the last place.
    do {
        if (max > 0 && open >= max) return {};
    } while (!state->streams.compare_exchange_weak(open, open + 1, std::memory_order_relaxed));
    return StreamSlot(std::move(state));
}

int64_t KeyLimits::OpenStreams(std::string_view name) {
    std::lock_guard lock(mutex_);
    return StateOf(name)->streams.load(std::memory_order_relaxed);
}

KeyLimits& ProcessKeyLimits() {
    static KeyLimits limits;
    return limits;
}

}  // namespace tavro
