// GCC 12 takes `"x" + std::string` for overlapping copies (-Wrestrict) once enough of this
// file is inlined into one function: a known false positive of that version.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
#include "json/json.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <utility>

namespace tavro {
namespace {

// Decodes and writes back. The checks are EXPECT because the ASSERT macros return without a value
// and so cannot be used in a function that returns a string. On failure the marker text comes
// back, which matches no expected output.
std::string RoundTrip(std::string_view text) {
    Result<JsonValue> doc = DecodeJson(text);
    EXPECT_TRUE(doc.ok()) << text << ": " << (doc ? "" : doc.error().message);
    if (!doc) return "<failed>";
    Result<std::string> out = EncodeJson(*doc);
    EXPECT_TRUE(out.ok());
    return out ? *out : "<failed>";
}

TEST(JsonDecode, AcceptedDocumentsAreWrittenCanonically) {
    struct Case {
        std::string_view in;
        std::string_view out;
    };
    // Some literals are split in two, as in "\xff" followed by "a". A hex escape takes every hex
    // digit that follows it, so without the split the letter would become part of the escape. The
    // five bytes after that letter, C0 AF ED A0 80, are each replaced by one U+FFFD.
    const Case cases[] = {
        {R"({"a":1})"
         "\n",
         R"({"a":1})"},
        {" \t\r\n{ \"a\" : [ 1 , true , false , null ] } ", R"({"a":[1,true,false,null]})"},
        {R"({"b":1,"a":2,"b":3})", R"({"a":2,"b":3})"},
        {R"({"n":1.0,"m":1E2,"k":12345678901234567890})",
         R"({"k":12345678901234567000,"m":100,"n":1})"},
        {R"({"x":1e-400})", R"({"x":0})"},
        {R"({"model":1,"messages":2,"max_tokens":3,"Z":4})",
         R"({"Z":4,"max_tokens":3,"messages":2,"model":1})"},
        {R"({"t":"<b>&"})", R"({"t":"\u003cb\u003e\u0026"})"},
        {R"({"e":"\ud83d\ude00"})", "{\"e\":\"\xF0\x9F\x98\x80\"}"},
        {R"({"e":"\ud800"})", "{\"e\":\"\xEF\xBF\xBD\"}"},
        {R"({"e":"\udc00x"})", "{\"e\":\"\xEF\xBF\xBDx\"}"},
        {R"({"e":"\ud800\u0041"})",
         "{\"e\":\"\xEF\xBF\xBD"
         "A\"}"},
        {R"({"e":"\t\/\"\\\b\f\n\r\u0001\u001F\u00e9"})",
         "{\"e\":\"\\t/\\\"\\\\\\b\\f\\n\\r\\u0001\\u001f\xC3\xA9\"}"},
        {"{\"e\":\"\xff"
         "a\xC0\xAF\xED\xA0\x80\"}",
         "{\"e\":\"\xEF\xBF\xBD"
         "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"}"},
        {"{\"e\":\"\xE2\x80\xA8\xE2\x80\xA9\x7f\"}", "{\"e\":\"\\u2028\\u2029\x7f\"}"},
        {R"({"big":9007199254740993})", R"({"big":9007199254740992})"},
        {R"({"a":{},"b":[],"c":[{}],"":""})", R"({"":"","a":{},"b":[],"c":[{}]})"},
        {"null", "null"},
    };
    for (const Case& c : cases) EXPECT_EQ(RoundTrip(c.in), c.out) << c.in;
}

// Not all of these break the grammar: 1e400 is well formed but too large for a double, and it is
// refused rather than turned into infinity.
TEST(JsonDecode, RejectsWhatTheGrammarForbids) {
    const std::string_view cases[] = {
        "",
        " ",
        "\xEF\xBB\xBF{}",
        R"({"a":1} x)",
        R"({"a":1,})",
        R"([1,])",
        R"({'a':1})",
        R"({"a":01})",
        R"({"a":+1})",
        R"({"a":.5})",
        R"({"a":1.})",
        R"({"a":1e})",
        R"({"a":0x10})",
        R"({"a":NaN})",
        R"({"a":Infinity})",
        R"({"a":True})",
        R"({"a":nul})",
        R"({"a":1e400})",
        R"({"a":-1e400})",
        "{\"a\":\"tab\there\"}",
        R"({"a":"\x"})",
        R"({"a":"\u12"})",
        R"({"a":"\u12G4"})",
        R"({"a" 1})",
        R"({a:1})",
        R"({"a":1 /* c */})",
        R"({"a":"unterminated)",
        R"({"a":[1,2)",
        R"({"a":1}})",
    };
    for (std::string_view text : cases) {
        Result<JsonValue> doc = DecodeJson(text);
        EXPECT_FALSE(doc.ok()) << text;
        if (!doc) {
            // The message must fit on one line whatever the input was, so a bad document cannot
            // break up the line it is reported in.
            EXPECT_EQ(doc.error().message.find('\n'), std::string::npos);
            EXPECT_FALSE(doc.error().message.empty());
        }
    }
}

