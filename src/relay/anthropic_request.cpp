/*
 * Rewrites an Anthropic Messages request as a chat-completions request, or gives an Error for the
 * first part that has no counterpart or the wrong shape. The conversion starts from a copy of the
 * plain members, then sets messages, stop, user, tools and tool_choice in turn on one output
 * object. Messages are walked block by block, and one input message may become several output
 * messages or none. A LeftOut object is handed through these steps and gathers what is dropped
 * without an error. It and the lists of texts hold views into the request, which therefore has to
 * stay unchanged until the conversion returns.
 */
#include "relay/anthropic_request.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "common/log.hpp"
#include "common/text.hpp"
#include "config/config.hpp"

namespace tavro {

namespace {

// The chat-completions API takes at most this many stop sequences.
constexpr size_t kMaxStops = 4;
// A client's name (a block or tool type) inside a message is cut here, so that a huge one
// is not echoed whole.
constexpr size_t kNameLimit = 100;
// Log lines that name what the client sent are cut like the other body lines.
constexpr size_t kLogLimit = 1000;

// Copied as they are: the upstream judges their values.
constexpr std::string_view kCopied[] = {"max_tokens", "model", "stream", "temperature", "top_p"};
// Converted below; every other top-level member is left out.
constexpr std::string_view kConverted[] = {"messages", "metadata", "stop_sequences",
                                           "system",   "tools",    "tool_choice"};

// False also when the value is missing, null or not a text, so callers can test a member's type in
// one step without checking its kind first.
bool IsText(const JsonValue& value, std::string_view text) {
    const std::string* s = value.AsString();
    return s && *s == text;
}

// Missing and null members count the same: not given.
bool Given(const JsonValue* value) { return value && !value->IsNull(); }

// Gives a printable name for the error texts whatever the client sent, so a null or a number in
// place of a type still yields a readable message. The limit counts bytes: a name of 250 bytes
// comes out as its first 100 and three dots.
std::string NameOf(const JsonValue& value) {
    if (value.IsNull()) return "(none)";
    const std::string* text = value.AsString();
    if (!text) return "(not a text)";
    if (text->size() <= kNameLimit) return *text;
    return text->substr(0, kNameLimit) + "...";
}

// Puts a blank line between neighbouring texts and none at the ends: "a" and "b" give "a\n\nb", a
// single text comes out unchanged and an empty list gives an empty text. The result is a copy, so
// the viewed texts may go away afterwards.
std::string Join(const std::vector<std::string_view>& texts) {
    std::string joined;
    for (size_t i = 0; i < texts.size(); ++i) {
        if (i > 0) joined += "\n\n";
        joined += texts[i];
    }
    return joined;
}

// ConvertUserBlocks reads the type and text members back from these parts, so both have to stay
// set as texts.
JsonValue TextPart(std::string_view text) {
    JsonObject part;
    part.Set("type", "text");
    part.Set("text", text);
    return part;
}

// What the conversion leaves out, for the one debug line. Top-level names are unique
// already; the others are noted once however often they are met.
class LeftOut {
  public:
    // Keeps only a view, so the name must belong to the request and not to a temporary.
    void Member(std::string_view name) { members_.push_back(name); }
    // Once set, the flag stays set: a later object without the member must not clear it.
    void CacheControl(const JsonObject& object) {
        cache_control_ = cache_control_ || object.Contains("cache_control");
    }
    void Thinking(bool redacted) { (redacted ? redacted_thinking_ : thinking_) = true; }
    void ToolChoice() { tool_choice_ = true; }

    void LogLine() const {
        // Leaves before the names are copied and joined, so a request costs nothing here unless
        // debug logging is on.
        if (!configManager.IsDebugLog()) return;
        std::vector<std::string_view> names = members_;
        // Skips a name that is already listed. A request with a top-level thinking member and a
        // thinking block in an earlier turn meets the same name twice, but the line shows it once.
        auto add = [&](bool met, std::string_view name) {
            if (met && std::find(names.begin(), names.end(), name) == names.end()) {
                names.push_back(name);
            }
        };
        add(tool_choice_, "tool_choice");
        add(cache_control_, "cache_control");
        add(thinking_, "thinking");
        add(redacted_thinking_, "redacted_thinking");
        if (names.empty()) return;
        std::string line;
        for (std::string_view name : names) {
            if (!line.empty()) line += ", ";
            line += name;
            // Stops once the line is past the limit, so a request with a great many unknown
            // members does not build a huge text just to have it cut below.
            if (line.size() > kLogLimit) break;
        }
        LogDebug("🔍 [调试] 请求转换略去: {}", Cut(line, kLogLimit));
    }

