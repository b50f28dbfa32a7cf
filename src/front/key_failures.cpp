/*
 * Counts failed key checks per peer in fixed time windows and refuses a peer once its count
 * reaches the limit. RecordFailure opens and fills the windows; Refuses only reads the resulting
 * flag and drops a window that has run out. Both share the map under mutex_, while refused_peers_
 * counts the windows marked refused.
 */
#include "front/key_failures.hpp"

#include <algorithm>

#include "common/ip_network.hpp"
#include "common/log.hpp"
#include "common/text.hpp"

namespace tavro::front {
namespace {

// The entry a peer's failures count under: an IPv4 address as it is, an IPv6 one as its
// /64 ("2001:db8:1:2::/64"), which also names it in the warning line.
std::string CountedAs(std::string_view peer) {
    std::optional<IpAddress> address = IpAddress::Parse(peer);
    if (!address || address->IsV4()) return std::string(peer);
    // One subscriber is given a whole /64 and can pick any address in it.
    std::fill(address->bytes.begin() + 8, address->bytes.end(), uint8_t{0});
    return address->ToString() + "/64";
}

}  // namespace

bool KeyFailureLimiter::Refuses(std::string_view peer, int64_t limit, Clock::time_point now) {
    // While no peer is refused, this answers without parsing the address or taking the lock.
    if (limit <= 0 || refused_peers_.load(std::memory_order_relaxed) == 0) return false;
    const std::string counted = CountedAs(peer);
    std::lock_guard lock(mutex_);
    auto it = windows_.find(counted);
    if (it == windows_.end()) return false;
    if (now - it->second.start >= kWindow) {
        ForgetLocked(it->second);
        windows_.erase(it);
        return false;
    }
    return it->second.refused;
}

void KeyFailureLimiter::RecordFailure(std::string_view peer, int64_t limit, Clock::time_point now) {
    if (limit <= 0) return;
    std::string counted = CountedAs(peer);
    std::lock_guard lock(mutex_);
    // Pruning comes before the insert, because it may erase windows and `it` must stay valid
    // below.
    if (windows_.size() >= prune_at_) PruneLocked(now);
    auto [it, fresh] = windows_.try_emplace(std::move(counted));
    Window& window = it->second;
    // The window runs from its first failure and later ones do not extend it, so a refusal ends
    // kWindow after that start.
    if (fresh || now - window.start >= kWindow) {
        ForgetLocked(window);
        window = Window{now, 0, false};
    }
    if (++window.failures >= limit && !window.refused) {
        window.refused = true;
        refused_peers_.fetch_add(1, std::memory_order_relaxed);
        Log("⚠️ 来自 {} 的密钥验证失败已达 {} 次，{} "
            "秒内拒绝该地址的所有请求",
            Shown(it->first), limit, kWindow.count());
    }
}

size_t KeyFailureLimiter::TrackedPeers() {
    std::lock_guard lock(mutex_);
    return windows_.size();
}

// Call with mutex_ held before a window is erased or overwritten, or refused_peers_ stays too
// high.
void KeyFailureLimiter::ForgetLocked(Window& window) {
    if (window.refused) refused_peers_.fetch_sub(1, std::memory_order_relaxed);
    window.refused = false;
}

void KeyFailureLimiter::PruneLocked(Clock::time_point now) {
    for (auto it = windows_.begin(); it != windows_.end();) {
        if (now - it->second.start >= kWindow) {
            ForgetLocked(it->second);
            it = windows_.erase(it);
        } else {
            ++it;
        }
    }
    // Doubling keeps full scans rare: 1500 windows left put the next one at 3000, 200 left at
    // 1024.
    prune_at_ = std::max<size_t>(1024, windows_.size() * 2);
}

}  // namespace tavro::front
