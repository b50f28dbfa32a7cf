// Decode + re-encode round trips of typical relay documents, against nlohmann-json.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>

#include "json/json.hpp"
#include "json_cases.hpp"

namespace {

using tavro::bench::kAnswer;
using tavro::bench::kChunk;

// Times JSON rewrites over fixed documents with Google Benchmark. Two loops decode and encode
// directly, one per library, while a third calls a rewrite through a function pointer. The
// registrations at the end bind each loop to a text, and throughput counts input bytes, so runs on
// the same text compare directly.
void TavroRoundTrip(benchmark::State& state, const std::string& text) {
    for (auto _ : state) {
        tavro::Result<tavro::JsonValue> doc = tavro::DecodeJsonObject(text);
        tavro::Result<std::string> out = tavro::EncodeJson(*doc);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void NlohmannRoundTrip(benchmark::State& state, const std::string& text) {
    for (auto _ : state) {
        // Default nlohmann objects keep their keys sorted, so the dump orders members differently
        // from the text.
        nlohmann::json doc = nlohmann::json::parse(text);
        std::string out = doc.dump();
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// One of the cases of json_cases.hpp.
void Case(benchmark::State& state, std::string (*run)(const std::string&),
          const std::string& text) {
    for (auto _ : state) {
        // The result is freed inside the loop, so its release is timed too, as is the setup of a
        // case's function-local statics on its first call.
        std::string out = run(text);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

BENCHMARK_CAPTURE(TavroRoundTrip, answer_2k, kAnswer);
BENCHMARK_CAPTURE(Case, tape_round_trip_answer_2k, tavro::bench::TapeRoundTrip, kAnswer);
// The answer's one tool call already has a type, so only the model changes here.
BENCHMARK_CAPTURE(Case, tree_rewrite_answer_2k, tavro::bench::TreeRewrite, kAnswer);
BENCHMARK_CAPTURE(Case, tape_rewrite_answer_2k, tavro::bench::TapeRewrite, kAnswer);
BENCHMARK_CAPTURE(Case, tree_postprocess_answer_2k, tavro::bench::TreePostprocess, kAnswer);
BENCHMARK_CAPTURE(Case, tape_postprocess_answer_2k, tavro::bench::TapePostprocess, kAnswer);
BENCHMARK_CAPTURE(Case, tree_stream_chunk_300b, tavro::bench::TreeStreamLine, kChunk);
BENCHMARK_CAPTURE(Case, tape_stream_chunk_300b, tavro::bench::TapeStreamLine, kChunk);
// Uses the same static rewriter as tree_stream_chunk_300b, so when both run, its state carries
// over.
BENCHMARK_CAPTURE(Case, tree_stream_event_120b, tavro::bench::TreeStreamLine, tavro::bench::kEvent);
BENCHMARK_CAPTURE(Case, tape_stream_event_120b, tavro::bench::TapeStreamLine, tavro::bench::kEvent);
BENCHMARK_CAPTURE(Case, tree_convert_answer_2k, tavro::bench::TreeConvert, kAnswer);
BENCHMARK_CAPTURE(Case, tape_convert_answer_2k, tavro::bench::TapeConvert, kAnswer);
BENCHMARK_CAPTURE(Case, tree_converted_stream_chunk_300b, tavro::bench::TreeConvertedStreamLine,
                  kChunk);
BENCHMARK_CAPTURE(Case, tape_converted_stream_chunk_300b, tavro::bench::TapeConvertedStreamLine,
                  kChunk);
// A chunk's choice holds a delta and no message, so the search for tool calls ends early and only
// the model is set.
BENCHMARK_CAPTURE(Case, tree_rewrite_chunk_300b, tavro::bench::TreeRewrite, kChunk);
BENCHMARK_CAPTURE(Case, tape_rewrite_chunk_300b, tavro::bench::TapeRewrite, kChunk);
BENCHMARK_CAPTURE(Case, tape_round_trip_chunk_300b, tavro::bench::TapeRoundTrip, kChunk);
BENCHMARK_CAPTURE(NlohmannRoundTrip, answer_2k, kAnswer);
BENCHMARK_CAPTURE(TavroRoundTrip, chunk_300b, kChunk);
BENCHMARK_CAPTURE(NlohmannRoundTrip, chunk_300b, kChunk);

}  // namespace
