// Decode + re-encode round trips of typical relay documents, against nlohmann-json.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>

#include "json/json.hpp"

namespace {

// A chat-completion answer of about 2 KB.
const std::string kAnswer =
    R"({"id":"chatcmpl-9fQ2x7sLkY3nR8vT1wZ4","object":"chat.completion","created":1718000000,"model":"gpt-4o-2024-05-13","system_fingerprint":"fp_3aa7262c27","choices":[{"index":0,"message":{"role":"assistant","content":"Sure! Here is a short overview of how HTTP keep-alive works. When a client opens a TCP connection to a server, it can send several requests one after another over the same connection instead of opening a new one for each request. This saves the cost of the TCP handshake and, for HTTPS, the TLS handshake, which can be significant on high-latency links. The server signals that it is willing to keep the connection open, and the client reuses it until either side closes it or an idle timeout expires. In HTTP/1.1 connections are persistent by default, while HTTP/1.0 needed an explicit \"Connection: keep-alive\" header. Pipelining lets a client send several requests without waiting for each response, but responses still come back in order, which causes head-of-line blocking; HTTP/2 solves this with multiplexed streams over one connection. A few practical tips: keep idle timeouts moderate, cap the number of idle connections per host, and make sure your client drains response bodies so that connections can go back to the pool.\n\nLet me know if you want code examples in Go, Python or C++ — I can also explain how proxies & load balancers treat <keep-alive> connections.","refusal":null,"tool_calls":[{"id":"call_abc123","type":"function","function":{"name":"get_weather","arguments":"{\"location\":\"Paris\",\"unit\":\"celsius\"}"}}]},"logprobs":null,"finish_reason":"stop"}],"usage":{"prompt_tokens":57,"completion_tokens":312,"total_tokens":369,"prompt_tokens_details":{"cached_tokens":0,"audio_tokens":0},"completion_tokens_details":{"reasoning_tokens":0,"audio_tokens":0,"accepted_prediction_tokens":0,"rejected_prediction_tokens":0}},"service_tier":"default","temperature":0.7,"top_p":1.0})";

// A stream chunk of about 300 bytes.
const std::string kChunk =
    R"({"id":"chatcmpl-9fQ2x7sLkY3nR8vT1wZ4","object":"chat.completion.chunk","created":1718000000,"model":"gpt-4o-2024-05-13","system_fingerprint":"fp_3aa7262c27","choices":[{"index":0,"delta":{"content":"Hello, wie geht's? 你好！"},"logprobs":null,"finish_reason":null}]})";

// Both the parsed tree and the output string are created inside the loop, so each iteration pays
// for their allocation and release as well as for the decoding and encoding.
void TavroRoundTrip(benchmark::State& state, const std::string& text) {
    for (auto _ : state) {
        tavro::Result<tavro::JsonValue> doc = tavro::DecodeJsonObject(text);
        // The decoded value is dereferenced directly, so text has to be a valid JSON object; both
        // constants registered below are.
        tavro::Result<std::string> out = tavro::EncodeJson(*doc);
        // Marks the string as used; without this the optimiser could drop work whose result nobody
        // reads.
        benchmark::DoNotOptimize(out);
    }
    // Throughput counts the input once per iteration, although the text is both read and written.
    // With 1000 iterations over 300 bytes it reports 300000 bytes.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// Times the same steps with the same object lifetimes, so the figures can be set against
// TavroRoundTrip. Here parse throws on malformed text, and dump without arguments writes compact
// JSON with the object keys in sorted order.
void NlohmannRoundTrip(benchmark::State& state, const std::string& text) {
    for (auto _ : state) {
        nlohmann::json doc = nlohmann::json::parse(text);
        std::string out = doc.dump();
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// Each text is registered once per library. The second argument only labels the row, as in
// TavroRoundTrip/answer_2k; the third is what the function receives as text.
BENCHMARK_CAPTURE(TavroRoundTrip, answer_2k, kAnswer);
BENCHMARK_CAPTURE(NlohmannRoundTrip, answer_2k, kAnswer);
// On the short text the fixed cost per document weighs more than in the 2 KB case.
BENCHMARK_CAPTURE(TavroRoundTrip, chunk_300b, kChunk);
BENCHMARK_CAPTURE(NlohmannRoundTrip, chunk_300b, kChunk);

}  // namespace
