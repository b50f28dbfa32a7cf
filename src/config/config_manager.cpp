#include <fcntl.h>
#include <unistd.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <sstream>

#include "common/text.hpp"
#include "common/utf8.hpp"
#include "config/config.hpp"
#include "config/yaml_read.hpp"
#include "tavro/build_info.hpp"

namespace tavro {

// Holds an empty Config from construction on. That takes an allocation at start-up, so static
// initialisers in other source files must not count on it being ready.
ConfigManager configManager;

// A repeated key keeps its first place but takes the last value: adding a=1, b=2, a=3 leaves a=3,
// b=2.
void StringTable::Add(std::string key, std::string value) {
    auto it = index_.find(key);
    if (it != index_.end()) {
        entries_[it->second].second = std::move(value);
        return;
    }
    // The current size is the slot the new entry is about to fill. The key is copied here because
    // the next line moves it away, so the two steps cannot change places.
    index_.emplace(key, entries_.size());
    entries_.emplace_back(std::move(key), std::move(value));
}

// The pointer leads into entries_, so a later Add may leave it dangling. An empty table answers
// before a std::string is built for the lookup.
const std::string* StringTable::Find(std::string_view key) const {
    if (entries_.empty()) return nullptr;
    auto it = index_.find(std::string(key));
    return it == index_.end() ? nullptr : &entries_[it->second].second;
}

namespace {

// Raised inside the YAML walk and turned into an Error at its edge.
struct YamlError {
    std::string message;
};

[[noreturn]] void Fail(const YAML::Mark& mark, const std::string& what) {
    throw YamlError{fmt::format("yaml: line {}: {}", mark.line + 1, what)};
}

[[noreturn]] void Fail(const YAML::Node& node, const std::string& what) { Fail(node.Mark(), what); }

// Names the offending value for error texts. yaml-cpp gives quoted scalars the tag "!", so a
// quoted 80 reads as !!str `80` and a plain one as `80`.
std::string Describe(const YAML::Node& node) {
    switch (node.Type()) {
        case YAML::NodeType::Map: return "!!map";
        case YAML::NodeType::Sequence: return "!!seq";
        default: break;
    }
    if (node.Tag() == "!") return fmt::format("!!str `{}`", node.Scalar());
    return fmt::format("`{}`", node.Scalar());
}

// yaml-cpp keeps repeated keys of a mapping; the file format rejects them at every level.
// The check reads the parse events rather than the loaded tree: every mapping is checked
// once where it is written, however often aliases repeat it, and an alias inside its own
// anchor (a cycle in the tree) cannot send it round for ever.
class RepeatedKeyCheck : public YAML::EventHandler {
  public:
    void OnDocumentStart(const YAML::Mark&) override {}
    void OnDocumentEnd() override {}
    // A null carries no text to compare, but it must still pass through BeginNode, or keys and
    // values would swap roles for the rest of the mapping.
    void OnNull(const YAML::Mark& mark, YAML::anchor_t) override { BeginNode(mark, nullptr); }
    // An alias to a scalar stands for that scalar's text, so it can collide with a key written out
    // in full. An alias to a collection is not in scalars_ and only takes up its key or value
    // place.
    void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
        auto it = scalars_.find(anchor);
        BeginNode(mark, it == scalars_.end() ? nullptr : &it->second);
    }
    void OnScalar(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                  const std::string& value) override {
        if (anchor != YAML::NullAnchor) scalars_[anchor] = value;
        BeginNode(mark, &value);
    }
    void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t,
                         YAML::EmitterStyle::value) override {
        // The parent has to count this node before it is pushed; afterwards BeginNode would charge
        // it to the new collection itself.
        BeginNode(mark, nullptr);
        open_.push_back(Open{false, true, {}});
    }
    void OnSequenceEnd() override { open_.pop_back(); }
    void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t,
                    YAML::EmitterStyle::value) override {
        BeginNode(mark, nullptr);
        open_.push_back(Open{true, true, {}});
    }
    void OnMapEnd() override { open_.pop_back(); }

  private:
    struct Open {
        bool map;
        // Flips with each direct child of a mapping, since the events deliver key and value in
        // turn. It has no meaning for a sequence.
        bool at_key = true;
        std::set<std::string> keys;
    };

    // A node begins inside the innermost open collection; `scalar` is its text when it is a
    // scalar (directly or through an alias).
    void BeginNode(const YAML::Mark& mark, const std::string* scalar) {
        // The document's root and the items of a sequence are not keys, so they need no tracking.
        if (open_.empty() || !open_.back().map) return;
        Open& map = open_.back();
        const bool is_key = map.at_key;
        map.at_key = !map.at_key;
        // Only the text counts, so a plain 1 and a quoted "1" are the same key. For "a: 1"
        // followed by "a: 2", the first a is inserted, 1 flips at_key back, and the second a fails
        // to insert.
        if (is_key && scalar != nullptr && !map.keys.insert(*scalar).second) {
            Fail(mark, fmt::format("mapping key \"{}\" already defined", *scalar));
        }
    }

    std::vector<Open> open_;
    // Text of the anchored scalars seen so far, by anchor, for OnAlias to look up.
    std::map<YAML::anchor_t, std::string> scalars_;
};

