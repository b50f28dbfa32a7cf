#pragma once
// The one logger: every entry goes to standard error as "YYYY/MM/DD HH:MM:SS text\n", and
// entries never interleave. A thread may batch its entries (the workers do): they are kept
// in a buffer of the thread and written with one write(2) when its event loop asks for it,
// whole and in order.
#include <fmt/format.h>

#include <functional>
#include <iterator>
#include <string>
#include <string_view>

namespace tavro {

// Writes one entry; a line feed is added unless the text ends with one.
void LogText(std::string_view text);

// The local time prefix of an entry, without the trailing blank ("2026/12/15 16:10:31").
std::string LogTimestamp();

template <typename... Args>
void Log(fmt::format_string<Args...> format, Args&&... args) {
    // Short entries are formatted without touching the heap.
    fmt::memory_buffer text;
    fmt::format_to(std::back_inserter(text), format, std::forward<Args>(args)...);
    LogText(std::string_view(text.data(), text.size()));
}

// Whether debug entries are written: set whenever a configuration is installed, read
// before each such entry (a relaxed atomic load).
bool IsDebugLog();
void SetDebugLog(bool on);

// Debug entries: the level is asked anew before each line, and the arguments are only
// formatted when the line is written.
template <typename... Args>
void LogDebug(fmt::format_string<Args...> format, Args&&... args) {
    if (IsDebugLog()) Log(format, std::forward<Args>(args)...);
}

// Writes to standard error without a prefix (used by the recovery entry, which frames its
// own lines), in order with the thread's entries.
void WriteStderr(std::string_view bytes);

// From now on this thread's entries are batched. `schedule` is called when the first
// entry goes into an empty batch; it must make FlushThreadLog run on this thread soon (a
// worker posts it to its own event loop, so an entry waits at most for the end of the
// turn). An empty function ends batching, after a flush.
void BatchThreadLog(std::function<void()> schedule);

// Writes this thread's batched entries now.
void FlushThreadLog();

// Writes the batched entries of every thread, for an exit that runs no destructors.
void FlushAllThreadLogs();

// On a signal that ends the process (SIGTERM, SIGINT, SIGQUIT, SIGHUP, and the crash
// signals), the batched entries of every thread are written before the signal takes its
// default course.
void FlushLogOnFatalSignals();

}  // namespace tavro
