#pragma once
// Remote images in chat messages, fetched and put inline as base64 data URIs so that the
// upstream never has to fetch anything.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/ip_network.hpp"
#include "common/result.hpp"
#include "config/config.hpp"
#include "json/json.hpp"
#include "relay/context.hpp"

namespace tavro {

inline constexpr size_t ImageDownloadLimit = 20971520;

// What the image step of one request may still spend: image_fetch_max_count fetches,
// image_fetch_max_total_mb MiB of image bytes, and upstream_timeout for all of it, from
// when the budget was made. An image beyond any of these is not inlined.
class ImageBudget {
  public:
    using Clock = std::chrono::steady_clock;
    explicit ImageBudget(const Config& config, Clock::time_point now = Clock::now());

    // Why the next image may not be fetched at `now`; nothing when it may.
    std::optional<std::string> Refusal(Clock::time_point now) const;
    // Bytes to read of the next image: its own limit, or one more than the rest of the
    // total allows, which shows an image too large for it.
    size_t ReadLimit() const;
    // The next fetch's time limit: what is left of the step's (zero: none).
    std::chrono::milliseconds TimeLeft(Clock::time_point now) const;
    void CountFetch() { ++fetched_; }
    // A fetch ran out of time: no further image may start.
    void ExpireTime();
    // Takes a fetched image's bytes from the total; false, taking nothing, when they are
    // more than is left.
    bool Spend(size_t bytes);
    // Why an image that Spend did not take is refused.
    std::string TotalRefusal() const;

  private:
    int64_t max_count_;
    int64_t fetched_ = 0;
    int64_t max_total_mb_;
    size_t bytes_left_;
    int64_t timeout_seconds_;
    Clock::time_point deadline_;
    bool time_spent_ = false;
};

// Rewrites, in place, the {"type":"image_url","image_url":{"url":"http(s)://…"}} parts of a
// message content array within `budget`; returns how many were inlined. Failures and
// images beyond the budget are logged and leave their part as it was.
boost::asio::awaitable<int> ProcessImageContent(RequestContext& context, JsonValue& content,
                                                ImageBudget& budget);
// The same with a budget of its own.
boost::asio::awaitable<int> ProcessImageContent(RequestContext& context, JsonValue& content);

struct InlineImage {
    std::string data;       // base64
    std::string mime_type;  // for the data URI
    size_t size = 0;        // bytes of the image, before base64
};
// Fetches with the request's client and image address rule, bounded by `timeout` (unset:
// the request's upstream time limit) and reading at most `read_limit` bytes.
boost::asio::awaitable<Result<InlineImage>> GetImageBase64FromURL(
    RequestContext& context, const std::string& url,
    std::optional<std::chrono::milliseconds> timeout = std::nullopt,
    size_t read_limit = ImageDownloadLimit);

// Whether an image fetch may connect to `address`: any address that is not internal, and
// internal ones within `allowed` (image_fetch_allow_networks). The addresses come from
// client requests, so without this a key holder could read this host's and its network's
// services through the relay.
bool ImageAddressAllowed(const IpAddress& address, const std::vector<IpNetwork>& allowed);

// A media type guessed from the address's suffix, then from the data's first bytes.
std::string detectMimeType(std::string_view url, std::string_view bytes);

}  // namespace tavro
