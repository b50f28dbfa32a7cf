#pragma once
// The pieces of a stream that one step of rewriting gives, each written as one chunk.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tavro {

// The pieces one step gives, in order. Reused from step to step, so a stream's pieces
// cost no allocation once the buffer has grown to its usual size.
class StreamPieces {
  public:
    size_t size() const { return ends_.size(); }
    bool empty() const { return ends_.empty(); }
    std::string_view operator[](size_t i) const {
        size_t begin = i == 0 ? 0 : ends_[i - 1];
        return std::string_view(bytes_).substr(begin, ends_[i] - begin);
    }

    void clear() {
        bytes_.clear();
        ends_.clear();
    }
    void Add(std::string_view piece) {
        if (piece.empty()) return;
        bytes_ += piece;
        ends_.push_back(bytes_.size());
    }
    // Builds a piece in place: append to Text(), then End().
    std::string& Text() { return bytes_; }
    void End() {
        if (bytes_.size() > (ends_.empty() ? 0 : ends_.back())) ends_.push_back(bytes_.size());
    }

  private:
    std::string bytes_;
    std::vector<size_t> ends_;
};

}  // namespace tavro
