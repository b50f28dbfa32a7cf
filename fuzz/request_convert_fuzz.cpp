// The Anthropic to chat-completions request conversion, with debug lines on. Property: for a
// body that decodes as an object with a "messages" array, the conversion either refuses
// with a message or gives a body that encodes and is a valid chat-completions request in
// shape: top-level members only from the ones the conversion writes; messages are objects
// with role system, user, assistant or tool; content is a text, null (assistant only) or an
// array of text, image_url and file parts; tool messages answer a call by its text id;
// tool calls are functions with text arguments; at most four stop sequences.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "fuzz_config.hpp"
#include "json/json.hpp"
#include "relay/anthropic_request.hpp"

using tavro::JsonArray;
using tavro::JsonObject;
using tavro::JsonValue;
using tavro::fuzz::Require;

namespace {

// Keys are compared with this list exactly, so a member newly written by the conversion has to be
// added here too, or the first input that produces it aborts the run. The list only limits what
// may appear; which members must appear together is checked in the entry point.
constexpr std::string_view kMembers[] = {"model",          "messages",    "max_tokens",
                                         "temperature",    "top_p",       "stream",
                                         "stream_options", "stop",        "user",
                                         "tools",          "tool_choice", "parallel_tool_calls"};

// A value of another type gives a null pointer and so counts as unequal, which lets callers test a
// "type" or "role" without checking first that it is a string.
bool IsText(const JsonValue& value, std::string_view text) {
    const std::string* s = value.AsString();
    return s && *s == text;
}

// The early returns set the order: text passes for both roles, null passes for the assistant
// alone, and what is left has to be an array. An empty array passes, since the loop then has
// nothing to check.
void CheckContent(const JsonValue& content, bool assistant) {
    if (content.IsString()) return;
    if (content.IsNull()) {
        Require(assistant, "only an assistant's content is null");
        return;
    }
    const JsonArray* parts = content.AsArray();
    Require(parts != nullptr, "content is a text, null or an array of parts");
    Require(!assistant, "an assistant's content has no parts");
    for (const JsonValue& part : *parts) {
        const JsonObject* object = part.AsObject();
        Require(object != nullptr, "a part is an object");
        const JsonValue& type = object->Get("type");
        if (IsText(type, "text")) {
            Require(object->GetString("text") != nullptr, "a text part has a text");
        } else if (IsText(type, "image_url")) {
            const JsonObject* image = object->GetObject("image_url");
            Require(image && image->GetString("url"), "an image part has a url text");
        } else {
            // This closes the chain: a part whose type is none of the three, or is no text at all,
            // fails here and is not skipped.
            Require(IsText(type, "file"), "a part is text, image_url or file");
            const JsonObject* file = object->GetObject("file");
            Require(file && file->GetString("file_data"), "a file part has file data");
        }
    }
}

void CheckMessage(const JsonValue& value) {
    const JsonObject* message = value.AsObject();
    Require(message != nullptr, "a message is an object");
    const JsonValue& role = message->Get("role");
    const JsonValue* content = message->Find("content");
    // Find tells a missing member from a null one. An assistant message with "content": null gets
    // past this line and is accepted by CheckContent, while one without the member fails here.
    Require(content != nullptr, "a message has content");
    if (IsText(role, "system")) {
        Require(content->IsString(), "a system message is a text");
    } else if (IsText(role, "tool")) {
        Require(content->IsString(), "a tool message is a text");
        Require(message->GetString("tool_call_id") != nullptr, "a tool message names its call");
    } else if (IsText(role, "user")) {
        CheckContent(*content, false);
    } else {
        Require(IsText(role, "assistant"), "a role is system, user, assistant or tool");
        CheckContent(*content, true);
        // The member may be absent, but an empty list breaks the property: a message without calls
        // has to leave it out.
        if (const JsonValue* calls = message->Find("tool_calls")) {
            Require(calls->IsArray() && !calls->AsArray()->empty(), "tool calls are a list");
            for (const JsonValue& call : *calls->AsArray()) {
                const JsonObject* object = call.AsObject();
                Require(
                    object && IsText(object->Get("type"), "function") && object->GetString("id"),
                    "a tool call is a function with an id");
                const JsonObject* function = object->GetObject("function");
                // Arguments must be a string, not a nested object. Whether that string is itself
                // valid JSON is not checked.
                Require(function && function->GetString("name") && function->GetString("arguments"),
                        "a tool call has a name and text arguments");
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The static initialiser runs on the first input only, so the configuration is in place before
    // any conversion and later inputs reuse it.
    static const bool installed = [] {
        tavro::configManager.Install(tavro::fuzz::KeywordConfig(true));
        return true;
    }();
    (void)installed;

    const std::string_view text(reinterpret_cast<const char*>(data), size);
    tavro::Result<JsonValue> decoded = tavro::DecodeJsonObject(text);
    // DecodeJsonObject also accepts a bare null, so IsObject has to be tested before AsObject is
    // dereferenced.
    if (!decoded || !decoded->IsObject() || !decoded->AsObject()->GetArray("messages")) return 0;

    tavro::Result<JsonObject> converted = tavro::ConvertAnthropicRequest(*decoded->AsObject());
    if (!converted) {
        Require(!converted.error().message.empty(), "a refusal says why");
        return 0;
    }
    const JsonObject& body = *converted;
    Require(tavro::EncodeJson(JsonValue(body)).ok(), "the converted body encodes");
    for (const tavro::JsonMember& member : body) {
        Require(std::find(std::begin(kMembers), std::end(kMembers), member.key.view()) !=
                    std::end(kMembers),
                "a top-level member is a chat-completions one");
    }
    const JsonArray* messages = body.GetArray("messages");
    Require(messages != nullptr, "the body has messages");
    for (const JsonValue& message : *messages) CheckMessage(message);
    // Five sequences or an empty array both fail; with no sequences the member has to be absent.
    if (const JsonValue* stop = body.Find("stop")) {
        Require(stop->IsArray() && !stop->AsArray()->empty() && stop->AsArray()->size() <= 4,
                "one to four stop sequences");
    }
    // Comparing the two booleans checks both directions: "stream": true without options fails, and
    // so does "stream": false with them.
    Require(body.Contains("stream_options") == (body.Get("stream") == JsonValue(true)),
            "stream options come with a stream");
    // This holds one way only: tools may come without either member.
    if (body.Contains("tool_choice") || body.Contains("parallel_tool_calls")) {
        Require(body.GetArray("tools") != nullptr, "a tool choice comes with tools");
    }
    return 0;
}
