#include "http/headers.hpp"

#include <algorithm>

#include "common/text.hpp"

namespace tavro::http {

const std::string* HeaderList::Find(std::string_view name) const {
    for (const Header& field : fields_) {
        if (EqualsIgnoreCase(field.name, name)) return &field.value;
    }
    return nullptr;
}

std::string_view HeaderList::Get(std::string_view name) const {
    const std::string* value = Find(name);
    return value ? std::string_view(*value) : std::string_view();
}

void HeaderList::Add(std::string name, std::string value) {
    // Most heads have a handful of fields: one allocation instead of one per doubling.
    if (fields_.capacity() == 0) fields_.reserve(8);
    fields_.push_back({std::move(name), std::move(value)});
}

void HeaderList::Set(std::string name, std::string value) {
    Remove(name);
    Add(std::move(name), std::move(value));
}

void HeaderList::Remove(std::string_view name) {
    std::erase_if(fields_, [&](const Header& field) { return EqualsIgnoreCase(field.name, name); });
}

bool BreaksHeaderLine(std::string_view text) {
    // A plain loop: find_first_of would search the set once per character.
    return std::any_of(text.begin(), text.end(),
                       [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

}  // namespace tavro::http
