// Runs one rewrite of json_cases.hpp a given number of times, for instruction counts under
// callgrind (valgrind --tool=callgrind build/bench/json_count tape_rewrite answer 1000):
// deterministic, unlike timings on a shared machine.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

#include "json_cases.hpp"

// Finds a rewrite by name, picks a document and calls the rewrite on it in a loop, then prints the
// summed output sizes, which keeps the results in use. The stream rewrites hold static rewriters,
// so their state carries from one call to the next within a run.
int main(int argc, char** argv) {
    using namespace tavro::bench;
    using Run = std::string (*)(const std::string&);
    // The usage text takes its names from this table, so a new row shows up there by itself.
    static constexpr std::pair<std::string_view, Run> kRuns[] = {
        {"tree_round_trip", TreeRoundTrip},
        {"tape_round_trip", TapeRoundTrip},
        {"tree_rewrite", TreeRewrite},
        {"tape_rewrite", TapeRewrite},
        {"tree_postprocess", TreePostprocess},
        {"tape_postprocess", TapePostprocess},
        {"tree_stream", TreeStreamLine},
        {"tape_stream", TapeStreamLine},
        {"tree_responses", TreeResponses},
        {"tape_responses", TapeResponses},
        {"tree_responses_stream", TreeResponsesLine},
        {"tape_responses_stream", TapeResponsesLine},
        {"tree_convert", TreeConvert},
        {"tape_convert", TapeConvert},
        {"tree_converted_stream", TreeConvertedStreamLine},
        {"tape_converted_stream", TapeConvertedStreamLine},
    };
    Run run = nullptr;
    // The program name plus three arguments; any other count leaves run null and ends in the usage
    // text, as an unknown rewrite name does.
    if (argc == 4) {
        for (const auto& [name, function] : kRuns) {
            if (name == argv[1]) run = function;
        }
    }
    if (run == nullptr) {
        std::string names;
        for (const auto& entry : kRuns) {
            if (!names.empty()) names += '|';
            names += entry.first;
        }
        std::fprintf(stderr,
                     "usage: json_count %s answer|chunk|event|responses|delta|held_delta|completed "
                     "iterations\n",
                     names.c_str());
        return 2;
    }
    const std::string_view doc = argv[2];
    // Any other name, not just "answer", selects kAnswer. The reference binds to the chosen string
    // without a copy.
    const std::string& text = doc == "chunk"        ? kChunk
                              : doc == "event"      ? kEvent
                              : doc == "responses"  ? kResponsesAnswer
                              : doc == "delta"      ? kResponsesDelta
                              : doc == "held_delta" ? kResponsesHeldDelta
                              : doc == "completed"  ? kResponsesCompleted
                                                    : kAnswer;
    // Text that does not start with a number gives 0, so nothing runs and 0 is printed.
    const long iterations = std::atol(argv[3]);
    size_t total = 0;
    // A stream line that yields no piece comes back as an empty string and adds 0.
    for (long i = 0; i < iterations; ++i) total += run(text).size();
    std::printf("%zu\n", total);
    return 0;
}
