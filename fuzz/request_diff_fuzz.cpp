// The request scan on the tape against the tree reference, on the same body, with a
// configuration that maps some models (to names the writer escapes, too) and fetches no
// image at all (image_fetch_max_count 0: every remote image part is logged and refused
// before anything connects). The first byte picks the converting mode (bit 0), the debug
// level (bit 1) and the client key (bits 2-3: none, one allowing "m*" and "gpt-*", one
// allowing nothing the map names); the rest is the client's body. Property: both give the
// same body, models, stream and converted flags, refusal and log lines (timestamps aside).
#include <sys/mman.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "fuzz_check.hpp"
#include "http/client.hpp"
#include "relay/preprocess.hpp"
#include "relay/preprocess_tree.hpp"

namespace {

namespace asio = boost::asio;
using tavro::fuzz::Require;

std::shared_ptr<const tavro::Config> MakeConfig(const char* level) {
    const std::string yaml = std::string("server:\n  log_level: ") + level + "\n" + R"(
image_fetch_max_count: 0
model_map:
  m1: m2
  m2: m1
  same: same
  gpt-4: gpt-4o
  "a\"b": "c\\d<&>\u2028"
  "模型": "模型-é"
  "m\u0000": "nul"
)";
    tavro::Result<tavro::Config> parsed = tavro::ParseConfigYaml(yaml);
    Require(parsed.ok(), "the fuzz configuration loads");
    return std::make_shared<const tavro::Config>(std::move(parsed).value());
}

tavro::ClientKey MakeKey(std::vector<std::string> models) {
    tavro::ClientKey key;
    key.Name = "fuzz";
    key.Models = std::move(models);
    return key;
}

// The service's log (standard error) of one call, without the entries' timestamps.
class LogCapture {
  public:
    LogCapture() : file_(memfd_create("tavro-log", 0)) { Require(file_ >= 0, "memfd opens"); }

    template <typename F>
    std::string Around(F&& call) {
        Require(ftruncate(file_, 0) == 0 && lseek(file_, 0, SEEK_SET) == 0, "memfd resets");
        const int saved = dup(STDERR_FILENO);
        dup2(file_, STDERR_FILENO);
        call();
        dup2(saved, STDERR_FILENO);
        close(saved);
        std::string text(static_cast<size_t>(lseek(file_, 0, SEEK_END)), '\0');
        Require(pread(file_, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size()),
                "memfd reads");
        return WithoutTimestamps(text);
    }

  private:
    // Drops "YYYY/MM/DD HH:MM:SS " at the start of every line.
    static std::string WithoutTimestamps(std::string_view text) {
        static constexpr std::string_view kShape = "dddd/dd/dd dd:dd:dd ";
        std::string out;
        size_t at = 0;
        while (at < text.size()) {
            bool stamped = text.size() - at >= kShape.size();
            for (size_t i = 0; stamped && i < kShape.size(); ++i) {
                const char c = text[at + i];
                stamped = kShape[i] == 'd' ? (c >= '0' && c <= '9') : c == kShape[i];
            }
            if (stamped) at += kShape.size();
            const size_t end = text.find('\n', at);
            const size_t stop = end == std::string_view::npos ? text.size() : end + 1;
            out.append(text.substr(at, stop - at));
            at = stop;
        }
        return out;
    }

    int file_;
};

struct Outcome {
    tavro::PreprocessedRequest request;
    std::string log;
};

Outcome Run(asio::io_context& io, tavro::RequestContext& context, const std::string& body,
            bool convert, bool tape) {
    static LogCapture capture;
    Outcome outcome;
    outcome.log = capture.Around([&] {
        auto work = tape ? tavro::PreprocessRequest(context, body, convert)
                         : tavro::tree_reference::PreprocessRequest(context, body, convert);
        auto future = asio::co_spawn(io, std::move(work), asio::use_future);
        io.restart();
        io.run();
        outcome.request = future.get();
    });
    return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    static asio::io_context io;
    static tavro::http::HttpClient client(io);
    static const std::shared_ptr<const tavro::Config> kInfo = MakeConfig("info");
    static const std::shared_ptr<const tavro::Config> kDebug = MakeConfig("debug");
    static const tavro::ClientKey kKeys[] = {MakeKey({"m*", "gpt-*"}), MakeKey({"x"})};

    const uint8_t mode = data[0];
    const bool convert = (mode & 1) != 0;
    const std::shared_ptr<const tavro::Config>& config = (mode & 2) != 0 ? kDebug : kInfo;
    tavro::configManager.Install(config);
    const unsigned key = (mode >> 2) & 3;
    tavro::RequestContext context{client, config, {}};
    context.client_key = key == 0 || key == 3 ? nullptr : &kKeys[key - 1];

    const std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
    const Outcome tape = Run(io, context, body, convert, true);
    const Outcome tree = Run(io, context, body, convert, false);
    const tavro::PreprocessedRequest& a = tape.request;
    const tavro::PreprocessedRequest& b = tree.request;
    Require(a.body == b.body, "the tape scan sends what the tree scan sends");
    Require(a.requestedModel == b.requestedModel, "both read the same model");
    Require(a.mapped_model == b.mapped_model, "both map it alike");
    Require(a.stream == b.stream, "both read the same stream flag");
    Require(a.converted == b.converted, "both convert alike");
    Require(a.refusal == b.refusal, "both refuse alike");
    Require(tape.log == tree.log, "both write the same log lines");
    return 0;
}
