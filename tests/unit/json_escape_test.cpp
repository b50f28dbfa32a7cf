// The writer's string escaping, which scans sixteen or eight bytes at a time, against a plain
// byte-by-byte reading of the writing rules, on many short texts full of the bytes that
// matter, at every length and alignment.
#include "json/json_escape.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>

#include "common/utf8.hpp"
#include "json/json.hpp"

namespace tavro {
namespace {

// The writing rules, one character at a time.
std::string ReferenceString(std::string_view text) {
    std::string out = "\"";
    for (size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        const Utf8Char ch = DecodeUtf8(text, i);
        // Advancing before the switch lets each case end in continue without reading the same
        // character again. The raw copy further down therefore steps back by ch.length.
        i += ch.length;
        switch (ch.code_point) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\b': out += "\\b"; continue;
            case '\f': out += "\\f"; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\t': out += "\\t"; continue;
            case '<': out += "\\u003c"; continue;
            case '>': out += "\\u003e"; continue;
            case '&': out += "\\u0026"; continue;
            case 0x2028: out += "\\u2028"; continue;
            case 0x2029: out += "\\u2029"; continue;
            case -1: out += "\\ufffd"; continue;
            default: break;
        }
        if (ch.code_point < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
            out += buf;
        } else {
            out.append(text.substr(i - ch.length, ch.length));
        }
    }
    return out + "\"";
}

TEST(JsonEscape, WritesStringsAsTheRulesSayAtEveryLengthAndAlignment) {
    // Plain letters mostly, and every kind of byte the writer looks at.
    const std::string pieces[] = {"a",
                                  "b",
                                  "Z",
                                  " ",
                                  "/",
                                  "\x7f",
                                  "\"",
                                  "\\",
                                  "<",
                                  ">",
                                  "&",
                                  "\n",
                                  "\t",
                                  "\x01",
                                  "\x1f",
                                  "\xC3\xA9",
                                  "\xE2\x80\xA8",
                                  "\xE2\x80\xA9",
                                  "\xF0\x9F\x98\x80",
                                  "\xFF",
                                  "\xC3",
                                  "\xED\xA0\x80"};
    std::mt19937 random(12345);
    std::uniform_int_distribution<size_t> pick(0, std::size(pieces) - 1);
    // Three draws in four add a plain letter, so runs long enough for the block scans occur
    // between the special bytes.
    std::uniform_int_distribution<int> plain(0, 3);
    for (int round = 0; round < 4000; ++round) {
        // 7 and 61 have no common factor, so all 427 pairs of prefix and length come up every 427
        // rounds, at least nine times each in 4000.
        std::string text(static_cast<size_t>(round % 7), 'x');  // moves the alignment
        const size_t prefix = text.size();
        const size_t length = static_cast<size_t>(round % 61);
        // A piece of several bytes can overshoot the wanted length: at length 1 a four-byte
        // character gives four bytes. Length 0 leaves the part empty, which must be written as two
        // quotes.
        while (text.size() - prefix < length) {
            text += plain(random) != 0 ? pieces[0] : pieces[pick(random)];
        }
        const std::string_view part = std::string_view(text).substr(prefix);
        std::string out;
        AppendJsonString(out, part);
        ASSERT_EQ(out, ReferenceString(part)) << round;
    }
}

TEST(JsonEscape, NextToLookAtFindsTheFirstByteThatNeedsALook) {
    std::string text(80, 'a');
    const auto* begin = reinterpret_cast<const unsigned char*>(text.data());
    for (size_t mark = 0; mark < text.size(); ++mark) {
        for (char special : {'"', '\\', '<', '>', '&', '\x05', '\x80'}) {
            text.assign(80, 'a');
            text[mark] = special;
            // Steps of three reach every offset modulo 16 once the mark is far enough in: 0, 3, 6
            // and so on up to 45 are sixteen different remainders.
            for (size_t from = 0; from <= mark; from += 3) {
                // The third argument is tried as the start of the text and as the scan position
                // itself; the answer must not depend on it.
                for (size_t start : {size_t{0}, from}) {
                    const unsigned char* found =
                        json_escape::NextToLookAt(begin + from, begin + text.size(), begin + start);
                    ASSERT_EQ(found - begin, static_cast<std::ptrdiff_t>(mark))
                        << mark << " " << from << " " << start;
                }
            }
            // From past the mark, nothing up to the end.
            const unsigned char* end = begin + text.size();
            // With the mark on the last byte, 79, the scan starts at the end itself, so the empty
            // range is covered as well.
            ASSERT_EQ(json_escape::NextToLookAt(begin + mark + 1, end, begin), end);
        }
    }
}

}  // namespace
}  // namespace tavro
