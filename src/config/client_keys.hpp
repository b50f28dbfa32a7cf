#pragma once
// Client keys: one per person or application, each with its name, the models it may ask
// for and its limits. server.key stays the key with every model and no limits.
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/sha256.hpp"

namespace YAML {
class Node;
}

namespace tavro {

// How server.key is shown where a key's name is needed.
inline constexpr std::string_view kDefaultKeyName = "default";

// Limits stop here: far beyond any real budget, and small enough that the bucket's
// arithmetic in nanoseconds cannot overflow.
inline constexpr int64_t kMaxRequestsPerMinute = 1'000'000;
inline constexpr int64_t kMaxKeyStreams = 1'000'000;

struct ClientKey {
    std::string Name;
    Sha256Digest KeySha256{};
    // The models it may ask for, a trailing '*' matching a prefix; none: every model.
    std::optional<std::vector<std::string>> Models;
    int64_t RequestsPerMinute = 0;  // 0: no limit
    int64_t MaxStreams = 0;         // 0: no limit
    bool Enabled = true;

    bool AllowsModel(std::string_view model) const;
    bool HasLimits() const { return RequestsPerMinute > 0 || MaxStreams > 0; }
};

// `pattern` is a model name, or a prefix followed by '*'.
bool ModelMatches(std::string_view pattern, std::string_view model);

// The keys of one configuration in the file's order, found by the digest of the key a
// client presents: one hash lookup, whatever the number of keys.
class ClientKeyTable {
  public:
    // The key of that digest, disabled ones included; null when none has it.
    const ClientKey* Find(const Sha256Digest& digest) const;
    // The enabled key of the digest of `presented`; null when there is none.
    const ClientKey* Admit(std::string_view presented) const;
    const ClientKey* FindName(std::string_view name) const;
    bool empty() const { return keys_.empty(); }
    size_t size() const { return keys_.size(); }
    auto begin() const { return keys_.begin(); }
    auto end() const { return keys_.end(); }
    // Adds a key whose name and digest are new (the reader checks that first).
    void Add(ClientKey key);

  private:
    struct DigestHash {
        size_t operator()(const Sha256Digest& digest) const {
            // The digest is uniform already: its first bytes serve as the hash.
            size_t value;
            std::memcpy(&value, digest.data(), sizeof value);
            return value;
        }
    };
    std::vector<ClientKey> keys_;
    // Indexes rather than pointers, so that a copied configuration keeps a sound table.
    std::unordered_map<Sha256Digest, size_t, DigestHash> by_digest_;
    std::unordered_map<std::string, size_t> by_name_;
};

// Reads the top-level `keys` list into `out`, checking names, keys, hashes and limits;
// a mistake fails the parse with the position and the entry's place in the list.
void ReadClientKeys(const YAML::Node& list, ClientKeyTable& out);

// The error when a client key is server.key itself (which would hide the client key).
std::optional<std::string> CheckAgainstServerKey(const ClientKeyTable& keys,
                                                 std::string_view server_key);

}  // namespace tavro
