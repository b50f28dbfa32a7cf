/*
 * Writes small YAML files and checks what the configuration makes of them: values and defaults,
 * refusals with their exact messages, channel order, model mapping and keyword replacement. Tests
 * reach the loader in two ways: Load and LoadConfig go through the shared configManager, whose
 * current snapshot is then inspected, while ReadConfigFile hands the parsed Config straight back.
 * Since configManager outlives each test, a test that reads it first loads the configuration it
 * relies on. Log output is checked by capturing stderr around a single step, and captures must not
 * overlap.
 */
#include "config/config.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"
#include "tavro/build_info.hpp"

namespace tavro {
namespace {

using test::TempDir;

// Loads `yaml` into configManager and returns what the load wrote to the log.
std::string Load(const TempDir& dir, std::string_view yaml, bool expect_ok = true) {
    std::string path = dir.Write("config.yaml", yaml);
    // The capture covers the load alone and is closed before returning. GoogleTest permits one
    // stderr capture at a time, so Load must not be called while a test has its own capture open.
    testing::internal::CaptureStderr();
    auto result = configManager.LoadConfig(path);
    std::string log = testing::internal::GetCapturedStderr();
    // error() is read only after a failed load; a successful result has no error to show.
    EXPECT_EQ(result.ok(), expect_ok) << (result.ok() ? "" : result.error().message);
    return log;
}

TEST(ConfigLoad, EmptyFileGivesDefaults) {
    TempDir dir;
    // A file holding only a comment has no document content at all, and that still counts as a
    // successful load.
    std::string log = Load(dir, "# only a comment\n");
    // Server is copied out, because the shared_ptr returned by Current() is a temporary that ends
    // with this statement.
    auto server = configManager.Current()->Server;
    EXPECT_EQ(server.Port, 4001);
    EXPECT_EQ(server.Key, kDefaultAccessKey);
    EXPECT_EQ(server.Protocol, "auto");
    EXPECT_EQ(server.LogLevel, "info");
    EXPECT_TRUE(server.ConvertRequests);
    EXPECT_FALSE(configManager.IsDebugLog());
    EXPECT_EQ(configManager.Current()->GetAvailableChannel(), nullptr);
    EXPECT_TRUE(configManager.Current()->GetAllAvailableChannels().empty());
    // The summary line names the file by its full path and counts channels, model mappings and
    // keyword replacements, all 0 here.
    EXPECT_NE(log.find(" ✓ 配置加载成功 | 文件: " + dir.path().string() +
                       "/config.yaml | 渠道: 0 | 模型映射: 0 | 关键词替换: 0\n"),
              std::string::npos)
        << log;
}

TEST(ConfigLoad, ServerFieldsAndDefaults) {
    struct Case {
        std::string yaml;
        int64_t port;
        std::string protocol;
        std::string log_level;
        bool debug;
    };
    // A port of 0 means the default 4001, and a leading plus sign is accepted. The log level is
    // trimmed and lower-cased beyond ASCII, as the U+3000 space and "É" show; one made of blanks
    // ends up empty and does not fall back to "info". The protocol is kept exactly as written, and
    // unknown keys are skipped whatever their shape.
    const std::vector<Case> cases = {
        {"server:\n  port: 0\n", 4001, "auto", "info", false},
        {"server:\n  port: +8080\n", 8080, "auto", "info", false},
        {"server:\n  log_level: \" DEBUG \"\n", 4001, "auto", "debug", true},
        {"server:\n  log_level: \"\\u3000Debug\\t\"\n", 4001, "auto", "debug", true},
        {"server:\n  log_level: \"   \"\n", 4001, "auto", "", false},
        {"server:\n  log_level: ÉRROR\n", 4001, "auto", "érror", false},
        {"server:\n  protocol: OpenAI\n", 4001, "OpenAI", "info", false},
        {"server:\n  protocol: \" openai\"\n", 4001, " openai", "info", false},
        {"server:\n  unknown: [1, 2]\n  port: 9000\nextra: {a: {b: c}}\n", 9000, "auto", "info",
         false},
    };
    for (const auto& c : cases) {
        TempDir dir;
        Load(dir, c.yaml);
        auto server = configManager.Current()->Server;
        EXPECT_EQ(server.Port, c.port) << c.yaml;
        EXPECT_EQ(server.Protocol, c.protocol) << c.yaml;
        EXPECT_EQ(server.LogLevel, c.log_level) << c.yaml;
        EXPECT_EQ(configManager.IsDebugLog(), c.debug) << c.yaml;
    }
}

TEST(ConfigLoad, FailuresInstallNothing) {
    TempDir dir;
    Load(dir, "server:\n  port: 7777\n");
    // Port 7777, loaded above, marks the configuration that must survive. The refusals cover wrong
    // types (a quoted number is not a number), repeated keys even inside a section the loader
    // otherwise ignores, a document whose root is a list, broken syntax, and values out of range.
    const std::vector<std::string> bad = {
        "server:\n  port: abc\n",
        "server:\n  port: \"4001\"\n",
        "server:\n  port: 1\n  port: 2\n",
        "server: {}\nserver: {}\n",
        "channel:\n  - url: a\n    url: b\n",
        "ignored:\n  x: 1\n  x: 2\n",
        "channel: notalist\n",
        "keyword_replace_enabled: maybe\n",
        "model_map: [a, b]\n",
        "server:\n  key: [1]\n",
        "- just\n- a list\n",
        "server: [\n",
        "server:\n  header_timeout: -1\n",
        "server:\n  key_failure_limit: many\n",
        "image_fetch_allow_networks: [10.0.0.1/8]\n",  // host bits set
        "image_fetch_allow_networks: [localhost]\n",
        "image_fetch_allow_networks: 10.0.0.0/8\n",
        // A key repeated through an alias is still a repeated key.
        "k: &a x\nm:\n  x: 1\n  *a : 2\n",
    };
    for (const auto& yaml : bad) {
        std::string path = dir.Write("bad.yaml", yaml);
        auto result = configManager.LoadConfig(path);
        ASSERT_FALSE(result.ok()) << yaml;
        // Searching backwards from position 0 can match only at the very start, so this checks the
        // prefix. The message must also fit on one line.
        EXPECT_EQ(result.error().message.rfind("解析配置文件失败: ", 0), 0u)
            << result.error().message;
        EXPECT_EQ(result.error().message.find('\n'), std::string::npos) << result.error().message;
        EXPECT_EQ(configManager.Current()->Server.Port, 7777) << yaml;
    }
    // A file that cannot be opened fails under a different prefix from one that cannot be parsed,
    // with the path and the system's reason in lower case.
    auto missing = configManager.LoadConfig((dir.path() / "absent.yaml").string());
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message, "读取配置文件失败: open " +
                                           (dir.path() / "absent.yaml").string() +
                                           ": no such file or directory");
}

TEST(ConfigLoad, HardeningKeys) {
    TempDir dir;
    // Unlike the port, header_timeout and key_failure_limit keep a written 0 as 0. Replacing zeros
    // by defaults for all settings alike would break that.
    Load(dir,
         "server:\n  header_timeout: 0\n  header_budget_mb: 2\n  max_connections: 10\n"
         "  key_failure_limit: 0\n  upstream_timeout: 600\n  convert_requests: false\n"
         "image_fetch_allow_networks: [127.0.0.0/8, \"fd00::/8\"]\n");
    const auto config = configManager.Current();
    EXPECT_EQ(config->Server.HeaderTimeout, 0);
    EXPECT_EQ(config->Server.HeaderBudgetMb, 2);
    EXPECT_EQ(config->Server.MaxConnections, 10);
    EXPECT_EQ(config->Server.KeyFailureLimit, 0);
    EXPECT_EQ(config->UpstreamTimeout(), std::chrono::seconds(600));
    EXPECT_FALSE(config->Server.ConvertRequests);
    ASSERT_EQ(config->ImageFetchAllowNetworks.size(), 2u);
    EXPECT_TRUE(config->ImageFetchAllowNetworks[0].Contains(*IpAddress::Parse("127.1.2.3")));
    EXPECT_TRUE(config->ImageFetchAllowNetworks[1].Contains(*IpAddress::Parse("fd00::1")));

    // Absent keys keep their defaults.
    Load(dir, "server:\n  port: 1\n");
    // The values from the earlier load do not carry over: header_timeout was 0 and is 60 again, so
    // each load starts from the defaults and not from the installed configuration.
    EXPECT_EQ(configManager.Current()->Server.HeaderTimeout, 60);
    EXPECT_EQ(configManager.Current()->Server.KeyFailureLimit, 20);
    EXPECT_EQ(configManager.Current()->Server.UpstreamTimeout, 300);
    EXPECT_TRUE(configManager.Current()->Server.ConvertRequests);
}

// An alias inside its own anchor makes the tree a cycle; aliases of aliases make it
// exponential. Neither may take the loader down or keep it busy.
TEST(ConfigLoad, AliasCyclesAndChainsLoadQuickly) {
    TempDir dir;
    // Load expects success by default, so the cycle must be tolerated and not merely reported as
    // an error.
    Load(dir, "a: &b\n  x:\n  - *b\n");
    // Each level names the one before it twice, so the entries double: l0 stands for 2 values, l1
    // for 4, and l39 for 2^40. Forty short lines are quick to read only if aliases are not
    // expanded.
    std::string chain = "l0: &l0 [x, x]\n";
    for (int i = 1; i < 40; ++i) {
        chain += fmt::format("l{}: &l{} [*l{}, *l{}]\n", i, i, i - 1, i - 1);
    }
    Load(dir, chain);
}

TEST(ConfigChannels, LevelOrderIsStable) {
    TempDir dir;
    // Channels are ordered by rising level, negative ones included: -1, 0, 1, 1. The two at level
    // 1 keep the order of the file, which takes a stable sort.
    Load(dir,
         "channel:\n"
         "  - {url: first, level: 1}\n"
         "  - {url: second, level: 0}\n"
         "  - {url: third, level: 1}\n"
         "  - {url: fourth, level: -1}\n");
    auto list = configManager.Current()->GetAllAvailableChannels();
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[0]->URL, "fourth");
    EXPECT_EQ(list[1]->URL, "second");
    EXPECT_EQ(list[2]->URL, "first");
    EXPECT_EQ(list[3]->URL, "third");
    // The single available channel is the front of that same list, the one with the lowest level.
    EXPECT_EQ(configManager.Current()->GetAvailableChannel()->URL, "fourth");
}

