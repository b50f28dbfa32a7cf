#pragma once
// The decoder's two stacks: the open containers themselves, and the items they hold until
// they close. Apart from the decoder, so that its grammar reads without the memory rules.
#include <sys/mman.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace tavro::json_stacks {

// The open containers, innermost last; most documents never leave the inline part.
template <typename T>
class SmallStack {
  public:
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    T& back() { return size_ <= kInline ? inline_[size_ - 1] : spill_.back(); }
    void push_back(const T& v) {
        if (size_ < kInline) {
            inline_[size_] = v;
        } else {
            spill_.push_back(v);
        }
        ++size_;
    }
    void pop_back() {
        if (size_ > kInline) spill_.pop_back();
        --size_;
    }

  private:
    static constexpr size_t kInline = 32;
    T inline_[kInline];
    std::vector<T> spill_;
    size_t size_ = 0;
};

// The items of all open containers, innermost last, in segments that never move. The first
// segment lives inside the decoder; further ones double up to kMaxBytes. A closing
// container moves its items out in order and frees each segment it empties right away
// (from kMapBytes on they are mapped directly, so the memory goes back to the system at
// once): a large array is held about once, not twice, while it moves to its exact size.
template <typename T, size_t kInlineBytes>
class OpenItems {
  public:
    OpenItems() : base_(InlineData()), top_(base_), limit_(base_ + kInlineCount) {}
    OpenItems(const OpenItems&) = delete;
    OpenItems& operator=(const OpenItems&) = delete;
    ~OpenItems() {
        std::destroy(base_, top_);
        for (const Segment& s : below_) std::destroy(s.data, s.data + s.capacity);
        Free(Current());
        for (const Segment& s : below_) Free(s);
        Free(spare_);
    }

    size_t size() const { return base_index_ + static_cast<size_t>(top_ - base_); }
    T& back() { return top_[-1]; }
    // The items from index `start` on when they lie in one segment, else null.
    T* Contiguous(size_t start) {
        return start >= base_index_ ? base_ + (start - base_index_) : nullptr;
    }

    template <typename... Args>
    void emplace_back(Args&&... args) {
        if (top_ == limit_) NextSegment();
        new (top_) T{std::forward<Args>(args)...};
        ++top_;
    }

    // Hands the items from index `start` on, in order, to take(first, last), one run per
    // segment, and drops them.
    template <typename F>
    void MoveOut(size_t start, F&& take) {
        if (start >= base_index_) {
            T* first = base_ + (start - base_index_);
            take(first, top_);
            std::destroy(first, top_);
            top_ = first;
        } else {
            size_t k = below_.size() - 1;
            while (below_[k].first > start) --k;
            const Segment bottom = below_[k];
            T* first = bottom.data + (start - bottom.first);
            take(first, bottom.data + bottom.capacity);
            std::destroy(first, bottom.data + bottom.capacity);
            for (size_t j = k + 1; j < below_.size(); ++j) {
                const Segment& s = below_[j];
                take(s.data, s.data + s.capacity);
                std::destroy(s.data, s.data + s.capacity);
                Drop(s);
            }
            take(base_, top_);
            std::destroy(base_, top_);
            Drop(Current());
            below_.resize(k);
            base_ = bottom.data;
            limit_ = bottom.data + bottom.capacity;
            base_index_ = bottom.first;
            top_ = first;
        }
        // back() reads the item below top_: an emptied segment gives way to the full one
        // below it.
        if (top_ == base_ && !below_.empty()) {
            Drop(Current());
            const Segment s = below_.back();
            below_.pop_back();
            base_ = s.data;
            limit_ = top_ = s.data + s.capacity;
            base_index_ = s.first;
        }
    }

  private:
    struct Segment {
        T* data = nullptr;
        size_t capacity = 0;
        size_t first = 0;  // index of data[0]
    };

    static constexpr size_t kInlineCount = kInlineBytes / sizeof(T);
    static constexpr size_t kMaxBytes = size_t{1} << 20;
    static constexpr size_t kMapBytes = size_t{64} << 10;

    T* InlineData() { return reinterpret_cast<T*>(inline_); }
    Segment Current() const { return {base_, static_cast<size_t>(limit_ - base_), base_index_}; }

    void NextSegment() {
        const Segment full = Current();
        below_.push_back(full);
        Segment next = spare_;
        spare_ = Segment{};
        if (next.data == nullptr) {
            next.capacity = std::min(full.capacity * 2, kMaxBytes / sizeof(T));
            next.data = Allocate(next.capacity);
        }
        base_ = top_ = next.data;
        limit_ = next.data + next.capacity;
        base_index_ = full.first + full.capacity;
    }

    // Keeps one emptied segment for the next growth and frees the others.
    void Drop(const Segment& s) {
        if (s.data == InlineData()) return;
        if (spare_.data == nullptr) {
            spare_ = Segment{s.data, s.capacity, 0};
        } else {
            Free(s);
        }
    }

    static T* Allocate(size_t count) {
        const size_t bytes = count * sizeof(T);
        if (bytes < kMapBytes) return static_cast<T*>(::operator new(bytes));
        void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
        return static_cast<T*>(p);
    }

    void Free(const Segment& s) {
        if (s.data == nullptr || s.data == InlineData()) return;
        const size_t bytes = s.capacity * sizeof(T);
        if (bytes < kMapBytes) {
            ::operator delete(s.data);
        } else {
            munmap(s.data, bytes);
        }
    }

    alignas(T) unsigned char inline_[kInlineCount * sizeof(T)];
    T* base_;   // the current segment
    T* top_;    // its first free item
    T* limit_;  // its end
    size_t base_index_ = 0;
    std::vector<Segment> below_;  // the full segments under the current one, bottom first
    Segment spare_;
};

}  // namespace tavro::json_stacks
