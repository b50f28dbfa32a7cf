/*
 * Works out a worker count from the CPUs the process may run on and the cgroup quotas above it.
 * The affinity mask gives the starting number; /proc/self/cgroup names the process's groups, whose
 * quota files are read from the group up to the mount root. The smallest quota found then caps the
 * count. An unreadable file or a text without a usable number means no limit, so a failure here
 * never stops the caller from getting a count of at least 1.
 */
#include "front/cpu_budget.hpp"

#include <sched.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace tavro::front {
namespace {

std::optional<std::string> ReadSmallFile(const std::string& path) {
    std::ifstream in(path);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string_view Trimmed(std::string_view text) {
    const size_t begin = text.find_first_not_of(" \t\r\n");
    if (begin == std::string_view::npos) return {};
    const size_t end = text.find_last_not_of(" \t\r\n");
    return text.substr(begin, end - begin + 1);
}

// Accepts only text that is a finite number above zero from end to end, so "max", "-1", "0" and
// "5x" all give nothing. The copy is there because strtod needs a terminated string.
std::optional<double> Positive(std::string_view text) {
    text = Trimmed(text);
    if (text.empty()) return std::nullopt;
    std::string copy(text);
    char* end = nullptr;
    const double value = std::strtod(copy.c_str(), &end);
    if (end != copy.c_str() + copy.size() || !(value > 0) || !std::isfinite(value)) {
        return std::nullopt;
    }
    return value;
}

// An absent value means unlimited rather than zero, so the other one wins.
std::optional<double> Smaller(std::optional<double> a, std::optional<double> b) {
    if (!a) return b;
    if (!b) return a;
    return std::min(*a, *b);
}

// The smallest quota of the files `read(dir)` finds from `dir` up to the mount root.
template <typename Read>
std::optional<double> SmallestOnTheWayUp(const std::string& root, std::string dir, Read read) {
    // A parent's quota also binds its children, so each level counts. For "/a/b" the reads are
    // root + "/a/b", root + "/a" and root itself, where the empty `dir` ends the loop.
    std::optional<double> smallest;
    for (;;) {
        smallest = Smaller(smallest, read(root + dir));
        if (dir.empty() || dir == "/") break;
        const size_t slash = dir.find_last_of('/');
        dir = slash == 0 || slash == std::string::npos ? std::string() : dir.substr(0, slash);
    }
    return smallest;
}

std::optional<double> CgroupQuota() {
    const std::optional<std::string> cgroups = ReadSmallFile("/proc/self/cgroup");
    if (!cgroups) return std::nullopt;
    std::optional<double> quota;
    std::istringstream lines(*cgroups);
    std::string line;
    while (std::getline(lines, line)) {
        // "ID:CONTROLLERS:PATH"; v2 has the empty controller list.
        const size_t first = line.find(':');
        const size_t second = first == std::string::npos ? first : line.find(':', first + 1);
        if (second == std::string::npos) continue;
        const std::string controllers = line.substr(first + 1, second - first - 1);
        // Only the first two colons separate fields; later ones belong to the path.
        const std::string path = line.substr(second + 1);
        if (controllers.empty()) {
            quota = Smaller(quota,
                            SmallestOnTheWayUp("/sys/fs/cgroup", path, [](const std::string& dir) {
                                const auto text = ReadSmallFile(dir + "/cpu.max");
                                return text ? ParseCpuMax(*text) : std::nullopt;
                            }));
            continue;
        }
        // The added commas make this match a whole name: "cpu,cpuacct" passes, while "cpuset" or
        // "cpuacct" alone does not.
        if (("," + controllers + ",").find(",cpu,") == std::string::npos) continue;
        // The controller may be mounted under either name; a path that does not exist yields no
        // quota and changes nothing.
        for (const std::string mount : {"/sys/fs/cgroup/cpu", "/sys/fs/cgroup/cpu,cpuacct"}) {
            quota = Smaller(quota, SmallestOnTheWayUp(mount, path, [](const std::string& dir) {
                                const auto q = ReadSmallFile(dir + "/cpu.cfs_quota_us");
                                const auto p = ReadSmallFile(dir + "/cpu.cfs_period_us");
                                return q && p ? ParseCfsQuota(*q, *p) : std::nullopt;
                            }));
        }
    }
    return quota;
}

}  // namespace

unsigned WorkerCount(unsigned affinity_cpus, std::optional<double> quota_cpus) {
    unsigned count = std::max(1u, affinity_cpus);
    if (quota_cpus && *quota_cpus > 0) {
        // The small subtraction keeps a division error from adding a worker: 2.0000000001 gives 2,
        // not 3, while 1.5 still gives 2.
        const double rounded = std::ceil(*quota_cpus - 1e-9);
        // Comparing as doubles first means a huge quota is never converted to unsigned. A quota of
        // 16 on 8 CPUs leaves 8.
        if (rounded < count) count = static_cast<unsigned>(std::max(1.0, rounded));
    }
    return count;
}

std::optional<double> ParseCpuMax(std::string_view text) {
    text = Trimmed(text);
    const size_t space = text.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    const std::optional<double> quota = Positive(text.substr(0, space));
    const std::optional<double> period = Positive(text.substr(space + 1));
    if (!quota || !period) return std::nullopt;  // "max": no limit
    return *quota / *period;
}

std::optional<double> ParseCfsQuota(std::string_view quota, std::string_view period) {
    const std::optional<double> q = Positive(quota);
    const std::optional<double> p = Positive(period);
    // A zero period is refused as well, so the division below cannot be by zero.
    if (!q || !p) return std::nullopt;  // -1: no limit
    return *q / *p;
}

unsigned UsableCpuCount() {
    unsigned affinity = 0;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) affinity = CPU_COUNT(&set);
    // Used when the mask cannot be read. This call may itself return 0 when the number is unknown,
    // which WorkerCount raises to 1.
    if (affinity == 0) affinity = std::thread::hardware_concurrency();
    return WorkerCount(affinity, CgroupQuota());
}

}  // namespace tavro::front
