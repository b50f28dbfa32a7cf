#pragma once
// The service's own metrics, each recorded with one call where it happens; the scrape
// sums them (common/metrics) and writes them out (common/exposition).
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "common/metrics.hpp"

namespace tavro::metrics {

using Clock = std::chrono::steady_clock;

// A request that reached routing: `route` is the pattern of the route that took it
// ("/v1/models/:model") or "other", `status` the status sent, `elapsed` from its complete
// head to its last byte.
void CountRequest(std::string_view route, int status, Clock::duration elapsed);
// A request answered before it could be routed (400 for bad framing, 431), by its status
// line ("431 Request Header Fields Too Large"): counted under "other", not timed.
void CountRefusedRequest(std::string_view status_line);

// One attempt at a channel: the status of its answer, or none when no answer came.
// `until_headers` is observed only for an answer.
void CountUpstreamAttempt(int64_t level, std::string_view url, std::optional<int> status,
                          Clock::duration until_headers);
// A move from one channel to the next within a request.
void CountFailover();

enum class ImageOutcome { kOk, kRefused, kError };
void CountImageFetch(ImageOutcome outcome);

// Streamed replies: begun and not yet ended, pieces written, and the time from the
// request's complete head to the first piece.
void CountStreamBegun();
void CountStreamEnded();
void CountStreamPiece(size_t bytes);
void ObserveStreamFirstByte(Clock::duration since_request);

// A request admitted with a key, by the key's name ("default" for server.key), besides its
// count in CountRequest.
void CountKeyRequest(std::string_view key, std::string_view route, int status);
// Tokens that an answer reported, by key name, the model the client asked for and kind:
// "input", "output" or "cached".
void CountTokens(std::string_view key, std::string_view model, std::string_view kind,
                 int64_t tokens);

// The families above, in the order the scrape shows them.
std::span<const Family* const> ServiceFamilies();

// The host (and port, when written) of a URL, without scheme, user information, path,
// query or fragment: "https://u:p@api.example.com:8443/v1" gives "api.example.com:8443".
std::string_view UrlHost(std::string_view url);

// "2xx", "4xx", ... for a status from 100 to 999; "error" for anything else.
std::string_view StatusClass(int status);

}  // namespace tavro::metrics