// The first document only, as YAML::Load reads it.
void CheckRepeatedKeys(const std::string& text) {
    std::istringstream in(text);
    YAML::Parser parser(in);
    RepeatedKeyCheck check;
    parser.HandleNextDocument(check);
}

// Covers a key with nothing after it. Each reader decides what that means: 0, an empty string,
// false, or leaving its output untouched.
bool IsNullNode(const YAML::Node& node) { return !node.IsDefined() || node.IsNull(); }

// Declared ahead because the range and address readers below call them before they are defined.
int64_t ReadInt(const YAML::Node& node);
std::string ReadString(const YAML::Node& node);

// Upper bounds of the whole-number settings. Seconds stop at a year and MiB at 1 TiB: far
// below what would overflow a duration in nanoseconds, a deadline on the steady clock or a
// byte count shifted by 20.
constexpr int64_t kMaxSeconds = 365LL * 24 * 60 * 60;
constexpr int64_t kMaxMb = int64_t{1} << 20;
constexpr int64_t kMaxConnections = int64_t{1} << 20;
constexpr int64_t kMaxKeyFailureLimit = 1'000'000;
constexpr int64_t kMaxWorkers = 1024;
constexpr int64_t kMaxImageCount = 10'000;
// Applied on both sides of zero, as channel levels may be negative.
constexpr int64_t kMaxLevel = 1'000'000'000;

// The server's limits: counts and seconds, 0 to `max` each.
struct ServerLimit {
    std::string_view name;
    // A pointer to member, so that one loop in ReadConfig can fill any of these settings.
    int64_t ServerConfig::*field;
    int64_t max;
};
// A row here is all it takes for a whole-number setting under server to be read and checked. Its
// default stays in ServerConfig and holds when the key is absent.
constexpr ServerLimit kServerLimits[] = {
    {"header_timeout", &ServerConfig::HeaderTimeout, kMaxSeconds},
    {"header_budget_mb", &ServerConfig::HeaderBudgetMb, kMaxMb},
    {"max_connections", &ServerConfig::MaxConnections, kMaxConnections},
    {"key_failure_limit", &ServerConfig::KeyFailureLimit, kMaxKeyFailureLimit},
    {"upstream_timeout", &ServerConfig::UpstreamTimeout, kMaxSeconds},
    {"workers", &ServerConfig::Workers, kMaxWorkers},
    {"drain_timeout", &ServerConfig::DrainTimeout, kMaxSeconds},
    {"io_timeout", &ServerConfig::IoTimeout, kMaxSeconds},
    {"max_answer_mb", &ServerConfig::MaxAnswerMb, kMaxMb},
    {"max_request_mb", &ServerConfig::MaxRequestMb, kMaxMb},
};

// A whole number from `min` to `max`; `key` names it in the error.
int64_t ReadInRange(const YAML::Node& node, std::string_view key, int64_t min, int64_t max) {
    // Text that is no whole number already fails in here, so the range message below can print a
    // real value.
    const int64_t value = ReadInt(node);
    if (value < min || value > max) {
        Fail(node, fmt::format("{} must be {} to {}, not {}", key, min, max, value));
    }
    return value;
}

// A server limit. Below 0 keeps the message it has always had.
int64_t ReadServerLimit(const YAML::Node& node, const ServerLimit& limit) {
    const int64_t value = ReadInt(node);
    if (value < 0) {
        Fail(node, fmt::format("server.{} must be 0 or more, not {}", limit.name, value));
    }
    // For example, workers: 2000 fails with "server.workers must be 0 to 1024, not 2000".
    if (value > limit.max) {
        Fail(node, fmt::format("server.{} must be 0 to {}, not {}", limit.name, limit.max, value));
    }
    return value;
}

