/*
 * Turns the service's events into label values and amounts for Add and Observe, which do the
 * storing. The families are constants initialized in the order written; each recording function
 * passes its values in the label order of the family it names. kFamilies points at the same
 * constants, so the scrape reads what was recorded. UrlHost and StatusClass shorten a URL and a
 * status to labels, which makes fewer series than the full values would.
 */
#include "common/service_metrics.hpp"

#include <fmt/format.h>

#include <array>

namespace tavro::metrics {

namespace {

// Seconds: from a quick local answer up to the default upstream time limit (300 s), which
// non-streamed completions can come near.
const std::vector<double> kSecondsBounds = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1,
                                            2.5,   5,    10,    30,   60,  120,  300};

// Label values are matched by position: route first, then status. Both are string views, so a
// swapped pair would compile and be recorded under the wrong names.
const Family kRequests{
    .name = "tavro_requests_total",
    .help =
        "Requests answered, by the pattern of the route that took them (other: none did) "
        "and the status sent.",
    .kind = Kind::kCounter,
    .labels = {"route", "status"},
};
// Takes its own copy of kSecondsBounds during initialization, which runs from top to bottom here,
// so the bounds must stay defined above.
const Family kRequestSeconds{
    .name = "tavro_request_seconds",
    .help = "Time from a request's complete head to the last byte of its reply, by route.",
    .kind = Kind::kHistogram,
    .labels = {"route"},
    .bounds = kSecondsBounds,
};
const Family kUpstreamAttempts{
    .name = "tavro_upstream_attempts_total",
    .help =
        "Requests sent to channels, by channel level, the host of the channel's URL and "
        "outcome: the status class of the answer, or error when none came.",
    .kind = Kind::kCounter,
    .labels = {"level", "host", "outcome"},
};
const Family kUpstreamHeaderSeconds{
    .name = "tavro_upstream_header_seconds",
    .help = "Time from starting a request to a channel to its answer's complete headers.",
    .kind = Kind::kHistogram,
    .bounds = kSecondsBounds,
};
const Family kFailovers{
    .name = "tavro_failovers_total",
    .help = "Moves from one channel to the next within a request.",
};
// The presets must spell the outcomes as CountImageFetch does; otherwise a preset series would
// stay at 0 while another one counted.
const Family kImageFetches{
    .name = "tavro_image_fetches_total",
    .help =
        "Images fetched for inlining, by outcome: ok, refused (an internal address) or "
        "error.",
    .kind = Kind::kCounter,
    .labels = {"outcome"},
    .preset = {{"ok"}, {"refused"}, {"error"}},
};
const Family kStreamsInFlight{
    .name = "tavro_streams_in_flight",
    .help = "Streamed replies begun and not yet ended.",
    .kind = Kind::kGauge,
};
const Family kStreamChunks{
    .name = "tavro_stream_chunks_total",
    .help = "Pieces written to clients in streamed replies.",
};
const Family kStreamBytes{
    .name = "tavro_stream_bytes_total",
    .help =
        "Bytes of the pieces written to clients in streamed replies (chunk framing left "
        "out).",
};
const Family kStreamFirstByteSeconds{
    .name = "tavro_stream_first_byte_seconds",
    .help = "Time from a request's complete head to the first piece of its streamed reply.",
    .kind = Kind::kHistogram,
    .bounds = kSecondsBounds,
};

const Family kKeyRequests{
    .name = "tavro_key_requests_total",
    .help =
        "Requests admitted with a key, by the key's name (default: server.key), the pattern "
        "of the route and the status sent.",
    .kind = Kind::kCounter,
    .labels = {"key", "route", "status"},
};
const Family kTokens{
    .name = "tavro_tokens_total",
    .help =
        "Tokens that answers reported, by key name, the model the client asked for and kind "
        "(input, output, cached).",
    .kind = Kind::kCounter,
    .labels = {"key", "model", "kind"},
};

// A family left out of this list would still be recorded, but ServiceFamilies would not hand it to
// the scrape.
const Family* const kFamilies[] = {
    &kRequests,    &kRequestSeconds,         &kUpstreamAttempts, &kUpstreamHeaderSeconds,
    &kFailovers,   &kImageFetches,           &kStreamsInFlight,  &kStreamChunks,
    &kStreamBytes, &kStreamFirstByteSeconds, &kKeyRequests,      &kTokens,
};

// The view points into the number's own buffer, so callers keep the format_int in a local until
// Add has returned.
std::string_view Text(const fmt::format_int& number) { return {number.data(), number.size()}; }

// Keeps the fraction: 1500 ms gives 1.5.
double Seconds(Clock::duration duration) { return std::chrono::duration<double>(duration).count(); }

}  // namespace

