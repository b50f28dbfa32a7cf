/*
 * Brings the process from its arguments to a serving listener and out again. RunTavro loads the
 * settings into the shared configManager, installs a copy with the overrides written in, prints
 * the banner, then sets up listener, metrics, signal handling and memory return before it blocks
 * in Run. Signals arrive on the server's control loop and act in two ways: SIGHUP installs a new
 * configuration, SIGTERM or SIGINT begins a drain. A reload replaces the configuration as a whole,
 * so code that needs one consistent view holds on to the shared pointer it got from Current.
 */
#include "front/startup.hpp"

#include <fmt/ranges.h>

#include <algorithm>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "common/log.hpp"
#include "common/text.hpp"
#include "config/config.hpp"
#include "front/cpu_budget.hpp"
#include "front/memory_return.hpp"
#include "front/metrics_server.hpp"
#include "front/routes.hpp"
#include "front/server.hpp"
#include "tavro/build_info.hpp"

namespace tavro::front {

namespace {

const std::string kRule(46, '=');

// Where the effective values came from, kept only for the banner; the values themselves are
// already in the configuration. The label starts at the file and is replaced when another source
// sets the port.
struct Overrides {
    const char* port_label = "配置文件";
    bool url_from_env = false;
    bool key_from_env = false;
};

// Unset and set-but-empty both come back as an empty string, so callers need one test. The null
// check matters: building a std::string from a null pointer is undefined.
std::string NonEmptyEnv(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

// Writes the environment and command-line overrides into `config`.
Overrides ApplyOverrides(const CommandLine& command_line, Config& config) {
    Overrides overrides;
    const std::string api_port = NonEmptyEnv("API_PORT");
    const std::string channel_url = NonEmptyEnv("CHANNEL_URL");
    const std::string channel_key = NonEmptyEnv("CHANNEL_KEY");

    bool port_from_env = false;
    if (!api_port.empty()) {
        if (std::optional<int64_t> port = ParseWholeNumber(api_port)) {
            config.Server.Port = *port;
            overrides.port_label = "环境变量 API_PORT";
            port_from_env = true;
        }
    }
    // The first channel of the file, wherever its level puts it in the trying order.
    if (!channel_url.empty()) {
        // front() on an empty list is undefined, hence the test. With no channel in the file the
        // variable has nothing to change; the banner then has no channel to mark either.
        if (!config.Channel.empty()) config.Channel.front().URL = channel_url;
        overrides.url_from_env = true;
    }
    if (!channel_key.empty()) {
        if (!config.Channel.empty()) config.Channel.front().Key = channel_key;
        overrides.key_from_env = true;
    }
    if (port_from_env || overrides.url_from_env || overrides.key_from_env) {
        Log("🌍 检测到环境变量，已覆盖配置文件参数");
    }
    // A port of 0 means none was given. With API_PORT=4001 and 8080 on the command line, the first
    // test holds and the second fails, so 4001 stays.
    if (command_line.port > 0 && api_port.empty()) {
        config.Server.Port = command_line.port;
        overrides.port_label = "命令行";
    }
    return overrides;
}

void WriteSettings(const ServerConfig& server, const Overrides& overrides, unsigned workers) {
    Log("\n{}", kRule);
    Log("🚀 Tavro 启动成功");
    Log("{}", kRule);
    Log("📡 监听端口: {} ({})", server.Port, overrides.port_label);
    // The log gets one star per byte of the key, not its text.
    Log("🔑 认证密钥: {}", std::string(server.Key.size(), '*'));
    Log("🔧 协议模式: {}", server.Protocol);
    if (server.Protocol == "auto") {
        Log("   └─ 透明中转，保持下游请求格式");
    } else if (server.Protocol == "openai") {
        Log("   └─ 强制转换为 OpenAI 格式");
    }
    Log("📝 日志级别: {}", server.LogLevel);
    if (server.LogLevel == "debug") {
        Log("   └─ 详细模式（包含缓冲区、关键词替换等细节）");
    } else {
        Log("   └─ 普通模式（仅显示关键信息）");
    }
    Log("🧵 工作线程: {} ({})", workers, server.Workers > 0 ? "配置文件" : "可用 CPU");
    Log("🌐 OpenAI 格式: http://localhost:{}/v1/chat/completions", server.Port);
    Log("🌐 Anthropic 格式: http://localhost:{}/v1/messages", server.Port);
    if (server.MetricsPort > 0) {
        Log("📊 指标: {}", MetricsUrl(server.MetricsBind, server.MetricsPort));
    }
}

// Lists the channels in the order GetAllAvailableChannels gives them, ticks the first, and marks
// the one whose URL or key the environment replaced.
void WriteChannels(const Config& config, const Overrides& overrides) {
    std::vector<const ChannelConfig*> channels = config.GetAllAvailableChannels();
    if (channels.empty()) {
        Log("\n⚠️ 警告: 没有可用的上游渠道");
    } else {
        Log("\n🔗 上游渠道:");
        std::string marker;
        if (overrides.url_from_env && overrides.key_from_env) {
            marker = " [URL,Key来自环境变量]";
        } else if (overrides.url_from_env) {
            marker = " [URL来自环境变量]";
        } else if (overrides.key_from_env) {
            marker = " [Key来自环境变量]";
        }
        // ApplyOverrides writes to the file's first channel, which may stand anywhere in this
        // list. It is recognised by address, so the list's pointers must lead into this same
        // config; comparing against a copy would lose the marker.
        const ChannelConfig* changed = config.Channel.empty() ? nullptr : &config.Channel.front();
        for (size_t i = 0; i < channels.size(); ++i) {
            const ChannelConfig* channel = channels[i];
            // Level 0 is the main channel; the others carry their level as their number, so Level
            // 2 reads "备用渠道 #2" even when it is listed second.
            std::string role = channel->Level == 0 ? std::string("主渠道")
                                                   : fmt::format("备用渠道 #{}", channel->Level);
            Log("{}[Level {}] {} - {}{}", i == 0 ? " ✓ " : "   ", channel->Level, channel->URL,
                role, channel == changed ? marker : std::string());
        }
    }
}

void WriteTables(const Config& config) {
    if (!config.ModelMap.empty()) {
        Log("\n📋 模型映射:");
        for (const auto& [from, to] : config.ModelMap) Log("   {} → {}", from, to);
    }
    if (!config.KeywordReplace.empty()) {
        Log("\n🔄 关键词替换 [{}]:", config.KeywordReplaceEnabled ? "开启" : "关闭");
        for (const auto& [from, to] : config.KeywordReplace) Log("   \"{}\" → \"{}\"", from, to);
    }
}

void WriteUsage(const std::string& launch) {
    Log("\n📦 支持功能:");
    Log("   ✓ 模型映射");
    Log("   ✓ 流式/非流式响应");
    Log("   ✓ 工具调用 (Tool Calls)");
    Log("   ✓ 图片处理 (URL→Base64)");
    Log("   ✓ 关键词替换");
    Log("\n💡 命令行参数:");
    Log("   {} [端口] [配置文件]", launch);
    // Padding to 18 columns lines up the remarks: "8080" gets 14 spaces after it, "8080
    // custom.yaml" gets 2.
    Log("   示例: {} {:<18}# 使用端口8080", launch, "8080");
    Log("   示例: {} {:<18}# 使用自定义配置", launch, "custom.yaml");
    Log("   示例: {} {:<18}# 同时指定端口和配置", launch, "8080 custom.yaml");
    Log("\n🌍 环境变量（优先级最高，覆盖配置文件和命令行）:");
    Log("   API_PORT=4001        # 服务端口");
    Log("   CHANNEL_URL=https://api.example.com  # 主渠道URL");
    Log("   CHANNEL_KEY=sk-xxx                   # 主渠道Key");
    Log("{}", kRule);
    // The entry's own line break leaves an empty line after the banner.
    Log("✅ 服务就绪，等待请求...\n\n");
}

void WriteBanner(const Config& config, const Overrides& overrides, unsigned workers,
                 const std::string& launch) {
    WriteSettings(config.Server, overrides, workers);
    WriteChannels(config, overrides);
    WriteTables(config);
    WriteUsage(launch);
}

// A positive setting is capped at 1024 while still 64 bits wide, so the cast cannot cut it: 5000
// gives 1024. Zero or less falls back to the usable CPUs.
unsigned WorkerCount(const ServerConfig& server) {
    return server.Workers > 0 ? static_cast<unsigned>(std::min<int64_t>(server.Workers, 1024))
                              : UsableCpuCount();
}

ConnectionLimits LimitsOf(const ServerConfig& server) {
    ConnectionLimits limits;
    limits.header_timeout = std::chrono::seconds(server.HeaderTimeout);
    // Megabytes to bytes: 64 becomes 67,108,864.
    limits.header_budget = static_cast<size_t>(server.HeaderBudgetMb) << 20;
    limits.max_connections = static_cast<size_t>(server.MaxConnections);
    limits.io_timeout = std::chrono::seconds(server.IoTimeout);
    // Bounded so that the shift cannot overflow, whatever the file says.
    limits.max_request =
        static_cast<uint64_t>(std::clamp<int64_t>(server.MaxRequestMb, 0, int64_t{1} << 40)) << 20;
    return limits;
}

// Ends the process at once, with every batched log entry written. Nothing is left to
// clean up that the kernel does not: sockets close, upstream transfers end.
[[noreturn]] void ExitNow(int status) {
    // _Exit runs no destructors and no atexit handlers, so entries still batched would be lost
    // unless written first.
    FlushAllThreadLogs();
    std::_Exit(status);
}

const char* SignalName(int number) {
    switch (number) {
        case SIGTERM: return "SIGTERM";
        case SIGINT: return "SIGINT";
        case SIGHUP: return "SIGHUP";
        default: return "signal";
    }
}

// The same file, read and checked as at start-up, with the environment applied again. The
// running configuration stays when anything is wrong.
void ReloadConfig(const CommandLine& command_line) {
    Result<Config> read = ReadConfigFile(command_line.config_path);
    if (!read) {
        Log("✗ 重新加载配置失败: {}", read.error().message);
        return;
    }
    Config config = std::move(read).value();
    // Needed before the comparison below: a port set by API_PORT or the command line would
    // otherwise look like a change, and the first channel would fall back to the file's URL and
    // key. The returned labels serve only the banner.
    ApplyOverrides(command_line, config);
    const std::shared_ptr<const Config> running = configManager.Current();
    // What the listener and the workers were built with stays until a restart.
    const ServerConfig& now = running->Server;
    std::vector<std::string> kept;
    // Puts the running value back and notes the name. If 4001 is running and the file now says
    // 5000, the new configuration gets 4001 again and "server.port" joins the list, so what is
    // installed keeps matching the open listener.
    auto keep = [&](std::string_view name, int64_t ServerConfig::*field) {
        if (config.Server.*field != now.*field) {
            kept.push_back(fmt::format("server.{}", name));
            config.Server.*field = now.*field;
        }
    };
    keep("port", &ServerConfig::Port);
    keep("workers", &ServerConfig::Workers);
    keep("header_timeout", &ServerConfig::HeaderTimeout);
    keep("header_budget_mb", &ServerConfig::HeaderBudgetMb);
    keep("max_connections", &ServerConfig::MaxConnections);
    keep("io_timeout", &ServerConfig::IoTimeout);
    keep("max_request_mb", &ServerConfig::MaxRequestMb);
    keep("metrics_port", &ServerConfig::MetricsPort);
    // Written out because this field is a string and the helper takes int64_t members.
    if (config.Server.MetricsBind != now.MetricsBind) {
        kept.push_back("server.metrics_bind");
        config.Server.MetricsBind = now.MetricsBind;
    }
    // Must be built before the next line moves config away.
    const std::string loaded = ConfigManager::LoadedLine(command_line.config_path, config);
    configManager.Install(std::make_shared<const Config>(std::move(config)));
    Log("🔄 配置已重新加载 (SIGHUP)");
    Log("{}", loaded);
    if (!kept.empty()) {
        Log("⚠️ {} 的变更需要重启才能生效，当前仍使用原值",
            fmt::join(kept, ", "));
    }
}

// SIGTERM and SIGINT drain the server (a second one ends the process at once); SIGHUP
// reloads the configuration, except during a drain.
class SignalHandling {
  public:
    SignalHandling(Server& server, const CommandLine& command_line)
        : server_(server),
          command_line_(command_line),
          signals_(server.control(), SIGTERM, SIGINT, SIGHUP) {
        Wait();
    }

  private:
    // async_wait delivers one signal and is then spent, so the handler arms it again after acting;
    // without that, a second SIGTERM during a drain would go unanswered.
    void Wait() {
        signals_.async_wait([this](const boost::system::error_code& ec, int number) {
            // An error here means the wait was cancelled, as happens when the signal set is
            // destroyed. The object may be gone by then, so nothing of it is touched.
            if (ec) return;
            On(number);
            Wait();
        });
    }

    void On(int number) {
        if (number == SIGHUP) {
            if (draining_) {
                Log("⚠️ 正在排空，忽略 SIGHUP");
            } else {
                ReloadConfig(command_line_);
            }
            return;
        }
        if (draining_) {
            Log("🛑 排空中再次收到 {}，立即退出", SignalName(number));
            ExitNow(1);
        }
        draining_ = true;
        // Read when the signal comes, not at start-up. The drain timeout is not among the settings
        // a reload holds back, so a value changed by SIGHUP applies here.
        const int64_t allowed = configManager.Current()->Server.DrainTimeout;
        Log("🛑 收到 {}，开始排空: 不再接受新连接，进行中的请求最多再等 "
            "{} "
            "秒",
            SignalName(number), allowed);
        server_.Drain(std::chrono::seconds(allowed));
    }

    Server& server_;
    const CommandLine command_line_;
    boost::asio::signal_set signals_;
    // Set once and not cleared: it turns the next SIGTERM or SIGINT into an immediate exit. A
    // plain bool is enough because only handlers on the control loop use it.
    bool draining_ = false;
};

}  // namespace

// Order between the two kinds does not matter: "8080 custom.yaml 9090" gives port 9090 and
// custom.yaml. A kind that is absent keeps the default in CommandLine.
CommandLine ScanCommandLine(const std::vector<std::string>& args) {
    CommandLine result;
    for (const std::string& arg : args) {
        if (std::optional<int64_t> port = ParseWholeNumber(arg)) {
            result.port = *port;
        } else {
            result.config_path = arg;
        }
    }
    return result;
}

int RunTavro(int argc, char** argv) {
    // A client that goes away must not end the process through a write to its socket.
    std::signal(SIGPIPE, SIG_IGN);
    FlushLogOnFatalSignals();
    // Has to come before Listen, which derives the connection limit from the open-file limit when
    // max_connections is 0.
    RaiseOpenFileLimit();

    std::vector<std::string> args(argv + 1, argv + argc);
    CommandLine command_line = ScanCommandLine(args);
    Result<void> loaded = configManager.LoadConfig(command_line.config_path);
    if (!loaded) {
        Log("✗ 启动失败: {}", loaded.error().message);
        return 1;
    }
    // The installed configuration is shared and const, so the overrides go into a copy, which then
    // replaces it.
    Config config = *configManager.Current();
    Overrides overrides = ApplyOverrides(command_line, config);
    configManager.Install(std::make_shared<const Config>(std::move(config)));
    // As installed: with the channels' addresses read.
    const std::shared_ptr<const Config> installed = configManager.Current();
    if (installed->Server.Key == kDefaultAccessKey) {
        Log("⚠️ 未设置 "
            "server.key，正在使用安装时生成的后备访问密钥；请在配置文件中设置自己的密钥");
    }
    const unsigned workers = WorkerCount(installed->Server);
    WriteBanner(*installed, overrides, workers, argc > 0 ? argv[0] : "tavro");

    // This reference stays valid across reloads because `installed` holds the start-up
    // configuration until the function returns.
    const ServerConfig& server = installed->Server;
    // Counts failed key checks for the whole process, across workers and reloads.
    KeyFailureLimiter key_failures;
    // The handler refers to key_failures, which is declared before the server and so is destroyed
    // after it.
    auto listening = Server::Listen(
        server.Port, workers, LimitsOf(server),
        [&key_failures](http::HttpClient& client, http::Request& request, http::Reply& reply) {
            return HandleRequest(key_failures, client, request, reply);
        });
    if (!listening) {
        Log("✗ 启动失败: {}", listening.error().message);
        return 1;
    }
    // Declared after the server, so it stops first.
    auto metrics_listener = StartMetrics(server.MetricsBind, server.MetricsPort, **listening);
    if (!metrics_listener) {
        Log("✗ 启动失败: {}", metrics_listener.error().message);
        return 1;
    }
    Server& running = **listening;
    // Uses the server's control loop, so it must be gone before the server is; being declared
    // later ensures that. The waits it arms are served once Run drives the loop.
    SignalHandling signals(running, command_line);
    MemoryReturn memory_return(running.control(), [&running] { return running.OpenConnections(); });
    Result<void> served = running.Run();
    // Success means a drain has ended. The process leaves here without unwinding, so the function
    // returns only on failure, with status 1.
    if (served) {
        Log("✅ 排空完成，退出");
        ExitNow(0);
    }
    Log("✗ 启动失败: {}", served.error().message);
    return 1;
}

}  // namespace tavro::front
