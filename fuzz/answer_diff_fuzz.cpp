// The whole-answer rewrite on the tape against the tree reference, on the same body, with
// keyword replacement on. The first byte picks the debug level (bit 0), the client's model
// name (bits 1-2: none, a plain one, one with characters the writer escapes) and the form
// (bit 3: rewritten in place, or converted to an Anthropic message); the rest is the
// upstream's body. Property: both give the very same bytes (a conversion whose counts
// overflow throws on both).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "fuzz_check.hpp"
#include "fuzz_config.hpp"
#include "response/anthropic_convert.hpp"
#include "response/postprocess.hpp"
#include "response/postprocess_tree.hpp"

namespace {

// The conversion's bytes, or a mark that it threw.
template <typename Convert>
std::string Converted(Convert&& convert) {
    try {
        return convert();
    } catch (const std::bad_variant_access&) {
        return "\xFF threw";
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t mode = data[0];
    static constexpr std::string_view kModels[] = {"", "client-model", "m\"<&>\xE2\x80\xA8", ""};
    const std::string_view model = kModels[(mode >> 1) & 3];
    std::shared_ptr<const tavro::Config> config = tavro::fuzz::KeywordConfig((mode & 1) != 0);
    tavro::configManager.Install(config);

    const std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
    if ((mode & 8) != 0) {
        const std::string tape =
            Converted([&] { return tavro::ConvertOpenAIToAnthropic(*config, body, model); });
        const std::string tree = Converted(
            [&] { return tavro::tree_reference::ConvertOpenAIToAnthropic(*config, body, model); });
        tavro::fuzz::Require(tape == tree,
                             "the tape conversion writes what the tree conversion writes");
        return 0;
    }
    const std::string tape = tavro::PostprocessResponse(*config, body, model);
    const std::string tree = tavro::tree_reference::PostprocessResponse(*config, body, model);
    tavro::fuzz::Require(tape == tree, "the tape rewrite writes what the tree rewrite writes");
    return 0;
}
