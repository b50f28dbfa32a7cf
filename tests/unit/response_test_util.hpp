#pragma once
// Helpers shared by the answer-rewriting tests: installing a configuration and reading
// back the log entries that an operation wrote.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "support/temp_dir.hpp"

namespace tavro::test {

// Keyword pairs used by all answer-rewriting tests, in this order.
inline constexpr std::string_view kKeywordPairs =
    "keyword_replace_enabled: true\n"
    "keyword_replace:\n"
    "  foo: bar\n"
    "  Hello: Howdy\n";

inline std::string ConfigYaml(std::string_view logLevel, bool keywords = true) {
    std::string yaml = "server:\n  log_level: " + std::string(logLevel) + "\n";
    if (keywords) {
        yaml += kKeywordPairs;
    } else {
        yaml += "keyword_replace_enabled: false\nkeyword_replace:\n  foo: bar\n";
    }
    return yaml;
}

// Installs `yaml` as the process configuration; the load's own log entry is swallowed.
inline void UseConfig(const std::string& yaml) {
    TempDir dir;
    const std::string path = dir.Write("config.yaml", yaml);
    testing::internal::CaptureStderr();
    auto loaded = configManager.LoadConfig(path);
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(loaded.ok()) << loaded.error().message;
}

// Runs `action` and returns the log entries it wrote, each without its time stamp
// ("YYYY/MM/DD HH:MM:SS "). Lines of an entry after its first are returned as they are.
inline std::vector<std::string> CaptureLog(const std::function<void()>& action) {
    testing::internal::CaptureStderr();
    action();
    const std::string captured = testing::internal::GetCapturedStderr();
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < captured.size()) {
        size_t end = captured.find('\n', start);
        if (end == std::string::npos) end = captured.size();
        std::string line = captured.substr(start, end - start);
        const bool stamped = line.size() >= 20 && line[4] == '/' && line[7] == '/' &&
                             line[10] == ' ' && line[13] == ':' && line[16] == ':' &&
                             line[19] == ' ';
        lines.push_back(stamped ? line.substr(20) : line);
        start = end + 1;
    }
    return lines;
}

// The entries without those that keyword replacement writes itself.
inline std::vector<std::string> WithoutKeywordLines(const std::vector<std::string>& lines) {
    static const std::string_view kOwn[] = {"🔍 开始检查关键词替换",
                                            "📝 原始内容片段",
                                            "📝 替换后内容片段",
                                            "✅ 关键词替换:",
                                            "ℹ️ 未找到匹配的关键词",
                                            "⚠️ 关键词替换已关闭"};
    std::vector<std::string> kept;
    for (const std::string& line : lines) {
        bool own = false;
        for (std::string_view prefix : kOwn) own = own || line.starts_with(prefix);
        if (!own) kept.push_back(line);
    }
    return kept;
}

}  // namespace tavro::test