// A request keeps the configuration it took, whatever is installed after it; the channel
// pointers it holds stay good with it.
TEST(ConfigSnapshot, HeldViewOutlivesAnInstall) {
    TempDir dir;
    Load(dir, "server:\n  key: old\nchannel:\n  - {url: a, level: 1}\n  - {url: b}\n");
    std::shared_ptr<const Config> held = configManager.Current();
    // These are plain pointers into the channels that held owns. They do not keep the
    // configuration alive by themselves; held has to stay in scope as long as they are used.
    std::vector<const ChannelConfig*> channels = held->GetAllAvailableChannels();

    // The copy must be independent of the original. Changing its key and its first channel would
    // show through held and the pointers if the two shared storage.
    Config next = *held;
    next.Server.Key = "new";
    next.Channel[0].URL = "changed";
    next.Server.LogLevel = "debug";
    configManager.Install(std::make_shared<const Config>(std::move(next)));
    Load(dir, "server:\n  key: newest\n");

    EXPECT_EQ(held->Server.Key, "old");
    ASSERT_EQ(channels.size(), 2u);
    // Channel b gives no level and still sorts before a at level 1. Pointer 1 leads to the channel
    // that was first in the file, the one renamed to "changed" in the copy, and it still reads
    // "a".
    EXPECT_EQ(channels[0]->URL, "b");
    EXPECT_EQ(channels[1]->URL, "a");
    EXPECT_EQ(configManager.Current()->Server.Key, "newest");
    EXPECT_TRUE(configManager.Current()->Channel.empty());
    // The debug switch follows what was installed last.
    EXPECT_FALSE(configManager.IsDebugLog());
}

