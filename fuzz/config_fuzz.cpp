// The configuration loader. Property: ParseConfigYaml lets no exception escape, every
// refusal has a message, and what it accepts keeps the file format's rules: the server's
// limits are 0 or more and every allowed network has its host bits clear. The log level is
// then normalised as ReadConfigFile does it, and normalising it again changes nothing.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/text.hpp"
#include "config/config.hpp"
#include "fuzz_check.hpp"

using tavro::fuzz::Require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    bool threw = false;
    try {
        tavro::Result<tavro::Config> parsed = tavro::ParseConfigYaml(text);
        if (!parsed) {
            Require(!parsed.error().message.empty(), "a refusal has a message");
            return 0;
        }
        const tavro::ServerConfig& server = parsed->Server;
        Require(server.HeaderTimeout >= 0 && server.HeaderBudgetMb >= 0 &&
                    server.MaxConnections >= 0 && server.KeyFailureLimit >= 0 &&
                    server.UpstreamTimeout >= 0,
                "the server's limits are 0 or more");
        Require(server.MetricsPort >= 0 && server.MetricsPort <= 65535,
                "the metrics port is a port or 0");
        for (const tavro::IpNetwork& network : parsed->ImageFetchAllowNetworks) {
            Require(network.prefix >= 0 && network.prefix <= 128, "a prefix fits 128 bits");
            for (int bit = network.prefix; bit < 128; ++bit) {
                Require((network.base.bytes[bit / 8] & (0x80 >> (bit % 8))) == 0,
                        "a network's host bits are clear");
            }
        }
        const std::string level =
            tavro::ToLowerUnicode(tavro::TrimUnicodeSpace(parsed->Server.LogLevel));
        Require(level.size() <= parsed->Server.LogLevel.size(), "trimming never adds bytes");
        Require(tavro::TrimUnicodeSpace(level) == level, "a trimmed level trims to itself");
        Require(tavro::ToLowerUnicode(level) == level, "a lower-cased level stays as it is");
    } catch (...) {
        threw = true;
    }
    Require(!threw, "no exception escapes ParseConfigYaml");
    return 0;
}
