#include "common/log.hpp"

#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>

namespace tavro {
namespace {

constexpr size_t kTimestampSize = 19;  // "YYYY/MM/DD HH:MM:SS"
constexpr size_t kBatchCapacity = 64 * 1024;
constexpr size_t kMaxBatches = 256;

std::mutex& WriteMutex() {
    static std::mutex m;
    return m;
}

void WriteAll(const char* p, size_t left) {
    while (left > 0) {
        ssize_t n = ::write(STDERR_FILENO, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
}

void WriteLocked(std::string_view bytes) {
    std::lock_guard lock(WriteMutex());
    WriteAll(bytes.data(), bytes.size());
}

// The entries of one thread that are not written yet. The bytes never move, so that the
// signal flush can read them while the thread is stopped anywhere.
struct Batch {
    std::array<char, kBatchCapacity> bytes;
    std::atomic<size_t> used{0};
    std::function<void()> schedule;
    bool flush_scheduled = false;
};

// Every batch in use, for the signal flush.
std::array<std::atomic<Batch*>, kMaxBatches> all_batches{};

void Register(Batch* batch) {
    for (auto& slot : all_batches) {
        Batch* empty = nullptr;
        if (slot.compare_exchange_strong(empty, batch)) return;
    }
}

void Unregister(Batch* batch) {
    for (auto& slot : all_batches) {
        Batch* expected = batch;
        if (slot.compare_exchange_strong(expected, nullptr)) return;
    }
}

void WriteBatch(Batch& batch) {
    const size_t used = batch.used.load(std::memory_order_acquire);
    if (used == 0) return;
    WriteLocked(std::string_view(batch.bytes.data(), used));
    batch.used.store(0, std::memory_order_release);
}

// The batch of this thread, while it batches; ends with the thread, after a last flush.
struct ThreadBatch {
    std::unique_ptr<Batch> batch;
    ~ThreadBatch() {
        if (!batch) return;
        WriteBatch(*batch);
        Unregister(batch.get());
    }
};
thread_local ThreadBatch this_thread;

// The time stamp text, made once a second per thread.
struct TimestampCache {
    std::time_t second = -1;
    char text[kTimestampSize + 1] = {};
};
thread_local TimestampCache timestamp_cache;

std::string_view CurrentTimestamp() {
    const std::time_t now = std::time(nullptr);
    TimestampCache& cache = timestamp_cache;
    if (now != cache.second) {
        std::tm local{};
        localtime_r(&now, &local);
        std::strftime(cache.text, sizeof cache.text, "%Y/%m/%d %H:%M:%S", &local);
        cache.second = now;
    }
    return std::string_view(cache.text, std::strlen(cache.text));
}

// Appends the pieces of one entry to the thread's batch; false when batching is off or the
// entry is larger than a batch (it is then written on its own).
bool AddToBatch(std::initializer_list<std::string_view> pieces) {
    Batch* batch = this_thread.batch.get();
    if (batch == nullptr || !batch->schedule) return false;
    size_t size = 0;
    for (std::string_view piece : pieces) size += piece.size();
    size_t used = batch->used.load(std::memory_order_relaxed);
    if (used + size > kBatchCapacity) {
        WriteBatch(*batch);
        used = 0;
        if (size > kBatchCapacity) return false;
    }
    for (std::string_view piece : pieces) {
        std::memcpy(batch->bytes.data() + used, piece.data(), piece.size());
        used += piece.size();
    }
    batch->used.store(used, std::memory_order_release);
    if (!batch->flush_scheduled) {
        batch->flush_scheduled = true;
        batch->schedule();
    }
    return true;
}

// write(2) is all this does, so that a signal handler may call it; a batch being appended
// to at this moment loses at most the entry in progress.
void WriteEveryBatch() {
    for (auto& slot : all_batches) {
        Batch* batch = slot.load(std::memory_order_acquire);
        if (batch == nullptr) continue;
        const size_t used = batch->used.load(std::memory_order_acquire);
        WriteAll(batch->bytes.data(), used);
        batch->used.store(0, std::memory_order_release);
    }
}

extern "C" void FlushOnSignal(int signal_number) {
    WriteEveryBatch();
    // The handler was reset to the default on entry: raising again ends the process the
    // way the signal would have. A crash signal comes back by itself on return.
    if (signal_number == SIGTERM || signal_number == SIGINT || signal_number == SIGQUIT ||
        signal_number == SIGHUP || signal_number == SIGABRT) {
        std::raise(signal_number);
    }
}

std::atomic<bool> debug_log{false};

}  // namespace

bool IsDebugLog() { return debug_log.load(std::memory_order_relaxed); }

void SetDebugLog(bool on) { debug_log.store(on, std::memory_order_relaxed); }

std::string LogTimestamp() { return std::string(CurrentTimestamp()); }

void LogText(std::string_view text) {
    const bool ends_line = !text.empty() && text.back() == '\n';
    const std::string_view stamp = CurrentTimestamp();
    if (AddToBatch({stamp, " ", text, ends_line ? "" : "\n"})) return;
    std::string entry;
    entry.reserve(stamp.size() + text.size() + 2);
    entry += stamp;
    entry += ' ';
    entry += text;
    if (!ends_line) entry += '\n';
    WriteLocked(entry);
}

void WriteStderr(std::string_view bytes) {
    if (AddToBatch({bytes})) return;
    WriteLocked(bytes);
}

void BatchThreadLog(std::function<void()> schedule) {
    ThreadBatch& mine = this_thread;
    if (!schedule) {
        if (mine.batch) {
            WriteBatch(*mine.batch);
            mine.batch->schedule = nullptr;
            mine.batch->flush_scheduled = false;
        }
        return;
    }
    if (!mine.batch) {
        mine.batch = std::make_unique<Batch>();
        Register(mine.batch.get());
    }
    mine.batch->schedule = std::move(schedule);
    mine.batch->flush_scheduled = false;
}

void FlushThreadLog() {
    Batch* batch = this_thread.batch.get();
    if (batch == nullptr) return;
    batch->flush_scheduled = false;
    WriteBatch(*batch);
}

void FlushAllThreadLogs() {
    std::lock_guard lock(WriteMutex());
    WriteEveryBatch();
}

void FlushLogOnFatalSignals() {
    struct sigaction action {};
    action.sa_handler = FlushOnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND;
    for (int signal_number : {SIGTERM, SIGINT, SIGQUIT, SIGHUP, SIGABRT}) {
        sigaction(signal_number, &action, nullptr);
    }
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // Under a sanitizer its own crash report matters more.
    for (int signal_number : {SIGSEGV, SIGBUS, SIGFPE, SIGILL}) {
        sigaction(signal_number, &action, nullptr);
    }
#endif
}

}  // namespace tavro