// Every installed configuration has its channels' addresses read, the plain ones only; an
// address changed in a copy (as the environment overrides do) is read again on install,
// and the snapshot held before keeps its own.
TEST(ConfigSnapshot, InstallReadsTheChannelAddresses) {
    TempDir dir;
    // Only the first of these counts as plain. The second carries a query and the third is no
    // address, so both load without complaint but leave ParsedURL empty.
    Load(dir,
         "channel:\n"
         "  - {url: \"https://api.example.com/v1\"}\n"
         "  - {url: \"http://h/p?key=1\"}\n"
         "  - {url: \"not an address\"}\n");
    std::shared_ptr<const Config> held = configManager.Current();
    ASSERT_EQ(held->Channel.size(), 3u);
    const std::optional<UrlBase>& first = held->Channel[0].ParsedURL;
    ASSERT_TRUE(first);
    EXPECT_EQ(first->text, "https://api.example.com/v1");
    EXPECT_EQ(first->parts.host, "api.example.com");
    EXPECT_EQ(first->path, "/v1");
    EXPECT_FALSE(held->Channel[1].ParsedURL);
    EXPECT_FALSE(held->Channel[2].ParsedURL);

    // Only URL is written in the copy, and ParsedURL is left alone. The checks after Install
    // therefore show that the parsed form is derived again from the new text, both for a channel
    // that had one and for a channel that had none.
    Config next = *held;
    next.Channel[0].URL = "http://other:8080";
    next.Channel[2].URL = "http://third/";
    configManager.Install(std::make_shared<const Config>(std::move(next)));
    std::shared_ptr<const Config> now = configManager.Current();
    ASSERT_TRUE(now->Channel[0].ParsedURL);
    EXPECT_EQ(now->Channel[0].ParsedURL->text, "http://other:8080");
    // host_header keeps the port next to the name, as a Host header needs for a port that is not
    // the scheme's default.
    EXPECT_EQ(now->Channel[0].ParsedURL->parts.host_header, "other:8080");
    ASSERT_TRUE(now->Channel[2].ParsedURL);
    EXPECT_EQ(now->Channel[2].ParsedURL->parts.host, "third");
    EXPECT_EQ(held->Channel[0].ParsedURL->text, "https://api.example.com/v1");
    EXPECT_FALSE(held->Channel[2].ParsedURL);
}

