#pragma once
// Remote images in chat messages, fetched and put inline as base64 data URIs so that the
// upstream never has to fetch anything.
#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "http/client.hpp"
#include "json/json.hpp"

namespace tavro {

inline constexpr size_t ImageDownloadLimit = 20971520;

// Rewrites, in place, the {"type":"image_url","image_url":{"url":"http(s)://…"}} parts of a
// message content array; returns how many were inlined. Failures are logged and leave
// their part as it was.
boost::asio::awaitable<int> ProcessImageContent(http::HttpClient& client, JsonValue& content);

struct InlineImage {
    std::string data;       // base64
    std::string mime_type;  // for the data URI
};
boost::asio::awaitable<Result<InlineImage>> GetImageBase64FromURL(http::HttpClient& client,
                                                                  const std::string& url);

// A media type guessed from the address's suffix, then from the data's first bytes.
std::string detectMimeType(std::string_view url, std::string_view bytes);

}  // namespace tavro
