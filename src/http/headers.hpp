#pragma once
// The one header list of the HTTP layer, for requests and replies on both sides: fields in
// arrival order, names kept as given, looked up without regard to case.
#include <string>
#include <string_view>
#include <vector>

#include "common/text.hpp"

namespace tavro::http {

struct Header {
    std::string name;
    std::string value;
};

// Calls `each` with every item of a comma-separated field value, trimmed; empty items are
// skipped.
template <typename Each>
void ForEachListItem(std::string_view list, Each&& each) {
    while (!list.empty()) {
        const size_t comma = list.find(',');
        std::string_view item = TrimAsciiSpace(list.substr(0, comma));
        if (!item.empty()) each(item);
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    }
}

// Whether a field name or value holds CR, LF or NUL, which would end its line early and
// smuggle in another.
bool BreaksHeaderLine(std::string_view text);

class HeaderList {
  public:
    HeaderList() = default;
    HeaderList(std::initializer_list<Header> fields) : fields_(fields) {}

    // The first value of a field; null when absent.
    const std::string* Find(std::string_view name) const;
    // The first value of a field; empty when absent.
    std::string_view Get(std::string_view name) const;
    bool Contains(std::string_view name) const { return Find(name) != nullptr; }

    void Add(std::string name, std::string value);
    // Removes every field of that name, then appends this one.
    void Set(std::string name, std::string value);
    void Remove(std::string_view name);

    size_t size() const { return fields_.size(); }
    bool empty() const { return fields_.empty(); }
    void clear() { fields_.clear(); }
    void reserve(size_t n) { fields_.reserve(n); }
    Header& back() { return fields_.back(); }
    const Header& operator[](size_t i) const { return fields_[i]; }
    auto begin() { return fields_.begin(); }
    auto end() { return fields_.end(); }
    auto begin() const { return fields_.begin(); }
    auto end() const { return fields_.end(); }

  private:
    std::vector<Header> fields_;
};

}  // namespace tavro::http