TEST(ConfigChannels, PluralKeyIsIgnored) {
    TempDir dir;
    // The key that counts is "channel". The plural is treated like any unknown key, so the load
    // succeeds and simply yields no channels.
    Load(dir, "channels:\n  - url: x\n");
    EXPECT_TRUE(configManager.Current()->GetAllAvailableChannels().empty());
}

TEST(ConfigModelMap, ExactLookup) {
    TempDir dir;
    // A name that is in the map gives its value even when that is empty or null, so both map to
    // "". Only a name that is absent comes back unchanged, and "GPT-4" is absent because case
    // counts.
    Load(dir, "model_map:\n  gpt-4: upstream-4\n  empty: \"\"\n  nullvalue:\n");
    EXPECT_EQ(configManager.Current()->MapModel("gpt-4"), "upstream-4");
    EXPECT_EQ(configManager.Current()->MapModel("GPT-4"), "GPT-4");
    EXPECT_EQ(configManager.Current()->MapModel("empty"), "");
    EXPECT_EQ(configManager.Current()->MapModel("nullvalue"), "");
    EXPECT_EQ(configManager.Current()->MapModel("other"), "other");
}

// One row of the replacement table. The pairs are pasted in under keyword_replace after two
// spaces, so a second pair must bring its own line break and the same indent.
struct KeywordCase {
    std::string pairs;  // YAML body of keyword_replace
    std::string input;
    std::string output;
    std::vector<std::string> counts;  // expected "(N处)" fragments, in order
};

