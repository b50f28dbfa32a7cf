#pragma once
// The documents and rewrites that json_bench times and json_count counts (under callgrind).
#include <memory>
#include <string>

#include "json/json.hpp"
#include "json/json_tape.hpp"
#include "response/anthropic_convert.hpp"
#include "response/postprocess.hpp"
#include "response/postprocess_tree.hpp"
#include "response/responses_api.hpp"
#include "response/stream_rewriter.hpp"

namespace tavro::bench {

// A chat-completion answer of about 2 KB.
inline const std::string kAnswer =
    R"({"id":"chatcmpl-9fQ2x7sLkY3nR8vT1wZ4","object":"chat.completion","created":1718000000,"model":"gpt-4o-2024-05-13","system_fingerprint":"fp_3aa7262c27","choices":[{"index":0,"message":{"role":"assistant","content":"Sure! Here is a short overview of how HTTP keep-alive works. When a client opens a TCP connection to a server, it can send several requests one after another over the same connection instead of opening a new one for each request. This saves the cost of the TCP handshake and, for HTTPS, the TLS handshake, which can be significant on high-latency links. The server signals that it is willing to keep the connection open, and the client reuses it until either side closes it or an idle timeout expires. In HTTP/1.1 connections are persistent by default, while HTTP/1.0 needed an explicit \"Connection: keep-alive\" header. Pipelining lets a client send several requests without waiting for each response, but responses still come back in order, which causes head-of-line blocking; HTTP/2 solves this with multiplexed streams over one connection. A few practical tips: keep idle timeouts moderate, cap the number of idle connections per host, and make sure your client drains response bodies so that connections can go back to the pool.\n\nLet me know if you want code examples in Go, Python or C++ — I can also explain how proxies & load balancers treat <keep-alive> connections.","refusal":null,"tool_calls":[{"id":"call_abc123","type":"function","function":{"name":"get_weather","arguments":"{\"location\":\"Paris\",\"unit\":\"celsius\"}"}}]},"logprobs":null,"finish_reason":"stop"}],"usage":{"prompt_tokens":57,"completion_tokens":312,"total_tokens":369,"prompt_tokens_details":{"cached_tokens":0,"audio_tokens":0},"completion_tokens_details":{"reasoning_tokens":0,"audio_tokens":0,"accepted_prediction_tokens":0,"rejected_prediction_tokens":0}},"service_tier":"default","temperature":0.7,"top_p":1.0})";

// A stream chunk of about 300 bytes.
inline const std::string kChunk =
    R"({"id":"chatcmpl-9fQ2x7sLkY3nR8vT1wZ4","object":"chat.completion.chunk","created":1718000000,"model":"gpt-4o-2024-05-13","system_fingerprint":"fp_3aa7262c27","choices":[{"index":0,"delta":{"content":"Hello, wie geht's? 你好！"},"logprobs":null,"finish_reason":null}]})";

// The rewrite every answer and chunk gets: the client's model name back in, tool calls
// typed. On the tree: decode, change, encode.
inline std::string TreeRewrite(const std::string& text) {
    Result<JsonValue> doc = DecodeJsonObject(text);
    JsonObject& object = *doc->AsObject();
    object.Set("model", "my-model");
    for (JsonValue& choice : *object.GetArray("choices")) {
        JsonObject* message = choice.AsObject()->GetObject("message");
        JsonArray* calls = message ? message->GetArray("tool_calls") : nullptr;
        if (calls == nullptr) continue;
        for (JsonValue& call : *calls) {
            if (!call.AsObject()->Contains("type")) call.AsObject()->Set("type", "function");
        }
    }
    return EncodeJson(*doc).value();
}

