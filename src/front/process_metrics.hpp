#pragma once
// The standard process_* metrics, read from /proc when scraped.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "common/metrics.hpp"

namespace tavro::front {

// The fields of /proc/<pid>/stat that the metrics use, in the units the kernel gives.
struct ProcStat {
    uint64_t user_ticks = 0;    // utime
    uint64_t system_ticks = 0;  // stime
    uint64_t start_ticks = 0;   // starttime, since boot
    uint64_t virtual_bytes = 0;
    uint64_t resident_pages = 0;
};

// The line of /proc/<pid>/stat; nothing when it does not read as one. The command name
// comes in parentheses and may hold blanks and parentheses itself.
std::optional<ProcStat> ParseProcStat(std::string_view text);

// process_cpu_seconds_total, process_start_time_seconds, process_resident_memory_bytes,
// process_virtual_memory_bytes, process_open_fds and process_max_fds of this process; a
// figure that cannot be read is left out.
std::vector<metrics::FamilySnapshot> ProcessFamilies();

}  // namespace tavro::front
