#pragma once
// The configuration records and the one process-wide store, configManager.
#include <atomic>
#include <cstdint>
#include <fmt/format.h>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/log.hpp"
#include "common/result.hpp"

namespace tavro {

struct ServerConfig {
    int64_t Port = 0;
    std::string Key;
    std::string Protocol;
    std::string LogLevel;
};

struct ChannelConfig {
    std::string URL;
    std::string Key;
    int64_t Level = 0;
};

// A string-to-string mapping that keeps the file's order (used for display and for the
// order in which keyword pairs are applied) and answers exact lookups.
class StringTable {
public:
    void Add(std::string key, std::string value);
    const std::string* Find(std::string_view key) const;
    size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    auto begin() const { return entries_.begin(); }
    auto end() const { return entries_.end(); }

private:
    std::vector<std::pair<std::string, std::string>> entries_;
    std::unordered_map<std::string, size_t> index_;
};

struct Config {
    ServerConfig Server;
    std::vector<ChannelConfig> Channel;
    StringTable ModelMap;
    bool KeywordReplaceEnabled = false;
    StringTable KeywordReplace;
};

// Parses YAML text into a Config without defaults (exposed for tests).
Result<Config> ParseConfigYaml(std::string_view text);

class ConfigManager {
public:
    Result<void> LoadConfig(const std::string& path);

    ServerConfig GetServerConfig() const;
    const ChannelConfig* GetAvailableChannel() const;
    std::vector<const ChannelConfig*> GetAllAvailableChannels() const;
    std::string MapModel(const std::string& name) const;
    bool IsDebugLog() const;
    // The same test for callers that already hold the read lock.
    bool IsDebugLogLocked() const { return config_.Server.LogLevel == "debug"; }
    std::string ReplaceKeywords(std::string text) const;

    // Start-up's write access for its overrides; only before the server runs.
    Config& MutableConfigForStartup() { return config_; }
    const Config& ConfigForStartup() const { return config_; }

private:
    std::vector<const ChannelConfig*> OrderedChannelsLocked() const;

    mutable std::shared_mutex mutex_;
    Config config_;
};

extern ConfigManager configManager;

// Debug entries: the level is asked anew before each line, and the arguments are only
// formatted when the line is written.
template <typename... Args>
void LogDebug(fmt::format_string<Args...> format, Args&&... args) {
    if (configManager.IsDebugLog()) Log(format, std::forward<Args>(args)...);
}

}  // namespace tavro
