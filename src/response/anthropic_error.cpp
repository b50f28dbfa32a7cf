/*
 * Turns an upstream failure into an error body that Anthropic clients can read. The status alone
 * decides the error type, while the message is taken from the best source available: the
 * upstream's JSON error, then its raw text, then a sentence naming the status.
 */
#include "response/anthropic_error.hpp"

#include <fmt/format.h>

#include "json/json.hpp"

namespace tavro {
namespace {

constexpr size_t kMessageLimit = 1000;

// At most `limit` bytes, not ending inside a UTF-8 sequence.
std::string_view CutOnCharacter(std::string_view text, size_t limit) {
    if (text.size() <= limit) return text;
    // The byte at `end` is the first one dropped, and it exists because the text is longer than
    // the limit. If a three-byte character starts at 999, byte 1000 is a continuation byte, so the
    // cut moves back to 999 and drops the character whole.
    size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

}  // namespace

std::string_view AnthropicErrorType(int status) {
    switch (status) {
        case 400: return "invalid_request_error";
        case 401: return "authentication_error";
        case 403: return "permission_error";
        case 404: return "not_found_error";
        case 413: return "request_too_large";
        case 429: return "rate_limit_error";
        case 529: return "overloaded_error";
        // 503 gives api_error; anything unlisted below 500 gives invalid_request_error.
        default: return status >= 500 ? "api_error" : "invalid_request_error";
    }
}

std::string AnthropicErrorBody(std::string_view type, std::string_view message) {
    std::string body = R"({"error":{"message":)";
    AppendJsonString(body, message);
    body += R"(,"type":)";
    AppendJsonString(body, type);
    body += R"(},"type":"error"})";
    return body;
}

std::string AnthropicErrorFromUpstream(int status, std::string_view upstream_body) {
    const std::string_view type = AnthropicErrorType(status);
    Result<JsonValue> decoded = DecodeJsonObject(upstream_body);
    const JsonObject* answer = decoded ? decoded->AsObject() : nullptr;
    if (answer != nullptr) {
        const JsonObject* error = answer->GetObject("error");
        // An error object whose message is not a text leaves this null, and the raw body is used
        // instead.
        const std::string* message =
            error ? error->GetString("message") : answer->GetString("error");
        if (message != nullptr) return AnthropicErrorBody(type, *message);
    }
    const std::string_view text = CutOnCharacter(upstream_body, kMessageLimit);
    // A body of blanks only counts as having no text.
    if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
        return AnthropicErrorBody(type, fmt::format("upstream answered with status {}", status));
    }
    return AnthropicErrorBody(type, text);
}

}  // namespace tavro
