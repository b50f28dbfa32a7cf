#pragma once
// The configuration records and the one process-wide store, configManager, which hands
// out immutable snapshots.
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/ip_network.hpp"
#include "common/log.hpp"
#include "common/result.hpp"
#include "common/url.hpp"
#include "config/client_keys.hpp"

namespace tavro {

struct ServerConfig {
    int64_t Port = 0;
    std::string Key;
    std::string Protocol;
    std::string LogLevel;
    // Seconds from a request's first byte until its header must be complete; 0: no limit.
    int64_t HeaderTimeout = 60;
    // Bytes of unfinished request headers that all connections together may hold, in MiB.
    int64_t HeaderBudgetMb = 64;
    // Client connections held at once; 0: derived from the open-file limit.
    int64_t MaxConnections = 0;
    // Failed key checks from one peer address within 60 s before it is refused; 0: off.
    int64_t KeyFailureLimit = 20;
    // Seconds that a whole exchange with an upstream may take, a stream included; 0: none.
    int64_t UpstreamTimeout = 300;
    // Worker threads; 0: one per CPU the process may use.
    int64_t Workers = 0;
    // Seconds a drain (SIGTERM, SIGINT) gives the requests in flight before cutting them.
    int64_t DrainTimeout = 30;
    // A client that goes away ends its upstream exchange; false: read it to the end.
    bool CancelOnDisconnect = true;
    // In the "openai" protocol mode, /v1/messages bodies become chat-completions bodies and
    // upstream errors come back in Anthropic form; false: both pass as they are.
    bool ConvertRequests = true;
    // TCP port of the metrics listener (GET /metrics); 0: none.
    int64_t MetricsPort = 0;
    // Address the metrics listener binds.
    std::string MetricsBind = "0.0.0.0";
    // Seconds without a byte moving while a request body is awaited or a reply is not taken
    // before the connection is closed; 0: none.
    int64_t IoTimeout = 60;
    // Decoded size of a whole upstream answer (and of the model list), in MiB.
    int64_t MaxAnswerMb = 256;
    // Size of a request body, in MiB.
    int64_t MaxRequestMb = 256;
    // Peers whose X-Forwarded-For and X-Real-IP are believed for the logged client address.
    std::vector<IpNetwork> TrustedProxies = DefaultTrustedProxies();
    // Loopback and private networks.
    static std::vector<IpNetwork> DefaultTrustedProxies();
};

struct ChannelConfig {
    std::string URL;
    std::string Key;
    int64_t Level = 0;
    // URL read once, by the store's Install; none when it is not a plain address (its
    // requests then read their whole address each time).
    std::optional<UrlBase> ParsedURL = std::nullopt;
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

// One whole configuration. Once installed in the store it is never changed: a request
// takes the current one once and keeps that view for its whole life.
struct Config {
    ServerConfig Server;
    std::vector<ChannelConfig> Channel;
    StringTable ModelMap;
    bool KeywordReplaceEnabled = false;
    StringTable KeywordReplace;
    // Networks that image fetches may reach although they are internal (loopback, private
    // and the like are refused otherwise).
    std::vector<IpNetwork> ImageFetchAllowNetworks;
    // Images inlined per request, at most, and their decoded bytes together, in MiB.
    int64_t ImageFetchMaxCount = 16;
    int64_t ImageFetchMaxTotalMb = 64;
    // Client keys besides server.key; empty: server.key is the only one.
    ClientKeyTable Keys;

    // The channels by level, equal levels in the file's order; the pointers are good for as
    // long as this configuration is held.
    std::vector<const ChannelConfig*> GetAllAvailableChannels() const;
    // The first of them, or null when there is none.
    const ChannelConfig* GetAvailableChannel() const;
    // The mapped name, or the name itself when no mapping applies.
    std::string MapModel(const std::string& name) const;
    bool IsDebugLog() const { return Server.LogLevel == "debug"; }
    // server.upstream_timeout as a duration.
    std::chrono::milliseconds UpstreamTimeout() const {
        return std::chrono::seconds(Server.UpstreamTimeout);
    }
    // The keyword pairs applied in the file's order, when enabled.
    std::string ReplaceKeywords(std::string text) const;
};

// Parses YAML text into a Config without defaults (exposed for tests).
Result<Config> ParseConfigYaml(std::string_view text);

// Reads and parses the file and fills in the defaults. Errors read like the start-up
// failure texts ("读取配置文件失败: …", "解析配置文件失败: …").
Result<Config> ReadConfigFile(const std::string& path);

// The process-wide store: holds the current configuration and swaps it whole.
class ConfigManager {
  public:
    // Reads the file, installs it and logs the loaded line.
    Result<void> LoadConfig(const std::string& path);
    // The line that says a configuration was loaded:
    // "✓ 配置加载成功 | 文件: … | 渠道: … | 模型映射: … | 关键词替换: …".
    static std::string LoadedLine(const std::string& path, const Config& config);
    // Makes `config` the one that requests from now on take, with every channel's address
    // read (in a copy, when `config` holds an address not read yet).
    void Install(std::shared_ptr<const Config> config);
    // The current configuration; never null (an empty one before the first install).
    std::shared_ptr<const Config> Current() const;
    // Whether debug lines are written (the log's own flag, set by Install).
    bool IsDebugLog() const { return tavro::IsDebugLog(); }

  private:
    mutable std::mutex mutex_;
    std::shared_ptr<const Config> current_ = std::make_shared<const Config>();
};

extern ConfigManager configManager;

}  // namespace tavro
