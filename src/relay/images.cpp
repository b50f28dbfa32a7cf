/*
 * Replaces remote image addresses in message content with the image data itself, one part after
 * another. For each part that qualifies the budget is asked first, then the fetch is counted and
 * run under the time and bytes still left, and its size is taken from the total before the address
 * is overwritten. One ImageBudget can be carried across several contents, so that its count, bytes
 * and deadline cover them together. A failure at any step leaves that part alone and the loop goes
 * on.
 */
#include "relay/images.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

#include "common/log.hpp"
#include "common/service_metrics.hpp"
#include "common/text.hpp"

namespace tavro {

namespace asio = boost::asio;

namespace {

// An address longer than 60 bytes is shown as its first 57 bytes and "...".
std::string ShownAddress(std::string_view url) {
    // A 61-byte address comes out as 60 bytes: 57 of its own and the three dots.
    if (url.size() <= 60) return std::string(url);
    return std::string(url.substr(0, 57)) + "...";
}

// The image part's address when the part qualifies for inlining.
std::string* InlinableAddress(JsonValue& element) {
    // A part that fails one of these tests is passed over without a log line. Data URIs fail the
    // scheme test, so an image already inline is not fetched.
    JsonObject* part = element.AsObject();
    if (!part) return nullptr;
    const std::string* type = part->GetString("type");
    if (!type || *type != "image_url") return nullptr;
    JsonObject* image_url = part->GetObject("image_url");
    if (!image_url) return nullptr;
    std::string* url = image_url->GetString("url");
    if (!url || !(url->starts_with("http://") || url->starts_with("https://"))) return nullptr;
    return url;
}

// The refused outcome depends on GetImageBase64FromURL keeping the error's kind.
metrics::ImageOutcome FetchOutcome(const Result<InlineImage>& image) {
    if (image) return metrics::ImageOutcome::kOk;
    if (image.error().Is(ErrorKind::kRefusedAddress)) return metrics::ImageOutcome::kRefused;
    return metrics::ImageOutcome::kError;
}

}  // namespace

ImageBudget::ImageBudget(const Config& config, Clock::time_point now)
    : max_count_(config.ImageFetchMaxCount),
      max_total_mb_(config.ImageFetchMaxTotalMb),
      timeout_seconds_(config.Server.UpstreamTimeout),
      deadline_(now + config.UpstreamTimeout()) {
    // Zero or less leaves no bytes, so Refusal turns down every image.
    if (max_total_mb_ <= 0) {
        bytes_left_ = 0;
    } else if (static_cast<uint64_t>(max_total_mb_) > (SIZE_MAX >> 21)) {
        // Past this the product would wrap (with room for ReadLimit's one more byte).
        bytes_left_ = SIZE_MAX >> 1;
    } else {
        // MiB to bytes: 2 becomes 2 << 20 = 2097152.
        bytes_left_ = static_cast<size_t>(max_total_mb_) << 20;
    }
}

// The first limit reached gives the reason: count, then bytes, then time. With max_count_ 2 the
// third fetch is refused; with zero or less, the first.
std::optional<std::string> ImageBudget::Refusal(Clock::time_point now) const {
    if (fetched_ >= max_count_) {
        return fmt::format("more than {} images in one request", std::max<int64_t>(max_count_, 0));
    }
    if (bytes_left_ == 0) return TotalRefusal();
    if (time_spent_ || (timeout_seconds_ > 0 && now >= deadline_)) {
        return fmt::format("images took longer than {}s in all", timeout_seconds_);
    }
    return std::nullopt;
}

// With 1000 bytes left the limit is 1001, and Spend then refuses an image of 1001 bytes.
size_t ImageBudget::ReadLimit() const { return std::min(ImageDownloadLimit, bytes_left_ + 1); }

// Without a configured time limit the flag stays false, so Refusal never reports a limit of 0s.
void ImageBudget::ExpireTime() { time_spent_ = timeout_seconds_ > 0; }

std::chrono::milliseconds ImageBudget::TimeLeft(Clock::time_point now) const {
    if (timeout_seconds_ <= 0) return std::chrono::milliseconds::zero();
    // At least a millisecond: zero would mean no limit at all.
    return std::max(std::chrono::ceil<std::chrono::milliseconds>(deadline_ - now),
                    std::chrono::milliseconds(1));
}

bool ImageBudget::Spend(size_t bytes) {
    // Nothing is taken from the total on refusal, so a smaller image later in the request may
    // still fit.
    if (bytes > bytes_left_) return false;
    bytes_left_ -= bytes;
    return true;
}

std::string ImageBudget::TotalRefusal() const {
    return fmt::format("images larger than {} MiB in all", std::max<int64_t>(max_total_mb_, 0));
}

asio::awaitable<int> ProcessImageContent(RequestContext& context, JsonValue& content) {
    ImageBudget budget(*context.config);
    co_return co_await ProcessImageContent(context, content, budget);
}

asio::awaitable<int> ProcessImageContent(RequestContext& context, JsonValue& content,
                                         ImageBudget& budget) {
    JsonArray* parts = content.AsArray();
    if (!parts) co_return 0;
    int count = 0;
    for (JsonValue& element : *parts) {
        // Points into the caller's JSON, which must not change while the fetch below is awaited.
        std::string* url = InlinableAddress(element);
        if (!url) continue;
        Log("🖼️ 处理图片URL: {}", Shown(ShownAddress(*url)));
        const auto now = ImageBudget::Clock::now();
        if (std::optional<std::string> refusal = budget.Refusal(now)) {
            Log("⚠️ 图片处理失败: {}", *refusal);
            continue;
        }
        // Counted before the outcome is known, so failed fetches use up the count as well.
        budget.CountFetch();
        Result<InlineImage> image =
            co_await GetImageBase64FromURL(context, *url, budget.TimeLeft(now), budget.ReadLimit());
        metrics::CountImageFetch(FetchOutcome(image));
        if (!image) {
            Log("⚠️ 图片处理失败: {}", Shown(image.error().message));
            // Its limit was what was left of the step's: the step's time is spent, even if
            // the clocks disagree by a hair.
            if (image.error().Is(ErrorKind::kTimeout)) budget.ExpireTime();
            continue;
        }
        if (!budget.Spend(image->size)) {
            Log("⚠️ 图片处理失败: {}", budget.TotalRefusal());
            continue;
        }
        *url = "data:" + image->mime_type + ";base64," + image->data;
        Log("✅ 图片转换成功: {} ({} bytes)", Shown(image->mime_type), image->data.size());
        ++count;
    }
    co_return count;
}

// An internal address passes if its own form or its IPv4 form lies in a listed network; an empty
// list refuses them all.
bool ImageAddressAllowed(const IpAddress& address, const std::vector<IpNetwork>& allowed) {
    if (!IsInternalAddress(address)) return true;
    // A NAT64 address is allowed as the IPv4 address it stands for.
    const IpAddress effective = address.WithoutNat64();
    return std::any_of(allowed.begin(), allowed.end(), [&](const IpNetwork& network) {
        return network.Contains(address) || network.Contains(effective);
    });
}

asio::awaitable<Result<InlineImage>> GetImageBase64FromURL(
    RequestContext& context, const std::string& url,
    std::optional<std::chrono::milliseconds> timeout, size_t read_limit) {
    http::UpstreamRequest request;
    request.method = "GET";
    request.url = url;
    request.send_body = false;
    // An unset timeout falls back to the configured one, while an explicit zero is passed on and
    // means no limit.
    request.timeout = timeout.value_or(context.config->UpstreamTimeout());
    request.cancellation = &context.cancellation;
    // Holds the snapshot, so the allow list stays what the request started with.
    request.address_policy = [config = context.config](const IpAddress& address) {
        return ImageAddressAllowed(address, config->ImageFetchAllowNetworks);
    };
    Result<http::UpstreamResponse> response = co_await context.client.Send(std::move(request));
    if (!response) {
        const Error& failed = response.error();
        if (failed.Is(ErrorKind::kRefusedAddress)) co_return failed;
        // The kind is kept beside the new message because ProcessImageContent looks for kTimeout
        // and the metrics for kRefusedAddress.
        co_return Error{"下载图片失败: " + failed.message, failed.kind};
    }
    if (response->status != 200) {
        co_return Error{fmt::format("下载图片失败, 状态码: {}", response->status)};
    }
    std::string bytes;
    Result<void> read = co_await response->ReadAll(bytes, read_limit);
    response->Close();
    if (!read) co_return Error{"读取图片数据失败: " + read.error().message, read.error().kind};

    InlineImage image;
    image.data = Base64Encode(bytes);
    image.size = bytes.size();
    std::string mime(response->headers.Get("Content-Type"));
    // The server's type wins; guessing is only for a missing or generic one.
    if (mime.empty() || mime == "application/octet-stream") mime = detectMimeType(url, bytes);
    // Parameters would end up inside the data URI: "image/png; q=1" is cut to "image/png".
    size_t semicolon = mime.find(';');
    if (semicolon != std::string::npos)
        mime = std::string(TrimUnicodeSpace(mime.substr(0, semicolon)));
    image.mime_type = std::move(mime);
    co_return image;
}

// The suffix is tested on the lowercased address without its query, so "/A.JPG?w=2" gives
// image/jpeg before the data is looked at.
std::string detectMimeType(std::string_view url, std::string_view bytes) {
    std::string path = ToLowerUnicode(url);
    size_t question = path.find('?');
    if (question != std::string::npos) path.resize(question);
    struct Suffix {
        std::string_view suffix;
        std::string_view type;
    };
    static constexpr Suffix kSuffixes[] = {
        {".jpg", "image/jpeg"}, {".jpeg", "image/jpeg"}, {".png", "image/png"},
        {".gif", "image/gif"},  {".webp", "image/webp"}, {".bmp", "image/bmp"},
    };
    for (const Suffix& s : kSuffixes) {
        if (path.ends_with(s.suffix)) return std::string(s.type);
    }
    if (bytes.size() >= 8) {
        if (bytes.starts_with("\xFF\xD8")) return "image/jpeg";
        if (bytes.starts_with("\x89PNG")) return "image/png";
        if (bytes.starts_with("GIF")) return "image/gif";
        if (bytes.starts_with("RIFF")) return "image/webp";
    }
    // Short or unrecognised data still needs some type for the URI.
    return "image/png";
}

}  // namespace tavro
