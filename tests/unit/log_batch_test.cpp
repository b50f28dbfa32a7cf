// Batched log entries: whole, in order, written when the loop asks, when the thread ends
// and when a signal ends the process.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <thread>

#include "common/log.hpp"

namespace tavro {
namespace {

// Drops the time stamps: "YYYY/MM/DD HH:MM:SS text\n" → "text\n".
std::string WithoutStamps(const std::string& captured) {
    std::string out;
    size_t start = 0;
    while (start < captured.size()) {
        size_t end = captured.find('\n', start);
        if (end == std::string::npos) end = captured.size() - 1;
        out += captured.substr(start + 20, end + 1 - (start + 20));
        start = end + 1;
    }
    return out;
}

TEST(LogBatch, EntriesWaitForTheFlushAndKeepTheirOrder) {
    int scheduled = 0;
    testing::internal::CaptureStderr();
    BatchThreadLog([&scheduled] { ++scheduled; });
    Log("first {}", 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "held until the flush";
    testing::internal::CaptureStderr();
    LogText("second\n");
    const std::string big(70 * 1024, 'x');  // larger than a batch: what is held goes first
    Log("{}", big);
    Log("third");
    EXPECT_EQ(scheduled, 1) << "one flush asked for per batch";
    FlushThreadLog();
    Log("fourth");
    EXPECT_EQ(scheduled, 2);
    BatchThreadLog(nullptr);  // ends batching with a flush
    Log("fifth");
    const std::string captured = testing::internal::GetCapturedStderr();
    EXPECT_EQ(WithoutStamps(captured), "first 1\nsecond\n" + big + "\nthird\nfourth\nfifth\n");
}

TEST(LogBatch, AThreadsEntriesAreWrittenWhenItEnds) {
    testing::internal::CaptureStderr();
    std::thread([] {
        BatchThreadLog([] {});
        Log("from a worker");
    }).join();
    EXPECT_EQ(WithoutStamps(testing::internal::GetCapturedStderr()), "from a worker\n");
}

TEST(LogBatchDeathTest, ASignalThatEndsTheProcessWritesTheBatchFirst) {
    EXPECT_EXIT(
        {
            FlushLogOnFatalSignals();
            BatchThreadLog([] {});
            Log("held when the signal came");
            std::raise(SIGTERM);
        },
        testing::KilledBySignal(SIGTERM), "held when the signal came");
}

}  // namespace
}  // namespace tavro
