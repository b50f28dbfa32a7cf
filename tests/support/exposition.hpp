#pragma once
// A scrape read with the official Prometheus parser (tests/support/exposition_samples.py):
// its samples keyed as name{label="value",...} with the labels sorted, and the type of each
// family. For test executables, which know TAVRO_SOURCE_DIR.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <string_view>

#include "json/json.hpp"
#include "support/temp_dir.hpp"

namespace tavro::test {

struct Exposition {
    std::map<std::string, double> samples;
    std::map<std::string, std::string> types;  // family name (no _total) -> type
    // The sample's value, or -1 when there is none.
    double Get(const std::string& key) const {
        auto found = samples.find(key);
        return found == samples.end() ? -1 : found->second;
    }
    // The sum over every sample of `name`.
    double Total(std::string_view name) const {
        double total = 0;
        for (const auto& [key, value] : samples) {
            if (key == name || key.starts_with(std::string(name) + "{")) total += value;
        }
        return total;
    }
};

// A text the parser refuses fails the test.
inline Exposition ParseExposition(const std::string& text) {
    TempDir dir;
    const std::string input = dir.Write("scrape.txt", text);
    const std::string command =
        std::string(TAVRO_SOURCE_DIR) + "/tests/support/exposition_samples.py < " + input;
    FILE* pipe = ::popen(command.c_str(), "r");
    std::string output;
    char buffer[4096];
    for (size_t n; pipe && (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
        output.append(buffer, n);
    }
    EXPECT_EQ(pipe ? ::pclose(pipe) : -1, 0) << "the parser refused the exposition:\n" << text;
    Exposition parsed;
    Result<JsonValue> decoded = DecodeJsonObject(output);
    const JsonObject* root = decoded ? decoded->AsObject() : nullptr;
    if (root == nullptr) {
        ADD_FAILURE() << "no JSON from the parser: " << output;
        return parsed;
    }
    if (const JsonObject* samples = root->GetObject("samples")) {
        for (const auto& [key, value] : *samples) {
            parsed.samples[std::string(key.view())] = value.AsNumber() ? *value.AsNumber() : -1;
        }
    }
    if (const JsonObject* types = root->GetObject("types")) {
        for (const auto& [key, value] : *types) {
            parsed.types[std::string(key.view())] = value.AsString() ? *value.AsString() : "";
        }
    }
    return parsed;
}

}  // namespace tavro::test
