// How outside text appears in log lines: escaped so that it cannot forge entries or drive
// a terminal, cut before it is escaped, and untouched when there is nothing to escape.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/text.hpp"

namespace tavro {
namespace {

TEST(LogText, ControlCharactersAreEscapedAndEverythingElseKept) {
    struct Case {
        std::string in;
        std::string shown;
    };
    const Case cases[] = {
        {"plain text, 中文 and emoji 🚀", "plain text, 中文 and emoji 🚀"},
        {"a\r\nb", "a\\x0d\\x0ab"},
        {std::string("nul\0byte", 8), "nul\\x00byte"},
        {"\x1b[2J\x7f\t", "\\x1b[2J\\x7f\\x09"},
        {"back\\slash \\x41", "back\\\\slash \\\\x41"},
        // C1 controls as UTF-8 characters; U+00A0 just past them stays.
        {"\xc2\x80\xc2\x9b\xc2\x9f\xc2\xa0", "\\u0080\\u009b\\u009f\xc2\xa0"},
        // Bytes that are no valid UTF-8 are not characters to escape.
        {"\xc2", "\xc2"},
        {"\x9b", "\x9b"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(fmt::format("{}", Shown(c.in)), c.shown) << c.in;
        EXPECT_EQ(NeedsShownEscape(c.in), c.shown != c.in) << c.in;
    }
}

TEST(LogText, CutsComeBeforeEscapes) {
    EXPECT_EQ(fmt::format("{}", Cut("abc", 3)), "abc");
    EXPECT_EQ(fmt::format("{}", Cut("ab\ncd", 3)), "ab\\x0a...");
    // A C1 character split by the cut keeps its lead byte only, which is no character.
    EXPECT_EQ(fmt::format("{}", Cut("a\xc2\x85", 2)), "a\xc2...");
    EXPECT_EQ(fmt::format("{}", Cut("\r\r\r\r", 2)), "\\x0d\\x0d...");
}

// Header names are compared this way: only ASCII letters fold, so pairs of other bytes
// that also differ in the case bit ('@' and '`', '[' and '{', 0xC1 and 0xE1) stay apart.
TEST(Text, EqualsIgnoreCaseFoldsOnlyAsciiLetters) {
    EXPECT_TRUE(EqualsIgnoreCase("Content-Type", "content-TYPE"));
    EXPECT_TRUE(EqualsIgnoreCase("", ""));
    EXPECT_TRUE(EqualsIgnoreCase("x-1_a", "X-1_A"));
    EXPECT_FALSE(EqualsIgnoreCase("Content-Type", "Content-Typ"));
    EXPECT_FALSE(EqualsIgnoreCase("a@", "a`"));
    EXPECT_FALSE(EqualsIgnoreCase("[", "{"));
    EXPECT_FALSE(EqualsIgnoreCase("\xc1", "\xe1"));
    EXPECT_FALSE(EqualsIgnoreCase("-", "\r"));  // 0x2d and 0x0d
}

}  // namespace
}  // namespace tavro
