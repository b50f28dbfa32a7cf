#pragma once
// The request body before it is relayed: an Anthropic body converted to the chat-completions
// form when asked, model mapping, remote images put inline, tools counted. The body is
// written anew only when something in it changed.
#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>

#include "json/json.hpp"
#include "relay/context.hpp"

namespace tavro {

struct PreprocessedRequest {
    std::string body;            // the bytes to send upstream
    std::string requestedModel;  // the client's "model" when it is a string
    std::string mapped_model;    // its mapping (equal to requestedModel when none applies)
    bool stream = false;         // "stream" when it is the boolean true
    bool converted = false;      // the body is a chat-completions body made from an Anthropic one
    // Why the Anthropic body has no chat-completions form; the request is then not relayed.
    std::optional<std::string> refusal;
};

// `convert_anthropic`: a JSON object with a "messages" array is converted from the Anthropic
// form first, so that mapping and inlining work on the converted body. Other bodies pass as
// they are. The body is read on the token tape; only the conversion and the inlining of
// remote images decode it into a tree (the tree form of the whole step stays as the
// reference in preprocess_tree.hpp).
boost::asio::awaitable<PreprocessedRequest> PreprocessRequest(RequestContext& context,
                                                              std::string body,
                                                              bool convert_anthropic = false);

// Logs how many tools the request declares; the array itself stays as it is.
const JsonArray& ProcessToolCalls(const JsonArray& tools);

}  // namespace tavro