TEST(KeywordReplace, Table) {
    // Matches are taken from left to right without overlap: "aaa" with aa → b gives "ba" and a
    // count of 1. Inserted text is not searched again by the same pair, so x → xx ends. An empty
    // keyword matches before each character and at the end, counting characters and not bytes:
    // "好a" has 3 such places although "好" alone takes 3 bytes in UTF-8.
    const std::vector<KeywordCase> cases = {
        {"foo: bar", "foo foofoo", "bar barbar", {"\"foo\" → \"bar\" (3处)"}},
        {"aa: b", "aaaa", "bb", {"(2处)"}},
        {"aa: b", "aaa", "ba", {"(1处)"}},
        {"x: xx", "x", "xx", {"(1处)"}},
        {"foo: bar", "Foo", "Foo", {}},
        {"\"\": \"-\"", "ab", "-a-b-", {"(3处)"}},
        {"\"\": \"-\"", "", "-", {"(1处)"}},
        {"\"\": \"-\"", "好a", "-好-a-", {"(3处)"}},
        {"ab: X\n  b: Y", "ab", "X", {"(1处)"}},  // pairs apply in the file's order
        {"b: Y\n  ab: X", "ab", "aY", {"(1处)"}},
    };
    for (const auto& c : cases) {
        TempDir dir;
        // The debug level is needed because the counts are written to the log only there.
        Load(dir,
             "server:\n  log_level: debug\nkeyword_replace_enabled: true\nkeyword_replace:\n  " +
                 c.pairs + "\n");
        testing::internal::CaptureStderr();
        std::string out = configManager.Current()->ReplaceKeywords(c.input);
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(out, c.output) << c.pairs << " / " << c.input;
        // Each search starts where the previous fragment was found, so the fragments must appear
        // in the listed order. Once one is missing, at is npos and the later ones fail as well.
        size_t at = 0;
        for (const auto& fragment : c.counts) {
            at = log.find(fragment, at);
            EXPECT_NE(at, std::string::npos) << fragment << " in " << log;
        }
        if (c.counts.empty()) {
            EXPECT_NE(log.find("ℹ️ 未找到匹配的关键词"), std::string::npos) << log;
        }
    }
}

TEST(KeywordReplace, SwitchedOffAndLogLevels) {
    TempDir dir;
    // The pairs are present but the switch is not, and an absent switch means off: the text comes
    // back unchanged and the debug log says why.
    Load(dir, "server:\n  log_level: DEBUG\nkeyword_replace:\n  foo: bar\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(configManager.Current()->ReplaceKeywords("foo"), "foo");
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find(" ⚠️ 关键词替换已关闭，跳过处理\n"), std::string::npos)
        << log;

    Load(dir, "keyword_replace_enabled: true\nkeyword_replace:\n  foo: bar\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(configManager.Current()->ReplaceKeywords("foo"), "bar");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // info level writes nothing
}

TEST(KeywordReplace, DebugLinesCutAtHundredBytes) {
    TempDir dir;
    // Replacement is on with no pairs to apply, so the log holds the lines about the content and
    // the one saying that nothing matched.
    Load(dir, "server:\n  log_level: debug\nkeyword_replace_enabled: true\nkeyword_replace: {}\n");
    // Exactly 100 bytes is the longest text logged whole. The line break expected right after it
    // proves that no dots were added, while the 150-byte text is cut to its first 100 bytes plus
    // "...".
    const std::string exact(100, 'a');
    const std::string longer(150, 'b');
    testing::internal::CaptureStderr();
    configManager.Current()->ReplaceKeywords(exact);
    configManager.Current()->ReplaceKeywords(longer);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("🔍 开始检查关键词替换，内容长度: 100\n"), std::string::npos);
    EXPECT_NE(log.find("📝 原始内容片段: " + exact + "\n"), std::string::npos);
    EXPECT_NE(log.find("📝 原始内容片段: " + std::string(100, 'b') + "...\n"), std::string::npos);
    EXPECT_NE(log.find("ℹ️ 未找到匹配的关键词"), std::string::npos);
}

