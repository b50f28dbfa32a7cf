#pragma once
// A vector of trivially copyable items whose first N live inline: the tape's scanner and
// writer keep their stacks and sort buffers here, so a usual document allocates none.
#include <algorithm>
#include <cstddef>
#include <type_traits>
#include <vector>

namespace tavro::json_small {

template <typename T, size_t N>
class SmallVector {
    static_assert(std::is_trivially_copyable_v<T>);

  public:
    SmallVector() = default;
    SmallVector(const SmallVector&) = delete;
    SmallVector& operator=(const SmallVector&) = delete;

    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    T* begin() { return data_; }
    T* end() { return data_ + size_; }
    T& operator[](size_t i) { return data_[i]; }
    const T& operator[](size_t i) const { return data_[i]; }
    T& back() { return data_[size_ - 1]; }
    void clear() { size_ = 0; }
    void pop_back() { --size_; }
    // Shrinks to `n` items (n <= size()).
    void truncate(size_t n) { size_ = n; }

    void push_back(const T& item) {
        if (size_ == capacity_) Grow();
        data_[size_++] = item;
    }

  private:
    void Grow() {
        const bool was_inline = data_ == inline_;
        heap_.resize(2 * capacity_);  // keeps the items when they are on the heap already
        if (was_inline) std::copy(inline_, inline_ + size_, heap_.data());
        data_ = heap_.data();
        capacity_ = heap_.size();
    }

    T inline_[N];
    std::vector<T> heap_;
    T* data_ = inline_;
    size_t size_ = 0;
    size_t capacity_ = N;
};

}  // namespace tavro::json_small