void CountRequest(std::string_view route, int status, Clock::duration elapsed) {
    const fmt::format_int status_text(status);
    Add(kRequests, {route, Text(status_text)});
    Observe(kRequestSeconds, {route}, Seconds(elapsed));
}

void CountKeyRequest(std::string_view key, std::string_view route, int status) {
    const fmt::format_int status_text(status);
    Add(kKeyRequests, {key, route, Text(status_text)});
}

void CountTokens(std::string_view key, std::string_view model, std::string_view kind,
                 int64_t tokens) {
    Add(kTokens, {key, model, kind}, tokens);
}

void CountRefusedRequest(std::string_view status_line) {
    // Cuts at the first blank, so "431 Request Header Fields Too Large" counts as "431", the same
    // text CountRequest makes from the number 431. Without a blank, find gives npos and the whole
    // line is the label.
    Add(kRequests, {"other", status_line.substr(0, status_line.find(' '))});
}

void CountUpstreamAttempt(int64_t level, std::string_view url, std::optional<int> status,
                          Clock::duration until_headers) {
    const fmt::format_int level_text(level);
    Add(kUpstreamAttempts,
        {Text(level_text), UrlHost(url), status ? StatusClass(*status) : "error"});
    if (status) Observe(kUpstreamHeaderSeconds, {}, Seconds(until_headers));
}

void CountFailover() { Add(kFailovers, {}); }

void CountImageFetch(ImageOutcome outcome) {
    switch (outcome) {
        case ImageOutcome::kOk: Add(kImageFetches, {"ok"}); break;
        case ImageOutcome::kRefused: Add(kImageFetches, {"refused"}); break;
        case ImageOutcome::kError: Add(kImageFetches, {"error"}); break;
    }
}

// Each begin needs exactly one end, or the gauge drifts. The two may run on different threads,
// since the shards are summed when read.
void CountStreamBegun() { Add(kStreamsInFlight, {}, 1); }
void CountStreamEnded() { Add(kStreamsInFlight, {}, -1); }

void CountStreamPiece(size_t bytes) {
    Add(kStreamChunks, {});
    Add(kStreamBytes, {}, static_cast<int64_t>(bytes));
}

void ObserveStreamFirstByte(Clock::duration since_request) {
    Observe(kStreamFirstByteSeconds, {}, Seconds(since_request));
}

std::span<const Family* const> ServiceFamilies() { return kFamilies; }

std::string_view UrlHost(std::string_view url) {
    std::string_view rest = url;
    if (size_t scheme = rest.find("://"); scheme != std::string_view::npos) {
        rest.remove_prefix(scheme + 3);
    }
    rest = rest.substr(0, rest.find_first_of("/?#"));
    // User information may hold a password: only what follows its last '@' is the host.
    if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
    return rest;
}

std::string_view StatusClass(int status) {
    static constexpr std::array<std::string_view, 9> kClasses = {"1xx", "2xx", "3xx", "4xx", "5xx",
                                                                 "6xx", "7xx", "8xx", "9xx"};
    // Keeps the index below within 0 to 8: 404 / 100 - 1 is 3, "4xx".
    if (status < 100 || status > 999) return "error";
    return kClasses[static_cast<size_t>(status / 100 - 1)];
}

}  // namespace tavro::metrics
