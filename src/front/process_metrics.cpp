/*
 * Builds the process figures for one scrape from /proc, sysconf and getrlimit, keeping nothing
 * between calls. ProcessFamilies reads the stat line, has ParseProcStat pick five numbers out of
 * it, and converts ticks and pages to seconds and bytes. The CPU, start time and memory figures
 * depend on that line; the descriptor count and limit are gathered on their own, so they can
 * appear without it.
 */
#include "front/process_metrics.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>

namespace tavro::front {

namespace {

std::optional<std::string> ReadProcFile(const char* path) {
    std::ifstream in(path);
    if (!in) return std::nullopt;
    std::ostringstream text;
    // Read to the end of the stream, since files under /proc report a size of 0.
    text << in.rdbuf();
    return text.str();
}

// The whole text must be digits: "12" gives 12, while "", "-1" and "12kB" give nothing, as does a
// value too large for 64 bits.
std::optional<uint64_t> ParseCount(std::string_view text) {
    uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// The "btime" line of /proc/stat: when the system booted, in seconds since the epoch.
std::optional<uint64_t> BootTime() {
    std::optional<std::string> stat = ReadProcFile("/proc/stat");
    if (!stat) return std::nullopt;
    std::istringstream lines(*stat);
    for (std::string line; std::getline(lines, line);) {
        // The blank belongs to the prefix, so dropping six characters leaves just the number.
        if (line.starts_with("btime ")) return ParseCount(std::string_view(line).substr(6));
    }
    return std::nullopt;
}

metrics::FamilySnapshot Figure(std::string_view name, std::string_view help, metrics::Kind kind,
                               double value) {
    metrics::FamilySnapshot family;
    family.name = name;
    family.help = help;
    family.kind = kind;
    family.series.push_back(metrics::Series{.value = value});
    return family;
}

}  // namespace

std::optional<ProcStat> ParseProcStat(std::string_view text) {
    // Searching from the end skips a ")" inside the command name: in "7 (a) b) S 1" the fields
    // begin at S.
    const size_t name_end = text.rfind(')');
    if (name_end == std::string_view::npos) return std::nullopt;
    // Fields from the state (the third) on, split at blanks.
    std::vector<std::string_view> fields;
    std::string_view rest = text.substr(name_end + 1);
    while (!rest.empty()) {
        const size_t start = rest.find_first_not_of(" \n");
        if (start == std::string_view::npos) break;
        rest.remove_prefix(start);
        const size_t end = rest.find_first_of(" \n");
        // With no blank left, end is npos and substr takes the rest, so a last field without a
        // newline counts too.
        fields.push_back(rest.substr(0, end));
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    }
    // utime, stime, starttime, vsize and rss are fields 14, 15, 22, 23 and 24.
    auto field = [&fields](size_t number) -> std::optional<uint64_t> {
        // The state, field 3, sits at index 0, so utime, field 14, is fields[11]. Parsing on
        // request passes over fields that may be negative, such as tpgid, which ParseCount would
        // refuse.
        if (number - 3 >= fields.size()) return std::nullopt;
        return ParseCount(fields[number - 3]);
    };
    auto user = field(14), system = field(15), start = field(22), vsize = field(23),
         rss = field(24);
    if (!user || !system || !start || !vsize || !rss) return std::nullopt;
    return ProcStat{*user, *system, *start, *vsize, *rss};
}

std::vector<metrics::FamilySnapshot> ProcessFamilies() {
    using metrics::Kind;
    std::vector<metrics::FamilySnapshot> out;
    const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    std::optional<std::string> stat_text = ReadProcFile("/proc/self/stat");
    std::optional<ProcStat> stat = stat_text ? ParseProcStat(*stat_text) : std::nullopt;
    // sysconf gives -1 on failure, and ticks is a divisor below.
    if (stat && ticks > 0) {
        out.push_back(Figure("process_cpu_seconds_total", "Total user and system CPU time spent.",
                             Kind::kCounter,
                             static_cast<double>(stat->user_ticks + stat->system_ticks) / ticks));
        // starttime counts from boot: with btime 1700000000, 12345 ticks at 100 a second give
        // 1700000123.45.
        if (std::optional<uint64_t> boot = BootTime()) {
            out.push_back(Figure(
                "process_start_time_seconds",
                "Start time of the process since the Unix epoch in seconds.", Kind::kGauge,
                static_cast<double>(*boot) + static_cast<double>(stat->start_ticks) / ticks));
        }
        out.push_back(Figure("process_virtual_memory_bytes", "Virtual memory size in bytes.",
                             Kind::kGauge, static_cast<double>(stat->virtual_bytes)));
        out.push_back(Figure("process_resident_memory_bytes", "Resident memory size in bytes.",
                             Kind::kGauge,
                             static_cast<double>(stat->resident_pages) *
                                 static_cast<double>(sysconf(_SC_PAGESIZE))));
    }
    std::error_code ec;
    size_t open = 0;
    for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end;
         it.increment(ec)) {
        ++open;
    }
    // After an error the count may be partial, so the figure is left out rather than reported low.
    if (!ec) {
        out.push_back(Figure("process_open_fds", "Number of open file descriptors.", Kind::kGauge,
                             static_cast<double>(open)));
    }
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        // RLIM_INFINITY is a marker, and a plain cast would show it as a huge but real limit.
        const double max = limit.rlim_cur == RLIM_INFINITY ? std::numeric_limits<double>::infinity()
                                                           : static_cast<double>(limit.rlim_cur);
        out.push_back(Figure("process_max_fds", "Maximum number of open file descriptors.",
                             Kind::kGauge, max));
    }
    return out;
}

}  // namespace tavro::front
