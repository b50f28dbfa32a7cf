#pragma once
// Failed key checks counted per peer address (an IPv6 peer by its /64), so that the access
// key cannot be guessed by trying: past the limit within a window, every request from that
// address is refused until the window ends.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tavro::front {

class KeyFailureLimiter {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds kWindow{60};

    // Whether requests from `peer` are refused now, with `limit` failures allowed per window
    // (0: never).
    bool Refuses(std::string_view peer, int64_t limit, Clock::time_point now);
    // Counts a failed check; the window starts at a peer's first failure. Writes the one
    // warning line of a window when the peer reaches the limit.
    void RecordFailure(std::string_view peer, int64_t limit, Clock::time_point now);

    // Peers with a window in the table.
    size_t TrackedPeers();

  private:
    struct Window {
        Clock::time_point start;
        int64_t failures = 0;
        bool refused = false;  // counted in refused_peers_
    };
    // Forgets a window, keeping refused_peers_ true.
    void ForgetLocked(Window& window);
    // Drops windows that ended, once the table has grown, so it stays bounded by the peers
    // that failed within the last window.
    void PruneLocked(Clock::time_point now);

    std::mutex mutex_;
    std::unordered_map<std::string, Window> windows_;
    size_t prune_at_ = 1024;
    // Peers at their limit; while there are none, no request takes the lock.
    std::atomic<size_t> refused_peers_{0};
};

}  // namespace tavro::front
