#pragma once
// Remote images in chat messages, fetched and put inline as base64 data URIs so that the
// upstream never has to fetch anything.
#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "common/ip_network.hpp"
#include "common/result.hpp"
#include "json/json.hpp"
#include "relay/context.hpp"

namespace tavro {

inline constexpr size_t ImageDownloadLimit = 20971520;

// Rewrites, in place, the {"type":"image_url","image_url":{"url":"http(s)://…"}} parts of a
// message content array; returns how many were inlined. Failures are logged and leave
// their part as it was.
boost::asio::awaitable<int> ProcessImageContent(RequestContext& context, JsonValue& content);

struct InlineImage {
    std::string data;       // base64
    std::string mime_type;  // for the data URI
};
// Fetches with the request's client, time limit and image address rule.
boost::asio::awaitable<Result<InlineImage>> GetImageBase64FromURL(RequestContext& context,
                                                                  const std::string& url);

// Whether an image fetch may connect to `address`: any address that is not internal, and
// internal ones within `allowed` (image_fetch_allow_networks). The addresses come from
// client requests, so without this a key holder could read this host's and its network's
// services through the relay.
bool ImageAddressAllowed(const IpAddress& address, const std::vector<IpNetwork>& allowed);

// A media type guessed from the address's suffix, then from the data's first bytes.
std::string detectMimeType(std::string_view url, std::string_view bytes);

}  // namespace tavro
