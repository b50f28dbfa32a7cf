// Start-up of the real binary: command line, environment overrides, banner, failures.
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>

#include "support/http_call.hpp"
#include "support/tavro_process.hpp"
#include "support/temp_dir.hpp"

namespace tavro::test {
namespace {

using Env = std::vector<std::pair<std::string, std::string>>;

// Matches a whole line exactly, so a longer line that merely contains the text does not count.
// Callers pass lines without a date-and-time prefix, because Lines() strips it.
bool HasLine(const std::vector<std::string>& lines, std::string_view line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Gives the position of the first exact match, or lines.size() when there is none, so a result
// must be checked against the size before it is used as an index.
size_t IndexOf(const std::vector<std::string>& lines, std::string_view line) {
    return static_cast<size_t>(std::find(lines.begin(), lines.end(), line) - lines.begin());
}

// Starts tavro, waits for the end of the banner (or for its exit) and stops it.
struct StartResult {
    std::vector<std::string> lines;
    std::string stderr_text;
    // Stays -1 when the process was still running at the last wait, the same value WaitForExit
    // uses; tests read it as "still serving".
    int exit_status = -1;
};

// Runs one process to a settled state and returns copies of its output, which outlive the local
// TavroProcess. File names in `args` can be relative, since the process works inside `dir`.
StartResult Start(const TempDir& dir, std::vector<std::string> args, Env env = {},
                  std::string program = {}) {
    TavroOptions options;
    options.args = std::move(args);
    options.env = std::move(env);
    options.working_dir = dir.path().string();
    options.program = std::move(program);
    TavroProcess process(std::move(options));
    StartResult result;
    // Each round waits at most 50 ms for an exit and 1 ms for the ready line, so a process that
    // does neither is given up after about 5 s, with exit_status still -1.
    for (int i = 0; i < 100 && result.exit_status < 0; ++i) {
        result.exit_status = process.WaitForExit(std::chrono::milliseconds(50));
        if (result.exit_status < 0 &&
            process.WaitForLog("✅ 服务就绪", std::chrono::milliseconds(1))) {
            // Let a failing listen report itself.
            result.exit_status = process.WaitForExit(std::chrono::milliseconds(300));
            // Needed because exit_status is still -1 for a healthy server; without it the loop
            // would find the same ready line again and spend another 300 ms in each round.
            break;
        }
    }
    result.stderr_text = process.Stderr();
    result.lines = process.Lines();
    return result;
}

// Builds the complete banner line, so a match checks both the port and the source it is credited
// to: PortLine(0, "环境变量 API_PORT") gives "📡 监听端口: 0 (环境变量 API_PORT)".
std::string PortLine(int port, std::string_view label) {
    return "📡 监听端口: " + std::to_string(port) + " (" + std::string(label) + ")";
}

TEST(Startup, MissingDefaultConfigStopsWithStatusOne) {
    TempDir dir;
    StartResult r = Start(dir, {});
    EXPECT_EQ(r.exit_status, 1);
    ASSERT_EQ(r.lines.size(), 1u) << r.stderr_text;
    // Compares the prefix alone, leaving the system's wording of the error open.
    EXPECT_TRUE(r.lines[0].starts_with("✗ 启动失败: 读取配置文件失败: open config.yaml: "))
        << r.lines[0];
}

TEST(Startup, BadConfigStopsBeforeListening) {
    TempDir dir;
    dir.Write("bad.yaml", "server:\n  port: abc\n");
    // A repeated key has to be refused like a malformed value, not settled by taking the first or
    // last one.
    dir.Write("dup.yaml", "server:\n  port: 1\n  port: 2\n");
    for (const char* name : {"bad.yaml", "dup.yaml"}) {
        StartResult r = Start(dir, {name});
        EXPECT_EQ(r.exit_status, 1) << name;
        ASSERT_FALSE(r.lines.empty());
        EXPECT_TRUE(r.lines[0].starts_with("✗ 启动失败: 解析配置文件失败: ")) << r.lines[0];
        // The rocket heads the banner, so its absence shows that the process stopped before
        // announcing itself.
        EXPECT_EQ(r.stderr_text.find("🚀"), std::string::npos);
    }
}

TEST(Startup, PortPrecedence) {
    TempDir dir;
    const int file_port = FreePort();
    const int p1 = FreePort();
    // Must differ from p1, or the case that passes both ports could not show that the later one
    // wins.
    int p2 = FreePort();
    while (p2 == p1) p2 = FreePort();  // a port that is really free, not just the next one
    const int p3 = FreePort();
    dir.Write("config.yaml", "server:\n  port: " + std::to_string(file_port) + "\n  key: k\n");
    dir.Write("other.yaml", "server:\n  port: " + std::to_string(file_port) + "\n  key: k2\n");
    const std::string cfg = "config.yaml";
    const std::string override_line = "🌍 检测到环境变量，已覆盖配置文件参数";
    struct Case {
        std::vector<std::string> args;
        Env env;
        std::string port_line;
        bool override_logged;
    };
    // Expected rules: the last port argument beats the file, and a leading plus sign is accepted.
    // "0" and "-1" count as ports, not paths, but leave the file's port in force. A usable
    // API_PORT beats both and logs the override. "abc" in API_PORT also discards the command
    // line's p1, falling back to the file, while an empty value acts as if unset and keeps p1.
    const Case cases[] = {
        {{}, {}, PortLine(file_port, "配置文件"), false},
        {{std::to_string(p1)}, {}, PortLine(p1, "命令行"), false},
        {{cfg, std::to_string(p1)}, {}, PortLine(p1, "命令行"), false},
        {{std::to_string(p1), cfg, std::to_string(p2)}, {}, PortLine(p2, "命令行"), false},
        {{"+" + std::to_string(p1)}, {}, PortLine(p1, "命令行"), false},
        {{"0"}, {}, PortLine(file_port, "配置文件"), false},
        {{"-1"}, {}, PortLine(file_port, "配置文件"), false},
        {{std::to_string(p1)},
         {{"API_PORT", std::to_string(p3)}},
         PortLine(p3, "环境变量 API_PORT"),
         true},
        {{std::to_string(p1)}, {{"API_PORT", "abc"}}, PortLine(file_port, "配置文件"), false},
        {{std::to_string(p1)}, {{"API_PORT", ""}}, PortLine(p1, "命令行"), false},
    };
    // The runs are sequential and Start stops each process before returning, so cases can share
    // the same ports and directory.
    for (const Case& c : cases) {
        StartResult r = Start(dir, c.args, c.env);
        std::string label;
        for (const auto& a : c.args) label += a + " ";
        EXPECT_TRUE(HasLine(r.lines, c.port_line)) << label << "\n" << r.stderr_text;
        EXPECT_EQ(HasLine(r.lines, override_line), c.override_logged) << label;
        EXPECT_EQ(r.exit_status, -1) << label << "\n" << r.stderr_text;  // still serving
    }
    // The last path wins; a path may look like a number with a blank or an exponent.
    StartResult both = Start(dir, {"missing.yaml", "other.yaml"});
    // missing.yaml is never written, so opening the first path instead of the last would fail.
    EXPECT_TRUE(both.stderr_text.find("文件: other.yaml") != std::string::npos) << both.stderr_text;
    for (const char* odd : {" 8080", "8e3"}) {
        StartResult r = Start(dir, {odd});
        EXPECT_EQ(r.exit_status, 1);
        // The argument must appear unchanged in the error: for " 8080" the text sought has two
        // blanks after "open".
        EXPECT_NE(r.stderr_text.find(std::string("open ") + odd + ":"), std::string::npos)
            << r.stderr_text;
    }
}

// Unlike "0" on the command line, a zero in API_PORT is kept. The banner shows the 0 as given, not
// the port the system picks.
TEST(Startup, ZeroPortFromEnvironmentListensOnAFreePort) {
    TempDir dir;
    dir.Write("config.yaml", "server:\n  key: k\n");
    StartResult r = Start(dir, {}, {{"API_PORT", "0"}});
    EXPECT_TRUE(HasLine(r.lines, PortLine(0, "环境变量 API_PORT"))) << r.stderr_text;
    EXPECT_EQ(r.exit_status, -1);
}

TEST(Startup, FullBanner) {
    TempDir dir;
    const int port = FreePort();
    // Covers normalising and defaults together: " DEBUG " must come out as "debug", the missing
    // protocol as "auto", and the channel without a level as level 0. The environment replaces the
    // URL and key of the channel listed first in the file, although second.example, at level 0,
    // becomes the main one.
    dir.Write("config.yaml", R"(server:
  port: )" + std::to_string(port) +
                                 R"(
  key: "secret"
  log_level: " DEBUG "
  workers: 3
channel:
  - url: http://first.example
    key: k1
    level: 1
  - url: http://second.example
    key: k2
  - url: http://third.example
    level: 3
model_map:
  gpt-4: gpt-4o
keyword_replace:
  "Foo": "Bar"
)");
    StartResult r =
        Start(dir, {}, {{"CHANNEL_URL", "http://env.example"}, {"CHANNEL_KEY", "ek"}}, "");
    // The banner from its first rule to its last line.
    size_t first = IndexOf(r.lines, "🚀 Tavro 启动成功");
    ASSERT_LT(first, r.lines.size()) << r.stderr_text;
    const std::string launch = TAVRO_BINARY;
    const std::string rule(46, '=');
    const std::vector<std::string> expected = {
        "",
        rule,
        "🚀 Tavro 启动成功",
        rule,
        PortLine(port, "配置文件"),
        "🔑 认证密钥: ******",
        "🔧 协议模式: auto",
        "   └─ 透明中转，保持下游请求格式",
        "📝 日志级别: debug",
        "   └─ 详细模式（包含缓冲区、关键词替换等细节）",
        "🧵 工作线程: 3 (配置文件)",
        "🌐 OpenAI 格式: http://localhost:" + std::to_string(port) + "/v1/chat/completions",
        "🌐 Anthropic 格式: http://localhost:" + std::to_string(port) + "/v1/messages",
        "",
        "🔗 上游渠道:",
        " ✓ [Level 0] http://second.example - 主渠道",
        "   [Level 1] http://env.example - 备用渠道 #1 [URL,Key来自环境变量]",
        "   [Level 3] http://third.example - 备用渠道 #3",
        "",
        "📋 模型映射:",
        "   gpt-4 → gpt-4o",
        "",
        "🔄 关键词替换 [关闭]:",
        "   \"Foo\" → \"Bar\"",
        "",
        "📦 支持功能:",
        "   ✓ 模型映射",
        "   ✓ 流式/非流式响应",
        "   ✓ 工具调用 (Tool Calls)",
        "   ✓ 图片处理 (URL→Base64)",
        "   ✓ 关键词替换",
        "",
        "💡 命令行参数:",
        "   " + launch + " [端口] [配置文件]",
        "   示例: " + launch + " 8080              # 使用端口8080",
        "   示例: " + launch + " custom.yaml       # 使用自定义配置",
        "   示例: " + launch + " 8080 custom.yaml  # 同时指定端口和配置",
        "",
        "🌍 环境变量（优先级最高，覆盖配置文件和命令行）:",
        "   API_PORT=4001        # 服务端口",
        "   CHANNEL_URL=https://api.example.com  # 主渠道URL",
        "   CHANNEL_KEY=sk-xxx                   # 主渠道Key",
        rule,
        "✅ 服务就绪，等待请求...",
        "",
    };
    // The title is preceded by an empty line and a rule, so the slice starts two lines earlier; a
    // smaller index would put the iterator before begin().
    ASSERT_GE(first, 2u);
    std::vector<std::string> banner(r.lines.begin() + static_cast<long>(first) - 2, r.lines.end());
    // The stream ends with the line feed after the empty line: drop the split's tail.
    while (banner.size() > expected.size() && banner.back().empty()) banner.pop_back();
    // Comparing whole vectors also catches reordered, missing or extra lines.
    EXPECT_EQ(banner, expected) << r.stderr_text;
    // The notice is not in `expected`, so together with the comparison above this requires it to
    // come before the banner.
    EXPECT_TRUE(HasLine(r.lines, "🌍 检测到环境变量，已覆盖配置文件参数"));
}

TEST(Startup, BannerVariants) {
    TempDir dir;
    dir.Write("none.yaml", "server:\n  protocol: Auto\n");
    // Pinned to one CPU, the process starts one worker.
    cpu_set_t saved;
    ASSERT_EQ(sched_getaffinity(0, sizeof(saved), &saved), 0);
    cpu_set_t one;
    CPU_ZERO(&one);
    // Picks the first CPU this thread may use, since CPU 0 may lie outside the allowed set.
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &saved)) {
            CPU_SET(cpu, &one);
            break;
        }
    }
    // The mask applies to the calling thread and is inherited by the child process it starts.
    ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
    StartResult none = Start(dir, {std::to_string(FreePort()), "none.yaml"},
                             {{"CHANNEL_URL", "http://env.example"}});
    // Restored before the expectations, so later processes and tests are not left on one CPU.
    ASSERT_EQ(sched_setaffinity(0, sizeof(saved), &saved), 0);
    EXPECT_TRUE(HasLine(none.lines, "🧵 工作线程: 1 (可用 CPU)")) << none.stderr_text;
    // The notice appears even though the file has no channel for CHANNEL_URL to change.
    EXPECT_TRUE(HasLine(none.lines, "🌍 检测到环境变量，已覆盖配置文件参数"));
    EXPECT_TRUE(HasLine(none.lines, "⚠️ 警告: 没有可用的上游渠道"))
        << none.stderr_text;
    EXPECT_TRUE(HasLine(none.lines, "🔧 协议模式: Auto"));
    // "Auto" is echoed as written but does not get the explanation that "auto" gets in FullBanner.
    EXPECT_FALSE(HasLine(none.lines, "   └─ 透明中转，保持下游请求格式"));
    EXPECT_TRUE(HasLine(none.lines, "   └─ 普通模式（仅显示关键信息）"));
    // The built-in key is masked like any other: six digits, six stars.
    EXPECT_TRUE(HasLine(none.lines, "🔑 认证密钥: ******"));

    dir.Write("openai.yaml", "server:\n  protocol: openai\nchannel:\n  - url: http://a.example\n");
    StartResult openai =
        Start(dir, {std::to_string(FreePort()), "openai.yaml"}, {{"CHANNEL_KEY", "x"}});
    EXPECT_TRUE(HasLine(openai.lines, "   └─ 强制转换为 OpenAI 格式"));
    // The tag names just the overridden field, here the key without the URL.
    EXPECT_TRUE(HasLine(openai.lines, " ✓ [Level 0] http://a.example - 主渠道 [Key来自环境变量]"))
        << openai.stderr_text;
}

