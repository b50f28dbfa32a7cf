// Runs one rewrite of json_cases.hpp a given number of times, for instruction counts under
// callgrind (valgrind --tool=callgrind build/bench/json_count tape_rewrite answer 1000):
// deterministic, unlike timings on a shared machine.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json_cases.hpp"

int main(int argc, char** argv) {
    using namespace tavro::bench;
    if (argc != 4) {
        std::fprintf(stderr,
                     "usage: json_count tree_round_trip|tape_round_trip|tree_rewrite|"
                     "tape_rewrite|tree_postprocess|tape_postprocess|tree_stream|tape_stream|"
                     "tree_convert|tape_convert|tree_converted_stream|tape_converted_stream "
                     "answer|chunk|event iterations\n");
        return 2;
    }
    const std::string_view name = argv[1];
    std::string (*run)(const std::string&) =
        name == "tree_round_trip"         ? TreeRoundTrip
        : name == "tape_round_trip"       ? TapeRoundTrip
        : name == "tree_rewrite"          ? TreeRewrite
        : name == "tape_rewrite"          ? TapeRewrite
        : name == "tree_postprocess"      ? TreePostprocess
        : name == "tape_postprocess"      ? TapePostprocess
        : name == "tree_stream"           ? TreeStreamLine
        : name == "tape_stream"           ? TapeStreamLine
        : name == "tree_convert"          ? TreeConvert
        : name == "tape_convert"          ? TapeConvert
        : name == "tree_converted_stream" ? TreeConvertedStreamLine
        : name == "tape_converted_stream" ? TapeConvertedStreamLine
                                          : nullptr;
    if (run == nullptr) return 2;
    const std::string_view doc = argv[2];
    const std::string& text = doc == "chunk" ? kChunk : doc == "event" ? kEvent : kAnswer;
    const long iterations = std::atol(argv[3]);
    size_t total = 0;
    for (long i = 0; i < iterations; ++i) total += run(text).size();
    std::printf("%zu\n", total);
    return 0;
}