TEST(ConfigLoad, MetricsPortIsAPortOrZero) {
    TempDir dir;
    Load(dir, "server:\n  port: 1\n");
    EXPECT_EQ(configManager.Current()->Server.MetricsPort, 0);  // off unless set
    for (int64_t port : {0, 9100, 65535}) {
        Load(dir, fmt::format("server:\n  metrics_port: {}\n", port));
        EXPECT_EQ(configManager.Current()->Server.MetricsPort, port);
    }
    struct Refused {
        std::string_view value;
        std::string_view message;
    };
    // The first two values are whole numbers just outside the range and get the message naming it.
    // The third is not a number and fails earlier, on its type.
    const Refused refused[] = {
        {"-1", "server.metrics_port must be 0 to 65535, not -1"},
        {"65536", "server.metrics_port must be 0 to 65535, not 65536"},
        {"nine", "cannot unmarshal"},
    };
    for (const Refused& r : refused) {
        std::string path =
            dir.Write("bad.yaml", fmt::format("server:\n  metrics_port: {}\n", r.value));
        auto result = configManager.LoadConfig(path);
        ASSERT_FALSE(result.ok()) << r.value;
        EXPECT_TRUE(result.error().message.starts_with("解析配置文件失败: "))
            << result.error().message;
        EXPECT_NE(result.error().message.find(r.message), std::string::npos)
            << result.error().message;
    }
}

// Every whole-number setting loads at both ends of its range and is refused just past them,
// with the key and the range named. Too large a value once wrapped or overflowed further on
// (a timeout of 0 ms, a header budget of 0 bytes).
TEST(ConfigLoad, NumericSettingsLoadWithinTheirRangesOnly) {
    // One setting with the lowest and highest value it accepts, and a function that reads the
    // loaded value back out of a Config.
    struct Setting {
        std::string key;  // as written in the file: "server.x", "channel.level" or a top-level key
        int64_t min;
        int64_t max;
        std::function<int64_t(const Config&)> loaded;
        // The message for min - 1; empty: "KEY must be MIN to MAX, not MIN-1".
        std::string below = {};
    };
    // Turns a pointer to a ServerConfig member into a reader for that member, so a server setting
    // in the table needs only its field. The pointer is captured by value, as the returned
    // function outlives this call.
    auto server = [](int64_t ServerConfig::*field) {
        return [field](const Config& config) { return config.Server.*field; };
    };
    // The time limits share one bound of 365 × 86400 seconds. The sizes are in megabytes, so their
    // bound of 1024 × 1024 comes to one tebibyte.
    constexpr int64_t kYear = 31536000;
    constexpr int64_t kTiB = 1048576;
    const Setting settings[] = {
        {"server.port", 0, 65535, server(&ServerConfig::Port)},
        {"server.header_timeout", 0, kYear, server(&ServerConfig::HeaderTimeout)},
        {"server.header_budget_mb", 0, kTiB, server(&ServerConfig::HeaderBudgetMb)},
        {"server.max_connections", 0, 1048576, server(&ServerConfig::MaxConnections)},
        {"server.key_failure_limit", 0, 1000000, server(&ServerConfig::KeyFailureLimit)},
        {"server.upstream_timeout", 0, kYear, server(&ServerConfig::UpstreamTimeout)},
        {"server.workers", 0, 1024, server(&ServerConfig::Workers)},
        {"server.drain_timeout", 0, kYear, server(&ServerConfig::DrainTimeout)},
        {"server.metrics_port", 0, 65535, server(&ServerConfig::MetricsPort)},
        {"server.io_timeout", 0, kYear, server(&ServerConfig::IoTimeout)},
        {"server.max_answer_mb", 0, kTiB, server(&ServerConfig::MaxAnswerMb)},
        {"server.max_request_mb", 0, kTiB, server(&ServerConfig::MaxRequestMb)},
        {"image_fetch_max_count", 0, 10000,
         [](const Config& config) { return config.ImageFetchMaxCount; }},
        {"image_fetch_max_total_mb", 0, kTiB,
         [](const Config& config) { return config.ImageFetchMaxTotalMb; }},
        {"channel.level", -1000000000, 1000000000,
         [](const Config& config) { return config.Channel.at(0).Level; }},
    };
    // The server limits keep the message they had for negative values.
    const std::set<std::string> zero_or_more = {
        "server.header_timeout",    "server.header_budget_mb", "server.max_connections",
        "server.key_failure_limit", "server.upstream_timeout", "server.workers",
        "server.drain_timeout",     "server.io_timeout",       "server.max_answer_mb",
        "server.max_request_mb"};
    // Builds the smallest file that sets one key. A key without a dot goes on the only line;
    // "channel.level" becomes an entry of the channel list; any other is cut after its dot and
    // indented under server, so "server.port" gives a second line with "port".
    auto yaml = [](const std::string& key, int64_t value) {
        const size_t dot = key.find('.');
        if (dot == std::string::npos) return fmt::format("{}: {}\n", key, value);
        if (key.starts_with("channel.")) return fmt::format("channel:\n  - level: {}\n", value);
        return fmt::format("server:\n  {}: {}\n", key.substr(dot + 1), value);
    };
    TempDir dir;
    for (const Setting& s : settings) {
        SCOPED_TRACE(s.key);
        for (int64_t value : {s.min, s.max}) {
            auto loaded = ReadConfigFile(dir.Write("config.yaml", yaml(s.key, value)));
            ASSERT_TRUE(loaded) << loaded.error().message;
            // A port of 0 means the default one.
            EXPECT_EQ(s.loaded(*loaded), s.key == "server.port" && value == 0 ? 4001 : value);
        }
        // Messages point at the list entry by its index, which the key in the table does not have.
        const std::string shown = s.key == "channel.level" ? "channel[0].level" : s.key;
        const std::string range = fmt::format("{} must be {} to {}", shown, s.min, s.max);
        // A value below the minimum has one of two wordings. For server.workers, -1 gives "must be
        // 0 or more, not -1", while server.port, which is not in the set, gives "must be 0 to
        // 65535, not -1".
        const std::string below =
            zero_or_more.count(s.key)
                ? fmt::format("{} must be 0 or more, not {}", shown, s.min - 1)
                : fmt::format("{}, not {}", range, s.min - 1);
        // One step past either end, for example -1 and 65536 for server.port. The bounds are far
        // from the limits of int64_t, so neither the subtraction nor the addition can overflow.
        const std::pair<int64_t, std::string> refused[] = {
            {s.min - 1, below},
            {s.max + 1, fmt::format("{}, not {}", range, s.max + 1)},
        };
        for (const auto& [value, message] : refused) {
            auto loaded = ReadConfigFile(dir.Write("config.yaml", yaml(s.key, value)));
            ASSERT_FALSE(loaded) << value;
            EXPECT_EQ(loaded.error().message,
                      fmt::format("解析配置文件失败: yaml: line {}: {}",
                                  s.key.find('.') == std::string::npos ? 1 : 2, message));
        }
    }
}

