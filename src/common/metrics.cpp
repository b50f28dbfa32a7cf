#include "common/metrics.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace tavro::metrics {

namespace {

// One thread's cells, in chunks that are allocated when first written. Only the owning
// thread writes; the reader loads chunk pointers with acquire, so it sees zeroed cells.
class Shard {
  public:
    static constexpr uint32_t kChunkCells = 1024;
    static constexpr uint32_t kChunks = 1024;

    // Single writer: a plain load and store, never a locked read-modify-write.
    void Add(uint32_t cell, uint64_t amount) {
        std::atomic<uint64_t>& target = Writable(cell);
        target.store(target.load(std::memory_order_relaxed) + amount, std::memory_order_relaxed);
    }
    void AddDouble(uint32_t cell, double amount) {
        std::atomic<uint64_t>& target = Writable(cell);
        const double sum = std::bit_cast<double>(target.load(std::memory_order_relaxed)) + amount;
        target.store(std::bit_cast<uint64_t>(sum), std::memory_order_relaxed);
    }
    uint64_t Read(uint32_t cell) const {
        const std::atomic<uint64_t>* chunk =
            chunks_[cell / kChunkCells].load(std::memory_order_acquire);
        return chunk ? chunk[cell % kChunkCells].load(std::memory_order_relaxed) : 0;
    }

  private:
    std::atomic<uint64_t>& Writable(uint32_t cell) {
        std::atomic<uint64_t>* chunk = chunks_[cell / kChunkCells].load(std::memory_order_relaxed);
        if (!chunk) {
            chunk = new std::atomic<uint64_t>[kChunkCells]();
            chunks_[cell / kChunkCells].store(chunk, std::memory_order_release);
        }
        return chunk[cell % kChunkCells];
    }

    std::array<std::atomic<std::atomic<uint64_t>*>, kChunks> chunks_{};
};

// Cells 0..kSinkCells-1 take the writes of series that no longer fit; they are never shown.
constexpr uint32_t kSinkCells = 64;
constexpr uint32_t kMaxCells = Shard::kChunkCells * Shard::kChunks;

uint32_t CellWidth(const Family& family) {
    // Histogram: one cell per bucket (+Inf included), then the sum.
    return family.kind == Kind::kHistogram ? static_cast<uint32_t>(family.bounds.size()) + 2 : 1;
}

struct SeriesEntry {
    const Family* family;
    std::vector<std::string> labels;
    uint32_t first_cell;
};

// The process-wide list of series and shards. Recording enters it only for a series the
// thread has not used before; reading holds it while summing.
class Registry {
  public:
    Shard* NewShard() {
        std::lock_guard lock(mutex_);
        shards_.push_back(std::make_unique<Shard>());
        return shards_.back().get();
    }

    uint32_t Intern(const std::string& key, const Family& family, Labels labels) {
        std::lock_guard lock(mutex_);
        if (auto found = index_.find(key); found != index_.end()) return found->second;
        const uint32_t width = CellWidth(family);
        // A series never straddles two chunks, so its cells are found from one pointer.
        uint32_t first = next_cell_;
        if (first % Shard::kChunkCells + width > Shard::kChunkCells) {
            first += Shard::kChunkCells - first % Shard::kChunkCells;
        }
        if (first + width > kMaxCells) return 0;
        next_cell_ = first + width;
        series_.push_back({&family, std::vector<std::string>(labels.begin(), labels.end()), first});
        index_.emplace(key, first);
        return first;
    }

    std::vector<FamilySnapshot> Collect(std::span<const Family* const> families);

