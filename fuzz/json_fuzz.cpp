// The JSON decoder. Property: a document that decodes is written back as text that decodes
// to an equal document, and writing that one again gives the very same text (the written
// form is canonical). DecodeJsonObject agrees with DecodeJson on what it accepts, and every
// refusal has a message.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.hpp"
#include "json/json.hpp"

using tavro::fuzz::Require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    tavro::Result<tavro::JsonValue> decoded = tavro::DecodeJson(text);
    tavro::Result<tavro::JsonValue> object = tavro::DecodeJsonObject(text);
    if (!decoded) {
        Require(!decoded.error().message.empty(), "a decoding error has a message");
        Require(!object, "DecodeJsonObject refuses what DecodeJson refuses");
        return 0;
    }
    const bool object_or_null = decoded->IsObject() || decoded->IsNull();
    Require(object.ok() == object_or_null, "DecodeJsonObject takes exactly objects and null");
    if (object) Require(*object == *decoded, "DecodeJsonObject gives DecodeJson's document");

    // Decoded numbers are finite, so writing cannot fail.
    tavro::Result<std::string> first = tavro::EncodeJson(*decoded);
    Require(first.ok(), "a decoded document encodes");
    tavro::Result<tavro::JsonValue> again = tavro::DecodeJson(*first);
    Require(again.ok(), "the encoding of a document decodes");
    Require(*again == *decoded, "encode then decode gives an equal document");
    tavro::Result<std::string> second = tavro::EncodeJson(*again);
    Require(second.ok() && *second == *first, "encoding the round trip gives the same text");
    return 0;
}