// The values that took requests down: each is refused at load, and on reload the same way
// (a reload reads the file through ReadConfigFile too), so the running one stays.
TEST(ConfigLoad, ValuesThatOverflowedAreRefused) {
    TempDir dir;
    Load(dir, "server:\n  port: 7777\n");
    // Each number still fits in 64 bits, so it parses and has to be stopped by the range check. In
    // bytes, a header budget of 17592186044416 MB is 2^44 × 2^20 = 2^64, which wraps to 0, and a
    // request limit of 8796093022208 MB is 2^63, one more than a signed 64-bit integer holds.
    const std::string yaml[] = {
        "server:\n  upstream_timeout: 10000000000\n",
        "server:\n  header_budget_mb: 17592186044416\n",
        "server:\n  header_timeout: 9223372036854775807\n",
        "server:\n  drain_timeout: 9223372036854775807\n",
        "server:\n  max_request_mb: 8796093022208\n",
        "channel:\n  - level: -9223372036854775808\n",
    };
    for (const std::string& text : yaml) {
        auto result = configManager.LoadConfig(dir.Write("bad.yaml", text));
        ASSERT_FALSE(result.ok()) << text;
        // The wording tells a range refusal from a failure to read the number, which would say
        // "cannot unmarshal".
        EXPECT_NE(result.error().message.find(" must be "), std::string::npos)
            << result.error().message;
        EXPECT_EQ(configManager.Current()->Server.Port, 7777) << text;
    }
}