  private:
    std::mutex mutex_;
    std::vector<std::unique_ptr<Shard>> shards_;
    std::vector<SeriesEntry> series_;
    std::unordered_map<std::string, uint32_t> index_;
    uint32_t next_cell_ = kSinkCells;
};

// Never destroyed: threads may record until the very end of the process.
Registry& TheRegistry() {
    static Registry* registry = new Registry;
    return *registry;
}

// What a thread keeps: its shard and the cells of the series it has used.
struct ThreadCells {
    Shard* shard = nullptr;
    std::unordered_map<std::string, uint32_t> cells;
    std::string key;  // reused, so a lookup does not allocate
};

thread_local ThreadCells thread_cells;

// The key of a series: the family's address, then each value with its length, so that no
// two label sets give the same key.
uint32_t CellOf(const Family& family, Labels labels) {
    ThreadCells& local = thread_cells;
    if (!local.shard) local.shard = TheRegistry().NewShard();
    std::string& key = local.key;
    key.assign(reinterpret_cast<const char*>(&family), sizeof &family);
    for (std::string_view value : labels) {
        const uint32_t size = static_cast<uint32_t>(value.size());
        key.append(reinterpret_cast<const char*>(&size), sizeof size);
        key.append(value);
    }
    if (auto found = local.cells.find(key); found != local.cells.end()) return found->second;
    const uint32_t cell = TheRegistry().Intern(key, family, labels);
    local.cells.emplace(key, cell);
    return cell;
}

Series EmptySeries(const Family& family, std::vector<std::string> labels) {
    Series series;
    series.labels = std::move(labels);
    if (family.kind == Kind::kHistogram) series.buckets.assign(family.bounds.size() + 1, 0);
    return series;
}

std::vector<FamilySnapshot> Registry::Collect(std::span<const Family* const> families) {
    std::lock_guard lock(mutex_);
    std::vector<FamilySnapshot> out;
    for (const Family* family : families) {
        FamilySnapshot snapshot;
        snapshot.name = family->name;
        snapshot.help = family->help;
        snapshot.kind = family->kind;
        snapshot.labels.assign(family->labels.begin(), family->labels.end());
        snapshot.bounds = family->bounds;
        std::map<std::vector<std::string>, Series> by_labels;
        for (const SeriesEntry& entry : series_) {
            if (entry.family != family) continue;
            Series series = EmptySeries(*family, entry.labels);
            if (family->kind == Kind::kHistogram) {
                uint64_t cumulative = 0;
                for (size_t b = 0; b < series.buckets.size(); ++b) {
                    for (const auto& shard : shards_) {
                        cumulative += shard->Read(entry.first_cell + static_cast<uint32_t>(b));
                    }
                    series.buckets[b] = cumulative;
                }
                const uint32_t sum_cell =
                    entry.first_cell + static_cast<uint32_t>(series.buckets.size());
                for (const auto& shard : shards_) {
                    series.sum += std::bit_cast<double>(shard->Read(sum_cell));
                }
            } else {
                // Gauges may go below zero: a shard's cell holds its net amount in two's
                // complement, and the wrapping sum is the signed total.
                uint64_t total = 0;
                for (const auto& shard : shards_) total += shard->Read(entry.first_cell);
                series.value = family->kind == Kind::kGauge
                                   ? static_cast<double>(static_cast<int64_t>(total))
                                   : static_cast<double>(total);
            }
            by_labels.emplace(entry.labels, std::move(series));
        }
        for (const auto& preset : family->preset) {
            std::vector<std::string> labels(preset.begin(), preset.end());
            if (!by_labels.contains(labels)) {
                by_labels.emplace(labels, EmptySeries(*family, labels));
            }
        }
        if (family->labels.empty() && by_labels.empty()) {
            by_labels.emplace(std::vector<std::string>{}, EmptySeries(*family, {}));
        }
        for (auto& [labels, series] : by_labels) snapshot.series.push_back(std::move(series));
        out.push_back(std::move(snapshot));
    }
    return out;
}

}  // namespace

void Add(const Family& family, Labels labels, int64_t amount) {
    const uint32_t cell = CellOf(family, labels);
    thread_cells.shard->Add(cell, static_cast<uint64_t>(amount));
}

void Observe(const Family& family, Labels labels, double value) {
    const uint32_t first = CellOf(family, labels);
    // A value on a bound belongs to that bound's bucket (le means "less or equal"); NaN
    // goes to +Inf.
    const auto bound = std::find_if(family.bounds.begin(), family.bounds.end(),
                                    [value](double b) { return value <= b; });
    const auto bucket = static_cast<uint32_t>(bound - family.bounds.begin());
    Shard& shard = *thread_cells.shard;
    shard.Add(first + bucket, 1);
    shard.AddDouble(first + static_cast<uint32_t>(family.bounds.size()) + 1, value);
}

std::vector<FamilySnapshot> Collect(std::span<const Family* const> families) {
    return TheRegistry().Collect(families);
}

}  // namespace tavro::metrics
