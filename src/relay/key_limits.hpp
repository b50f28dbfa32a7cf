#pragma once
// The limits of client keys, kept by key name for the whole process: a reload that keeps a
// key's name keeps its bucket and its open streams, and every worker thread draws on the
// same ones, so a key's limit is one limit per instance however many workers there are.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tavro {

class KeyLimits {
    struct State;

  public:
    using Clock = std::chrono::steady_clock;

    // One of a key's open streams, given back when it goes.
    class StreamSlot {
      public:
        StreamSlot() = default;
        StreamSlot(StreamSlot&& other) noexcept : state_(std::move(other.state_)) {}
        StreamSlot& operator=(StreamSlot&& other) noexcept;
        ~StreamSlot() { Release(); }
        explicit operator bool() const { return state_ != nullptr; }
        void Release();

      private:
        friend class KeyLimits;
        explicit StreamSlot(std::shared_ptr<State> state) : state_(std::move(state)) {}
        std::shared_ptr<State> state_;
    };

    // Takes one request from the key's bucket, which holds `per_minute` requests when full
    // and refills continuously at that rate. Nothing when the request may go; otherwise
    // the whole seconds (rounded up) until the bucket holds one again.
    std::optional<int64_t> TakeRequest(std::string_view name, int64_t per_minute,
                                       Clock::time_point now);
    // One of the key's `max` streams; an empty slot when all of them are open.
    StreamSlot OpenStream(std::string_view name, int64_t max);
    // The key's streams open now.
    int64_t OpenStreams(std::string_view name);

  private:
    struct State {
        // Credit in nanoseconds times requests per minute: one request costs a minute's
        // worth of nanoseconds and each nanosecond adds `per_minute`, so the arithmetic is
        // exact in whole numbers.
        int64_t credit = 0;
        Clock::time_point last{};
        bool filled = false;
        std::atomic<int64_t> streams{0};
    };
    std::shared_ptr<State> StateOf(std::string_view name);

    // Held for a lookup and a few additions only. The table keeps a name for the life of
    // the process: its size is the number of key names ever configured.
    std::mutex mutex_;
    std::unordered_map<std::string, std::shared_ptr<State>> states_;
};

// The process's one table.
KeyLimits& ProcessKeyLimits();

}  // namespace tavro
