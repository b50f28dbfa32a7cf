#include "response/token_usage.hpp"

#include <cmath>

namespace tavro {

namespace {

// A count: a whole number from 0 up that a double holds exactly.
std::optional<int64_t> CountAt(const JsonObject* object, std::string_view key) {
    if (object == nullptr) return std::nullopt;
    std::optional<double> number = object->GetNumber(key);
    if (!number || *number < 0 || *number > 9007199254740992.0 || std::floor(*number) != *number) {
        return std::nullopt;
    }
    return static_cast<int64_t>(*number);
}

std::optional<int64_t> Either(std::optional<int64_t> a, std::optional<int64_t> b) {
    return a ? a : b;
}

TokenUsage ReadUsage(const JsonObject& usage) {
    TokenUsage out;
    out.input = Either(CountAt(&usage, "prompt_tokens"), CountAt(&usage, "input_tokens"));
    out.output = Either(CountAt(&usage, "completion_tokens"), CountAt(&usage, "output_tokens"));
    out.cached = Either(CountAt(usage.GetObject("prompt_tokens_details"), "cached_tokens"),
                        Either(CountAt(usage.GetObject("input_tokens_details"), "cached_tokens"),
                               CountAt(&usage, "cache_read_input_tokens")));
    return out;
}

// Whether a "usage" member with a value other than null may be in the line: chat chunks
// often carry "usage":null on every piece, which is not worth decoding.
bool MentionsUsage(std::string_view line) {
    constexpr std::string_view kKey = "\"usage\"";
    for (size_t at = line.find(kKey); at != std::string_view::npos;
         at = line.find(kKey, at + kKey.size())) {
        size_t next = line.find_first_not_of(" \t:", at + kKey.size());
        if (next != std::string_view::npos && line[next] != 'n') return true;
    }
    return false;
}

}  // namespace

void TokenUsage::Merge(const TokenUsage& later) {
    if (later.input) input = later.input;
    if (later.output) output = later.output;
    if (later.cached) cached = later.cached;
}

TokenUsage UsageOf(const JsonObject& document) {
    if (const JsonObject* usage = document.GetObject("usage")) return ReadUsage(*usage);
    for (std::string_view holder : {"message", "response"}) {
        const JsonObject* inner = document.GetObject(holder);
        const JsonObject* usage = inner ? inner->GetObject("usage") : nullptr;
        if (usage != nullptr) return ReadUsage(*usage);
    }
    return {};
}

TokenUsage UsageOfAnswer(std::string_view body) {
    Result<JsonValue> decoded = DecodeJsonObject(body);
    const JsonObject* root = decoded ? decoded->AsObject() : nullptr;
    return root ? UsageOf(*root) : TokenUsage{};
}

void StreamUsage::OnLine(std::string_view line) {
    constexpr std::string_view kData = "data:";
    if (!line.starts_with(kData) || !MentionsUsage(line)) return;
    line.remove_prefix(kData.size());
    if (line.starts_with(' ')) line.remove_prefix(1);
    usage_.Merge(UsageOfAnswer(line));
}

}  // namespace tavro
