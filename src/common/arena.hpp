#pragma once
// Memory for what one request, or one stream chunk, needs only while it runs: a bump
// allocator that frees nothing on its own and gives everything back at once when its
// owner ends or resets it. Its first block comes from a few that each thread keeps (and
// goes back there), so a request that stays within one block costs no call into malloc,
// and one that never allocates from it costs nothing.
//
// Anything that takes a `std::pmr::memory_resource*` can allocate from `resource()`; what
// it builds there must not outlive the arena (a moved std::pmr container keeps pointing
// into it). An arena is used and destroyed on the thread that made it.
#include <cstddef>
#include <memory_resource>

namespace tavro {

class Arena final : private std::pmr::memory_resource {
  public:
    // The size of the recycled blocks. What does not fit comes from the heap in further
    // blocks, freed at the next reset.
    static constexpr size_t kBlockSize = 4096;

    Arena() = default;
    Arena(const Arena&) = delete;
    Arena& operator=(const Arena&) = delete;
    ~Arena() override { Reset(); }

    std::pmr::memory_resource* resource() { return this; }
    // Frees everything allocated so far and gives the block back to the thread; the next
    // allocation takes one again.
    void Reset();

  private:
    struct Overflow;

    void* do_allocate(size_t bytes, size_t alignment) override;
    void do_deallocate(void*, size_t, size_t) override {}
    bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override {
        return this == &other;
    }
    void* AllocateSlowly(size_t bytes, size_t alignment);

    std::byte* block_ = nullptr;  // the recycled block, taken at the first allocation
    std::byte* next_ = nullptr;   // where the next allocation may start
    std::byte* end_ = nullptr;    // the end of the block being filled
    Overflow* overflow_ = nullptr;
};

// The heap through plain operator new and delete, for containers that take a resource and
// were given none (the standard one takes the slower aligned forms).
std::pmr::memory_resource* PlainHeap();

// How many blocks this thread holds for its next arenas (for tests).
size_t SpareArenaBlocks();

}  // namespace tavro
