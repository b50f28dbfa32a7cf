// Peak resident memory of decoding (and of the whole-answer round trip) against the size of
// the input, one forked child per case so that no case inherits another's heap.
//
// Each child resets its high-water mark (/proc/self/clear_refs), notes its resident size,
// builds the input at its exact size, runs the case and reads VmHWM: the peak counts the
// input text itself.
#include <fmt/format.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <utility>

#include "config/config.hpp"
#include "json/json.hpp"
#include "response/answer_form.hpp"

namespace {

constexpr size_t kMiB = 1024 * 1024;

// Where each case leaves the size of what it made, so that its work is not optimised away.
volatile size_t made;

// A line of /proc/self/status in KiB ("VmRSS", "VmHWM").
long StatusKiB(const std::string& field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field + ":", 0) == 0)
            return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
    }
    return -1;
}

void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// `{"model":"m","x":[` then `element,` until the text is about `size` bytes, then `]}`.
std::string Repeated(std::string_view element, size_t size) {
    constexpr std::string_view kHead = R"({"model":"m","x":[)";
    const size_t count = (size - kHead.size() - 2) / (element.size() + 1);
    std::string text;
    text.reserve(kHead.size() + count * (element.size() + 1) + 2);
    text += kHead;
    for (size_t i = 0; i < count; ++i) {
        if (i > 0) text += ',';
        text += element;
    }
    text += "]}";
    return text;
}

// Single digits 0..9 in turn: two bytes per element.
std::string Digits(size_t size) {
    std::string text = Repeated("0", size);
    for (size_t i = 18, d = 0; i < text.size(); i += 2, d = (d + 1) % 10) {
        if (text[i] == '0') text[i] = static_cast<char>('0' + d);
    }
    return text;
}

// Prose with the usual escapes (line breaks, quotes) and some non-ASCII letters, as the
// inside of a JSON string of `size` bytes.
std::string Prose(size_t size) {
    constexpr std::string_view kSentence =
        R"(The relay keeps the connection open and reads the answer as it comes; )"
        R"(a \"quoted\" word, café and 你好 appear now and then.\n\n)";
    std::string text;
    text.reserve(size);
    while (text.size() + kSentence.size() <= size) text += kSentence;
    text.append(size - text.size(), 'x');
    return text;
}

// A request of a few messages with long texts.
std::string ChatBody(size_t size) {
    constexpr int kMessages = 6;
    const std::string text = Prose(size / kMessages - 64);
    std::string body;
    body.reserve(size);
    body += R"({"model":"gpt-4o","stream":false,"temperature":0.7,"messages":[)";
    for (int i = 0; i < kMessages; ++i) {
        if (i > 0) body += ',';
        body += i == 0 ? R"({"role":"system","content":")"
                       : (i % 2 ? R"({"role":"user","content":")"
                                : R"({"role":"assistant","content":")");
        body += text;
        body += "\"}";
    }
    body += "]}";
    return body;
}

// A chat completion whose content is one text of `size` bytes.
std::string Answer(size_t size) {
    constexpr std::string_view kHead =
        R"({"id":"chatcmpl-1","object":"chat.completion","created":1718000000,"model":"gpt-4o",)"
        R"("choices":[{"index":0,"message":{"role":"assistant","content":")";
    constexpr std::string_view kTail =
        R"("},"logprobs":null,"finish_reason":"stop"}],"usage":{"prompt_tokens":57,)"
        R"("completion_tokens":312,"total_tokens":369}})";
    std::string body;
    body.reserve(kHead.size() + size + kTail.size());
    body += kHead;
    body += Prose(size);
    body += kTail;
    return body;
}

struct Case {
    std::string name;
    std::function<std::string()> input;
    // Runs on the input, which it may consume; returns the size of what it made.
    std::function<size_t(std::string&&)> run;
};

size_t Decode(std::string&& text) {
    tavro::Result<tavro::JsonValue> doc = tavro::DecodeJsonObject(text);
    if (!doc) {
        std::fprintf(stderr, "decode failed: %s\n", doc.error().message.c_str());
        std::exit(1);
    }
    return doc->AsObject()->size();
}

size_t RoundTrip(std::string&& text) {
    tavro::Result<tavro::JsonValue> doc = tavro::DecodeJsonObject(text);
    tavro::Result<std::string> out = tavro::EncodeJson(*doc);
    return out->size();
}

// The relay's own path for a whole answer: the body is handed over and the rewritten text
// comes back.
size_t Rewrite(std::string&& text) {
    const tavro::Config config;
    std::string out =
        tavro::RewriteWholeAnswer(config, std::move(text), tavro::AnswerForm::kOpenAI, "gpt-4o");
    return out.size();
}

void Measure(const Case& c) {
    std::fflush(stdout);
    pid_t pid = fork();
    if (pid < 0) {
        std::perror("fork");
        std::exit(1);
    }
    if (pid == 0) {
        ResetPeak();
        const long base = StatusKiB("VmRSS");
        std::string text = c.input();
        const size_t size = text.size();
        const auto start = std::chrono::steady_clock::now();
        made = c.run(std::move(text));
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count();
        const double peak = static_cast<double>(StatusKiB("VmHWM") - base) * 1024;
        fmt::print("{:<36} {:>10.1f} {:>10.1f} {:>7.2f} {:>9.0f}\n", c.name,
                   static_cast<double>(size) / kMiB, peak / kMiB, peak / static_cast<double>(size),
                   ms);
        std::fflush(stdout);
        std::_Exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::printf("%s: failed\n", c.name.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    // An optional factor scales every input (0.1 for a quick run).
    const double scale = argc > 1 ? std::strtod(argv[1], nullptr) : 1.0;
    const auto mib = [scale](double n) { return static_cast<size_t>(n * scale * kMiB); };

    const Case cases[] = {
        {"numbers 0,1,2 (decode)", [&] { return Digits(mib(10)); }, Decode},
        {"empty arrays [] (decode)", [&] { return Repeated("[]", mib(10)); }, Decode},
        {"empty strings \"\" (decode)", [&] { return Repeated(R"("")", mib(10)); }, Decode},
        {"empty objects {} (decode)", [&] { return Repeated("{}", mib(10)); }, Decode},
        {"small objects {\"a\":1} (decode)", [&] { return Repeated(R"({"a":1})", mib(10)); },
         Decode},
        {"chat body, 6 long texts (decode)", [&] { return ChatBody(mib(10)); }, Decode},
        {"answer, one long text (decode)", [&] { return Answer(mib(200)); }, Decode},
        {"answer (decode + encode, text kept)", [&] { return Answer(mib(200)); }, RoundTrip},
        {"answer (whole-answer rewrite)", [&] { return Answer(mib(200)); }, Rewrite},
    };
    fmt::print("{:<36} {:>10} {:>10} {:>7} {:>9}\n", "case", "input MiB", "peak MiB", "ratio",
               "time ms");
    for (const Case& c : cases) Measure(c);
    return 0;
}