  private:
    std::vector<std::string_view> members_;  // views into the request
    bool cache_control_ = false;
    bool thinking_ = false;
    bool redacted_thinking_ = false;
    bool tool_choice_ = false;
};

// One block of a content array: an object, with its place for the error texts.
struct Block {
    // The only part the block owns; the other members refer into the request, so a Block is good
    // only while the request lives.
    std::string where;
    const JsonObject& object;
    const JsonValue& type;
    const std::string* text;  // a text block's text, else null
};

// Block i of the content array of the message (or tool result) at `where`. Text blocks
// mean the same in every message, so their text is checked here.
Result<Block> BlockAt(const JsonArray& blocks, size_t i, const std::string& where,
                      LeftOut& left_out) {
    // The place grows with the nesting: block 0 of message 2 is messages.2.content.0, and the
    // second item inside that tool result is messages.2.content.0.content.1.
    std::string block_where = fmt::format("{}.content.{}", where, i);
    const JsonObject* block = blocks[i].AsObject();
    if (!block) return Error{block_where + ": a block must be an object"};
    // Noted before the type is looked at, so it covers image, tool and thinking blocks as well as
    // texts.
    left_out.CacheControl(*block);
    const JsonValue& type = block->Get("type");
    const std::string* text = nullptr;
    if (IsText(type, "text")) {
        // An empty text passes, since only the pointer is tested. Callers rely on this too: a
        // non-null text pointer is how they recognise a text block.
        text = block->GetString("text");
        if (!text) return Error{block_where + ": a text block needs a text"};
    }
    return Block{std::move(block_where), *block, type, text};
}

// The image_url part for an image block (or an image inside a tool result).
Result<JsonValue> ImagePart(const JsonObject& block, const std::string& where) {
    // Shared by user messages and tool results, which is why the place is passed in: the error
    // then names the inner block and not the message around it.
    const JsonObject* source = block.GetObject("source");
    if (!source) return Error{where + ": an image needs a source object"};
    const JsonValue& type = source->Get("type");
    std::string url;
    if (IsText(type, "base64")) {
        const std::string* media = source->GetString("media_type");
        const std::string* data = source->GetString("data");
        if (!media || !data) {
            return Error{where + ": a base64 image needs media_type and data texts"};
        }
        // The 13 is the fixed text of the data URL: 5 bytes for "data:" and 8 for ";base64,".
        // Change it along with those pieces, or the reserve no longer fits the result.
        url.reserve(media->size() + data->size() + 13);
        url.append("data:").append(*media).append(";base64,").append(*data);
    } else if (IsText(type, "url")) {
        const std::string* address = source->GetString("url");
        if (!address) return Error{where + ": a url image needs a url text"};
        // The address is passed on as given; nothing here fetches or checks it.
        url = *address;
    } else {
        return Error{fmt::format("{}: image source type {} has no chat-completions form", where,
                                 NameOf(type))};
    }
    JsonObject image;
    image.Set("url", std::move(url));
    JsonObject part;
    part.Set("type", "image_url");
    part.Set("image_url", std::move(image));
    return JsonValue(std::move(part));
}

// A text document becomes its text; a PDF goes as a file part, which the chat-completions
// API reads; other sources have no counterpart.
Result<JsonValue> DocumentPart(const JsonObject& block, const std::string& where) {
    const JsonObject* source = block.GetObject("source");
    if (!source) return Error{where + ": a document needs a source object"};
    const JsonValue& type = source->Get("type");
    if (IsText(type, "text")) {
        const std::string* data = source->GetString("data");
        if (!data) return Error{where + ": a text document needs a data text"};
        return TextPart(*data);
    }
    if (IsText(type, "base64")) {
        const JsonValue& media = source->Get("media_type");
        // The media type is read as a value and not as a text, so that NameOf can report a missing
        // one as "(none)" in the error.
        if (!IsText(media, "application/pdf")) {
            return Error{fmt::format("{}: document media type {} has no chat-completions form",
                                     where, NameOf(media))};
        }
        const std::string* data = source->GetString("data");
        if (!data) return Error{where + ": a base64 document needs a data text"};
        JsonObject file;
        // A fixed name, as no name is read from the block.
        file.Set("filename", "document.pdf");
        file.Set("file_data", "data:application/pdf;base64," + *data);
        JsonObject part;
        part.Set("type", "file");
        part.Set("file", std::move(file));
        return JsonValue(std::move(part));
    }
    return Error{fmt::format("{}: document source type {} has no chat-completions form", where,
                             NameOf(type))};
}

// A tool_result block becomes a tool message; the images in its content go to `images`,
// for the user message that follows the tool messages.
Result<JsonValue> ToolMessage(const JsonObject& block, const std::string& where, JsonArray& images,
                              LeftOut& left_out) {
    // This id links the answer to its call: ToolCall writes the same id on the assistant's side,
    // so it has to pass through unchanged.
    const std::string* id = block.GetString("tool_use_id");
    if (!id) return Error{where + ": a tool result needs a tool_use_id text"};
    const JsonValue& content = block.Get("content");
    std::string text;
    // Content may be a text, an array of blocks, or missing or null. In the last case no branch is
    // taken and the tool message gets an empty text, as it also does for an array holding only
    // images.
    if (const std::string* s = content.AsString()) {
        text = *s;
    } else if (const JsonArray* items = content.AsArray()) {
        std::vector<std::string_view> texts;
        for (size_t i = 0; i < items->size(); ++i) {
            // The tool result's own place goes in as the base, and a nested tool_result or
            // document is refused below because only texts and images are accepted.
            Result<Block> item = BlockAt(*items, i, where, left_out);
            if (!item) return item.error();
            if (item->text) {
                texts.push_back(*item->text);
            } else if (IsText(item->type, "image")) {
                Result<JsonValue> image = ImagePart(item->object, item->where);
                if (!image) return image.error();
                // The array belongs to the caller and is shared by all tool results of one user
                // message, so their images gather in the order met.
                images.push_back(std::move(*image));
            } else {
                return Error{
                    fmt::format("{}: block type {} in a tool result has no chat-completions form",
                                item->where, NameOf(item->type))};
            }
        }
        text = Join(texts);
    } else if (!content.IsNull()) {
        return Error{where + ": a tool result's content must be a text or an array of blocks"};
    }
    // is_error has no counterpart: the text says what went wrong.
    JsonObject message;
    message.Set("role", "tool");
    message.Set("tool_call_id", *id);
    message.Set("content", std::move(text));
    return JsonValue(std::move(message));
}

// The tool messages first (they answer the preceding assistant's calls), then one user
// message with the results' images and the other blocks, when anything is left.
Result<void> ConvertUserBlocks(const JsonArray& blocks, const std::string& where, JsonArray& out,
                               LeftOut& left_out) {
    // Tool messages go straight to the output inside the loop, while images and other blocks wait
    // in these two arrays. That is what puts the tool messages first whatever the order of the
    // blocks: a text followed by a tool_result becomes a tool message and then a user message.
    JsonArray images;
    JsonArray parts;
    for (size_t i = 0; i < blocks.size(); ++i) {
        Result<Block> block = BlockAt(blocks, i, where, left_out);
        if (!block) return block.error();
        const JsonValue& type = block->type;
        if (block->text) {
            parts.push_back(TextPart(*block->text));
        } else if (IsText(type, "image")) {
            Result<JsonValue> part = ImagePart(block->object, block->where);
            if (!part) return part.error();
            parts.push_back(std::move(*part));
        } else if (IsText(type, "document")) {
            Result<JsonValue> part = DocumentPart(block->object, block->where);
            if (!part) return part.error();
            parts.push_back(std::move(*part));
        } else if (IsText(type, "tool_result")) {
            Result<JsonValue> message = ToolMessage(block->object, block->where, images, left_out);
            if (!message) return message.error();
            out.push_back(std::move(*message));
        } else {
            return Error{
                fmt::format("{}: block type {} has no chat-completions form in a user "
                            "message",
                            block->where, NameOf(type))};
        }
    }
    // Tool results without images need no user message after them. An empty block array also ends
    // here and adds no message at all.
    if (images.empty() && parts.empty()) return {};

    std::vector<std::string_view> texts;
    // Stops at the first part that is not a text, so the list is as long as the parts only when
    // they are all texts. The dereferences hold because the parts were built above as objects, and
    // those of type text by TextPart.
    for (const JsonValue& part : parts) {
        const JsonObject& object = *part.AsObject();
        if (!IsText(object.Get("type"), "text")) break;
        texts.push_back(*object.GetString("text"));
    }
    JsonObject message;
    message.Set("role", "user");
    // Both conditions are needed: the parts may be texts only while a tool result has brought an
    // image, and joining would then lose that image.
    if (images.empty() && texts.size() == parts.size()) {
        // Several upstreams take only a text here.
        message.Set("content", Join(texts));
    } else {
        // Images from tool results come before the message's own parts. The views in texts point
        // into the parts being moved, so they must not be used from here on.
        for (JsonValue& part : parts) images.push_back(std::move(part));
        message.Set("content", std::move(images));
    }
    out.push_back(std::move(message));
    return {};
}

// The function call for a tool_use block.
Result<JsonValue> ToolCall(const Block& block) {
    // Both must be texts, but they may be empty: only their presence is tested.
    const std::string* id = block.object.GetString("id");
    const std::string* name = block.object.GetString("name");
    if (!id || !name) return Error{block.where + ": a tool use needs id and name texts"};
    // Arguments travel as JSON in a text, not as an object. A missing or null input becomes the
    // text of an empty object, so the upstream can still parse it.
    std::string arguments = "{}";
    if (const JsonValue* input = block.object.Find("input"); Given(input)) {
        Result<std::string> encoded = EncodeJson(*input);
        if (!encoded) return Error{block.where + ": the tool input cannot be encoded"};
        arguments = std::move(*encoded);
    }
    JsonObject function;
    function.Set("name", *name);
    function.Set("arguments", std::move(arguments));
    JsonObject call;
    call.Set("id", *id);
    call.Set("type", "function");
    call.Set("function", std::move(function));
    return JsonValue(std::move(call));
}

// Gathers the whole turn into exactly one message: texts are joined into its content and tool uses
// become its calls. How the two were interleaved is lost, so text, tool_use, text gives one
// content of two paragraphs and one call.
Result<void> ConvertAssistantBlocks(const JsonArray& blocks, const std::string& where,
                                    JsonArray& out, LeftOut& left_out) {
    std::vector<std::string_view> texts;
    JsonArray calls;
    for (size_t i = 0; i < blocks.size(); ++i) {
        Result<Block> block = BlockAt(blocks, i, where, left_out);
        if (!block) return block.error();
        const JsonValue& type = block->type;
        if (block->text) {
            texts.push_back(*block->text);
        } else if (IsText(type, "tool_use")) {
            Result<JsonValue> call = ToolCall(*block);
            if (!call) return call.error();
            calls.push_back(std::move(*call));
        } else if (IsText(type, "thinking") || IsText(type, "redacted_thinking")) {
            // The upstream's reasoning is its own; an earlier turn's is not sent back.
            left_out.Thinking(IsText(type, "redacted_thinking"));
        } else {
            return Error{
                fmt::format("{}: block type {} has no chat-completions form in an "
                            "assistant message",
                            block->where, NameOf(type))};
        }
    }
    JsonObject message;
    message.Set("role", "assistant");
    // Tests the list and not the joined text, so a single empty text block next to a call gives an
    // empty content, while a call alone gives null.
    if (!texts.empty()) {
        message.Set("content", Join(texts));
    } else if (!calls.empty()) {
        message.Set("content", nullptr);
    } else {
        message.Set("content", "");  // a message with neither is not valid
    }
    // Set only when there is a call, so a plain text answer carries no empty tool_calls array.
    if (!calls.empty()) message.Set("tool_calls", std::move(calls));
    out.push_back(std::move(message));
    return {};
}

// Appends to what the caller already put in the output, which may be the system message. On an
// error the messages converted so far remain there, and the caller must drop the array.
Result<void> ConvertMessages(const JsonArray& messages, JsonArray& out, LeftOut& left_out) {
    for (size_t i = 0; i < messages.size(); ++i) {
        const std::string where = fmt::format("messages.{}", i);
        const JsonObject* message = messages[i].AsObject();
        if (!message) return Error{where + ": a message must be an object"};
        // Any role but user and assistant is refused, a system role inside messages included.
        const JsonValue& role = message->Get("role");
        const bool user = IsText(role, "user");
        if (!user && !IsText(role, "assistant")) {
            return Error{
                fmt::format("{}: role {} has no chat-completions form", where, NameOf(role))};
        }
        const JsonValue& content = message->Get("content");
        // A plain text is copied even when empty. Only the array form goes through the block
        // conversion.
        if (const std::string* text = content.AsString()) {
            JsonObject copy;
            copy.Set("role", user ? "user" : "assistant");
            copy.Set("content", *text);
            out.push_back(std::move(copy));
            continue;
        }
        const JsonArray* blocks = content.AsArray();
        if (!blocks) return Error{where + ": content must be a text or an array of blocks"};
        Result<void> converted = user ? ConvertUserBlocks(*blocks, where, out, left_out)
                                      : ConvertAssistantBlocks(*blocks, where, out, left_out);
        // Passes the error on as it is, since the block functions have already put the message's
        // place into it.
        if (!converted) return converted;
    }
    return {};
}

// The system prompt as one text; empty when there is none.
Result<std::string> SystemText(const JsonValue& system, LeftOut& left_out) {
    // A missing prompt and an empty one both end as an empty text, for which ConvertConversation
    // adds no system message.
    if (system.IsNull()) return std::string();
    if (const std::string* text = system.AsString()) return *text;
    const JsonArray* blocks = system.AsArray();
    if (!blocks) return Error{"system must be a text or an array of text blocks"};
    std::vector<std::string_view> texts;
    for (size_t i = 0; i < blocks->size(); ++i) {
        const JsonObject* block = (*blocks)[i].AsObject();
        if (!block) return Error{fmt::format("system.{}: a block must be an object", i)};
        // These blocks do not go through BlockAt, as their place starts with system and not with a
        // message, so the cache_control note is repeated here.
        left_out.CacheControl(*block);
        const JsonValue& type = block->Get("type");
        if (!IsText(type, "text")) {
            return Error{fmt::format("system.{}: block type {} has no chat-completions form", i,
                                     NameOf(type))};
        }
        const std::string* text = block->GetString("text");
        if (!text) return Error{fmt::format("system.{}: a text block needs a text", i)};
        texts.push_back(*text);
    }
    return Join(texts);
}

// Null gives an empty array, the same as an empty list, and ConvertToolUse then treats both as
// having no tools.
Result<JsonArray> ConvertTools(const JsonValue& tools, LeftOut& left_out) {
    JsonArray out;
    if (tools.IsNull()) return out;
    const JsonArray* list = tools.AsArray();
    if (!list) return Error{"tools must be an array"};
    for (size_t i = 0; i < list->size(); ++i) {
        const JsonObject* tool = (*list)[i].AsObject();
        if (!tool) return Error{fmt::format("tools.{}: a tool must be an object", i)};
        left_out.CacheControl(*tool);
        const JsonValue& type = tool->Get("type");
        // A tool without a type counts as a custom one, the kind the client runs itself.
        if (!type.IsNull() && !IsText(type, "custom")) {
            // Server tools (web search, code execution, ...) run at Anthropic only.
            return Error{fmt::format("tool type {} has no chat-completions form", NameOf(type))};
        }
        const std::string* name = tool->GetString("name");
        if (!name) return Error{fmt::format("tools.{}: a tool needs a name text", i)};
        JsonObject function;
        function.Set("name", *name);
        // The description and the schema are copied without a check of their kind; a tool that
        // lacks them is converted without them.
        if (const JsonValue* description = tool->Find("description")) {
            function.Set("description", *description);
        }
        if (const JsonValue* schema = tool->Find("input_schema")) {
            function.Set("parameters", *schema);
        }
        JsonObject converted;
        converted.Set("type", "function");
        converted.Set("function", std::move(function));
        out.push_back(std::move(converted));
    }
    return out;
}

// Sets tool_choice (and parallel_tool_calls) on `out`.
Result<void> ConvertToolChoice(const JsonValue& choice, bool has_tools, JsonObject& out,
                               LeftOut& left_out) {
    if (choice.IsNull()) return {};
    const JsonObject* object = choice.AsObject();
    if (!object) return Error{"tool_choice must be an object"};
    const JsonValue& type = object->Get("type");
    // The choice is converted in full before the tools are considered, so a malformed tool_choice
    // is refused even in a request where it would be left out.
    JsonValue converted;
    if (IsText(type, "auto")) {
        converted = "auto";
    } else if (IsText(type, "any")) {
        converted = "required";
    } else if (IsText(type, "none")) {
        converted = "none";
    } else if (IsText(type, "tool")) {
        const std::string* name = object->GetString("name");
        if (!name) return Error{"tool_choice of type tool needs a name text"};
        JsonObject function;
        function.Set("name", *name);
        JsonObject named;
        named.Set("type", "function");
        named.Set("function", std::move(function));
        converted = std::move(named);
    } else {
        return Error{fmt::format("tool_choice type {} has no chat-completions form", NameOf(type))};
    }
    if (!has_tools) {
        // The chat-completions API refuses tool_choice and parallel_tool_calls without tools.
        left_out.ToolChoice();
        return {};
    }
    // The form is a text for auto, any and none, and an object naming the function for tool.
    out.Set("tool_choice", std::move(converted));
    // The flag is the inverse of its counterpart, so true here becomes false there. A false,
    // missing or non-boolean flag sets nothing and leaves the upstream's default in force.
    if (const bool* disable = object->Get("disable_parallel_tool_use").AsBool();
        disable && *disable) {
        out.Set("parallel_tool_calls", false);
    }
    return {};
}

// The members that are neither copied nor converted, for the debug line.
void NoteLeftOutMembers(const JsonObject& request, LeftOut& left_out) {
    // Names are compared exactly, so a member such as top_k or one in another letter case counts
    // as left out.
    for (const JsonMember& member : request) {
        const std::string_view name = member.key.view();
        const bool known =
            std::find(std::begin(kCopied), std::end(kCopied), name) != std::end(kCopied) ||
            std::find(std::begin(kConverted), std::end(kConverted), name) != std::end(kConverted);
        if (!known) left_out.Member(name);
    }
}

// Members that are absent stay absent, so the upstream applies its own defaults.
void CopyMembers(const JsonObject& request, JsonObject& out) {
    for (std::string_view name : kCopied) {
        if (const JsonValue* value = request.Find(name)) out.Set(name, *value);
    }
    // Only a boolean true adds the options; any other value of stream is copied above without
    // them.
    if (const bool* stream = request.Get("stream").AsBool(); stream && *stream) {
        // Without it the upstream sends no usage in a stream, and message_delta has none.
        JsonObject options;
        options.Set("include_usage", true);
        out.Set("stream_options", std::move(options));
    }
}

// Sets messages: the system prompt, when there is one, then the converted messages.
Result<void> ConvertConversation(const JsonObject& request, JsonObject& out, LeftOut& left_out) {
    const JsonArray* messages = request.GetArray("messages");
    if (!messages) return Error{"messages must be an array"};
    JsonArray converted;
    // One more than the input, for the system message. It is only a first size: a user message
    // with several tool results yields more than one entry, and the array then grows.
    converted.reserve(messages->size() + 1);
    // Runs before the messages, so when both are wrong the error about system is the one reported.
    Result<std::string> system = SystemText(request.Get("system"), left_out);
    if (!system) return system.error();
    if (!system->empty()) {
        JsonObject message;
        message.Set("role", "system");
        message.Set("content", std::move(*system));
        converted.push_back(std::move(message));
    }
    if (Result<void> done = ConvertMessages(*messages, converted, left_out); !done) {
        return done.error();
    }
    // Set only when the whole list has converted, so the array is handed over complete or not at
    // all.
    out.Set("messages", std::move(converted));
    return {};
}

// Sets stop; gives the stop sequences past the limit, for the warning.
Result<std::optional<std::string>> ConvertStops(const JsonValue& stops, JsonObject& out) {
    // Stays without a value as long as nothing is dropped, and the caller warns only when it has
    // one.
    std::optional<std::string> dropped_stops;
    if (stops.IsNull()) return dropped_stops;
    const JsonArray* list = stops.AsArray();
    // The null test comes first, so a value that is not an array never has its elements read. An
    // empty array passes this check and returns below without setting stop.
    const bool texts = list && std::all_of(list->begin(), list->end(),
                                           [](const JsonValue& v) { return v.IsString(); });
    if (!texts) return Error{"stop_sequences must be an array of texts"};
    if (list->empty()) return dropped_stops;
    // With six sequences, 4 are kept and those at index 4 and 5 are joined with a comma for the
    // warning; with three, all are kept and the loop below does not run.
    const size_t kept = std::min(list->size(), kMaxStops);
    out.Set("stop", JsonArray(list->begin(), list->begin() + kept));
    for (size_t i = kept; i < list->size(); ++i) {
        // The text is created on the first dropped sequence, so even a dropped empty one leaves a
        // value behind and is reported.
        std::string& dropped = dropped_stops ? *dropped_stops : dropped_stops.emplace();
        if (i > kept) dropped += ", ";
        dropped += *(*list)[i].AsString();
        if (dropped.size() > kLogLimit) break;
    }
    return dropped_stops;
}

// Sets tools, and tool_choice where there are tools.
Result<void> ConvertToolUse(const JsonObject& request, JsonObject& out, LeftOut& left_out) {
    Result<JsonArray> tools = ConvertTools(request.Get("tools"), left_out);
    if (!tools) return tools.error();
    // Read before the array is moved into the output, because its contents cannot be relied on
    // after the move.
    const bool has_tools = !tools->empty();
    if (has_tools) out.Set("tools", std::move(*tools));
    return ConvertToolChoice(request.Get("tool_choice"), has_tools, out, left_out);
}

}  // namespace

// The request is only read and the result is a new object. A caller gets either the whole
// converted request or one error, as the partly filled output is thrown away on each early return.
Result<JsonObject> ConvertAnthropicRequest(const JsonObject& request) {
    LeftOut left_out;
    NoteLeftOutMembers(request, left_out);
    JsonObject out;
    CopyMembers(request, out);
    if (Result<void> done = ConvertConversation(request, out, left_out); !done) {
        return done.error();
    }
    Result<std::optional<std::string>> dropped_stops =
        ConvertStops(request.Get("stop_sequences"), out);
    if (!dropped_stops) return dropped_stops.error();
    // Only user_id is taken from metadata. A metadata that is not an object, or a user_id that is
    // not a text, is passed over without an error or a log line.
    if (const JsonObject* metadata = request.GetObject("metadata")) {
        if (const std::string* user = metadata->GetString("user_id")) out.Set("user", *user);
    }
    if (Result<void> done = ConvertToolUse(request, out, left_out); !done) {
        return done.error();
    }

    // Logged once the conversion holds, so a refused request leaves no half story.
    if (*dropped_stops) {
        // The two stars open first the result and then the optional inside it, both known to hold
        // a value here. This is a normal log line and not a debug one, since losing a stop
        // sequence can change where the answer ends.
        Log("⚠️ stop_sequences 超过 {} 个，已略去: {}", kMaxStops,
            Cut(**dropped_stops, kLogLimit));
    }
    left_out.LogLine();
    return out;
}

}  // namespace tavro
