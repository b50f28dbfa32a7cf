// What a request's upstream address costs: read whole (as the client reads an address it was
// not given parts for, and every image address), or composed from its channel's address,
// read once at install (every relayed request).
#include <benchmark/benchmark.h>

#include <optional>
#include <string>

#include "common/url.hpp"

namespace {

const std::string kChannel = "https://api.example.com/v1";
const std::string kRelayed = kChannel + "/chat/completions";
const std::string kWithQuery = kChannel + "/models?limit=20&order=desc";

void ReadWhole(benchmark::State& state, const std::string& url) {
    for (auto _ : state) {
        tavro::Result<tavro::UrlParts> parts = tavro::ParseUrl(url);
        benchmark::DoNotOptimize(parts);
    }
}

void Composed(benchmark::State& state, const std::string& url) {
    const tavro::UrlBase base = *tavro::ReadUrlBase(kChannel);
    for (auto _ : state) {
        std::optional<tavro::UrlParts> parts = tavro::ComposeUrl(base, url);
        benchmark::DoNotOptimize(parts);
    }
}

BENCHMARK_CAPTURE(ReadWhole, chat, kRelayed);
BENCHMARK_CAPTURE(Composed, chat, kRelayed);
BENCHMARK_CAPTURE(ReadWhole, query, kWithQuery);
BENCHMARK_CAPTURE(Composed, query, kWithQuery);

}  // namespace