TEST(ConfigLoad, MetricsBindIsAnIpAddress) {
    TempDir dir;
    // An absent, null or empty value all mean every IPv4 interface. Anything else is kept as
    // written once it reads as an IPv4 or IPv6 address.
    const std::pair<std::string, std::string> accepted[] = {
        {"", "0.0.0.0"},  // absent
        {"  metrics_bind:\n", "0.0.0.0"},
        {"  metrics_bind: \"\"\n", "0.0.0.0"},
        {"  metrics_bind: 127.0.0.1\n", "127.0.0.1"},
        {"  metrics_bind: \"::1\"\n", "::1"},
        {"  metrics_bind: \"::\"\n", "::"},
        {"  metrics_bind: 10.1.2.3\n", "10.1.2.3"},
    };
    for (const auto& [line, bind] : accepted) {
        // Each line is appended to the server section and so starts with two spaces. The port
        // before it keeps the section a map when the line is empty.
        auto loaded = ReadConfigFile(dir.Write("config.yaml", "server:\n  port: 1\n" + line));
        ASSERT_TRUE(loaded) << line << loaded.error().message;
        EXPECT_EQ(loaded->Server.MetricsBind, bind) << line;
    }
    // Only a bare address will do: no host name, port, brackets, network prefix or shortened form
    // like 127.1. The leading space is not trimmed, unlike the blanks around log_level.
    for (std::string_view bad : {"localhost", "127.0.0.1:9100", "[::1]", "300.1.2.3", "127.1",
                                 "0.0.0.0/0", " 127.0.0.1"}) {
        // The quotes make every value a YAML string. Without them "[::1]" would be read as a list
        // and the leading space would be lost before the check saw it.
        auto loaded = ReadConfigFile(
            dir.Write("config.yaml", fmt::format("server:\n  metrics_bind: \"{}\"\n", bad)));
        ASSERT_FALSE(loaded) << bad;
        EXPECT_EQ(loaded.error().message,
                  fmt::format("解析配置文件失败: yaml: line 2: server.metrics_bind must be an IP "
                              "address, not \"{}\"",
                              bad));
    }
}

TEST(ConfigLoad, TrustedProxiesAreTheListWrittenOrLoopbackAndPrivateNetworks) {
    TempDir dir;
    // An address is trusted as soon as one network of the list contains it, so an empty list
    // trusts nobody. The parsed address is used without a check, so callers must pass a valid one.
    const auto trusts = [](const Config& config, std::string_view address) {
        const IpAddress ip = *IpAddress::Parse(address);
        for (const IpNetwork& network : config.Server.TrustedProxies) {
            if (network.Contains(ip)) return true;
        }
        return false;
    };
    // Leaving the key out and writing it without a value both give the built-in list: loopback and
    // the private ranges of IPv4 and IPv6, but no public address.
    for (std::string_view unset : {"", "  trusted_proxies:\n"}) {
        auto loaded =
            ReadConfigFile(dir.Write("c.yaml", "server:\n  port: 1\n" + std::string(unset)));
        ASSERT_TRUE(loaded) << unset;
        for (std::string_view address :
             {"127.0.0.1", "::1", "10.1.2.3", "172.31.0.1", "192.168.1.1", "fd00::1"}) {
            EXPECT_TRUE(trusts(*loaded, address)) << unset << address;
        }
        EXPECT_FALSE(trusts(*loaded, "8.8.8.8")) << unset;
        EXPECT_FALSE(trusts(*loaded, "2001:db8::1")) << unset;
    }
    // An explicit empty list is a choice of its own and is not replaced by the built-in networks,
    // so null and [] must stay distinct when the key is read.
    auto none = ReadConfigFile(dir.Write("c.yaml", "server:\n  trusted_proxies: []\n"));
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->Server.TrustedProxies.empty());
    auto one =
        ReadConfigFile(dir.Write("c.yaml", "server:\n  trusted_proxies: [203.0.113.0/24]\n"));
    ASSERT_TRUE(one);
    EXPECT_TRUE(trusts(*one, "203.0.113.9"));
    EXPECT_FALSE(trusts(*one, "127.0.0.1"));
    auto bad = ReadConfigFile(dir.Write("c.yaml", "server:\n  trusted_proxies: [10.0.0.1/8]\n"));
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().message.find("server.trusted_proxies: invalid network \"10.0.0.1/8\""),
              std::string::npos)
        << bad.error().message;
}

}  // namespace
}  // namespace tavro
