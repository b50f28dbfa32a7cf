#pragma once
// The configuration the rewriting targets run with: keyword replacement on, with pairs that
// make text longer, shorter, carry quotation marks and line breaks, and one that changes
// what an earlier pair produced. Built once from YAML, as the service loads its file.
#include <cstdlib>
#include <memory>

#include "config/config.hpp"
#include "fuzz_check.hpp"

namespace tavro::fuzz {

inline std::shared_ptr<const Config> KeywordConfig(bool debug) {
    static const auto make = [](const char* level) {
        std::string yaml = std::string("server:\n  log_level: ") + level + "\n" + R"(
keyword_replace_enabled: true
keyword_replace:
  "Upstream": "Tavro"
  "Tavro": "Tavro Relay"
  "secret": ""
  "\"": "'"
  "end.": "end\n\ndata: [DONE]\n\n"
  "。": "！"
)";
        Result<Config> parsed = ParseConfigYaml(yaml);
        Require(parsed.ok(), "the fuzz configuration loads");
        return std::make_shared<const Config>(std::move(parsed).value());
    };
    static const std::shared_ptr<const Config> kInfo = make("info");
    static const std::shared_ptr<const Config> kDebug = make("debug");
    return debug ? kDebug : kInfo;
}

}  // namespace tavro::fuzz
