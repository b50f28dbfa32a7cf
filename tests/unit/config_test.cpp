#include "config/config.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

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
    testing::internal::CaptureStderr();
    auto result = configManager.LoadConfig(path);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(result.ok(), expect_ok) << (result.ok() ? "" : result.error().message);
    return log;
}

TEST(ConfigLoad, EmptyFileGivesDefaults) {
    TempDir dir;
    std::string log = Load(dir, "# only a comment\n");
    auto server = configManager.Current()->Server;
    EXPECT_EQ(server.Port, 4001);
    EXPECT_EQ(server.Key, kDefaultAccessKey);
    EXPECT_EQ(server.Protocol, "auto");
    EXPECT_EQ(server.LogLevel, "info");
    EXPECT_FALSE(configManager.IsDebugLog());
    EXPECT_EQ(configManager.Current()->GetAvailableChannel(), nullptr);
    EXPECT_TRUE(configManager.Current()->GetAllAvailableChannels().empty());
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
    const std::vector<Case> cases = {
        {"server:\n  port: 0\n", 4001, "auto", "info", false},
        {"server:\n  port: -5\n", -5, "auto", "info", false},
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
        EXPECT_EQ(result.error().message.rfind("解析配置文件失败: ", 0), 0u)
            << result.error().message;
        EXPECT_EQ(result.error().message.find('\n'), std::string::npos) << result.error().message;
        EXPECT_EQ(configManager.Current()->Server.Port, 7777) << yaml;
    }
    auto missing = configManager.LoadConfig((dir.path() / "absent.yaml").string());
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message, "读取配置文件失败: open " +
                                           (dir.path() / "absent.yaml").string() +
                                           ": no such file or directory");
}

TEST(ConfigLoad, HardeningKeys) {
    TempDir dir;
    Load(dir,
         "server:\n  header_timeout: 0\n  header_budget_mb: 2\n  max_connections: 10\n"
         "  key_failure_limit: 0\n  upstream_timeout: 600\n"
         "image_fetch_allow_networks: [127.0.0.0/8, \"fd00::/8\"]\n");
    const auto config = configManager.Current();
    EXPECT_EQ(config->Server.HeaderTimeout, 0);
    EXPECT_EQ(config->Server.HeaderBudgetMb, 2);
    EXPECT_EQ(config->Server.MaxConnections, 10);
    EXPECT_EQ(config->Server.KeyFailureLimit, 0);
    EXPECT_EQ(config->UpstreamTimeout(), std::chrono::seconds(600));
    ASSERT_EQ(config->ImageFetchAllowNetworks.size(), 2u);
    EXPECT_TRUE(config->ImageFetchAllowNetworks[0].Contains(*IpAddress::Parse("127.1.2.3")));
    EXPECT_TRUE(config->ImageFetchAllowNetworks[1].Contains(*IpAddress::Parse("fd00::1")));

    // Absent keys keep their defaults.
    Load(dir, "server:\n  port: 1\n");
    EXPECT_EQ(configManager.Current()->Server.HeaderTimeout, 60);
    EXPECT_EQ(configManager.Current()->Server.KeyFailureLimit, 20);
    EXPECT_EQ(configManager.Current()->Server.UpstreamTimeout, 300);
}

// An alias inside its own anchor makes the tree a cycle; aliases of aliases make it
// exponential. Neither may take the loader down or keep it busy.
TEST(ConfigLoad, AliasCyclesAndChainsLoadQuickly) {
    TempDir dir;
    Load(dir, "a: &b\n  x:\n  - *b\n");
    std::string chain = "l0: &l0 [x, x]\n";
    for (int i = 1; i < 40; ++i) {
        chain += fmt::format("l{}: &l{} [*l{}, *l{}]\n", i, i, i - 1, i - 1);
    }
    Load(dir, chain);
}

TEST(ConfigChannels, LevelOrderIsStable) {
    TempDir dir;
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
    EXPECT_EQ(configManager.Current()->GetAvailableChannel()->URL, "fourth");
}

// A request keeps the configuration it took, whatever is installed after it; the channel
// pointers it holds stay good with it.
TEST(ConfigSnapshot, HeldViewOutlivesAnInstall) {
    TempDir dir;
    Load(dir, "server:\n  key: old\nchannel:\n  - {url: a, level: 1}\n  - {url: b}\n");
    std::shared_ptr<const Config> held = configManager.Current();
    std::vector<const ChannelConfig*> channels = held->GetAllAvailableChannels();

    Config next = *held;
    next.Server.Key = "new";
    next.Channel[0].URL = "changed";
    next.Server.LogLevel = "debug";
    configManager.Install(std::make_shared<const Config>(std::move(next)));
    Load(dir, "server:\n  key: newest\n");

    EXPECT_EQ(held->Server.Key, "old");
    ASSERT_EQ(channels.size(), 2u);
    EXPECT_EQ(channels[0]->URL, "b");
    EXPECT_EQ(channels[1]->URL, "a");
    EXPECT_EQ(configManager.Current()->Server.Key, "newest");
    EXPECT_TRUE(configManager.Current()->Channel.empty());
    // The debug switch follows what was installed last.
    EXPECT_FALSE(configManager.IsDebugLog());
}

TEST(ConfigChannels, PluralKeyIsIgnored) {
    TempDir dir;
    Load(dir, "channels:\n  - url: x\n");
    EXPECT_TRUE(configManager.Current()->GetAllAvailableChannels().empty());
}

TEST(ConfigModelMap, ExactLookup) {
    TempDir dir;
    Load(dir, "model_map:\n  gpt-4: upstream-4\n  empty: \"\"\n  nullvalue:\n");
    EXPECT_EQ(configManager.Current()->MapModel("gpt-4"), "upstream-4");
    EXPECT_EQ(configManager.Current()->MapModel("GPT-4"), "GPT-4");
    EXPECT_EQ(configManager.Current()->MapModel("empty"), "");
    EXPECT_EQ(configManager.Current()->MapModel("nullvalue"), "");
    EXPECT_EQ(configManager.Current()->MapModel("other"), "other");
}

struct KeywordCase {
    std::string pairs;  // YAML body of keyword_replace
    std::string input;
    std::string output;
    std::vector<std::string> counts;  // expected "(N处)" fragments, in order
};

TEST(KeywordReplace, Table) {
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
        Load(dir,
             "server:\n  log_level: debug\nkeyword_replace_enabled: true\nkeyword_replace:\n  " +
                 c.pairs + "\n");
        testing::internal::CaptureStderr();
        std::string out = configManager.Current()->ReplaceKeywords(c.input);
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(out, c.output) << c.pairs << " / " << c.input;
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
    Load(dir, "server:\n  log_level: debug\nkeyword_replace_enabled: true\nkeyword_replace: {}\n");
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

}  // namespace
}  // namespace tavro
