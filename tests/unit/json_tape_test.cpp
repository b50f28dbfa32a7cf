// The token tape: scanning refuses what the decoder refuses with its text, writing gives the
// tree's text, lookups and edits behave like the tree's.
#include "json/json_tape.hpp"

#include <gtest/gtest.h>

#include <string>

#include "json/json.hpp"

namespace tavro {
namespace {

struct WriteCase {
    std::string input;
    std::string written;
};

class TapeWriteTest : public testing::TestWithParam<WriteCase> {};

// Tape and tree are each compared with the same expected text, so a case fails if either strays,
// even if both stray in the same way.
TEST_P(TapeWriteTest, WritesWhatTheTreeWrites) {
    const WriteCase& c = GetParam();
    JsonTape tape;
    ASSERT_TRUE(tape.Scan(c.input).ok()) << c.input;
    Result<JsonValue> tree = DecodeJson(c.input);
    ASSERT_TRUE(tree.ok());
    EXPECT_EQ(EncodeTape(tape), c.written);
    EXPECT_EQ(EncodeJson(*tree).value(), c.written);
}

// Numbers pass through a double: 9007199254740993 is 2^53 + 1, which a double cannot hold, so it
// is written as 9007199254740992. 1e-400 is too small for a double and becomes 0, while 1e400 is
// refused in the cases further down.
INSTANTIATE_TEST_SUITE_P(
    Cases, TapeWriteTest,
    testing::Values(
        // Escapes: the writer's own are copied, others are written its way.
        WriteCase{R"({"t":"a\"b\\c\n\t\b\f\r"})", R"({"t":"a\"b\\c\n\t\b\f\r"})"},
        WriteCase{R"({"t":"\/\u0041\u000a\u001F\u001f\u007f"})",
                  "{\"t\":\"/A\\n\\u001f\\u001f\x7f\"}"},
        WriteCase{R"({"t":"\u003c\u003C<b>&"})", R"({"t":"\u003c\u003c\u003cb\u003e\u0026"})"},
        WriteCase{"{\"t\":\"\xE2\x80\xA8\\u2029\xE2\x80\xA9\"}", R"({"t":"\u2028\u2029\u2029"})"},
        // Surrogates: a pair is one character, a lone one U+FFFD, both written raw.
        WriteCase{R"(["\ud83d\ude00","\ud800","\udc00x","\ud800\u0041","\uD83D\uDE00"])",
                  "[\"\xF0\x9F\x98\x80\",\"\xEF\xBF\xBD\",\"\xEF\xBF\xBDx\",\"\xEF\xBF\xBD"
                  "A\",\"\xF0\x9F\x98\x80\"]"},
        // Invalid UTF-8 bytes become U+FFFD each.
        WriteCase{"[\"a\xFF\xC3\",\"\xED\xA0\x80\",\"\xC3\xA9\"]",
                  "[\"a\xEF\xBF\xBD\xEF\xBF\xBD\",\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\","
                  "\"\xC3\xA9\"]"},
        // Keys: sorted by decoded bytes, the last of repeated ones kept.
        WriteCase{R"({"b":1,"a":2,"b":3})", R"({"a":2,"b":3})"},
        WriteCase{R"({"\u0062":1,"a":2,"b":3,"\u0061":4})", R"({"a":4,"b":3})"},
        // "\u005a" (Z) sorts before "a" although its escaped bytes start with a backslash.
        WriteCase{R"({"a":1,"\u005a":2,"\\":3})", R"({"Z":2,"\\":3,"a":1})"},
        WriteCase{R"({"a<":1,"a":2})", R"({"a":2,"a\u003c":1})"},
        // Numbers in the writer's shortest form.
        WriteCase{"[-0,1.0,1e21,1e-7,0.1,1E5,1e20,0.000001,1.5e-7,-12.50]",
                  "[-0,1,1e+21,1e-7,0.1,100000,100000000000000000000,0.000001,1.5e-7,-12.5]"},
        WriteCase{"[12345678901234567890,9007199254740993,123456789012345,1e-400,-0.0]",
                  "[12345678901234567000,9007199254740992,123456789012345,0,-0]"},
        // White space, nested containers, empty ones, a document already canonical.
        WriteCase{" {\n\t\"z\" : [ 1 , { } , [ ] ] ,\r\"a\":{ \"y\":true,\"x\":null}}\n",
                  R"({"a":{"x":null,"y":true},"z":[1,{},[]]})"},
        WriteCase{R"({"a":[1,{"b":"c"}],"d":{"e":false}})",
                  R"({"a":[1,{"b":"c"}],"d":{"e":false}})"},
        WriteCase{R"({"a":{"c":1,"b":2},"d":[{"z":1,"y":2}]})",
                  R"({"a":{"b":2,"c":1},"d":[{"y":2,"z":1}]})"},
        // Top-level scalars and null.
        WriteCase{"null", "null"}, WriteCase{" true ", "true"}, WriteCase{"\"x<\"", R"("x\u003c")"},
        WriteCase{"42", "42"}, WriteCase{"[]", "[]"}));

// The message is compared whole, including its zero-based byte offset, so a scanner that refuses
// the right text at the wrong place still fails.
struct RefuseCase {
    std::string input;
    std::string message;
};

class TapeRefuseTest : public testing::TestWithParam<RefuseCase> {};

// The ASSERTs on failure come before the messages are read, because error() is meaningful only on
// a result that failed.
TEST_P(TapeRefuseTest, RefusesWithTheDecodersText) {
    const RefuseCase& c = GetParam();
    JsonTape tape;
    Result<void> scanned = tape.Scan(c.input);
    ASSERT_FALSE(scanned.ok()) << c.input;
    EXPECT_EQ(scanned.error().message, c.message);
    Result<JsonValue> tree = DecodeJson(c.input);
    ASSERT_FALSE(tree.ok());
    EXPECT_EQ(tree.error().message, c.message);
}

// Offsets name the byte where reading could not go on. In [01] the 0 is already a complete number,
// so the 1 at offset 2 is an unexpected character after an element. Input that stops early reports
// its own length, as [nul does with 4. A number out of range reports where the number starts, 5
// for the 1e400 case.
INSTANTIATE_TEST_SUITE_P(
    Cases, TapeRefuseTest,
    testing::Values(
        RefuseCase{"", "unexpected end of JSON input at offset 0"},
        RefuseCase{"  ", "unexpected end of JSON input at offset 2"},
        RefuseCase{R"({"a":1} x)", "invalid character after top-level value at offset 8"},
        RefuseCase{"\xEF\xBB\xBF{}",
                   "invalid character looking for beginning of value at offset 0"},
        RefuseCase{R"({"a":1,})",
                   "invalid character looking for beginning of object key at offset 7"},
        RefuseCase{"[1,]", "invalid character looking for beginning of value at offset 3"},
        RefuseCase{"[1 2]", "invalid character after array element at offset 3"},
        RefuseCase{R"({"a" 1})", "invalid character after object key at offset 5"},
        RefuseCase{R"({"a":1 "b":2})", "invalid character after object member at offset 7"},
        RefuseCase{"[tru]", "invalid literal at offset 1"},
        RefuseCase{"[nul", "unexpected end of JSON input at offset 4"},
        RefuseCase{"[01]", "invalid character after array element at offset 2"},
        RefuseCase{"[1.]", "invalid character after decimal point in numeric literal at offset 3"},
        RefuseCase{"[1e+]", "invalid character in exponent of numeric literal at offset 4"},
        RefuseCase{"[-]", "invalid character looking for beginning of value at offset 2"},
        RefuseCase{R"({"x":1e400})", "number 1e400 out of range at offset 5"},
        RefuseCase{"[\"a\tb\"]", "invalid control character in string literal at offset 3"},
        RefuseCase{R"(["\x"])", "invalid escape in string literal at offset 3"},
        RefuseCase{R"(["\u12G4"])", "invalid \\u escape in string literal at offset 4"},
        RefuseCase{R"(["\u12)", "unexpected end of JSON input at offset 6"},
        RefuseCase{R"(["\ud800\u12)", "unexpected end of JSON input at offset 12"},
        RefuseCase{R"(["abc)", "unexpected end of JSON input at offset 5"},
        RefuseCase{"[NaN]", "invalid character looking for beginning of value at offset 1"}));

// Wraps inner in the given number of arrays: Nested(2, "{}") is [[{}]], three levels deep, because
// an inner container adds a level of its own.
std::string Nested(int levels, std::string_view inner) {
    return std::string(static_cast<size_t>(levels), '[') + std::string(inner) +
           std::string(static_cast<size_t>(levels), ']');
}

// The limit counts arrays and objects together. One tape serves all the scans here, so each scan
// must replace what the one before it left.
TEST(JsonTape, TakesTenThousandLevelsAndRefusesMore) {
    JsonTape tape;
    const std::string deepest = Nested(10000, "");
    ASSERT_TRUE(tape.Scan(deepest).ok());
    EXPECT_EQ(EncodeTape(tape), deepest);
    // 9999 arrays and one object make exactly 10000 levels. The space inside the braces has to
    // vanish, so the innermost object cannot simply be copied from the input.
    const std::string spaced = Nested(9999, "{ }");
    ASSERT_TRUE(tape.Scan(spaced).ok());
    EXPECT_EQ(EncodeTape(tape), Nested(9999, "{}"));
    // Both texts open their 10001st container at index 10000, one with a bracket and one with a
    // brace. The reported offset, 10001, is the position just after that byte.
    for (const std::string& over : {Nested(10001, ""), Nested(10000, "{}")}) {
        Result<void> scanned = tape.Scan(over);
        ASSERT_FALSE(scanned.ok());
        EXPECT_EQ(scanned.error().message, "exceeded max depth at offset 10001");
        EXPECT_EQ(DecodeJson(over).error().message, scanned.error().message);
    }
}

// ScanObject accepts an object or null. Index 0 is the top-level value in both cases, so callers
// can look up members without asking first which one they have.
TEST(JsonTape, ScanObjectTellsTheNullDocumentFromOtherTopLevelValues) {
    JsonTape tape;
    ASSERT_TRUE(tape.ScanObject(" null ").ok());
    EXPECT_TRUE(tape.IsNullDocument());
    EXPECT_EQ(tape.Find(0, "a"), JsonTape::kNone);
    TapeEdits edits;
    // Recording the edit on a null document is allowed, but it has no effect when the document is
    // written: null does not turn into an object.
    edits.SetString(tape, 0, "model", "m");
    EXPECT_EQ(EncodeTape(tape, &edits), "null");  // takes no new members

    ASSERT_TRUE(tape.ScanObject("{}").ok());
    EXPECT_FALSE(tape.IsNullDocument());
    // Each of these is valid JSON, so the refusal concerns the kind of the value and carries no
    // offset. Broken text, such as the lone brace at the end, gets the syntax error instead.
    for (const char* other : {"[1,2]", "\"text\"", "42", "true"}) {
        Result<void> scanned = tape.ScanObject(other);
        ASSERT_FALSE(scanned.ok()) << other;
        EXPECT_EQ(scanned.error().message, "top-level JSON value is not an object");
        EXPECT_EQ(DecodeJsonObject(other).error().message, scanned.error().message);
    }
    EXPECT_EQ(tape.ScanObject("{").error().message, "unexpected end of JSON input at offset 1");
}

TEST(JsonTape, FindsMembersByDecodedKeyAndReadsTheirValues) {
    const std::string text =
        R"({"model":"a","m\u006fdel":"b\n\u00e9","n":1.5,"k":12,"arr":[1,"x",{}],"o":{"p":null}})";
    JsonTape tape;
    ASSERT_TRUE(tape.ScanObject(text).ok());
    // The value looked up below contains escapes, so its decoded bytes do not stand in the input
    // as they are. The buffer is declared out here so that it outlives the comparison.
    std::string scratch;
    const uint32_t model = tape.Find(0, "model");  // the last of the repeated key
    ASSERT_NE(model, JsonTape::kNone);
    EXPECT_EQ(tape.String(model, scratch), "b\n\xC3\xA9");
    EXPECT_TRUE(tape.StringEquals(model, "b\n\xC3\xA9"));
    EXPECT_FALSE(tape.StringEquals(model, "b"));
    EXPECT_EQ(tape.Number(tape.Find(0, "n")), 1.5);
    EXPECT_EQ(tape.Number(tape.Find(0, "k")), 12);
    // A member of another kind counts as missing: "n" is there, but as a number. Callers can
    // therefore test the kind and the presence in one step.
    EXPECT_EQ(tape.FindKind(0, "n", TapeKind::String), JsonTape::kNone);
    EXPECT_EQ(tape.Find(0, "missing"), JsonTape::kNone);
    EXPECT_EQ(tape.Find(tape.Find(0, "missing"), "p"), JsonTape::kNone);  // lookups chain
    EXPECT_EQ(tape.kind(tape.Find(tape.Find(0, "o"), "p")), TapeKind::Null);

    const uint32_t arr = tape.FindKind(0, "arr", TapeKind::Array);
    std::vector<TapeKind> kinds;
    // The walk starts with First and ends at kNone. NextElement takes the array as well as the
    // current element, and the nested empty object counts as one element.
    for (uint32_t e = tape.First(arr); e != JsonTape::kNone; e = tape.NextElement(arr, e)) {
        kinds.push_back(tape.kind(e));
    }
    EXPECT_EQ(kinds, (std::vector<TapeKind>{TapeKind::Number, TapeKind::String, TapeKind::Object}));
    // First also takes kNone and returns it, so a chain of lookups needs only one check, at its
    // end.
    EXPECT_EQ(tape.First(tape.Find(arr + 1, "none")), JsonTape::kNone);
}

// Edits are kept beside the tape and merged when it is written. "a" must come out before "choices"
// and "zz" after "model", although both were added after the scan.
TEST(JsonTape, EditsAreWrittenInSortedPlace) {
    const std::string text =
        R"({"model":"up","choices":[{"message":{"tool_calls":[{"id":"1"},{"id":"2","type":"x"}]}}]})";
    JsonTape tape;
    ASSERT_TRUE(tape.ScanObject(text).ok());
    TapeEdits edits;
    edits.SetString(tape, 0, "model", "client<model>");
    const uint32_t calls =
        tape.Find(tape.Find(tape.First(tape.Find(0, "choices")), "message"), "tool_calls");
    // Only the first call lacks "type", so only that one gets it. Adding an edit during the walk
    // does not disturb it, because the edit is recorded in edits and the tape stays as scanned.
    for (uint32_t c = tape.First(calls); c != JsonTape::kNone; c = tape.NextElement(calls, c)) {
        if (tape.Find(c, "type") == JsonTape::kNone) edits.SetString(tape, c, "type", "function");
    }
    edits.SetRaw(tape, 0, "a", "[true]");
    edits.SetRaw(tape, 0, "zz", "{}");
    EXPECT_EQ(EncodeTape(tape, &edits),
              R"({"a":[true],"choices":[{"message":{"tool_calls":[{"id":"1","type":"function"},)"
              R"({"id":"2","type":"x"}]}}],"model":"client\u003cmodel\u003e","zz":{}})");
    // The tape itself is unchanged: without edits it is written as it came, sorted.
    EXPECT_EQ(EncodeTape(tape), EncodeJson(DecodeJson(text).value()).value());
}

// The top-level object repeats "content", and the writer keeps the last of repeated keys. Erasing
// just the one that lookups find would bring the earlier "x" back into the output.
TEST(JsonTape, ErasedMembersGoWithAllTheirRepetitions) {
    const std::string text = R"({"a":1,"content":"x","b":{"content":2},"content":"y"})";
    JsonTape tape;
    ASSERT_TRUE(tape.ScanObject(text).ok());
    TapeEdits edits;
    edits.Erase(tape, 0, "content");
    edits.Erase(tape, 0, "missing");
    // Erase works on the one object it is given. The nested "content" survives the erase at the
    // top level and needs this call of its own, which leaves an empty object.
    edits.Erase(tape, tape.Find(0, "b"), "content");
    EXPECT_EQ(EncodeTape(tape, &edits), R"({"a":1,"b":{}})");
    // Set after Erase brings the member back; an added member can be erased again.
    edits.SetString(tape, 0, "content", "z");
    // The same edits go on after a write, since EncodeTape does not use them up. "new" exists only
    // as an edit, so erasing it must cancel the addition.
    edits.SetRaw(tape, 0, "new", "1");
    edits.Erase(tape, 0, "new");
    EXPECT_EQ(EncodeTape(tape, &edits), R"({"a":1,"b":{},"content":"z"})");
}

// The text is already in the writer's form, as the first check shows. Copying a container's bytes
// whole would then be right without edits, but would lose a replacement made deeper inside it.
TEST(JsonTape, ReplacedValuesInsideCanonicalContainersAreWritten) {
    const std::string text = R"({"a":{"b":"old","c":[1,2]},"d":1})";
    JsonTape tape;
    ASSERT_TRUE(tape.ScanObject(text).ok());
    EXPECT_EQ(EncodeTape(tape), text);
    TapeEdits edits;
    // The Replace calls take the index of the value itself, not an object and a key. That is how
    // an array element can be replaced too: the 1 in [1,2] becomes 3.
    edits.ReplaceString(tape.Find(tape.Find(0, "a"), "b"), "new\x01");
    edits.ReplaceRaw(tape.First(tape.Find(tape.Find(0, "a"), "c")), "3");
    EXPECT_EQ(EncodeTape(tape, &edits), R"({"a":{"b":"new\u0001","c":[3,2]},"d":1})");
}

// Leases nest by scope: the inner one is destroyed first, then the outer one, whose pair the later
// leases must get back.
TEST(TapeLease, LendsTheThreadsPairOnceAtATimeAndKeepsItsRoomWithinBounds) {
    // Only the address is kept past the end of the lease. It is compared with later ones and not
    // used to reach the tape.
    const JsonTape* lent = nullptr;
    size_t room = 0;
    {
        TapeLease lease;
        ASSERT_TRUE(lease.tape().ScanObject(R"({"a":[1,2,3],"b":"x"})"));
        // This edit is still pending when the inner lease scans its own document. The last check
        // of the block shows that neither the outer tape nor its edits were touched by that scan.
        lease.edits().SetString(lease.tape(), 0, "a", "y");
        lent = &lease.tape();
        room = lease.tape().capacity();
        // A rewrite inside a rewrite must not scan over the document being rewritten.
        TapeLease inner;
        EXPECT_NE(&inner.tape(), lent);
        ASSERT_TRUE(inner.tape().ScanObject(R"({"c":1})"));
        EXPECT_EQ(EncodeTape(lease.tape(), &lease.edits()), R"({"a":"y","b":"x"})");
    }
    {
        // The next lease gets the same pair back, with its room and without the old edits.
        TapeLease lease;
        EXPECT_EQ(&lease.tape(), lent);
        EXPECT_GE(lease.tape().capacity(), room);
        EXPECT_TRUE(lease.edits().empty());
        // The 5000 nested arrays drive the capacity above 4096, the bound checked at the end. They
        // stay under the nesting limit, so the scan itself succeeds.
        const std::string huge = std::string(100000, ' ') + R"({"a":)" + std::string(5000, '[') +
                                 std::string(5000, ']') + "}";
        ASSERT_TRUE(lease.tape().ScanObject(huge));
        EXPECT_GT(lease.tape().capacity(), 4096u);
    }
    TapeLease after;
    EXPECT_EQ(&after.tape(), lent);
    // The pair is the same one as before, but its room was cut back between the leases. One huge
    // document must not leave the thread holding that much memory, while the small room of the
    // first lease was kept.
    EXPECT_LE(after.tape().capacity(), 4096u);
}

}  // namespace
}  // namespace tavro