TEST(JsonDecode, ObjectDecoderWantsAnObjectOrNull) {
    for (std::string_view text : {"[1,2]", "\"text\"", "42", "true"}) {
        EXPECT_TRUE(DecodeJson(text).ok()) << text;
        EXPECT_FALSE(DecodeJsonObject(text).ok()) << text;
    }
    // null passes the object decoder but stays null: it is written back as null and not as an
    // empty object, so callers have to check for it before using AsObject.
    Result<JsonValue> null_doc = DecodeJsonObject("null");
    ASSERT_TRUE(null_doc.ok());
    EXPECT_TRUE(null_doc->IsNull());
    EXPECT_EQ(*EncodeJson(*null_doc), "null");
}

TEST(JsonDecode, NestingLimitIsTenThousandLevels) {
    // The innermost brackets count as a level, so nested(10000) is the deepest text allowed.
    auto nested = [](int depth) {
        return std::string(static_cast<size_t>(depth), '[') +
               std::string(static_cast<size_t>(depth), ']');
    };
    EXPECT_TRUE(DecodeJson(nested(10000)).ok());
    EXPECT_FALSE(DecodeJson(nested(10001)).ok());
    // Objects are held to the same limit. The innermost value is the number 1, which adds no
    // level, so 10000 objects around it still pass, both in reading and in writing.
    std::string objects;
    for (int i = 0; i < 10000; ++i) objects += "{\"a\":";
    objects += "1" + std::string(10000, '}');
    Result<JsonValue> deep = DecodeJsonObject(objects);
    ASSERT_TRUE(deep.ok());
    EXPECT_EQ(*EncodeJson(*deep), objects);
}

