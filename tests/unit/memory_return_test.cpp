// When the heap is looked at for memory to give back, and when that memory is worth a trim.
#include "front/memory_return.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tavro::front {
namespace {

constexpr size_t kMiB = size_t{1} << 20;

TEST(MemoryReturn, ATrimPaysOnlyForMuchFreeMemoryStillResident) {
    EXPECT_TRUE(
        ShouldReturnMemory({.resident = 400 * kMiB, .in_use = 50 * kMiB, .free = 300 * kMiB}));
    // Little free, or the free part already given back (resident near what is in use).
    EXPECT_FALSE(
        ShouldReturnMemory({.resident = 400 * kMiB, .in_use = 380 * kMiB, .free = 20 * kMiB}));
    EXPECT_FALSE(
        ShouldReturnMemory({.resident = 60 * kMiB, .in_use = 50 * kMiB, .free = 300 * kMiB}));
}

TEST(MemoryReturn, ASteadyLoadIsLookedAtOnlyEveryHalfMinute) {
    struct Tick {
        size_t connections;
        size_t resident_mib;
        bool look;
    };
    // Ticks of two seconds each.
    const std::vector<Tick> ticks = [] {
        std::vector<Tick> t = {
            {0, 7, false},       // idle, nothing grew
            {5000, 90, true},    // a burst grows the heap
            {9900, 160, true},   // and again
            {9900, 165, false},  // steady
        };
        // Still steady: the backstop looks once fifteen ticks after the last look.
        for (int i = 0; i < 13; ++i) t.push_back({9900, 165, false});
        t.push_back({9900, 165, true});
        t.push_back({9900, 165, false});
        t.push_back({6000, 165, false});  // fewer, but not half of the peak
        t.push_back({4900, 165, true});   // the burst ends
        t.push_back({4900, 165, false});
        t.push_back({1, 165, true});  // falls to half of the new peak
        t.push_back({0, 165, true});  // the last one went
        t.push_back({0, 165, false});
        return t;
    }();
    BurstWatch watch;
    for (size_t i = 0; i < ticks.size(); ++i) {
        EXPECT_EQ(watch.WorthALook(ticks[i].connections, ticks[i].resident_mib * kMiB),
                  ticks[i].look)
            << "tick " << i;
    }
}

}  // namespace
}  // namespace tavro::front
