#pragma once
// The request body before it is relayed: model mapping, remote images put inline, tools
// counted. The body is written anew only when something in it changed.
#include <boost/asio/awaitable.hpp>
#include <string>

#include "json/json.hpp"
#include "relay/context.hpp"

namespace tavro {

struct PreprocessedRequest {
    std::string body;            // the bytes to send upstream
    std::string requestedModel;  // the client's "model" when it is a string
    std::string mapped_model;    // its mapping (equal to requestedModel when none applies)
    bool stream = false;         // "stream" when it is the boolean true
};

boost::asio::awaitable<PreprocessedRequest> PreprocessRequest(RequestContext& context,
                                                              std::string body);

// Logs how many tools the request declares; the array itself stays as it is.
const JsonArray& ProcessToolCalls(const JsonArray& tools);

}  // namespace tavro
