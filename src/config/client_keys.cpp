#include "config/client_keys.hpp"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "config/yaml_read.hpp"

namespace tavro {

using namespace config_yaml;

bool ModelMatches(std::string_view pattern, std::string_view model) {
    if (!pattern.empty() && pattern.back() == '*') {
        return model.starts_with(pattern.substr(0, pattern.size() - 1));
    }
    return pattern == model;
}

bool ClientKey::AllowsModel(std::string_view model) const {
    if (!Models) return true;
    for (const std::string& pattern : *Models) {
        if (ModelMatches(pattern, model)) return true;
    }
    return false;
}

const ClientKey* ClientKeyTable::Find(const Sha256Digest& digest) const {
    auto found = by_digest_.find(digest);
    return found == by_digest_.end() ? nullptr : &keys_[found->second];
}

const ClientKey* ClientKeyTable::Admit(std::string_view presented) const {
    if (keys_.empty()) return nullptr;
    const ClientKey* key = Find(Sha256(presented));
    return key != nullptr && key->Enabled ? key : nullptr;
}

const ClientKey* ClientKeyTable::FindName(std::string_view name) const {
    auto found = by_name_.find(std::string(name));
    return found == by_name_.end() ? nullptr : &keys_[found->second];
}

void ClientKeyTable::Add(ClientKey key) {
    by_digest_.emplace(key.KeySha256, keys_.size());
    by_name_.emplace(key.Name, keys_.size());
    keys_.push_back(std::move(key));
}

namespace {

// "keys[2]", with the name when there is one: "keys[2] (\"alice\")".
std::string Place(size_t index, const std::string& name) {
    if (name.empty()) return fmt::format("keys[{}]", index);
    return fmt::format("keys[{}] (\"{}\")", index, name);
}

int64_t ReadKeyLimit(const YAML::Node& node, size_t index, std::string_view field, int64_t max) {
    const int64_t value = ReadInt(node);
    if (value < 0 || value > max) {
        Fail(node, fmt::format("keys[{}].{} must be 0 to {}, not {}", index, field, max, value));
    }
    return value;
}

std::vector<std::string> ReadModels(const YAML::Node& node, size_t index) {
    if (!node.IsSequence()) {
        Fail(node, fmt::format("cannot unmarshal {} into []string", Describe(node)));
    }
    std::vector<std::string> models;
    for (const auto& item : node) {
        std::string model = ReadString(item);
        if (model.empty()) {
            Fail(item, fmt::format("keys[{}].models[{}] is empty", index, models.size()));
        }
        models.push_back(std::move(model));
    }
    return models;
}

// One entry's fields; whether name and key are there and new is checked by the caller.
struct KeyEntry {
    ClientKey key;
    std::string secret;              // `key` as written
    std::optional<YAML::Node> hash;  // `key_sha256`
};

KeyEntry ReadEntryFields(const YAML::Node& item, size_t index) {
    KeyEntry entry;
    if (IsNullNode(item) || !item.IsMap()) {
        Fail(item, fmt::format("cannot unmarshal {} into ClientKey", Describe(item)));
    }
    for (const auto& field : item) {
        const std::string name = field.first.IsScalar() ? field.first.Scalar() : std::string();
        const YAML::Node& value = field.second;
        if (name == "name") {
            entry.key.Name = ReadString(value);
        } else if (name == "key") {
            entry.secret = ReadString(value);
        } else if (name == "key_sha256") {
            if (!IsNullNode(value)) entry.hash = value;
        } else if (name == "models") {
            if (!IsNullNode(value)) entry.key.Models = ReadModels(value, index);
        } else if (name == "requests_per_minute") {
            entry.key.RequestsPerMinute = ReadKeyLimit(value, index, name, kMaxRequestsPerMinute);
        } else if (name == "max_streams") {
            entry.key.MaxStreams = ReadKeyLimit(value, index, name, kMaxKeyStreams);
        } else if (name == "enabled") {
            entry.key.Enabled = IsNullNode(value) ? true : ReadBool(value);
        }
    }
    return entry;
}

// The entry's digest, from `key` or `key_sha256`, exactly one of them.
Sha256Digest ReadDigest(const YAML::Node& item, const KeyEntry& entry, size_t index) {
    const std::string place = Place(index, entry.key.Name);
    if (!entry.secret.empty() && entry.hash) {
        Fail(item, fmt::format("{} has both key and key_sha256; write one of them", place));
    }
    if (entry.hash) {
        const std::string hex = ReadString(*entry.hash);
        std::optional<Sha256Digest> digest = ParseSha256Hex(hex);
        if (!digest) {
            Fail(*entry.hash,
                 fmt::format("{}.key_sha256 must be 64 hexadecimal digits", Place(index, "")));
        }
        return *digest;
    }
    if (entry.secret.empty()) Fail(item, fmt::format("{} needs key or key_sha256", place));
    return Sha256(entry.secret);
}

}  // namespace

void ReadClientKeys(const YAML::Node& list, ClientKeyTable& out) {
    if (IsNullNode(list)) return;
    if (!list.IsSequence()) {
        Fail(list, fmt::format("cannot unmarshal {} into []ClientKey", Describe(list)));
    }
    size_t index = 0;
    for (const auto& item : list) {
        KeyEntry entry = ReadEntryFields(item, index);
        const std::string& name = entry.key.Name;
        if (name.empty()) Fail(item, fmt::format("keys[{}].name is required", index));
        if (name == kDefaultKeyName) {
            Fail(item, fmt::format("keys[{}].name \"{}\" is how server.key is shown; choose "
                                   "another",
                                   index, name));
        }
        if (const ClientKey* same = out.FindName(name)) {
            Fail(item, fmt::format("keys[{}].name \"{}\" is already the name of keys[{}]", index,
                                   name, same - &*out.begin()));
        }
        entry.key.KeySha256 = ReadDigest(item, entry, index);
        if (const ClientKey* same = out.Find(entry.key.KeySha256)) {
            Fail(item, fmt::format("{} has the same key as {}", Place(index, name),
                                   Place(same - &*out.begin(), same->Name)));
        }
        out.Add(std::move(entry.key));
        ++index;
    }
}

std::optional<std::string> CheckAgainstServerKey(const ClientKeyTable& keys,
                                                 std::string_view server_key) {
    if (keys.empty()) return std::nullopt;
    const ClientKey* same = keys.Find(Sha256(server_key));
    if (same == nullptr) return std::nullopt;
    return fmt::format("{} has the same key as server.key",
                       Place(static_cast<size_t>(same - &*keys.begin()), same->Name));
}

}  // namespace tavro
