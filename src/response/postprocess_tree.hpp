#pragma once
// The whole-answer rewrite on the document tree (decode, change in place, encode): the
// reference for PostprocessResponse, which rewrites on the token tape. Tests and fuzz
// targets run both on the same answers; the service uses the tape.
#include <string>
#include <string_view>

#include "config/config.hpp"

namespace tavro::tree_reference {

// Same contract, output and log lines as tavro::PostprocessResponse.
std::string PostprocessResponse(const Config& config, std::string body,
                                std::string_view requestedModel);

// Same contract, output and log lines as tavro::ConvertOpenAIToAnthropic.
std::string ConvertOpenAIToAnthropic(const Config& config, std::string body,
                                     std::string_view requestedModel);

}  // namespace tavro::tree_reference