// The same rewrite on the tape: scan, note the edits, write.
inline std::string TapeRewrite(const std::string& text) {
    JsonTape tape;
    if (!tape.ScanObject(text)) return text;
    TapeEdits edits;
    edits.SetString(tape, 0, "model", "my-model");
    const uint32_t choices = tape.FindKind(0, "choices", TapeKind::Array);
    for (uint32_t c = tape.First(choices); c != JsonTape::kNone; c = tape.NextElement(choices, c)) {
        const uint32_t calls = tape.FindKind(tape.FindKind(c, "message", TapeKind::Object),
                                             "tool_calls", TapeKind::Array);
        for (uint32_t t = tape.First(calls); t != JsonTape::kNone; t = tape.NextElement(calls, t)) {
            if (tape.Find(t, "type") == JsonTape::kNone)
                edits.SetString(tape, t, "type", "function");
        }
    }
    return EncodeTape(tape, &edits);
}

inline std::string TreeRoundTrip(const std::string& text) {
    return EncodeJson(DecodeJsonObject(text).value()).value();
}

inline std::string TapeRoundTrip(const std::string& text) {
    JsonTape tape;
    if (!tape.ScanObject(text)) return text;
    return EncodeTape(tape);
}

// The service's whole-answer rewrite (model restored, tool calls typed, keyword
// replacement off) on the tape, and its tree reference.
inline std::string TapePostprocess(const std::string& text) {
    static const Config kConfig;
    return PostprocessResponse(kConfig, text, "my-model");
}

inline std::string TreePostprocess(const std::string& text) {
    static const Config kConfig;
    return tree_reference::PostprocessResponse(kConfig, text, "my-model");
}

// An Anthropic text delta event of about 120 bytes.
inline const std::string kEvent =
    R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hello, wie geht's? 你好！"}})";

// One data line through the stream rewriter of the OpenAI form (model restored, keyword
// replacement off), on the tape and on the tree reference; the rewriter lives on from line
// to line as it does for a stream.
inline std::string StreamLine(RewritePath path, const std::string& text) {
    static StreamRewriter tape(AnswerForm::kOpenAI, "my-model", std::make_shared<const Config>());
    static StreamRewriter tree(AnswerForm::kOpenAI, "my-model", std::make_shared<const Config>(),
                               {}, RewritePath::kTreeReference);
    const StreamPieces& pieces = (path == RewritePath::kTape ? tape : tree).OnLine("data: " + text);
    return pieces.size() > 0 ? std::string(pieces[0]) : std::string();
}

inline std::string TapeStreamLine(const std::string& text) {
    return StreamLine(RewritePath::kTape, text);
}

inline std::string TreeStreamLine(const std::string& text) {
    return StreamLine(RewritePath::kTreeReference, text);
}

// A Responses API answer of about 2 KB: a reasoning item and a message with one output text.
inline const std::string kResponsesAnswer =
    R"({"id":"resp_67ccd2bed1ec8190b14f964abc0542670bb6a6b452d3795b","object":"response","created_at":1741476542,"status":"completed","error":null,"incomplete_details":null,"instructions":null,"max_output_tokens":null,"model":"gpt-4.1-2025-04-14","output":[{"type":"reasoning","id":"rs_67ccd2bf17f0819081ff3bb2cf6508e6","summary":[]},{"type":"message","id":"msg_67ccd2bf17f0819081ff3bb2cf6508e60bb6a6b452d3795b","status":"completed","role":"assistant","content":[{"type":"output_text","text":"Sure! Here is a short overview of how HTTP keep-alive works. When a client opens a TCP connection to a server, it can send several requests one after another over the same connection instead of opening a new one for each request. This saves the cost of the TCP handshake and, for HTTPS, the TLS handshake, which can be significant on high-latency links. The server signals that it is willing to keep the connection open, and the client reuses it until either side closes it or an idle timeout expires. In HTTP/1.1 connections are persistent by default, while HTTP/1.0 needed an explicit \"Connection: keep-alive\" header. Pipelining lets a client send several requests without waiting for each response, but responses still come back in order, which causes head-of-line blocking; HTTP/2 solves this with multiplexed streams over one connection. A few practical tips: keep idle timeouts moderate, cap the number of idle connections per host, and make sure your client drains response bodies so that connections can go back to the pool.","annotations":[]}]}],"parallel_tool_calls":true,"previous_response_id":null,"reasoning":{"effort":null,"summary":null},"store":true,"temperature":1.0,"text":{"format":{"type":"text"}},"tool_choice":"auto","tools":[],"top_p":1.0,"truncation":"disabled","usage":{"input_tokens":36,"input_tokens_details":{"cached_tokens":0},"output_tokens":87,"output_tokens_details":{"reasoning_tokens":0},"total_tokens":123},"user":null,"metadata":{}})";

