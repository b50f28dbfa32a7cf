#pragma once
// One upstream answer read from the bytes a connection delivers, without the socket: the
// head (read leniently, as curl read it), the framing through Beast's strict parser, the
// body de-chunked, and the verdict: complete, more to come, or no sound answer. It also
// knows whether the connection may carry another exchange. Kept apart from the socket loop
// so that tests and the fuzzer drive it with any split of the bytes.
#include <zlib.h>

#include <boost/beast/http/basic_parser.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "http/headers.hpp"

namespace tavro::http {

// Status line and header fields of one answer, interim ones included.
inline constexpr size_t kAnswerHeadLimit = 256 * 1024;

// Where the reader hands on what it read.
class AnswerSink {
  public:
    virtual ~AnswerSink() = default;
    // The final answer's head; interim heads (1xx) are skipped. The fields may be taken.
    virtual void OnHead(int status, HeaderList& fields) = 0;
    // A piece of the body, de-chunked. False: read no further (the answer stays unfinished).
    virtual bool OnBody(std::string_view piece) = 0;
};

enum class AnswerVerdict {
    kNeedMore,  // the answer goes on
    kComplete,  // the answer ended
    kStopped,   // the sink declined the rest of the body
    kError,     // no sound answer; see error()
};

namespace detail {

// Beast's parser, fed only the framing fields and then the body.
class FramingParser final : public boost::beast::http::basic_parser<false> {
  public:
    FramingParser(AnswerSink& sink, bool head_only, bool& stopped);

  private:
    using error_code = boost::system::error_code;
    void on_request_impl(boost::beast::http::verb, boost::beast::string_view,
                         boost::beast::string_view, int, error_code&) override {}
    void on_response_impl(int, boost::beast::string_view, int, error_code&) override {}
    void on_field_impl(boost::beast::http::field, boost::beast::string_view,
                       boost::beast::string_view, error_code&) override {}
    void on_header_impl(error_code&) override {}
    void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
    size_t on_body_impl(boost::beast::string_view piece, error_code&) override;
    void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, error_code&) override {}
    size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view piece, error_code&) override;
    void on_finish_impl(error_code&) override {}

    AnswerSink& sink_;
    bool& stopped_;
};

}  // namespace detail

class AnswerReader {
  public:
    // `head_only`: the answer to a HEAD request, which has no body whatever its framing says.
    AnswerReader(AnswerSink& sink, bool head_only);
    AnswerReader(const AnswerReader&) = delete;
    AnswerReader& operator=(const AnswerReader&) = delete;

    // Takes bytes from the front of `data`; bytes it leaves (an unfinished line) must come
    // again, followed by the next ones. Bytes left after kComplete, or given after it,
    // followed the answer: the connection is then not reusable.
    AnswerVerdict Put(std::string_view& data);
    // The connection ended: an answer framed by its end is complete, any other is cut.
    AnswerVerdict PutEnd();

    // The text of the failure, worded as curl words it (logs and operators know them).
    const std::string& error() const { return error_; }
    // The final answer's head was handed on.
    bool head_done() const { return head_done_; }
    bool complete() const { return verdict_ == AnswerVerdict::kComplete; }
    // The connection may carry the next exchange: the answer ended where its framing says,
    // nothing followed it, and neither side ends the connection.
    bool reusable() const;

  private:
    AnswerVerdict ReadHead(std::string_view& data);
    AnswerVerdict Fail(std::string text);

    AnswerSink& sink_;
    const bool head_only_;
    bool stopped_ = false;
    std::optional<detail::FramingParser> parser_;
    AnswerVerdict verdict_ = AnswerVerdict::kNeedMore;
    bool got_some_ = false;
    bool head_done_ = false;
    bool trailing_ = false;  // bytes arrived after the end
    std::string error_;
};

// gzip and zlib-wrapped deflate, decoded in bounded steps.
class Inflater {
  public:
    Inflater();
    ~Inflater();
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;

    // Decodes from the front of `in` into `out`, adding at most `most` bytes; what was
    // decoded is erased from `in`. Members after the end of the stream are ignored.
    Result<void> Step(std::string& in, std::string& out, size_t most);
    bool ended() const { return ended_; }

  private:
    z_stream stream_{};
    bool ready_ = false;
    bool ended_ = false;
};

}  // namespace tavro::http