// A TCP port: 0 to 65535.
int64_t ReadPortNumber(const YAML::Node& node, std::string_view name) {
    // The formatted name is a temporary that lives until the call returns, which is long enough
    // for the string_view parameter.
    return ReadInRange(node, fmt::format("server.{}", name), 0, 65535);
}

// An IPv4 or IPv6 address to bind; empty means every interface.
std::string ReadBindAddress(const YAML::Node& node, std::string_view name) {
    const std::string text = ReadString(node);
    // Takes the default from a fresh ServerConfig, so the address is written down in one place
    // only.
    if (text.empty()) return ServerConfig{}.MetricsBind;
    // Checking here ties a mistyped address to its line in the file instead of leaving it to fail
    // when the listener binds.
    if (!IpAddress::Parse(text)) {
        Fail(node, fmt::format("server.{} must be an IP address, not \"{}\"", name, text));
    }
    return text;
}

int64_t ReadInt(const YAML::Node& node) {
    // An empty value becomes 0, which lies inside the range of every caller. An empty port thus
    // passes its check and gets 4001 in ReadConfigFile.
    if (IsNullNode(node)) return 0;
    // A quoted number is a string and is refused, as are maps and sequences; they all fall through
    // to the Fail at the end.
    if (node.IsScalar() && node.Tag() != "!") {
        if (auto v = ParseWholeNumber(node.Scalar())) return *v;
        try {
            // Second chance for forms that ParseWholeNumber does not take but yaml-cpp does. Its
            // exception is swallowed so that the user sees the one message below, with the line
            // number.
            return node.as<int64_t>();
        } catch (const YAML::Exception&) {
        }
    }
    Fail(node, fmt::format("cannot unmarshal {} into int64", Describe(node)));
}

std::string ReadString(const YAML::Node& node) {
    if (IsNullNode(node)) return {};
    if (!node.IsScalar())
        Fail(node, fmt::format("cannot unmarshal {} into string", Describe(node)));
    // The scalar's text is taken whatever it looks like, so an unquoted key: 123 gives "123".
    return node.Scalar();
}

// Accepts the listed spellings exactly, so tRUE or a quoted "true" is an error. A null is false,
// which is why settings that default to true test for null before calling this.
bool ReadBool(const YAML::Node& node) {
    if (IsNullNode(node)) return false;
    if (node.IsScalar() && node.Tag() != "!") {
        static const std::set<std::string> kTrue = {"true", "True", "TRUE", "y",  "Y", "yes",
                                                    "Yes",  "YES",  "on",   "On", "ON"};
        static const std::set<std::string> kFalse = {"false", "False", "FALSE", "n",   "N",  "no",
                                                     "No",    "NO",    "off",   "Off", "OFF"};
        if (kTrue.count(node.Scalar())) return true;
        if (kFalse.count(node.Scalar())) return false;
    }
    Fail(node, fmt::format("cannot unmarshal {} into bool", Describe(node)));
}

void ReadTable(const YAML::Node& node, StringTable& out) {
    if (IsNullNode(node)) return;
    if (!node.IsMap()) {
        Fail(node, fmt::format("cannot unmarshal {} into map[string]string", Describe(node)));
    }
    // Goes through Add in the order of the file, which later decides the order of keyword
    // replacement. A key or value that is itself a map or list fails in ReadString.
    for (const auto& kv : node) out.Add(ReadString(kv.first), ReadString(kv.second));
}

// Appends to `out` without clearing it, so a caller whose list starts with defaults has to empty
// it first.
void ReadNetworks(const YAML::Node& node, std::vector<IpNetwork>& out, std::string_view key) {
    if (IsNullNode(node)) return;
    if (!node.IsSequence()) {
        Fail(node, fmt::format("cannot unmarshal {} into []string", Describe(node)));
    }
    for (const auto& item : node) {
        const std::string text = ReadString(item);
        std::optional<IpNetwork> network = IpNetwork::Parse(text);
        if (!network) {
            // Marks the item rather than the list, so the error points at the line of the bad
            // entry.
            Fail(item, fmt::format("{}: invalid network \"{}\"", key, text));
        }
        out.push_back(*network);
    }
}

void RequireMap(const YAML::Node& node, std::string_view into) {
    if (!node.IsMap()) Fail(node, fmt::format("cannot unmarshal {} into {}", Describe(node), into));
}

