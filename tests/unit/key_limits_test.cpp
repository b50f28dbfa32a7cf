// The limits of client keys: the token bucket on an injected clock, open streams, state
// kept by name; the model-list filter.
#include "relay/key_limits.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "relay/key_rules.hpp"

namespace tavro {
namespace {

using namespace std::chrono_literals;
using Clock = KeyLimits::Clock;

TEST(KeyLimits, BucketStartsFullAndRefillsContinuously) {
    struct Step {
        Clock::duration at;
        std::optional<int64_t> wait;  // nothing: admitted
    };
    struct Case {
        int64_t per_minute;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        // 60 a minute: one a second. The bucket holds 60; the 61st waits a whole second.
        {60, {{0s, {}}, {0s, {}}, {0s, {}}}},
        // 2 a minute: one every 30 s, waits rounded up to whole seconds.
        {2, {{0s, {}}, {0s, {}}, {0s, 30}, {10s, 20}, {29500ms, 1}, {30s, {}}, {30s, 30}}},
        // 7 a minute: 60/7 s = 8.57 s per request, exact in whole nanoseconds.
        {7,
         {{0s, {}},
          {0s, {}},
          {0s, {}},
          {0s, {}},
          {0s, {}},
          {0s, {}},
          {0s, {}},
          {0s, 9},
          {8s, 1},
          {8571428572ns, {}},
          {8571428572ns, 9}}},
        // A long pause refills the bucket only up to its size.
        {1, {{0s, {}}, {0s, 60}, {59s, 1}, {1h, {}}, {1h, 60}}},
    };
    for (const Case& c : cases) {
        KeyLimits limits;
        const Clock::time_point start(1000s);
        for (size_t i = 0; i < c.steps.size(); ++i) {
            EXPECT_EQ(limits.TakeRequest("k", c.per_minute, start + c.steps[i].at), c.steps[i].wait)
                << c.per_minute << " per minute, step " << i;
        }
    }
    KeyLimits limits;
    const Clock::time_point start(0s);
    for (int i = 0; i < 60; ++i) ASSERT_FALSE(limits.TakeRequest("k", 60, start)) << i;
    EXPECT_EQ(limits.TakeRequest("k", 60, start), 1);
    EXPECT_EQ(limits.TakeRequest("k", 60, start + 999ms), 1);
    EXPECT_FALSE(limits.TakeRequest("k", 60, start + 1s));
    // Another name has its own bucket; no limit takes nothing.
    EXPECT_FALSE(limits.TakeRequest("other", 60, start + 1s));
    for (int i = 0; i < 100; ++i) EXPECT_FALSE(limits.TakeRequest("k", 0, start + 1s));
    EXPECT_EQ(limits.TakeRequest("k", 60, start + 1s), 1);
}

TEST(KeyLimits, LoweredLimitShrinksTheBucketAndTimeNeverRunsBack) {
    KeyLimits limits;
    const Clock::time_point start(500s);
    EXPECT_FALSE(limits.TakeRequest("k", 100, start));
    // The same name after a reload with a smaller limit: 99 held, only 3 fit now.
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(limits.TakeRequest("k", 3, start)) << i;
    EXPECT_EQ(limits.TakeRequest("k", 3, start), 20);
    // A thread that read the clock earlier adds no credit and takes none away.
    EXPECT_EQ(limits.TakeRequest("k", 3, start - 10s), 20);
    EXPECT_FALSE(limits.TakeRequest("k", 3, start + 20s));
}

TEST(KeyLimits, StreamsAreCountedUntilTheirSlotGoes) {
    KeyLimits limits;
    KeyLimits::StreamSlot first = limits.OpenStream("k", 2);
    KeyLimits::StreamSlot second = limits.OpenStream("k", 2);
    ASSERT_TRUE(first);
    ASSERT_TRUE(second);
    EXPECT_FALSE(limits.OpenStream("k", 2));
    EXPECT_TRUE(limits.OpenStream("j", 2));  // its own count
    EXPECT_EQ(limits.OpenStreams("k"), 2);
    first.Release();
    EXPECT_EQ(limits.OpenStreams("k"), 1);
    {
        KeyLimits::StreamSlot third = limits.OpenStream("k", 2);
        ASSERT_TRUE(third);
        KeyLimits::StreamSlot moved = std::move(third);
        EXPECT_EQ(limits.OpenStreams("k"), 2);
    }
    EXPECT_EQ(limits.OpenStreams("k"), 1);
    // A limit raised by a reload counts the streams already open; 0 counts without a limit.
    EXPECT_TRUE(limits.OpenStream("k", 0));
    second = KeyLimits::StreamSlot();
    EXPECT_EQ(limits.OpenStreams("k"), 0);
}

TEST(KeyLimits, ThreadsShareOneLimit) {
    KeyLimits limits;
    const Clock::time_point now(100s);
    std::atomic<int> admitted{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                if (!limits.TakeRequest("k", 120, now)) ++admitted;
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(admitted, 120);
}

TEST(KeyRules, ModelListKeepsOnlyTheKeysModels) {
    ClientKey key;
    key.Models = std::vector<std::string>{"gpt-4o-mini", "claude-*"};
    struct Case {
        std::string body, filtered;
    };
    const Case cases[] = {
        {R"({"data":[{"id":"gpt-4o"},{"id":"gpt-4o-mini"},{"id":"claude-3"},{"x":1},"s"],)"
         R"("object":"list"})",
         R"({"data":[{"id":"gpt-4o-mini"},{"id":"claude-3"}],"object":"list"})"},
        {R"({"data":[]})", R"({"data":[]})"},
        // Not a model list: as it came.
        {"not json", "not json"},
        {R"({"error":{"message":"bad key"}})", R"({"error":{"message":"bad key"}})"},
    };
    for (const Case& c : cases) EXPECT_EQ(FilterModelList(key, c.body), c.filtered) << c.body;
    ClientKey all;
    const std::string body = R"({"data":[{"id":"x"}],  "object":"list"})";
    EXPECT_EQ(FilterModelList(all, body), body);
}

}  // namespace
}  // namespace tavro
