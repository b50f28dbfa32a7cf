#pragma once
// Reading a request head off the wire: Beast's parser feeding our own request record, and
// the split and decoding of the request target.
#include <boost/beast/http/basic_parser.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/headers.hpp"

namespace tavro::http {

// Parses straight into our own fields: no copy through Beast's field container (whose
// per-field size limit is far below our 1 MiB header limit), the body into a string.
class RequestParser : public boost::beast::http::basic_parser<true> {
  public:
    std::string method;
    std::string target;
    unsigned version = 11;
    HeaderList headers;
    std::string body;

  private:
    void on_request_impl(boost::beast::http::verb, boost::beast::string_view method_text,
                         boost::beast::string_view target_text, int http_version,
                         boost::beast::error_code&) override;
    void on_response_impl(int, boost::beast::string_view, int, boost::beast::error_code&) override {
    }
    void on_field_impl(boost::beast::http::field, boost::beast::string_view name,
                       boost::beast::string_view value, boost::beast::error_code&) override;
    void on_header_impl(boost::beast::error_code&) override {}
    void on_body_init_impl(const boost::optional<std::uint64_t>& length,
                           boost::beast::error_code&) override;
    std::size_t on_body_impl(boost::beast::string_view data, boost::beast::error_code&) override;
    void on_chunk_header_impl(std::uint64_t, boost::beast::string_view,
                              boost::beast::error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view data,
                                   boost::beast::error_code&) override;
    void on_finish_impl(boost::beast::error_code&) override {}
};

// Whether the head frames its body soundly: a Transfer-Encoding must be exactly "chunked",
// one coding in one field (the only coding whose end we can find; anything else would leave
// the body to be read as the next request), taken as chunked by the parser too, and is not
// allowed in HTTP/1.0 at all.
bool HasSoundFraming(const RequestParser& parser);

struct RequestTarget {
    std::string_view raw_path;   // as received
    std::string_view raw_query;  // as received, without '?'
};

// Splits a request target into raw path and raw query. Absolute-form targets
// ("http://host/path") keep only their path. Nothing for a target of another form or one
// holding '#'.
std::optional<RequestTarget> SplitTarget(std::string_view target);

// Percent-decodes a path; nothing for a malformed escape.
std::optional<std::string> DecodePath(std::string_view raw);

}  // namespace tavro::http
