// The OpenAI to Anthropic conversions, with keyword replacement on. Properties: a whole
// answer that decodes as an object (or null) converts to an Anthropic message that decodes
// as an object; any other body comes back unchanged. A decoded document of any kind
// converts as a stream chunk to nothing or to one "event: content_block_delta\ndata: "
// line whose data decodes as a content_block_delta object.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "fuzz_config.hpp"
#include "json/json.hpp"
#include "response/anthropic_convert.hpp"
#include "response/anthropic_stream.hpp"

using tavro::fuzz::Require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    static const std::shared_ptr<const tavro::Config> config = [] {
        auto c = tavro::fuzz::KeywordConfig(false);
        tavro::configManager.Install(c);
        return c;
    }();

    const std::string message = tavro::ConvertOpenAIToAnthropic(*config, body, "claude-model");
    if (tavro::DecodeJsonObject(body)) {
        tavro::Result<tavro::JsonValue> converted = tavro::DecodeJson(message);
        Require(converted.ok() && converted->IsObject(), "a converted answer is an object");
        const tavro::JsonObject& object = *converted->AsObject();
        const std::string* type = object.GetString("type");
        const std::string* model = object.GetString("model");
        Require(type && *type == "message" && model && *model == "claude-model",
                "a converted answer is a message for the client's model");
    } else {
        Require(message == body, "a body that is no object comes back unchanged");
    }

    tavro::Result<tavro::JsonValue> document = tavro::DecodeJson(body);
    if (!document) return 0;
    const std::string event = tavro::ConvertOpenAIStreamToAnthropic(*document);
    if (event.empty()) return 0;
    constexpr std::string_view kPrefix = "event: content_block_delta\ndata: ";
    Require(event.starts_with(kPrefix), "a converted chunk is a content_block_delta event");
    const std::string_view payload = std::string_view(event).substr(kPrefix.size());
    Require(payload.find('\n') == std::string_view::npos, "the event's data is one line");
    tavro::Result<tavro::JsonValue> decoded = tavro::DecodeJson(payload);
    Require(decoded.ok() && decoded->IsObject(), "the event's data decodes as an object");
    const std::string* type = decoded->AsObject()->GetString("type");
    Require(type && *type == "content_block_delta", "the event's data is a content_block_delta");
    return 0;
}
