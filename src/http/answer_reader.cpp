#include "http/answer_reader.hpp"

#include <fmt/format.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>

#include "common/text.hpp"

namespace tavro::http {

namespace beast = boost::beast;
using boost::system::error_code;

namespace {

// Where the head of an answer ends (just past its blank line); npos while it has not.
// Lines may end in CRLF or a bare LF.
size_t HeadEnd(std::string_view data) {
    for (size_t at = data.find('\n'); at != std::string_view::npos; at = data.find('\n', at + 1)) {
        if (at + 1 < data.size() && data[at + 1] == '\n') return at + 2;
        if (at + 2 < data.size() && data[at + 1] == '\r' && data[at + 2] == '\n') return at + 3;
    }
    return std::string_view::npos;
}

// Reads a head as curl did: the status line, then "name: value" lines with the names as
// sent; a line starting with white space continues the previous value (obsolete folding);
// a line without a colon is skipped. A bare CR inside a line stays in it.
bool ParseHead(std::string_view head, int& version, int& code, HeaderList& fields) {
    bool first = true;
    while (!head.empty()) {
        const size_t end = head.find('\n');
        std::string_view line = head.substr(0, end);
        head = end == std::string_view::npos ? std::string_view() : head.substr(end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (first) {
            // "HTTP/1.1 200 OK"
            if (line.size() < 12 || line.substr(0, 7) != "HTTP/1." || line[8] != ' ') return false;
            version = line[7] == '0' ? 10 : 11;
            code = 0;
            for (size_t i = 9; i < 12; ++i) {
                if (line[i] < '0' || line[i] > '9') return false;
                code = code * 10 + (line[i] - '0');
            }
            if (line.size() > 12 && line[12] != ' ') return false;
            first = false;
            continue;
        }
        if (line.empty()) break;
        if ((line.front() == ' ' || line.front() == '\t') && !fields.empty()) {
            fields.back().value += ' ';
            fields.back().value += TrimAsciiSpace(line);
            continue;
        }
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) continue;
        fields.Add(std::string(line.substr(0, colon)),
                   std::string(TrimAsciiSpace(line.substr(colon + 1))));
    }
    return !first && code >= 100;
}

// The framing fields as Beast's parser is to read them. Transfer-Encoding must name one
// coding, chunked, and come without a Content-Length: a list ("chunked, chunked", also
// when folded or repeated) is read differently by different parsers, and Beast takes a
// list whose last coding is chunked but not its only one for no coding at all, which
// would let a Content-Length frame what the field says is chunked.
Result<std::string> Framing(int version, int code, const HeaderList& fields) {
    std::string framing = fmt::format("HTTP/1.{} {} -\r\n", version == 10 ? 0 : 1, code);
    bool has_coding = false;
    bool has_length = false;
    size_t codings = 0;
    bool only_chunked = true;
    for (const auto& h : fields) {
        if (EqualsIgnoreCase(h.name, "Transfer-Encoding")) {
            has_coding = true;
            ForEachListItem(h.value, [&](std::string_view item) {
                ++codings;
                only_chunked = only_chunked && EqualsIgnoreCase(item, "chunked");
            });
            continue;
        }
        if (EqualsIgnoreCase(h.name, "Content-Length")) {
            has_length = true;
        } else if (!EqualsIgnoreCase(h.name, "Connection")) {
            continue;
        }
        framing += h.name;
        framing += ": ";
        framing += h.value;
        framing += "\r\n";
    }
    if (has_coding) {
        if (codings != 1 || !only_chunked) {
            return Error{fmt::format("Weird server reply: unsupported Transfer-Encoding \"{}\"",
                                     Cut(fields.Get("Transfer-Encoding"), 64))};
        }
        if (has_length) {
            return Error{"Weird server reply: both Transfer-Encoding and Content-Length"};
        }
        framing += "Transfer-Encoding: chunked\r\n";
    }
    framing += "\r\n";
    return framing;
}

}  // namespace

namespace detail {

FramingParser::FramingParser(AnswerSink& sink, bool head_only, bool& stopped)
    : sink_(sink), stopped_(stopped) {
    header_limit(static_cast<std::uint32_t>(kAnswerHeadLimit));
    body_limit(boost::none);
    skip(head_only);
}

size_t FramingParser::on_body_impl(beast::string_view piece, error_code&) {
    if (!sink_.OnBody(piece)) stopped_ = true;
    return piece.size();
}

size_t FramingParser::on_chunk_body_impl(std::uint64_t, beast::string_view piece, error_code&) {
    if (!sink_.OnBody(piece)) stopped_ = true;
    return piece.size();
}

}  // namespace detail

AnswerReader::AnswerReader(AnswerSink& sink, bool head_only) : sink_(sink), head_only_(head_only) {
    parser_.emplace(sink_, head_only_, stopped_);
}

AnswerVerdict AnswerReader::Fail(std::string text) {
    verdict_ = AnswerVerdict::kError;
    error_ = std::move(text);
    return verdict_;
}

bool AnswerReader::reusable() const {
    return verdict_ == AnswerVerdict::kComplete && !trailing_ && parser_->keep_alive();
}

AnswerVerdict AnswerReader::ReadHead(std::string_view& data) {
    const size_t end = HeadEnd(data);
    if (end == std::string_view::npos) {
        if (data.size() > kAnswerHeadLimit) {
            return Fail("Weird server reply: a line of the answer has no end");
        }
        return AnswerVerdict::kNeedMore;
    }
    int version = 11;
    int code = 0;
    HeaderList fields;
    if (!ParseHead(data.substr(0, end), version, code, fields)) return Fail("Weird server reply");
    data.remove_prefix(end);
    // The fields are read leniently above, as the caller gets them (the relay decides what
    // of them to pass on); only the framing goes through Beast's strict parser, which then
    // reads the body.
    Result<std::string> framing = Framing(version, code, fields);
    if (!framing) return Fail(framing.error().message);
    error_code ec;
    parser_->put(boost::asio::buffer(*framing), ec);
    if (ec || !parser_->is_header_done()) {
        return Fail(fmt::format("Weird server reply: {}",
                                ec ? ec.message() : std::string("unreadable framing")));
    }
    if (code == 101) {
        // Nothing we send asks to switch protocols: what follows would be no HTTP answer.
        return Fail("Weird server reply: unrequested 101 Switching Protocols");
    }
    if (code < 200) {
        // Interim answers are skipped: the caller never sees them.
        parser_.emplace(sink_, head_only_, stopped_);
        return AnswerVerdict::kNeedMore;
    }
    head_done_ = true;
    sink_.OnHead(code, fields);
    parser_->eager(true);
    return AnswerVerdict::kNeedMore;
}

AnswerVerdict AnswerReader::Put(std::string_view& data) {
    if (verdict_ == AnswerVerdict::kComplete && !data.empty()) trailing_ = true;
    if (verdict_ != AnswerVerdict::kNeedMore) return verdict_;
    if (!data.empty()) got_some_ = true;
    while (!data.empty()) {
        if (!parser_->is_header_done()) {
            const size_t before = data.size();
            const AnswerVerdict verdict = ReadHead(data);
            if (verdict != AnswerVerdict::kNeedMore || data.size() == before) return verdict;
        } else {
            error_code ec;
            const size_t used = parser_->put(boost::asio::buffer(data.data(), data.size()), ec);
            data.remove_prefix(used);
            if (ec == beast::http::error::need_more) break;
            if (ec) return Fail(fmt::format("Weird server reply: {}", ec.message()));
            if (used == 0 && !parser_->is_done()) break;
        }
        if (parser_->is_header_done() && parser_->is_done()) {
            verdict_ = AnswerVerdict::kComplete;
            if (!data.empty()) trailing_ = true;
            return verdict_;
        }
        if (stopped_) {
            verdict_ = AnswerVerdict::kStopped;
            return verdict_;
        }
    }
    // An unfinished chunk line that never ends is no answer either.
    if (data.size() > kAnswerHeadLimit) {
        return Fail("Weird server reply: a line of the answer has no end");
    }
    return AnswerVerdict::kNeedMore;
}

AnswerVerdict AnswerReader::PutEnd() {
    if (verdict_ != AnswerVerdict::kNeedMore) return verdict_;
    if (head_done_) {
        error_code ec;
        parser_->put_eof(ec);
        if (!ec) {
            verdict_ = AnswerVerdict::kComplete;
            return verdict_;
        }
        const auto left = parser_->content_length_remaining();
        return Fail(left ? fmt::format("transfer closed with {} bytes remaining to read", *left)
                         : std::string("transfer closed with outstanding read data remaining"));
    }
    if (!got_some_) return Fail("Empty reply from server");
    return Fail("Recv failure: the connection was closed in the middle of the answer");
}

// ---- Inflater ----

Inflater::Inflater() {
    // 32 + 15: the wrapper (gzip or zlib) is read from the stream's first bytes.
    ready_ = inflateInit2(&stream_, 32 + 15) == Z_OK;
}

Inflater::~Inflater() {
    if (ready_) inflateEnd(&stream_);
}

Result<void> Inflater::Step(std::string& in, std::string& out, size_t most) {
    if (!ready_) {
        return Error{"Error while processing content unencoding: zlib init failed",
                     ErrorKind::kProtocol};
    }
    if (ended_) {
        in.clear();
        return Result<void>();
    }
    const size_t before = out.size();
    out.resize(before + most);
    stream_.next_in = reinterpret_cast<Bytef*>(in.data());
    stream_.avail_in = static_cast<uInt>(in.size());
    stream_.next_out = reinterpret_cast<Bytef*>(out.data() + before);
    stream_.avail_out = static_cast<uInt>(most);
    const int code = inflate(&stream_, Z_NO_FLUSH);
    out.resize(before + most - stream_.avail_out);
    in.erase(0, in.size() - stream_.avail_in);
    if (code == Z_STREAM_END) {
        ended_ = true;
        in.clear();
    } else if (code != Z_OK && code != Z_BUF_ERROR) {
        return Error{fmt::format("Error while processing content unencoding: {}",
                                 stream_.msg != nullptr ? stream_.msg : "invalid data"),
                     ErrorKind::kProtocol};
    }
    return Result<void>();
}

}  // namespace tavro::http
