// The worker's table of connections: which ones the sweep closes (overdue heads, connections
// stalled on their clients) and which one makes room at the cap, as the time goes.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <memory>
#include <vector>

#include "front/connections.hpp"

namespace tavro::front {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A table with `count` connections on unopened sockets (closing one only marks it).
struct Fixture {
    explicit Fixture(size_t count) : budget(ConnectionLimits{}) {
        for (size_t i = 0; i < count; ++i) {
            leases.push_back(std::make_unique<ConnectionLease>(
                table, boost::asio::ip::tcp::socket(io), CountedConnection(budget)));
        }
    }
    ConnectionTable::Entry& at(size_t i) { return *leases[i]->entry(); }
    std::vector<bool> Closed() {
        std::vector<bool> closed;
        for (auto& lease : leases) closed.push_back(lease->entry()->closed_by_table);
        return closed;
    }

    boost::asio::io_context io;
    ConnectionBudget budget;
    ConnectionTable table;
    std::vector<std::unique_ptr<ConnectionLease>> leases;
};

const Clock::time_point t0 = Clock::now();

TEST(ConnectionTableTest, ClosesHeadsOnlyOnceTheyAreOverdue) {
    Fixture f(4);
    f.table.SetReadingHead(f.leases[0]->entry(), t0);
    f.table.SetReadingHead(f.leases[1]->entry(), t0 + 1s);
    f.table.SetReadingHead(f.leases[2]->entry(), t0 + 2s);
    f.table.SetIdle(f.leases[3]->entry(), t0 + 2s);
    // A head that was complete in time no longer counts.
    f.table.SetBusy(f.leases[0]->entry());

    f.table.CloseOverdueHeads(t0 + 10s, 10s);
    EXPECT_EQ(f.Closed(), (std::vector<bool>{false, false, false, false}));
    f.table.CloseOverdueHeads(t0 + 11s, 10s);
    EXPECT_EQ(f.Closed(), (std::vector<bool>{false, true, false, false}));
    // A head begun again (the next request) is timed from its own start.
    f.table.SetIdle(f.leases[2]->entry(), t0 + 11s);
    f.table.SetReadingHead(f.leases[2]->entry(), t0 + 20s);
    f.table.CloseOverdueHeads(t0 + 29s, 10s);
    EXPECT_EQ(f.Closed(), (std::vector<bool>{false, true, false, false}));
    f.table.CloseOverdueHeads(t0 + 30s, 10s);
    EXPECT_EQ(f.Closed(), (std::vector<bool>{false, true, true, false}));
}

TEST(ConnectionTableTest, CutsAndCountsConnectionsStalledOnTheirClients) {
    struct Case {
        const char* name;
        std::chrono::seconds timeout;
        Clock::duration sweep_at;
        std::vector<bool> closed;
        size_t stalled;
    };
    // Waiting since t0, t0+1s and t0+2s; the first has moved again at t0+3s; the fourth does
    // not wait on its client.
    const std::vector<Case> cases = {
        {"too early to stall", 60s, 3500ms, {false, false, false, false}, 2},
        {"every stalled one counts", 60s, 4500ms, {false, false, false, false}, 3},
        {"no time limit", 0s, 100s, {false, false, false, false}, 3},
        {"past the limit", 5s, 6s, {false, true, false, false}, 2},
        {"the moved one later", 5s, 8s, {true, true, true, false}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f(4);
        f.table.StartWaiting(f.at(0), t0);
        f.table.StartWaiting(f.at(1), t0 + 1s);
        f.table.StartWaiting(f.at(2), t0 + 2s);
        f.table.Moved(f.at(0), t0 + 3s);
        f.table.SweepStalled(t0 + c.sweep_at, c.timeout);
        EXPECT_EQ(f.Closed(), c.closed);
        EXPECT_EQ(f.table.stalled_count.load(), c.stalled);
    }
}

TEST(ConnectionTableTest, MakesRoomByCuttingTheLongestStalled) {
    Fixture f(4);
    f.table.StartWaiting(f.at(0), t0);
    f.table.StartWaiting(f.at(1), t0 + 1s);
    f.table.StartWaiting(f.at(2), t0 + 2s);
    f.table.StartWaiting(f.at(3), t0 + 2s);
    // Bytes moved on the oldest: the second is now the longest stalled.
    f.table.Moved(f.at(0), t0 + 3s);
    // One that no longer waits is not taken, however long ago it moved.
    f.table.StopWaiting(f.at(3));
    f.table.SweepStalled(t0 + 3500ms, 0s);
    EXPECT_EQ(f.table.stalled_count.load(), 2u);
    EXPECT_TRUE(f.table.CloseLongestStalled(t0 + 3500ms));
    EXPECT_EQ(f.Closed(), (std::vector<bool>{false, true, false, false}));
    EXPECT_TRUE(f.table.CloseLongestStalled(t0 + 3500ms));
    EXPECT_EQ(f.Closed(), (std::vector<bool>{false, true, true, false}));
    EXPECT_FALSE(f.table.CloseLongestStalled(t0 + 3500ms));
    // Stalled since the sweep: taken all the same.
    EXPECT_TRUE(f.table.CloseLongestStalled(t0 + 4s));
    EXPECT_EQ(f.Closed(), (std::vector<bool>{true, true, true, false}));
    EXPECT_FALSE(f.table.CloseLongestStalled(t0 + 100s));
}

TEST(ConnectionTableTest, AConnectionThatEndsLeavesEveryQueue) {
    Fixture f(2);
    f.table.SetReadingHead(f.leases[0]->entry(), t0);
    f.table.StartWaiting(f.at(0), t0);
    f.table.StartWaiting(f.at(1), t0 + 1s);
    f.leases.erase(f.leases.begin());
    f.table.CloseOverdueHeads(t0 + 100s, 1s);
    f.table.SweepStalled(t0 + 100s, 0s);
    EXPECT_EQ(f.table.stalled_count.load(), 1u);
    EXPECT_TRUE(f.table.CloseLongestStalled(t0 + 100s));
    EXPECT_EQ(f.Closed(), (std::vector<bool>{true}));
}

}  // namespace
}  // namespace tavro::front
