#include "response/token_usage.hpp"

#include <cmath>

namespace tavro {

namespace {

// A count: a whole number from 0 up that a double holds exactly.
std::optional<int64_t> Count(std::optional<double> number) {
    if (!number || *number < 0 || *number > 9007199254740992.0 || std::floor(*number) != *number) {
        return std::nullopt;
    }
    return static_cast<int64_t>(*number);
}

std::optional<int64_t> CountAt(const JsonObject* object, std::string_view key) {
    if (object == nullptr) return std::nullopt;
    return Count(object->GetNumber(key));
}

std::optional<int64_t> CountAt(const JsonTape& tape, uint32_t object, std::string_view key) {
    const uint32_t number = tape.FindKind(object, key, TapeKind::Number);
    if (number == JsonTape::kNone) return std::nullopt;
    return Count(tape.Number(number));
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

// The same on the tape: `usage` is an object token.
TokenUsage ReadUsage(const JsonTape& tape, uint32_t usage) {
    auto details = [&](std::string_view key) {
        return tape.FindKind(usage, key, TapeKind::Object);
    };
    TokenUsage out;
    out.input = Either(CountAt(tape, usage, "prompt_tokens"), CountAt(tape, usage, "input_tokens"));
    out.output =
        Either(CountAt(tape, usage, "completion_tokens"), CountAt(tape, usage, "output_tokens"));
    out.cached = Either(CountAt(tape, details("prompt_tokens_details"), "cached_tokens"),
                        Either(CountAt(tape, details("input_tokens_details"), "cached_tokens"),
                               CountAt(tape, usage, "cache_read_input_tokens")));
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

// The closing quote of the string whose text begins at `begin`: the first quote after an
// even run of backslashes. memchr's speed, since answers are mostly text.
size_t StringEnd(std::string_view json, size_t begin) {
    for (size_t quote = json.find('"', begin); quote != std::string_view::npos;
         quote = json.find('"', quote + 1)) {
        size_t backslashes = 0;
        while (quote - backslashes > begin && json[quote - backslashes - 1] == '\\') {
            ++backslashes;
        }
        if (backslashes % 2 == 0) return quote;
    }
    return std::string_view::npos;
}

// The text of the value of the root object's member `key` (the last, when it repeats, as a
// decoder keeps it), found in one pass that skips strings and counts nesting, without
// decoding the rest; nothing when `json` is no whole object or lacks the member.
std::optional<std::string_view> RootMember(std::string_view json, std::string_view key) {
    constexpr std::string_view kSpace = " \t\r\n";
    size_t i = json.find_first_not_of(kSpace);
    if (i == std::string_view::npos || json[i] != '{') return std::nullopt;
    std::optional<std::string_view> found;
    size_t value_begin = std::string_view::npos;  // of the member being read, when wanted
    bool at_key = true;
    int depth = 0;
    for (; i < json.size(); ++i) {
        const char c = json[i];
        if (c == '"') {
            const size_t begin = i + 1;
            size_t end = StringEnd(json, begin);
            if (end == std::string_view::npos) return std::nullopt;
            if (depth == 1 && at_key) {
                at_key = false;
                const size_t colon = json.find_first_not_of(kSpace, end + 1);
                if (colon == std::string_view::npos || json[colon] != ':') return std::nullopt;
                if (json.substr(begin, end - begin) == key) {
                    value_begin = json.find_first_not_of(kSpace, colon + 1);
                }
                end = colon;
            }
            i = end;
        } else if (c == '{' || c == '[') {
            ++depth;
        } else if ((c == ',' || c == '}' || c == ']') && depth == 1) {
            if (value_begin != std::string_view::npos && value_begin < i) {
                std::string_view value = json.substr(value_begin, i - value_begin);
                found = value.substr(0, value.find_last_not_of(kSpace) + 1);
            }
            value_begin = std::string_view::npos;
            at_key = c == ',';
            if (c != ',') return found;
        } else if (c == '}' || c == ']') {
            --depth;
        }
    }
    return std::nullopt;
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
    // A whole answer is decoded again where it is rewritten; here only its usage is.
    std::optional<std::string_view> usage = RootMember(body, "usage");
    if (!usage || !usage->starts_with('{')) return {};
    Result<JsonValue> decoded = DecodeJsonObject(*usage);
    const JsonObject* object = decoded ? decoded->AsObject() : nullptr;
    return object ? ReadUsage(*object) : TokenUsage{};
}

TokenUsage UsageOfAnswer(const JsonTape& answer) {
    if (answer.kind(0) != TapeKind::Object) return {};
    // The last member written "usage", escapes and all, as RootMember finds it.
    uint32_t usage = JsonTape::kNone;
    for (uint32_t key = answer.First(0); key != JsonTape::kNone; key = answer.NextMember(0, key)) {
        if (answer.Raw(key) == "usage") usage = key + 1;
    }
    if (usage == JsonTape::kNone || answer.kind(usage) != TapeKind::Object) return {};
    return ReadUsage(answer, usage);
}

TokenUsage UsageOfEvent(std::string_view data) {
    Result<JsonValue> decoded = DecodeJsonObject(data);
    const JsonObject* root = decoded ? decoded->AsObject() : nullptr;
    return root ? UsageOf(*root) : TokenUsage{};
}

void StreamUsage::OnLine(std::string_view line) {
    constexpr std::string_view kData = "data:";
    if (!line.starts_with(kData) || !MentionsUsage(line)) return;
    line.remove_prefix(kData.size());
    if (line.starts_with(' ')) line.remove_prefix(1);
    usage_.Merge(UsageOfEvent(line));
}

}  // namespace tavro
