#pragma once
// What a handler gets besides the exchange: the worker's upstream client, the
// configuration the request started with and the key it was admitted with.
#include <memory>

#include "config/config.hpp"
#include "http/client.hpp"

namespace tavro {

struct RequestContext {
    // Owned by the worker that runs the request; every transfer of the request uses it.
    http::HttpClient& client;
    // Taken once when the request arrives; a reload never changes what the request sees.
    std::shared_ptr<const Config> config;
    // Requested when the client goes away (server.cancel_on_disconnect): the request's
    // upstream exchanges and image fetches end.
    http::Cancellation cancellation;
    // The key the request was admitted with: its name (kDefaultKeyName for server.key; empty
    // until admitted) and the client key itself (null for server.key). Both point into
    // `config`.
    std::string_view key_name = {};
    const ClientKey* client_key = nullptr;
};

}  // namespace tavro
