// Upstream addresses: the query is sent as written, even with bytes a URL parser refuses;
// an address composed from a channel's address read once reads as the whole address.
#include "common/url.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

namespace tavro::http {
namespace {

TEST(ParseUrl, QueryIsSentAsWritten) {
    struct Case {
        std::string url;
        std::string target;
    };
    // Escapes are neither checked nor normalised: a bare % and %zz pass through, and %41 must not
    // turn into A.
    const Case cases[] = {
        {"http://h/v1/chat/completions", "/v1/chat/completions"},
        {"http://h/v1/chat/completions?a=|{}", "/v1/chat/completions?a=|{}"},
        {"http://h/p?q=100%&r=%zz&s=%41", "/p?q=100%&r=%zz&s=%41"},
        {"http://h/p?x=\"<>\\^`[]&y=\xE5\x90\x8D", "/p?x=\"<>\\^`[]&y=\xE5\x90\x8D"},
        {"http://h/p?a?b=/c", "/p?a?b=/c"},
        {"http://h/p?", "/p?"},
        {"http://h?a=|", "/?a=|"},
        // The fragment is never sent.
        {"http://h/p?a=|#frag", "/p?a=|"},
        {"http://h/p#frag?a", "/p"},
    };
    for (const Case& c : cases) {
        Result<UrlParts> parts = ParseUrl(c.url);
        // Fatal, because the checks below dereference parts; a failure here also skips the
        // remaining cases.
        ASSERT_TRUE(parts) << c.url << ": " << parts.error().message;
        EXPECT_EQ(parts->target, c.target) << c.url;
        EXPECT_EQ(parts->host, "h") << c.url;
    }
    // Bytes that would break the request line.
    for (const char* bad : {"http://h/p?a b", "http://h/p?a\tb", "http://h/p?a\x7f",
                            "http://h/p?\r\n", "http://h/p|?a=1"}) {
        // The last address shows that the leniency covers the query alone: | is accepted after the
        // ? but refused in the path.
        EXPECT_FALSE(ParseUrl(bad)) << bad;
    }
}

TEST(ParseUrl, PortIsAWholeNumberFrom1To65535) {
    const std::pair<std::string, int> cases[] = {
        {"http://h:1/", 1},     {"http://h:65535/", 65535},  {"http://h:080/", 80},
        {"https://h/", 443},    {"http://h:0/", 0},          {"http://h:65536/", 0},
        {"http://h:99999/", 0}, {"http://h:4294967377/", 0},
    };
    for (const auto& [url, port] : cases) {
        Result<UrlParts> parts = ParseUrl(url);
        if (port == 0) {
            ASSERT_FALSE(parts) << url << " reads as port " << parts->port;
            EXPECT_EQ(parts.error().message,
                      "Port number was not a decimal number between 1 and 65535: \"" + url + "\"");
        } else {
            ASSERT_TRUE(parts) << url;
            EXPECT_EQ(parts->port, port) << url;
        }
    }
}

TEST(RedirectTarget, FromAnAddressWhoseQueryAParserRefuses) {
    Result<std::string> target = RedirectTarget("http://h/v1/chat/completions?a=|{}", "/moved");
    ASSERT_TRUE(target) << target.error().message;
    // An absolute path replaces the base path and drops its query, so ?a=|{} must not reappear.
    EXPECT_EQ(*target, "http://h/moved");
    // A relative reference replaces the last segment, p, and brings its own query.
    Result<UrlParts> parts = ParseUrl(*RedirectTarget("http://h/p?a=|", "q?b=1"));
    ASSERT_TRUE(parts);
    EXPECT_EQ(parts->target, "/q?b=1");
}

// One row of the tables below; `plain`: an address read once (a base), or a path or query
// that is composed onto one without reading the whole address.
struct Piece {
    std::string text;
    bool plain;
};

void ExpectSameParts(const UrlParts& composed, const UrlParts& whole, const std::string& url) {
    EXPECT_EQ(composed.tls, whole.tls) << url;
    EXPECT_EQ(composed.host, whole.host) << url;
    EXPECT_EQ(composed.host_is_address, whole.host_is_address) << url;
    EXPECT_EQ(composed.port, whole.port) << url;
    EXPECT_EQ(composed.host_header, whole.host_header) << url;
    EXPECT_EQ(composed.target, whole.target) << url;
    EXPECT_EQ(composed.origin, whole.origin) << url;
    EXPECT_EQ(composed.userinfo, whole.userinfo) << url;
}

// A request's address composed from its channel's address, read once, reads exactly as the
// whole address does, field by field; it is composed whenever base, path and query are
// plain, and read whole otherwise (so odd addresses and the wording of failures stay).
TEST(ComposeUrl, ReadsAsTheWholeAddress) {
    const Piece bases[] = {
        {"http://h", true},
        {"http://h/", true},
        {"https://api.example.com/v1", true},
        {"http://h:8080/base/", true},
        {"https://h:443/x", true},
        {"http://h:80", true},
        {"http://[::1]:9000", true},
        {"http://[2001:db8::1]/p", true},
        {"http://192.0.2.1:8443/", true},
        {"http://user:p%40ss@h/api", true},
        {"http://user@h", true},
        {"HTTP://Api.Example.COM/Up", true},
        {"http://h/a%2Fb%7e/", true},
        {"http://h/p?key=1", false},
        {"http://h/p?", false},
        {"http://h/p#frag", false},
        {"http://h#", false},
        {"http://h:0", false},
        {"http://h:", false},
        {"http://h:65536", false},
        {"http:///v1", false},
        {"ftp://h/x", false},
        {"http://h/a b", false},
        {"h/v1", false},
        {"", false},
    };
    const Piece paths[] = {
        {"/v1/chat/completions", true},
        {"/v1/models", true},
        {"", true},
        {"/", true},
        {"//twice", true},
        {"/a%41b%00", true},
        {"/x:y@z!$&'()*+,;=-._~", true},
        {"/a?b", true},  // the '?' starts the query, as in the whole address
        {"v1/models", false},
        {"/a b", false},
        {"/a%zz", false},
        {"/a%4", false},
        {"/a|b", false},
        {"/a#b", false},
        {"/a\x7f", false},
        {"/\xE5\x90\x8D", false},
    };
    const Piece queries[] = {
        {"", true},
        {"model=gpt&stream=true", true},
        {"a=|{}", true},
        {"q=100%&r=%zz&s=%41", true},
        {"x=\"<>\\^`[]&y=\xE5\x90\x8D", true},
        {"a?b=/c", true},
        {"a=1#frag", false},
        {"#", false},
        {"a b", false},
        {"a\tb", false},
        {"a\x7f", false},
        {"\r\n", false},
    };
    for (const Piece& base : bases) {
        const std::optional<UrlBase> read = ReadUrlBase(base.text);
        ASSERT_EQ(read.has_value(), base.plain) << base.text;
        if (!read) continue;
        for (const Piece& path : paths) {
            for (const Piece& query : queries) {
                std::string url = base.text + path.text;
                if (!query.text.empty()) url += "?" + query.text;
                const std::optional<UrlParts> composed = ComposeUrl(*read, url);
                ASSERT_EQ(composed.has_value(), path.plain && query.plain) << url;
                if (!composed) continue;
                const Result<UrlParts> whole = ParseUrl(url);
                ASSERT_TRUE(whole) << url << ": " << whole.error().message;
                ExpectSameParts(*composed, *whole, url);
            }
        }
    }
}

// An address that does not continue its base with a path or a query is read whole.
TEST(ComposeUrl, AnAddressThatDoesNotContinueTheBaseIsReadWhole) {
    const std::pair<std::string, std::string> cases[] = {
        {"http://h", "http://h.example/v1"},    {"http://h", "http://h:8080/v1"},
        {"http://h:8", "http://h:80/v1"},       {"http://u@h", "http://u@h@i/v1"},
        {"http://h/base", "http://h/basement"}, {"http://h/base", "http://other/base/v1"},
        {"https://h/v1", "http://h/v1/models"},
    };
    for (const auto& [base, url] : cases) {
        const std::optional<UrlBase> read = ReadUrlBase(base);
        ASSERT_TRUE(read) << base;
        EXPECT_FALSE(ComposeUrl(*read, url)) << base << " + " << url;
    }
    // The base itself, and its empty path kept apart from "/".
    const std::optional<UrlBase> bare = ReadUrlBase("http://h");
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->path, "");
    EXPECT_EQ(bare->parts.target, "/");
    EXPECT_EQ(ComposeUrl(*bare, "http://h?a=1")->target, "/?a=1");
    EXPECT_EQ(ComposeUrl(*ReadUrlBase("http://h/"), "http://h//v1")->target, "//v1");
}

}  // namespace
}  // namespace tavro::http