TEST(Startup, ListenFailureFollowsTheBanner) {
    TempDir dir;
    dir.Write("config.yaml", "server:\n  key: k\n");
    const int port = FreePort();
    TavroOptions options;
    options.args = {std::to_string(port)};
    options.working_dir = dir.path().string();
    // Started directly because Start would stop the process before returning, and this one must
    // hold the port until the test ends.
    TavroProcess holder(options);
    // Without this wait the second process could bind the port first.
    ASSERT_TRUE(holder.WaitForPort(port));

    StartResult taken = Start(dir, {std::to_string(port)});
    EXPECT_EQ(taken.exit_status, 1);
    ASSERT_GE(taken.lines.size(), 2u);
    EXPECT_EQ(taken.lines.back(),
              "✗ 启动失败: listen tcp :" + std::to_string(port) + ": bind: address already in use");
    // The ready line is printed before the bind fails, so the output ends with that line, an empty
    // one and the error: with 45 lines, indexes 42, 43 and 44.
    EXPECT_EQ(IndexOf(taken.lines, "✅ 服务就绪，等待请求..."), taken.lines.size() - 3);

    // 70000 is above the highest TCP port, 65535, yet it is a number, so it is not dropped like
    // "abc" but fails when listening.
    StartResult out_of_range = Start(dir, {}, {{"API_PORT", "70000"}});
    EXPECT_EQ(out_of_range.exit_status, 1);
    EXPECT_NE(out_of_range.stderr_text.find("✗ 启动失败: listen tcp: address 70000: invalid port"),
              std::string::npos);
}

}  // namespace
}  // namespace tavro::test
