// Failed key checks per peer: the limit, the window from the first failure, and the
// switch that turns it off.
#include "front/key_failures.hpp"

#include <gtest/gtest.h>

#include "front/connections.hpp"

namespace tavro::front {
namespace {

using namespace std::chrono_literals;
using Clock = KeyFailureLimiter::Clock;

TEST(KeyFailureLimiter, RefusesFromTheLimitUntilTheWindowEnds) {
    KeyFailureLimiter limiter;
    const Clock::time_point start(100s);
    testing::internal::CaptureStderr();
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(limiter.Refuses("10.0.0.1", 3, start + 1s * i)) << i;
        limiter.RecordFailure("10.0.0.1", 3, start + 1s * i);
    }
    EXPECT_TRUE(limiter.Refuses("10.0.0.1", 3, start + 30s));
    EXPECT_FALSE(limiter.Refuses("10.0.0.2", 3, start + 30s));
    // More failures within the window write no second warning.
    limiter.RecordFailure("10.0.0.1", 3, start + 31s);
    // The window started at the first failure, not at the last.
    EXPECT_TRUE(limiter.Refuses("10.0.0.1", 3, start + 59s));
    EXPECT_FALSE(limiter.Refuses("10.0.0.1", 3, start + 60s));
    const std::string log = testing::internal::GetCapturedStderr();
    const std::string warning = "⚠️ 来自 10.0.0.1 的密钥验证失败已达 3 次";
    EXPECT_NE(log.find(warning), std::string::npos) << log;
    EXPECT_EQ(log.find(warning), log.rfind(warning));

    // A new window counts from zero.
    limiter.RecordFailure("10.0.0.1", 3, start + 61s);
    EXPECT_FALSE(limiter.Refuses("10.0.0.1", 3, start + 62s));
}

TEST(KeyFailureLimiter, FailuresSpreadOverWindowsNeverAddUp) {
    KeyFailureLimiter limiter;
    Clock::time_point now(1000s);
    for (int i = 0; i < 10; ++i) {
        limiter.RecordFailure("::1", 2, now);
        now += 61s;
        EXPECT_FALSE(limiter.Refuses("::1", 2, now)) << i;
    }
}

// An IPv6 client holds a whole /64, so its failures add up over the /64; IPv4 addresses
// and other /64s keep their own counts.
TEST(KeyFailureLimiter, IPv6PeersCountByTheirSlash64) {
    KeyFailureLimiter limiter;
    const Clock::time_point now(10s);
    testing::internal::CaptureStderr();
    const char* same_64[] = {"2001:db8:1:2::1", "2001:db8:1:2:ffff:ffff:ffff:ffff",
                             "2001:db8:1:2:a:b:c:d"};
    for (const char* peer : same_64) limiter.RecordFailure(peer, 3, now);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("⚠️ 来自 2001:db8:1:2::/64 的密钥验证失败已达 3 次"),
              std::string::npos)
        << log;
    struct Case {
        const char* peer;
        bool refused;
    };
    const Case cases[] = {
        {"2001:db8:1:2::99", true}, {"2001:db8:1:2:1234::", true},
        {"2001:db8:1:3::1", false}, {"2001:db8:1:1:ffff:ffff:ffff:ffff", false},
        {"10.0.0.1", false},
    };
    for (const Case& c : cases) EXPECT_EQ(limiter.Refuses(c.peer, 3, now), c.refused) << c.peer;

    // IPv4 peers (mapped ones arrive as dotted quads) count one address each.
    for (const char* peer : {"192.0.2.1", "192.0.2.2", "192.0.2.3"}) {
        limiter.RecordFailure(peer, 2, now);
    }
    EXPECT_FALSE(limiter.Refuses("192.0.2.4", 2, now));
}

TEST(KeyFailureLimiter, ZeroSwitchesItOff) {
    KeyFailureLimiter limiter;
    const Clock::time_point now(5s);
    for (int i = 0; i < 100; ++i) limiter.RecordFailure("10.0.0.1", 0, now);
    EXPECT_FALSE(limiter.Refuses("10.0.0.1", 0, now));
}

// The table holds at most about twice the peers that failed within the last window.
TEST(KeyFailureLimiter, PeersAreForgottenOnceTheirWindowsEnd) {
    KeyFailureLimiter limiter;
    auto fail = [&](int from, int to, Clock::time_point when) {
        for (int i = from; i < to; ++i) {
            std::string peer = "p";  // (GCC 12 warns falsely about "p" + std::to_string(i))
            peer += std::to_string(i);
            limiter.RecordFailure(peer, 1, when);
        }
    };
    testing::internal::CaptureStderr();
    fail(0, 3000, Clock::time_point(1s));
    EXPECT_EQ(limiter.TrackedPeers(), 3000u);
    EXPECT_TRUE(limiter.Refuses("p2999", 1, Clock::time_point(2s)));
    fail(3000, 4200, Clock::time_point(100s));
    testing::internal::GetCapturedStderr();
    EXPECT_LE(limiter.TrackedPeers(), 1200u);
    EXPECT_FALSE(limiter.Refuses("p0", 1, Clock::time_point(100s)));
    EXPECT_TRUE(limiter.Refuses("p4199", 1, Clock::time_point(100s)));
}

TEST(ConnectionLimits, DefaultCapLeavesRoomForUpstreamSockets) {
    EXPECT_EQ(DefaultMaxConnections(20000), (20000u - 64) / 2);
    EXPECT_EQ(DefaultMaxConnections(1024), (1024u - 64) / 2);
    // A small limit keeps a quarter in reserve instead of 64.
    EXPECT_EQ(DefaultMaxConnections(100), (100u - 25) / 2);
    EXPECT_EQ(DefaultMaxConnections(2), 1u);
}

}  // namespace
}  // namespace tavro::front