// The server section, key by key; a key it does not know is passed over.
void ReadServer(const YAML::Node& node, ServerConfig& server) {
    if (IsNullNode(node)) return;
    RequireMap(node, "ServerConfig");
    for (const auto& s : node) {
        const std::string name = s.first.IsScalar() ? s.first.Scalar() : std::string();
        if (name == "port")
            server.Port = ReadPortNumber(s.second, name);
        else if (name == "key")
            server.Key = ReadString(s.second);
        else if (name == "protocol")
            server.Protocol = ReadString(s.second);
        else if (name == "log_level")
            server.LogLevel = ReadString(s.second);
        else if (name == "cancel_on_disconnect")
            server.CancelOnDisconnect = IsNullNode(s.second) ? true : ReadBool(s.second);
        else if (name == "convert_requests")
            server.ConvertRequests = IsNullNode(s.second) ? true : ReadBool(s.second);
        else if (name == "metrics_port")
            server.MetricsPort = ReadPortNumber(s.second, name);
        else if (name == "metrics_bind")
            server.MetricsBind = ReadBindAddress(s.second, name);
        else if (name == "trusted_proxies" && !IsNullNode(s.second)) {
            // A list: exactly these (an empty one trusts no peer). No value keeps the
            // default, as for every other setting.
            server.TrustedProxies.clear();
            ReadNetworks(s.second, server.TrustedProxies, "server.trusted_proxies");
        }
        for (const ServerLimit& limit : kServerLimits) {
            if (name == limit.name) server.*limit.field = ReadServerLimit(s.second, limit);
        }
    }
}

Config ReadConfig(const YAML::Node& root) {
    Config config;
    if (IsNullNode(root)) return config;
    RequireMap(root, "Config");
    for (const auto& kv : root) {
        const std::string key = kv.first.IsScalar() ? kv.first.Scalar() : std::string();
        const YAML::Node& value = kv.second;
        if (key == "server") {
            ReadServer(value, config.Server);
        } else if (key == "channel") {
            if (IsNullNode(value)) continue;
            if (!value.IsSequence()) {
                Fail(value,
                     fmt::format("cannot unmarshal {} into []ChannelConfig", Describe(value)));
            }
            for (const auto& item : value) {
                ChannelConfig channel;
                if (!IsNullNode(item)) {
                    RequireMap(item, "ChannelConfig");
                    for (const auto& c : item) {
                        const std::string name =
                            c.first.IsScalar() ? c.first.Scalar() : std::string();
                        if (name == "url")
                            channel.URL = ReadString(c.second);
                        else if (name == "key")
                            channel.Key = ReadString(c.second);
                        else if (name == "level")
                            channel.Level = ReadInRange(
                                c.second, fmt::format("channel[{}].level", config.Channel.size()),
                                -kMaxLevel, kMaxLevel);
                    }
                }
                config.Channel.push_back(std::move(channel));
            }
        } else if (key == "model_map") {
            ReadTable(value, config.ModelMap);
        } else if (key == "keyword_replace_enabled") {
            config.KeywordReplaceEnabled = ReadBool(value);
        } else if (key == "keyword_replace") {
            ReadTable(value, config.KeywordReplace);
        } else if (key == "image_fetch_allow_networks") {
            ReadNetworks(value, config.ImageFetchAllowNetworks, key);
        } else if (key == "image_fetch_max_count") {
            config.ImageFetchMaxCount = ReadInRange(value, key, 0, kMaxImageCount);
        } else if (key == "image_fetch_max_total_mb") {
            config.ImageFetchMaxTotalMb = ReadInRange(value, key, 0, kMaxMb);
        } else if (key == "keys") {
            ReadClientKeys(value, config.Keys);
        }
    }
    return config;
}

Result<std::string> ReadWholeFile(const std::string& path) {
    // O_CLOEXEC keeps the descriptor from leaking into a program started by another thread
    // meanwhile.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Error{fmt::format("open {}: {}", path, SystemErrorText(errno))};
    std::string data;
    char buf[65536];
    while (true) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            // A signal interrupted the call before any data was read, so trying again loses
            // nothing.
            if (errno == EINTR) continue;
            // Saved first, because close may overwrite errno.
            int err = errno;
            ::close(fd);
            return Error{fmt::format("read {}: {}", path, SystemErrorText(err))};
        }
        // Only a read of 0 bytes is the end of the file; a short read just goes round again.
        if (n == 0) break;
        data.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return data;
}

