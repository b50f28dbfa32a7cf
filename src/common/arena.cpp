#include "common/arena.hpp"

#include <cstdint>
#include <new>

namespace tavro {

namespace {

constexpr size_t kBlock = Arena::kBlockSize;
constexpr size_t kPlainAlign = __STDCPP_DEFAULT_NEW_ALIGNMENT__;

// Blocks a thread keeps for its next arenas, beyond which ended arenas' blocks go back to
// the heap: enough for the requests a worker has in flight at once in their first steps,
// little enough (256 KiB) to leave no mark on a thread's memory.
constexpr size_t kMostSpareBlocks = 64;

struct SpareBlocks {
    struct Spare {
        Spare* next;
    };
    Spare* head = nullptr;
    size_t count = 0;

    SpareBlocks() = default;
    SpareBlocks(const SpareBlocks&) = delete;
    SpareBlocks& operator=(const SpareBlocks&) = delete;
    ~SpareBlocks() {
        while (head != nullptr) ::operator delete(Take(), kBlock);
    }

    std::byte* Take() {
        Spare* spare = head;
        head = spare->next;
        --count;
        return reinterpret_cast<std::byte*>(spare);
    }
    void Give(std::byte* block) {
        if (count == kMostSpareBlocks) {
            ::operator delete(block, kBlock);
            return;
        }
        head = ::new (block) Spare{head};
        ++count;
    }
};

SpareBlocks& ThreadSpares() {
    thread_local SpareBlocks spares;
    return spares;
}

std::byte* AlignUp(std::byte* p, size_t alignment) {
    const auto address = reinterpret_cast<uintptr_t>(p);
    return p + ((alignment - address % alignment) % alignment);
}

class PlainHeapResource final : public std::pmr::memory_resource {
  public:
    constexpr PlainHeapResource() = default;

  private:
    void* do_allocate(size_t bytes, size_t alignment) override {
        if (alignment <= kPlainAlign) return ::operator new(bytes);
        return ::operator new(bytes, std::align_val_t(alignment));
    }
    void do_deallocate(void* p, size_t bytes, size_t alignment) override {
        if (alignment <= kPlainAlign) {
            ::operator delete(p, bytes);
        } else {
            ::operator delete(p, bytes, std::align_val_t(alignment));
        }
    }
    bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override {
        return this == &other;
    }
};

// Constant-initialized, so that finding it costs no guard on every container made.
constinit PlainHeapResource plain_heap;

}  // namespace

// A heap block beyond the recycled one: a further block to fill, or one large allocation.
struct Arena::Overflow {
    Overflow* next;
    size_t size;  // bytes allocated, this header included
};

void Arena::Reset() {
    while (overflow_ != nullptr) {
        Overflow* gone = overflow_;
        overflow_ = gone->next;
        ::operator delete(gone, gone->size);
    }
    if (block_ != nullptr) ThreadSpares().Give(block_);
    block_ = next_ = end_ = nullptr;
}

void* Arena::do_allocate(size_t bytes, size_t alignment) {
    std::byte* start = AlignUp(next_, alignment);
    if (next_ != nullptr && bytes <= static_cast<size_t>(end_ - start)) {
        next_ = start + bytes;
        return start;
    }
    return AllocateSlowly(bytes, alignment);
}

// The first allocation takes the recycled block; later ones that do not fit open a heap
// block of the same size, or get one of their own when they are large.
void* Arena::AllocateSlowly(size_t bytes, size_t alignment) {
    if (block_ == nullptr && bytes + alignment <= kBlock) {
        SpareBlocks& spares = ThreadSpares();
        block_ = spares.head != nullptr ? spares.Take()
                                        : static_cast<std::byte*>(::operator new(kBlock));
        next_ = block_;
        end_ = block_ + kBlock;
        return do_allocate(bytes, alignment);
    }
    const size_t header = sizeof(Overflow) + alignment;
    const bool own = bytes > kBlock / 4;
    const size_t size = own ? header + bytes : header + kBlock;
    auto* overflow = static_cast<Overflow*>(::operator new(size));
    *overflow = Overflow{overflow_, size};
    overflow_ = overflow;
    std::byte* start = AlignUp(reinterpret_cast<std::byte*>(overflow + 1), alignment);
    if (!own) {
        next_ = start + bytes;
        end_ = reinterpret_cast<std::byte*>(overflow) + size;
    }
    return start;
}

std::pmr::memory_resource* PlainHeap() { return &plain_heap; }

size_t SpareArenaBlocks() { return ThreadSpares().count; }

}  // namespace tavro