TEST(JsonEncode, NumberForms) {
    struct Case {
        double in;
        std::string_view out;
    };
    // Plain digits are used from 1e-6 up to, but not including, 1e21, and an exponent outside that
    // range: 1e20 is written with 21 digits and 1e21 as 1e+21. The digits are the fewest that read
    // back as the same double, so 0.1 + 0.2 needs seventeen of them.
    const Case cases[] = {
        {0.0, "0"},
        {-0.0, "-0"},
        {1.0, "1"},
        {-42, "-42"},
        {1e20, "100000000000000000000"},
        {1e21, "1e+21"},
        {-1e21, "-1e+21"},
        {123456789012345680000.0, "123456789012345680000"},
        {1e-6, "0.000001"},
        {1e-7, "1e-7"},
        {1.5e-7, "1.5e-7"},
        {1e-10, "1e-10"},
        {0.1 + 0.2, "0.30000000000000004"},
        {0.5, "0.5"},
        {-12.25, "-12.25"},
        {1234567.5, "1234567.5"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
        {std::numeric_limits<double>::denorm_min(), "5e-324"},
        {9007199254740993.0, "9007199254740992"},
        {1e15, "1000000000000000"},
        {2.5e300, "2.5e+300"},
    };
    for (const Case& c : cases) {
        std::string out;
        AppendJsonNumber(out, c.in);
        EXPECT_EQ(out, c.out);
        // Whatever is written reads back as the same double.
        Result<JsonValue> back = DecodeJson(out);
        ASSERT_TRUE(back.ok()) << out;
        EXPECT_EQ(*back->AsNumber(), c.in) << out;
    }
}

// JSON has no way to write NaN or infinity. Set and the array accept them, and the error appears
// only on encoding, where one such number anywhere makes the whole document fail.
TEST(JsonEncode, NotFiniteNumbersFail) {
    JsonObject object;
    object.Set("x", std::numeric_limits<double>::quiet_NaN());
    EXPECT_FALSE(EncodeJson(object).ok());
    JsonArray array{JsonValue(1), JsonValue(std::numeric_limits<double>::infinity())};
    EXPECT_FALSE(EncodeJson(array).ok());
}

TEST(JsonEncode, AssembledStringsAreEscaped) {
    JsonObject object;
    object.Set("s", std::string("a\xff"
                                "b\x1f\x7f/"));
    EXPECT_EQ(*EncodeJson(object), "{\"s\":\"a\\ufffdb\\u001f\x7f/\"}");
}

// The second Set of "model" replaces the value instead of adding a member, and members are written
// in key order whatever the order of the calls.
TEST(JsonObject, SetFindEraseKeepKeyOrder) {
    JsonObject object;
    object.Set("model", "x");
    object.Set("messages", JsonArray{});
    object.Set("max_tokens", 5);
    object.Set("model", "y");
    EXPECT_EQ(*EncodeJson(object), R"({"max_tokens":5,"messages":[],"model":"y"})");
    EXPECT_EQ(*object.GetString("model"), "y");
    EXPECT_EQ(object.GetString("max_tokens"), nullptr);  // wrong kind counts as missing
    EXPECT_FALSE(object.GetBool("model"));
    // Get answers a missing key with a null value, so it cannot tell a missing member from one
    // that is null. Find and Contains can.
    EXPECT_TRUE(object.Get("absent").IsNull());
    // Erase reports whether the key was there, so the second call on the same key gives false.
    EXPECT_TRUE(object.Erase("messages"));
    EXPECT_FALSE(object.Erase("messages"));
    EXPECT_EQ(*EncodeJson(object), R"({"max_tokens":5,"model":"y"})");
}

TEST(JsonObject, ChangesThroughNestedValuesShowInTheDocument) {
    Result<JsonValue> doc = DecodeJsonObject(R"({"choices":[{"message":{"content":"hi"}}]})");
    ASSERT_TRUE(doc.ok());
    // Every step must hand out access to the value inside the document. If one of them gave a
    // copy, Set would change the copy and the document would still say "hi".
    JsonObject* message =
        (*doc->AsObject()->GetArray("choices"))[0].AsObject()->GetObject("message");
    message->Set("content", "bye");
    EXPECT_EQ(*EncodeJson(*doc), R"({"choices":[{"message":{"content":"bye"}}]})");
}

TEST(JsonReply, ErrorBodyIsOneLine) {
    // The text has no line break or spaces of its own, and the message is escaped by the same
    // rules as any other string, as the a<b case below shows.
    EXPECT_EQ(ErrorReplyBody("No available channel", "service_unavailable"),
              R"({"error":{"message":"No available channel","type":"service_unavailable"}})");
    EXPECT_EQ(ErrorReplyBody("a<b", "t"), R"({"error":{"message":"a\u003cb","type":"t"}})");
}

// This form is for reading and is not JSON: strings have no quotes, array elements are separated
// by spaces, and a missing member looks like a null one. Numbers also differ from the JSON
// writer's: 1500000 is shown as 1.5e+06 and 0.00001 as 1e-05.
TEST(JsonPlain, LogFormOfValues) {
    Result<JsonValue> doc = DecodeJsonObject(
        R"({"a":12,"b":1500000,"c":0.5,"d":"text","e":null,"f":[1,"x"],"g":{"k":true},"h":0.00001})");
    ASSERT_TRUE(doc.ok());
    const JsonObject& o = *doc->AsObject();
    EXPECT_EQ(FormatJsonPlain(o.Find("a")), "12");
    EXPECT_EQ(FormatJsonPlain(o.Find("b")), "1.5e+06");
    EXPECT_EQ(FormatJsonPlain(o.Find("c")), "0.5");
    EXPECT_EQ(FormatJsonPlain(o.Find("d")), "text");
    EXPECT_EQ(FormatJsonPlain(o.Find("e")), "<nil>");
    EXPECT_EQ(FormatJsonPlain(o.Find("missing")), "<nil>");
    EXPECT_EQ(FormatJsonPlain(o.Find("f")), "[1 x]");
    EXPECT_EQ(FormatJsonPlain(o.Find("g")), "map[k:true]");
    EXPECT_EQ(FormatJsonPlain(o.Find("h")), "1e-05");
}

// `open`, `count` comma-separated items made by item(i), `close`.
template <typename F>
std::string List(char open, size_t count, F item, char close) {
    // List('[', 3, number, ']') with a number printer gives [0,1,2]. The comma goes before every
    // item but the first, so a count of 0 gives just the two brackets.
    std::string out(1, open);
    for (size_t i = 0; i < count; ++i) {
        if (i > 0) out += ',';
        out += item(i);
    }
    out += close;
    return out;
}

TEST(JsonDecode, LargeAndInterleavedContainersKeepTheirElements) {
    // Sizes that outgrow the decoder's first buffers, with containers opening and closing
    // between the elements of others; the texts are canonical, so they come back as they are.
    auto number = [](size_t i) { return std::to_string(i); };
    // The lengths vary from 300 to 306, so neighbouring arrays do not all end at the same distance
    // from their start.
    auto inner = [&](size_t i) { return List('[', 300 + i % 7, number, ']'); };
    // The padding to six digits makes byte order agree with number order; otherwise k10 would sort
    // before k9 and the text would not come back unchanged. Doubled braces are fmt's way to write
    // one brace. Item 3 is "k000003":{"a":[3,"xxx"],"b":{}}.
    auto keyed = [](size_t i) {
        return fmt::format(R"("k{:06}":{{"a":[{},"{}"],"b":{{}}}})", i, i,
                           std::string(i % 20, 'x'));
    };
    // Items 50000 to 50499 are arrays and the others plain numbers, so the outer array already
    // holds many elements when inner ones start to open and close, and grows on afterwards.
    auto mixed = [&](size_t i) { return i < 50000 || i >= 50500 ? number(i) : inner(i); };
    const std::string cases[] = {
        List('[', 300000, number, ']'),
        List('[', 2000, inner, ']'),
        List('[', 100500, mixed, ']'),
        List('{', 30000, keyed, '}'),
        List(
            '[', 20, [&](size_t) { return List('{', 5000, keyed, '}'); }, ']'),
    };
    for (const std::string& text : cases) {
        // The texts are very long, so a failure prints only the first 80 characters of the case.
        EXPECT_EQ(RoundTrip(text), text) << text.substr(0, 80);
        // Cut short, the same text is refused (and what was read so far is freed).
        EXPECT_FALSE(DecodeJson(std::string_view(text).substr(0, text.size() - 1)).ok());
    }
    // Members read in reverse order come out sorted.
    const std::string reversed = List(
        '{', 30000, [&](size_t i) { return keyed(29999 - i); }, '}');
    // cases[3] is the object with the same 30000 members in ascending order. Its place in the list
    // matters here.
    EXPECT_EQ(RoundTrip(reversed), cases[3]);
}

TEST(JsonObject, KeysOfEveryLengthSortByTheirBytes) {
    // The keys made of "a" are prefixes of one another, so the shorter sorts first. The 20 bytes
    // of "b" sort after the 40 of "a", which shows that bytes decide before length does.
    const std::string k15(15, 'a'), k16(16, 'a'), k40(40, 'a'), kb(20, 'b');
    JsonObject object;
    for (const std::string& key : {kb, k40, k16, std::string(), k15, std::string("a")}) {
        // Each value is the length of its key, so the output shows whether a value stayed with its
        // own key while the members were put in order.
        object.Set(key, key.size());
    }
    // This must replace the value 16 and not add a second member: the lookup has to match a key of
    // this length by its content.
    object.Set(k16, "sixteen");
    EXPECT_EQ(
        *EncodeJson(object),
        fmt::format(R"({{"":0,"a":1,"{}":15,"{}":"sixteen","{}":40,"{}":20}})", k15, k16, k40, kb));
    EXPECT_EQ(*object.GetNumber(k40), 40);
    // 39 letters are a prefix of the 40-letter key, but a prefix is not a match.
    EXPECT_EQ(object.Find(std::string(39, 'a')), nullptr);
    EXPECT_TRUE(object.Erase(k15));
    EXPECT_FALSE(object.Contains(k15));
    EXPECT_TRUE(object.Contains(k16));

    // Repeated long keys in a body: the last one wins, as for short ones.
    Result<JsonValue> doc =
        DecodeJsonObject(fmt::format(R"({{"{}":1,"{}":2,"{}":3}})", k40, k15, k40));
    ASSERT_TRUE(doc.ok());
    EXPECT_EQ(*EncodeJson(*doc), fmt::format(R"({{"{}":2,"{}":3}})", k15, k40));
}

// Empty strings, arrays and objects are first read through const access and then filled in place,
// so reading must work on an empty container and writing must reach the document itself.
TEST(JsonValue, EmptyContainersFillThroughTheMutableAccessors) {
    Result<JsonValue> doc = DecodeJsonObject(R"({"s":"","a":[],"o":{}})");
    ASSERT_TRUE(doc.ok());
    // The copy is taken while all three containers are still empty, before any of them is written
    // to.
    const JsonValue original = *doc;
    // as_const picks the const accessors. Calling AsObject on the document directly would choose
    // the mutable ones and leave the reading side untested.
    const JsonObject& read = *std::as_const(*doc).AsObject();
    EXPECT_EQ(read.GetString("s")->size(), 0u);
    EXPECT_TRUE(read.GetArray("a")->empty());
    EXPECT_TRUE(read.GetObject("o")->empty());

    JsonObject& object = *doc->AsObject();
    object.GetString("s")->append("text");
    object.GetArray("a")->push_back(1);
    object.GetObject("o")->Set("k", true);
    EXPECT_EQ(*EncodeJson(*doc), R"({"a":[1],"o":{"k":true},"s":"text"})");
    // The copy taken before shares nothing with the document.
    EXPECT_EQ(*EncodeJson(original), R"({"a":[],"o":{},"s":""})");
    EXPECT_FALSE(original == *doc);
}

TEST(JsonValue, CopiesMovesAndEquality) {
    // The texts are already in the writer's form, so a value can be compared with its own text
    // after copying and moving. The long string and the short one cover both sides of fifteen
    // bytes.
    const std::string_view texts[] = {
        "null",
        "true",
        "0",
        "-1.5",
        R"("")",
        R"("text longer than fifteen bytes")",
        "[]",
        "{}",
        R"([1,"a",[],{}])",
        R"({"a":{"b":[null,false]},"c":""})",
    };
    for (std::string_view text : texts) {
        const JsonValue value = *DecodeJson(text);
        JsonValue copy = value;
        EXPECT_TRUE(copy == value) << text;
        JsonValue moved = std::move(copy);
        EXPECT_TRUE(moved == value) << text;
        // copy was moved from two steps earlier. Assigning to it must give it a full value again,
        // whatever state the move left it in.
        copy = moved;
        EXPECT_EQ(*EncodeJson(copy), text);
        // Values of different texts differ.
        for (std::string_view other : texts) {
            // Every pair is tried, ten by ten, so equality must hold for a text with itself and
            // fail for any other, including null against the empty containers.
            EXPECT_EQ(*DecodeJson(other) == value, other == text) << text << " " << other;
        }
    }
    // A value takes a part of itself, by move or by copy.
    JsonValue doc = *DecodeJson(R"({"x":[{"y":"z"}],"w":1})");
    // The source lies inside the value being assigned to. It has to be taken out before the old
    // content is freed, or the assignment would read freed memory.
    doc = std::move((*doc.AsObject()->GetArray("x"))[0]);
    EXPECT_EQ(*EncodeJson(doc), R"({"y":"z"})");
    doc = doc.AsObject()->Get("y");
    EXPECT_EQ(*EncodeJson(doc), R"("z")");
}

// Runs `action` on a thread with a small stack, where recursing once per level of a
// deep document would overflow.
void OnSmallStack(const std::function<void()>& action) {
    pthread_attr_t attr;
    // 256 KB spread over 10000 levels is about 26 bytes for each, less than a stack frame needs,
    // so recursion by level cannot fit.
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 256 * 1024);
    pthread_t thread;
    // A lambda without captures converts to the plain function pointer that pthread_create wants,
    // so the action travels through the void pointer argument instead.
    auto run = [](void* a) -> void* {
        (*static_cast<const std::function<void()>*>(a))();
        return nullptr;
    };
    // Only a pointer to the action is passed on. It stays valid because the join below waits for
    // the thread before this function, and with it the caller's object, can go away.
    ASSERT_EQ(pthread_create(&thread, &attr, run, const_cast<std::function<void()>*>(&action)), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
}

TEST(JsonValue, DeepDocumentsAreFreedWithoutRecursion) {
    OnSmallStack([] {
        for (std::string_view open : {"[", "{\"a\":"}) {
            std::string text;
            for (int i = 0; i < 10000; ++i) text += open;
            text += "1";
            // The closing character must match the opening text of this round; the 10000 levels
            // are exactly what the decoder still accepts.
            text += std::string(10000, open == "[" ? ']' : '}');
            Result<JsonValue> doc = DecodeJson(text);
            // The document is destroyed at the end of each round, still on the small stack. That
            // destruction is the real test, and a recursive one would crash the program rather
            // than fail a check.
            EXPECT_TRUE(doc.ok());
        }
        // Built by hand: a chain of arrays inside objects, freed through the outer object.
        JsonObject chain;
        // Each round puts the chain into an array and the array into a new object, so 10000 rounds
        // give about 20000 levels. That is more than the decoder allows, since its limit does not
        // apply to values built by hand.
        for (int i = 0; i < 10000; ++i) {
            JsonArray array;
            array.emplace_back(std::move(chain));
            JsonObject outer;
            outer.Set("a", std::move(array));
            // Moves keep the building cheap: copying here would duplicate the whole chain in every
            // round. The finished chain is freed when the lambda ends, still on the small stack.
            chain = std::move(outer);
        }
    });
}

}  // namespace
}  // namespace tavro
