// The OpenAI to Anthropic conversions, with keyword replacement on. Properties: a whole
// answer that decodes as an object (or null) converts to an Anthropic message that decodes
// as an object; any other body comes back unchanged. Read as a stream (each line that
// decodes is a chunk), the body converts to a run of whole events: each is one
// "event: NAME\ndata: PAYLOAD\n\n" whose payload decodes as an object of type NAME; the run
// opens with message_start, ends with message_stop, and every block that starts stops.
// Both are done on the tape and on the tree (the reference), which must give the same bytes.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "fuzz_config.hpp"
#include "json/json.hpp"
#include "json/json_tape.hpp"
#include "response/anthropic_convert.hpp"
#include "response/anthropic_stream.hpp"
#include "response/postprocess_tree.hpp"

using tavro::fuzz::Require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    static const std::shared_ptr<const tavro::Config> config = [] {
        auto c = tavro::fuzz::KeywordConfig(false);
        tavro::configManager.Install(c);
        return c;
    }();

    const std::string converted =
        tavro::ConvertOpenAIToAnthropic(*config, std::string(body), "claude-model");
    const std::string reference =
        tavro::tree_reference::ConvertOpenAIToAnthropic(*config, std::string(body), "claude-model");
    Require(converted == reference, "the tape conversion writes what the tree conversion writes");
    if (tavro::DecodeJsonObject(body)) {
        tavro::Result<tavro::JsonValue> decoded = tavro::DecodeJson(converted);
        Require(decoded.ok() && decoded->IsObject(), "a converted answer is an object");
        const tavro::JsonObject& object = *decoded->AsObject();
        const std::string* type = object.GetString("type");
        const std::string* model = object.GetString("model");
        Require(type && *type == "message" && model && *model == "claude-model",
                "a converted answer is a message for the client's model");
    } else {
        Require(converted == body, "a body that is no object comes back unchanged");
    }

    tavro::AnthropicStreamConverter converter(tavro::RewritePath::kTape);
    tavro::AnthropicStreamConverter tree(tavro::RewritePath::kTreeReference);
    tavro::StreamPieces pieces;
    tavro::StreamPieces tree_pieces;
    converter.Start("claude-model", std::chrono::system_clock::time_point{}, pieces);
    tree.Start("claude-model", std::chrono::system_clock::time_point{}, tree_pieces);
    size_t begin = 0;
    while (begin <= body.size()) {
        size_t end = body.find('\n', begin);
        if (end == std::string_view::npos) end = body.size();
        const std::string_view line = body.substr(begin, end - begin);
        tavro::Result<tavro::JsonValue> chunk = tavro::DecodeJson(line);
        tavro::JsonTape tape;
        Require(tape.Scan(line).ok() == chunk.ok(), "the tape scans what the tree decodes");
        if (chunk) {
            converter.Chunk(tape, pieces);
            tree.Chunk(*chunk, tree_pieces);
        }
        begin = end + 1;
    }
    converter.End(pieces);
    tree.End(tree_pieces);
    Require(pieces.size() == tree_pieces.size(), "tape and tree write as many events");
    for (size_t i = 0; i < pieces.size(); ++i) {
        Require(pieces[i] == tree_pieces[i], "tape and tree write the same events");
    }

    std::vector<std::string> names;
    int open_blocks = 0;
    for (size_t i = 0; i < pieces.size(); ++i) {
        const std::string_view event = pieces[i];
        Require(event.starts_with("event: ") && event.ends_with("\n\n"), "a piece is one event");
        const size_t data = event.find("\ndata: ");
        Require(data != std::string_view::npos, "an event has a data line");
        const std::string_view name = event.substr(7, data - 7);
        const std::string_view payload = event.substr(data + 7, event.size() - 2 - (data + 7));
        Require(payload.find('\n') == std::string_view::npos, "the event's data is one line");
        tavro::Result<tavro::JsonValue> decoded = tavro::DecodeJson(payload);
        Require(decoded.ok() && decoded->IsObject(), "the event's data decodes as an object");
        const std::string* type = decoded->AsObject()->GetString("type");
        Require(type && *type == name, "the event's data has the event's type");
        if (name == "content_block_start") ++open_blocks;
        if (name == "content_block_stop") --open_blocks;
        Require(open_blocks == 0 || open_blocks == 1, "at most one block is open");
        names.emplace_back(name);
    }
    Require(!names.empty() && names.front() == "message_start", "the run opens the message");
    Require(names.back() == "message_stop", "the run stops the message");
    Require(open_blocks == 0, "every block that starts stops");
    return 0;
}
