#pragma once
// The client's model name in its answer: the client asked for one name (before any model
// mapping) and reads that name back, whatever the upstream answered under.
//
// One convention for a request that named no model (an empty name): nothing is written into
// the upstream's objects, which keep the model they came with. An object the relay writes
// itself (the converted message, its message_start, the synthetic chunk that carries
// released text) has no model of the upstream to keep, so it carries the name as it is,
// empty too.
#include <string_view>

#include "json/json.hpp"

namespace tavro {

// Puts the client's model into an object of the upstream's answer; an empty name leaves it.
inline void RestoreModel(JsonObject& object, std::string_view requestedModel) {
    if (!requestedModel.empty()) object.Set("model", requestedModel);
}

}  // namespace tavro
