#include "relay/preprocess.hpp"

#include <optional>

#include "common/log.hpp"
#include "config/config.hpp"
#include "json/json_tape.hpp"
#include "relay/preprocess_tree.hpp"

namespace tavro {
namespace {

void LogToolCount(size_t count) {
    if (count != 0) Log("🔧 检测到工具调用: {} 个工具", count);
}

// Whether the image step would take up the part at `part`: an object of type "image_url"
// whose "image_url" object has a "url" text that is an http(s) address (the parts
// ProcessImageContent fetches, or logs as refused).
bool InlinablePart(const JsonTape& tape, uint32_t part) {
    const uint32_t type = tape.FindKind(part, "type", TapeKind::String);
    if (type == JsonTape::kNone || !tape.StringEquals(type, "image_url")) return false;
    const uint32_t image = tape.FindKind(part, "image_url", TapeKind::Object);
    const uint32_t url = tape.FindKind(image, "url", TapeKind::String);
    if (url == JsonTape::kNone) return false;
    std::string scratch;
    const std::string_view address = tape.String(url, scratch);
    return address.starts_with("http://") || address.starts_with("https://");
}

// Whether any message's content array holds a part the image step takes up: only then has
// it anything to fetch or to log.
bool HasRemoteImage(const JsonTape& tape, uint32_t messages) {
    for (uint32_t message = tape.First(messages); message != JsonTape::kNone;
         message = tape.NextElement(messages, message)) {
        const uint32_t content = tape.FindKind(message, "content", TapeKind::Array);
        for (uint32_t part = tape.First(content); part != JsonTape::kNone;
             part = tape.NextElement(content, part)) {
            if (InlinablePart(tape, part)) return true;
        }
    }
    return false;
}

// The request read on the tape: what to report, and the body written anew only when the
// model's mapping changed it. Nothing when a step needs the tree (the Anthropic conversion,
// remote images to inline); `body` is then left as it came.
std::optional<PreprocessedRequest> PreprocessOnTape(const RequestContext& context,
                                                    std::string& body, bool convert_anthropic) {
    // A body to convert is read as a tree, which the conversion needs anyway. Offsets on the
    // tape are 32-bit: a body of 4 GiB or more is read as a tree too.
    if (convert_anthropic || body.size() >= JsonTape::kNone) return std::nullopt;
    PreprocessedRequest result;
    TapeLease lease;
    JsonTape& tape = lease.tape();
    if (!tape.ScanObject(body) || tape.IsNullDocument()) {
        // Not JSON, or the null document: relayed as it came, with nothing to report.
        result.body = std::move(body);
        return result;
    }
    const uint32_t messages = tape.FindKind(0, "messages", TapeKind::Array);

    const uint32_t model = tape.FindKind(0, "model", TapeKind::String);
    if (model != JsonTape::kNone) {
        std::string scratch;
        result.requestedModel = tape.String(model, scratch);
        result.mapped_model = context.config->MapModel(result.requestedModel);
    }
    result.stream = tape.FindKind(0, "stream", TapeKind::True) != JsonTape::kNone;

    // A model the request's key may not use is refused later, before any channel is asked;
    // nothing is fetched for it meanwhile.
    const ClientKey* key = context.client_key;
    const bool model_refused = key != nullptr && !key->AllowsModel(result.requestedModel);
    if (!model_refused && HasRemoteImage(tape, messages)) return std::nullopt;

    const uint32_t tools = tape.FindKind(0, "tools", TapeKind::Array);
    if (tools != JsonTape::kNone) LogToolCount(tape[tools].count);

    if (result.mapped_model != result.requestedModel) {
        TapeEdits& edits = lease.edits();
        edits.ReplaceString(model, result.mapped_model);
        result.body = EncodeTape(tape, &edits);
    } else {
        result.body = std::move(body);
    }
    return result;
}

}  // namespace

const JsonArray& ProcessToolCalls(const JsonArray& tools) {
    LogToolCount(tools.size());
    return tools;
}

boost::asio::awaitable<PreprocessedRequest> PreprocessRequest(RequestContext& context,
                                                              std::string body,
                                                              bool convert_anthropic) {
    // The tape is gone before any image is fetched.
    if (std::optional<PreprocessedRequest> done =
            PreprocessOnTape(context, body, convert_anthropic)) {
        co_return std::move(*done);
    }
    co_return co_await tree_reference::PreprocessRequest(context, std::move(body),
                                                         convert_anthropic);
}

}  // namespace tavro
