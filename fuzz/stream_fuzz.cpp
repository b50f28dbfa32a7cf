// The stream rewriter over any sequence of upstream lines (the input split at '\n'), in
// each answer form, with keyword replacement on and a clock of its own. The first byte
// picks the form (low two bits), whether the clock steps 200 ms at each reading or stands
// still (bit 6, so that releases by timeout happen too) and whether debug lines are written
// (bit 7). Properties: every piece is one whole event: not empty, no blank line before its
// end, and ending in "\n\n"; after OnEnd nothing is held back; the tape rewrite and the
// tree reference (a second rewriter with a clock of its own) write the very same pieces.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "fuzz_check.hpp"
#include "fuzz_config.hpp"
#include "response/stream_rewriter.hpp"

namespace {

using tavro::fuzz::Require;

void CheckPieces(const tavro::StreamPieces& pieces) {
    for (size_t i = 0; i < pieces.size(); ++i) {
        const std::string_view piece = pieces[i];
        Require(piece.size() > 2 && piece.front() != '\n', "a piece is not empty");
        Require(piece.ends_with("\n\n"), "a piece ends in a blank line");
        Require(piece.find("\n\n") == piece.size() - 2, "a piece holds one event");
    }
}

void CheckSame(const tavro::StreamPieces& tape, const tavro::StreamPieces& tree) {
    Require(tape.size() == tree.size(), "tape and tree write as many pieces");
    for (size_t i = 0; i < tape.size(); ++i) {
        Require(tape[i] == tree[i], "tape and tree write the same pieces");
    }
    CheckPieces(tape);
}

tavro::StreamClock FuzzClock(bool stepping) {
    auto ticks = std::make_shared<int64_t>(0);
    tavro::StreamClock clock;
    clock.monotonic_now = [ticks, stepping] {
        if (stepping) *ticks += 200;
        return tavro::MonotonicTime(std::chrono::milliseconds(*ticks));
    };
    clock.wall_now = [] { return tavro::WallTime(std::chrono::seconds(1767225600)); };
    return clock;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t mode = data[0];
    static constexpr tavro::AnswerForm kForms[] = {
        tavro::AnswerForm::kOpenAI, tavro::AnswerForm::kAnthropicTransparent,
        tavro::AnswerForm::kAnthropicConverted, tavro::AnswerForm::kResponses};
    const tavro::AnswerForm form = kForms[mode & 3];
    const bool stepping = (mode & 0x40) != 0;
    const bool debug = (mode & 0x80) != 0;

    std::shared_ptr<const tavro::Config> config = tavro::fuzz::KeywordConfig(debug);
    // LogDebug asks the store, ReplaceKeywords the rewriter's own snapshot: both agree.
    tavro::configManager.Install(config);

    tavro::StreamRewriter rewriter(form, "client-model", config, FuzzClock(stepping));
    tavro::StreamRewriter reference(form, "client-model", config, FuzzClock(stepping),
                                    tavro::RewritePath::kTreeReference);
    CheckSame(rewriter.Start(), reference.Start());
    std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    while (!rest.empty()) {
        const size_t newline = rest.find('\n');
        const std::string_view line = rest.substr(0, newline);
        rest.remove_prefix(newline == std::string_view::npos ? rest.size() : newline + 1);
        CheckSame(rewriter.OnLine(line), reference.OnLine(line));
    }
    CheckSame(rewriter.OnEnd(), reference.OnEnd());
    Require(rewriter.buffer().pendingText.empty(), "nothing is held after the end");
    return 0;
}
