// The configuration loader. Property: ParseConfigYaml lets no exception escape, every
// refusal has a message, and what it accepts keeps the file format's rules: every whole
// number lies in its range, the metrics bind address is an IP address and every allowed
// network has its host bits clear; client keys have names of their own, differ in name and
// key, keep their limits in range and are found by digest and name. The log level is
// then normalised as ReadConfigFile does it, and normalising it again changes nothing.
#include <cstddef>
#include <cstdint>
#include <set>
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
        auto within = [](int64_t value, int64_t min, int64_t max) {
            return value >= min && value <= max;
        };
        constexpr int64_t kYear = 31536000;  // seconds
        constexpr int64_t kTiB = 1048576;    // MiB
        Require(within(server.HeaderTimeout, 0, kYear) &&
                    within(server.UpstreamTimeout, 0, kYear) &&
                    within(server.DrainTimeout, 0, kYear) && within(server.IoTimeout, 0, kYear),
                "a number of seconds is 0 to a year");
        Require(within(server.HeaderBudgetMb, 0, kTiB) && within(server.MaxAnswerMb, 0, kTiB) &&
                    within(server.MaxRequestMb, 0, kTiB) &&
                    within(parsed->ImageFetchMaxTotalMb, 0, kTiB),
                "a number of MiB is 0 to 1 TiB");
        Require(within(server.MaxConnections, 0, 1 << 20) &&
                    within(server.KeyFailureLimit, 0, 1000000) && within(server.Workers, 0, 1024) &&
                    within(parsed->ImageFetchMaxCount, 0, 10000),
                "a count is within its range");
        Require(within(server.Port, 0, 65535) && within(server.MetricsPort, 0, 65535),
                "a port is a port or 0");
        for (const tavro::ChannelConfig& channel : parsed->Channel) {
            Require(within(channel.Level, -1000000000, 1000000000), "a level is within its range");
        }
        std::set<std::string> names;
        std::set<tavro::Sha256Digest> digests;
        for (const tavro::ClientKey& key : parsed->Keys) {
            Require(!key.Name.empty() && key.Name != tavro::kDefaultKeyName,
                    "a client key has a name of its own");
            Require(names.insert(key.Name).second && digests.insert(key.KeySha256).second,
                    "client keys differ in name and key");
            Require(within(key.RequestsPerMinute, 0, tavro::kMaxRequestsPerMinute) &&
                        within(key.MaxStreams, 0, tavro::kMaxKeyStreams),
                    "a key's limits are within their ranges");
            Require(
                parsed->Keys.Find(key.KeySha256) == &key && parsed->Keys.FindName(key.Name) == &key,
                "a client key is found by its digest and its name");
        }
        Require(tavro::IpAddress::Parse(server.MetricsBind).has_value(),
                "the metrics bind address is an IP address");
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