// Responses events: a text delta that ends a sentence (released at once), one that does not
// (held until the buffer's limit releases it), and the response.completed event.
inline const std::string kResponsesDelta =
    R"({"type":"response.output_text.delta","item_id":"msg_67ccd2bf17f0819081ff3bb2cf6508e6","output_index":1,"content_index":0,"delta":"Hello, wie geht's? 你好！","sequence_number":12})";
inline const std::string kResponsesHeldDelta =
    R"({"type":"response.output_text.delta","item_id":"msg_67ccd2bf17f0819081ff3bb2cf6508e6","output_index":1,"content_index":0,"delta":" word","sequence_number":12})";
inline const std::string kResponsesCompleted =
    R"({"type":"response.completed","sequence_number":40,"response":)" + kResponsesAnswer + "}";

// The service's whole Responses rewrite (keyword replacement off) and its tree reference.
inline std::string TapeResponses(const std::string& text) {
    static const Config kConfig;
    return PostprocessResponsesAnswer(kConfig, text, "my-model");
}

inline std::string TreeResponses(const std::string& text) {
    static const Config kConfig;
    return tree_reference::PostprocessResponsesAnswer(kConfig, text, "my-model");
}

// One data line through the stream rewriter of the Responses form, as StreamLine does.
inline std::string ResponsesLine(RewritePath path, const std::string& text) {
    static StreamRewriter tape(AnswerForm::kResponses, "my-model",
                               std::make_shared<const Config>());
    static StreamRewriter tree(AnswerForm::kResponses, "my-model", std::make_shared<const Config>(),
                               {}, RewritePath::kTreeReference);
    const StreamPieces& pieces = (path == RewritePath::kTape ? tape : tree).OnLine("data: " + text);
    return pieces.size() > 0 ? std::string(pieces[0]) : std::string();
}

inline std::string TapeResponsesLine(const std::string& text) {
    return ResponsesLine(RewritePath::kTape, text);
}

inline std::string TreeResponsesLine(const std::string& text) {
    return ResponsesLine(RewritePath::kTreeReference, text);
}

// The converted form: a whole answer made an Anthropic message, on the tape and on the
// tree reference.
inline std::string TapeConvert(const std::string& text) {
    static const Config kConfig;
    return ConvertOpenAIToAnthropic(kConfig, text, "my-model");
}

inline std::string TreeConvert(const std::string& text) {
    static const Config kConfig;
    return tree_reference::ConvertOpenAIToAnthropic(kConfig, text, "my-model");
}

// One data line through the stream rewriter of the converted form (Anthropic events made
// from OpenAI chunks), all of its pieces; after the first line, a text chunk gives one
// content_block_delta.
inline std::string ConvertedStreamLine(RewritePath path, const std::string& text) {
    static StreamRewriter tape(AnswerForm::kAnthropicConverted, "my-model",
                               std::make_shared<const Config>());
    static StreamRewriter tree(AnswerForm::kAnthropicConverted, "my-model",
                               std::make_shared<const Config>(), {}, RewritePath::kTreeReference);
    const StreamPieces& pieces = (path == RewritePath::kTape ? tape : tree).OnLine("data: " + text);
    std::string out;
    for (size_t i = 0; i < pieces.size(); ++i) out += pieces[i];
    return out;
}

inline std::string TapeConvertedStreamLine(const std::string& text) {
    return ConvertedStreamLine(RewritePath::kTape, text);
}

inline std::string TreeConvertedStreamLine(const std::string& text) {
    return ConvertedStreamLine(RewritePath::kTreeReference, text);
}

}  // namespace tavro::bench