// Counts non-overlapping occurrences of `keyword` and replaces them in one pass. An
// empty keyword matches before every character and after the last one.
std::pair<std::string, size_t> ReplaceAll(const std::string& text, const std::string& keyword,
                                          const std::string& replacement) {
    std::string out;
    size_t count = 0;
    if (keyword.empty()) {
        // Room for the worst case of one-byte characters: "ab" with "-" becomes "-a-b-", three
        // replacements for two characters.
        out.reserve(text.size() + replacement.size() * (text.size() + 1));
        out += replacement;
        ++count;
        for (size_t i = 0; i < text.size();) {
            // One place per UTF-8 character; an invalid byte counts as one character.
            const size_t len = Utf8CharLength(text, i);
            out.append(text, i, len);
            out += replacement;
            ++count;
            i += len;
        }
        return {std::move(out), count};
    }
    size_t pos = 0;
    while (true) {
        size_t hit = text.find(keyword, pos);
        if (hit == std::string::npos) break;
        out.append(text, pos, hit - pos);
        out += replacement;
        ++count;
        // Continues behind the match in the source text, so inserted text is never searched again:
        // replacing "aa" by "a" in "aaa" gives "aa" with a count of 1.
        pos = hit + keyword.size();
    }
    // Adds the rest after the last match, or the whole text if there was none. A match at the very
    // end leaves pos equal to the size, which appends nothing.
    out.append(text, pos, std::string::npos);
    return {std::move(out), count};
}

}  // namespace

Result<Config> ParseConfigYaml(std::string_view text) {
    try {
        const std::string copy(text);
        YAML::Node root = YAML::Load(copy);
        // Must come before ReadConfig, which would quietly let the later of two equal server keys
        // win. Loading first means that syntax errors are reported ahead of repeated keys.
        CheckRepeatedKeys(copy);
        return ReadConfig(root);
    } catch (const YamlError& e) {
        return Error{e.message};
    } catch (const YAML::Exception& e) {
        return Error{e.what()};
    }
}

Result<Config> ReadConfigFile(const std::string& path) {
    auto data = ReadWholeFile(path);
    if (!data) return Error{"读取配置文件失败: " + data.error().message};
    auto parsed = ParseConfigYaml(*data);
    if (!parsed) return Error{"解析配置文件失败: " + parsed.error().message};
    Config config = std::move(parsed).value();

    if (config.Server.Port == 0) config.Server.Port = 4001;
    if (config.Server.Key.empty()) config.Server.Key = std::string(kDefaultAccessKey);
    if (config.Server.Protocol.empty()) config.Server.Protocol = "auto";
    if (config.Server.LogLevel.empty()) config.Server.LogLevel = "info";
    config.Server.LogLevel = ToLowerUnicode(TrimUnicodeSpace(config.Server.LogLevel));
    if (auto clash = CheckAgainstServerKey(config.Keys, config.Server.Key)) {
        return Error{"解析配置文件失败: " + *clash};
    }
    return config;
}

Result<void> ConfigManager::LoadConfig(const std::string& path) {
    Result<Config> config = ReadConfigFile(path);
    // Returns before Install, so a file that fails to load leaves the current configuration in
    // force.
    if (!config) return config.error();
    // Built while the config is still whole, since the next line moves it out; it is logged only
    // once the new configuration is installed.
    const std::string loaded = LoadedLine(path, *config);
    Install(std::make_shared<const Config>(std::move(config).value()));
    Log("{}", loaded);
    return {};
}

std::string ConfigManager::LoadedLine(const std::string& path, const Config& config) {
    return fmt::format("✓ 配置加载成功 | 文件: {} | 渠道: {} | 模型映射: {} | 关键词替换: {}", path,
                       config.Channel.size(), config.ModelMap.size(), config.KeywordReplace.size());
}

namespace {

// `config` with every channel's address read from the text it holds now: itself when each
// one was, a copy otherwise (also whenever an address is not plain, which leaves nothing
// to keep; installs are rare). Every configuration that requests see is installed, so this
// is the one place where addresses are read.
std::shared_ptr<const Config> WithAddressesRead(std::shared_ptr<const Config> config) {
    auto unread = [](const ChannelConfig& channel) {
        return !channel.ParsedURL || channel.ParsedURL->text != channel.URL;
    };
    if (std::none_of(config->Channel.begin(), config->Channel.end(), unread)) return config;
    auto copy = std::make_shared<Config>(*config);
    for (ChannelConfig& channel : copy->Channel) {
        if (unread(channel)) channel.ParsedURL = ReadUrlBase(channel.URL);
    }
    return copy;
}

}  // namespace

