#pragma once
// How many CPUs the process may use, for the number of workers: the CPUs of its affinity
// mask, capped by a cgroup CPU quota rounded up (a container limited to 1.5 CPUs gets 2).
#include <optional>
#include <string_view>

namespace tavro::front {

// The worker count for `affinity_cpus` usable CPUs and a quota of `quota_cpus`, if any:
// at least 1.
unsigned WorkerCount(unsigned affinity_cpus, std::optional<double> quota_cpus);

// A cgroup v2 cpu.max text ("150000 100000" → 1.5 CPUs; "max 100000" → no quota).
std::optional<double> ParseCpuMax(std::string_view text);

// A cgroup v1 pair of cpu.cfs_quota_us and cpu.cfs_period_us (-1 → no quota).
std::optional<double> ParseCfsQuota(std::string_view quota, std::string_view period);

// What this machine gives this process: the affinity mask and the smallest quota on the
// way from its cgroup up to the root (v2, or v1's cpu controller).
unsigned UsableCpuCount();

}  // namespace tavro::front
