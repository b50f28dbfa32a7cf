#pragma once
// Counters, gauges and histograms kept per thread and summed when read. Every thread that
// records gets a shard of cells that only it writes, each with a relaxed load and store
// (no read-modify-write), so recording takes no lock and contends with nobody; the reader
// sums the shards. A series (a family with one set of label values) gets its cells once,
// under a lock, and each thread remembers the cells of the series it has used.
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavro::metrics {

enum class Kind { kCounter, kGauge, kHistogram };

// What a metric is; defined once, as a constant that lives as long as the process.
struct Family {
    std::string_view name;
    std::string_view help;
    Kind kind = Kind::kCounter;
    std::vector<std::string_view> labels = {};
    // Histograms: the upper bounds of the buckets, ascending; +Inf is implied.
    std::vector<double> bounds = {};
    // Label value sets that are shown, at 0, before anything was recorded for them.
    std::vector<std::vector<std::string_view>> preset = {};
};

// One value per label name of the family, in the family's order.
using Labels = std::initializer_list<std::string_view>;

// Adds to a counter, or to a gauge (a negative amount takes it down).
void Add(const Family& family, Labels labels, int64_t amount = 1);
// Records one value in a histogram.
void Observe(const Family& family, Labels labels, double value);

// A series summed over every thread.
struct Series {
    std::vector<std::string> labels = {};  // values, in the family's label order
    double value = 0;                      // counters and gauges
    std::vector<uint64_t> buckets = {};    // histograms: cumulative, one per bound, then +Inf
    double sum = 0;                        // histograms
};

struct FamilySnapshot {
    std::string name = {};
    std::string help = {};
    Kind kind = Kind::kCounter;
    std::vector<std::string> labels = {};
    std::vector<double> bounds = {};
    std::vector<Series> series = {};  // ordered by label values
};

// The current sums of `families`, in that order. A family without labels always has its
// one series; the preset series of the others are there too.
std::vector<FamilySnapshot> Collect(std::span<const Family* const> families);

}  // namespace tavro::metrics
