// The upstream answer reader (http::AnswerReader), fed as the client feeds it: bytes a read
// at a time, the unread rest of one read in front of the next, then the end of the
// connection; a gzip body goes through http::Inflater in bounded steps. The first byte picks
// the request method (bit 0: HEAD) and the size of the pieces; the rest is the answer.
// Properties: no crash; the answer fed whole and fed in pieces gives the same verdict, the
// same head and the same body; a connection is reusable only after a complete answer, never
// when bytes followed the answer's end, never after an upgrade; the body is never longer
// than the bytes fed; each decoding step adds at most the bytes it was allowed.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/text.hpp"
#include "fuzz_check.hpp"
#include "http/answer_reader.hpp"

namespace {

using tavro::fuzz::Require;
using tavro::http::AnswerReader;
using tavro::http::AnswerVerdict;
using tavro::http::HeaderList;

// What a decoded body may grow to here; the client holds far less ahead of its reader.
constexpr size_t kDecodedLimit = 1 << 20;
constexpr size_t kDecodeStep = 4096;

struct Recorder final : tavro::http::AnswerSink {
    void OnHead(int code, HeaderList& fields) override {
        ++heads;
        status = code;
        head = fields;
    }
    bool OnBody(std::string_view piece) override {
        Require(heads == 1, "body bytes come only after the final head");
        body.append(piece);
        return true;
    }
    int heads = 0;
    int status = 0;
    HeaderList head;
    std::string body;
};

struct Outcome {
    Recorder sink;
    AnswerVerdict before_end = AnswerVerdict::kNeedMore;  // once every byte was fed
    AnswerVerdict verdict = AnswerVerdict::kNeedMore;     // after the end of the connection
    bool reusable = false;
    bool trailing = false;  // bytes were left after a complete answer
};

// Feeds `input` in pieces of sizes drawn from `seed` (one piece when `seed` is zero).
void Read(std::string_view input, bool head_only, uint32_t seed, Outcome& out) {
    AnswerReader reader(out.sink, head_only);
    std::string pending;
    size_t next = 0;
    AnswerVerdict verdict = AnswerVerdict::kNeedMore;
    while (next < input.size()) {
        size_t take = input.size() - next;
        if (seed != 0) {
            seed = seed * 1103515245u + 12345u;
            take = std::min<size_t>(take, 1 + (seed >> 16) % 97);
        }
        pending.append(input.substr(next, take));
        next += take;
        std::string_view data = pending;
        verdict = reader.Put(data);
        if (verdict == AnswerVerdict::kComplete && !data.empty()) out.trailing = true;
        pending.erase(0, pending.size() - data.size());
        if (verdict == AnswerVerdict::kError) break;
    }
    out.before_end = verdict;
    out.verdict = verdict == AnswerVerdict::kNeedMore ? reader.PutEnd() : verdict;
    out.reusable = reader.reusable();
    Require(reader.head_done() == (out.sink.heads == 1), "one final head, handed on once");
    Require(out.verdict != AnswerVerdict::kError || !reader.error().empty(),
            "a failure has a text");
}

void CheckDecoding(const Outcome& out) {
    if (!tavro::EqualsIgnoreCase(tavro::TrimAsciiSpace(out.sink.head.Get("Content-Encoding")),
                                 "gzip"))
        return;
    tavro::http::Inflater inflater;
    std::string encoded = out.sink.body;
    std::string decoded;
    while (!encoded.empty() && decoded.size() < kDecodedLimit) {
        const size_t before_in = encoded.size();
        const size_t before_out = decoded.size();
        if (!inflater.Step(encoded, decoded, kDecodeStep)) return;
        Require(decoded.size() - before_out <= kDecodeStep, "a decoding step stays in its bound");
        if (encoded.size() == before_in && decoded.size() == before_out) return;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const bool head_only = (data[0] & 1) != 0;
    const uint32_t seed = 1 + data[0];
    const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);

    Outcome whole;
    Read(input, head_only, 0, whole);
    Outcome pieces;
    Read(input, head_only, seed, pieces);

    Require(whole.before_end == pieces.before_end && whole.verdict == pieces.verdict,
            "pieces and the whole answer end alike");
    Require(whole.sink.heads == pieces.sink.heads && whole.sink.status == pieces.sink.status,
            "pieces and the whole answer give the same status");
    Require(whole.sink.head.size() == pieces.sink.head.size(),
            "pieces and the whole answer give the same fields");
    for (size_t i = 0; i < whole.sink.head.size(); ++i) {
        Require(whole.sink.head[i].name == pieces.sink.head[i].name &&
                    whole.sink.head[i].value == pieces.sink.head[i].value,
                "pieces and the whole answer give the same fields");
    }
    if (whole.verdict == AnswerVerdict::kComplete) {
        Require(whole.sink.body == pieces.sink.body, "pieces and the whole answer give the body");
    }
    Require(whole.reusable == pieces.reusable && whole.trailing == pieces.trailing,
            "pieces and the whole answer agree on reuse");
    for (const Outcome* out : {&whole, &pieces}) {
        Require(!out->reusable || out->verdict == AnswerVerdict::kComplete,
                "only a complete answer leaves a reusable connection");
        Require(!out->reusable || !out->trailing, "bytes after the answer forbid reuse");
        Require(!out->reusable || out->before_end == AnswerVerdict::kComplete,
                "an answer ended by the close leaves no connection");
        Require(out->sink.status != 101, "an upgrade is never an answer");
        Require(out->sink.body.size() <= input.size(), "the body is no longer than the input");
    }
    CheckDecoding(whole);
    return 0;
}
