// Upstream addresses: the query is sent as written, even with bytes a URL parser refuses.
#include "http/url.hpp"

#include <gtest/gtest.h>

#include <string>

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

}  // namespace
}  // namespace tavro::http