void ConfigManager::Install(std::shared_ptr<const Config> config) {
    config = WithAddressesRead(std::move(config));
    const bool debug = config->IsDebugLog();
    {
        std::lock_guard lock(mutex_);
        current_ = std::move(config);
    }
    SetDebugLog(debug);
}

std::shared_ptr<const Config> ConfigManager::Current() const {
    std::lock_guard lock(mutex_);
    // Copies the shared_ptr under the lock. The caller must hold on to the copy for as long as it
    // uses channel pointers or other references into the Config.
    return current_;
}

std::vector<IpNetwork> ServerConfig::DefaultTrustedProxies() {
    std::vector<IpNetwork> networks;
    for (std::string_view text :
         {"127.0.0.0/8", "::1/128", "10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "fc00::/7"}) {
        // The result is dereferenced unchecked, so a network added to this list must be one that
        // IpNetwork::Parse accepts. This runs whenever a ServerConfig is built with its defaults.
        networks.push_back(*IpNetwork::Parse(text));
    }
    return networks;
}

std::vector<const ChannelConfig*> Config::GetAllAvailableChannels() const {
    std::vector<const ChannelConfig*> list;
    list.reserve(Channel.size());
    // Bound by reference on purpose: the address has to be that of the element in Channel, not of
    // a loop copy.
    for (const auto& c : Channel) list.push_back(&c);
    // Stable, so equal levels keep the file's order.
    std::stable_sort(list.begin(), list.end(), [](const ChannelConfig* a, const ChannelConfig* b) {
        // Lower levels come first: channels with levels 2, 1, 1 come out as second, third, first.
        return a->Level < b->Level;
    });
    return list;
}

const ChannelConfig* Config::GetAvailableChannel() const {
    const ChannelConfig* first = nullptr;
    for (const auto& c : Channel) {
        // The strict comparison keeps the earlier of equal levels, so this agrees with the head of
        // GetAllAvailableChannels without building and sorting a list.
        if (first == nullptr || c.Level < first->Level) first = &c;
    }
    return first;
}

std::string Config::MapModel(const std::string& name) const {
    const std::string* mapped = ModelMap.Find(name);
    // Looks up once and does not follow chains: with a mapped to b and b to c, a gives b.
    return mapped ? *mapped : name;
}

std::string Config::ReplaceKeywords(std::string text) const {
    const bool debug = IsDebugLog();
    if (!KeywordReplaceEnabled) {
        if (debug) Log("⚠️ 关键词替换已关闭，跳过处理");
        return text;
    }
    if (debug) {
        Log("🔍 开始检查关键词替换，内容长度: {}", text.size());
        Log("📝 原始内容片段: {}", Cut(text, 100));
    }
    bool replaced = false;
    // Each pair works on the result of those before it: with a→b followed by b→c, "a" ends up as
    // "c", while in the reverse order it ends as "b".
    for (const auto& [keyword, replacement] : KeywordReplace) {
        // Skips the rebuild when there is nothing to replace. An empty keyword is let through, as
        // it matches in any text, even an empty one.
        if (!keyword.empty() && text.find(keyword) == std::string::npos) continue;
        auto [next, count] = ReplaceAll(text, keyword, replacement);
        text = std::move(next);
        if (debug) Log("✅ 关键词替换: \"{}\" → \"{}\" ({}处)", keyword, replacement, count);
        replaced = true;
    }
    if (debug) {
        if (replaced) {
            Log("📝 替换后内容片段: {}", Cut(text, 100));
        } else {
            Log("ℹ️ 未找到匹配的关键词");
        }
    }
    return text;
}

namespace config_yaml {

void Fail(const YAML::Node& node, const std::string& what) { ::tavro::Fail(node, what); }
bool IsNullNode(const YAML::Node& node) { return ::tavro::IsNullNode(node); }
std::string Describe(const YAML::Node& node) { return ::tavro::Describe(node); }
int64_t ReadInt(const YAML::Node& node) { return ::tavro::ReadInt(node); }
std::string ReadString(const YAML::Node& node) { return ::tavro::ReadString(node); }
bool ReadBool(const YAML::Node& node) { return ::tavro::ReadBool(node); }

}  // namespace config_yaml

}  // namespace tavro
