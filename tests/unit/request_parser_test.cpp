// Request heads as the front reads them: which framings are trusted, and how a target is
// split.
#include "http/request_parser.hpp"

#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>
#include <string>

namespace tavro::http {
namespace {

// Feeds a whole head to the parser; false when the parser itself refuses it.
bool ParseHead(RequestParser& parser, const std::string& head) {
    parser.header_limit(1 << 20);
    boost::beast::error_code ec;
    parser.put(boost::asio::buffer(head), ec);
    return !ec && parser.is_header_done();
}

TEST(RequestFraming, OnlyOneChunkedCodingIsTrusted) {
    struct Case {
        std::string name;
        std::string fields;
        bool sound;
    };
    const Case cases[] = {
        {"no body", "", true},
        {"content length", "Content-Length: 5\r\n", true},
        {"chunked", "Transfer-Encoding: chunked\r\n", true},
        {"chunked in capitals, padded", "Transfer-Encoding:  CHUNKED \r\n", true},
        // The parser takes neither as chunked: it would read the body by Content-Length.
        {"chunked twice", "Transfer-Encoding: chunked, chunked\r\nContent-Length: 5\r\n", false},
        {"chunked twice, folded",
         "Transfer-Encoding: chunked,\r\n chunked\r\nContent-Length: 5\r\n", false},
        {"chunked twice, no length", "Transfer-Encoding: chunked, chunked\r\n", false},
        // Chunked last, but a coding we do not undo before it.
        {"gzip then chunked", "Transfer-Encoding: gzip, chunked\r\n", false},
        {"chunked not last", "Transfer-Encoding: chunked, identity\r\n", false},
        {"identity", "Transfer-Encoding: identity\r\n", false},
        {"unknown coding", "Transfer-Encoding: xchunked\r\n", false},
        {"empty list item", "Transfer-Encoding: ,chunked\r\n", false},
        {"another field then chunked", "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RequestParser parser;
        const bool parsed = ParseHead(
            parser, "POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\n" + c.fields + "\r\n");
        // A head the parser refuses (a field after the chunked one) is answered 400 before
        // this check; none here is.
        ASSERT_TRUE(parsed);
        EXPECT_EQ(HasSoundFraming(parser), c.sound);
    }
    RequestParser http10;
    ASSERT_TRUE(ParseHead(http10, "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n"));
    EXPECT_FALSE(HasSoundFraming(http10));
}

TEST(RequestTarget, SplitsPathAndQueryAsReceived) {
    struct Case {
        std::string target;
        std::string path;
        std::string query;
    };
    const Case cases[] = {
        {"/v1/chat/completions", "/v1/chat/completions", ""},
        {"/v1/chat/completions?a=|{}", "/v1/chat/completions", "a=|{}"},
        {"/v1/messages?q=100%&x=\"<>\"", "/v1/messages", "q=100%&x=\"<>\""},
        {"/p?a?b", "/p", "a?b"},
        {"http://host:8080/v1/models?x=1", "/v1/models", "x=1"},
        {"http://host", "/", ""},
    };
    for (const Case& c : cases) {
        std::optional<RequestTarget> split = SplitTarget(c.target);
        ASSERT_TRUE(split.has_value()) << c.target;
        EXPECT_EQ(split->raw_path, c.path) << c.target;
        EXPECT_EQ(split->raw_query, c.query) << c.target;
    }
    // A '#' would end the query it is sent in, and is no part of a target anyway.
    for (const char* bad : {"", "v1/models", "/v1/chat/completions?a=1#b", "/v1/models#x"}) {
        EXPECT_FALSE(SplitTarget(bad).has_value()) << bad;
    }
}

}  // namespace
}  // namespace tavro::http
