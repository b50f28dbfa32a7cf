// Client keys in the configuration: reading and its errors, model patterns, lookup by the
// digest of the presented key.
#include "config/client_keys.hpp"

#include <gtest/gtest.h>

#include <string>

#include "config/config.hpp"
#include "support/temp_dir.hpp"

namespace tavro {
namespace {

// Parses a configuration text by way of a real file. The result is built before dir is destroyed,
// so the file is still there while ReadConfigFile reads it, and callers get either the parsed
// Config or its error.
Result<Config> Read(const std::string& yaml) {
    test::TempDir dir;
    return ReadConfigFile(dir.Write("config.yaml", yaml));
}

TEST(Sha256, KnownDigestsAndHexForms) {
    EXPECT_EQ(Sha256Hex(Sha256("")),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(Sha256Hex(Sha256("abc")),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // Sha256Hex writes lower-case digits, but ParseSha256Hex takes upper case too: both spellings
    // must give the same digest, or a hash pasted in capitals would name another key.
    const std::string upper = "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD";
    ASSERT_TRUE(ParseSha256Hex(upper));
    EXPECT_EQ(*ParseSha256Hex(upper), Sha256("abc"));
    // Only exactly 64 hexadecimal digits parse. The entries have 0, 63, 2, 65 and 64 characters;
    // the last has the right length and fails on its final "g" alone.
    const std::string bad[] = {"", upper.substr(1), "zz", upper + "0", upper.substr(0, 63) + "g"};
    for (const std::string& text : bad) EXPECT_FALSE(ParseSha256Hex(text)) << text;
}

TEST(ClientKeys, ModelPatterns) {
    struct Case {
        std::string_view pattern, model;
        bool matches;
    };
    // A star is a wildcard only at the end of a pattern, where it stands for any rest, an empty
    // one too: "gpt-4o*" takes "gpt-4o" but not the shorter "gpt-4". Elsewhere it is an ordinary
    // character, so "a*b" matches just itself. Case counts, and an empty pattern matches only an
    // empty model.
    const Case cases[] = {
        {"gpt-4o", "gpt-4o", true},
        {"gpt-4o", "gpt-4o-mini", false},
        {"gpt-4o*", "gpt-4o-mini", true},
        {"gpt-4o*", "gpt-4o", true},
        {"gpt-4o*", "gpt-4", false},
        {"*", "anything", true},
        {"*", "", true},
        {"claude-*", "claude-3-haiku", true},
        {"a*b", "a*b", true},
        {"a*b", "axb", false},
        {"GPT-4o", "gpt-4o", false},
        {"", "", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ModelMatches(c.pattern, c.model), c.matches) << c.pattern << " " << c.model;
    }
    // With Models unset the key may use any model. A list allows what at least one of its patterns
    // matches, so an empty model name fails here.
    ClientKey all;
    EXPECT_TRUE(all.AllowsModel("whatever"));
    ClientKey listed;
    listed.Models = std::vector<std::string>{"gpt-4o-mini", "claude-3-*"};
    EXPECT_TRUE(listed.AllowsModel("gpt-4o-mini"));
    EXPECT_TRUE(listed.AllowsModel("claude-3-opus"));
    EXPECT_FALSE(listed.AllowsModel("gpt-4o"));
    EXPECT_FALSE(listed.AllowsModel(""));
    // An empty list is not the same as no list: it is set but has nothing to match, so it refuses
    // every model. Code that tests only for emptiness would turn this key into an unrestricted
    // one.
    ClientKey none;
    none.Models = std::vector<std::string>{};
    EXPECT_FALSE(none.AllowsModel("gpt-4o-mini"));
}

TEST(ClientKeys, ReadsEveryFieldAndFindsKeysByDigest) {
    // The three entries cover a plain key, a key given only as its digest, and a disabled key. The
    // digest is computed here and spliced into the text, so the file never holds "intern-secret",
    // yet presenting that key must still find the entry.
    Result<Config> config = Read(
        "server: {key: main-key}\n"
        "keys:\n"
        "  - name: alice\n"
        "    key: alice-secret\n"
        "  - name: intern\n"
        "    key_sha256: " +
        Sha256Hex(Sha256("intern-secret")) +
        "\n"
        "    models: [gpt-4o-mini, \"claude-3-*\"]\n"
        "    requests_per_minute: 10\n"
        "    max_streams: 2\n"
        "  - {name: gone, key: gone-secret, enabled: false}\n");
    ASSERT_TRUE(config) << config.error().message;
    const ClientKeyTable& keys = config->Keys;
    ASSERT_EQ(keys.size(), 3u);
    const ClientKey* alice = keys.Admit("alice-secret");
    ASSERT_NE(alice, nullptr);
    EXPECT_EQ(alice->Name, "alice");
    // Fields left out stay unset: no model list, which means no restriction, and no limits.
    EXPECT_FALSE(alice->Models);
    EXPECT_FALSE(alice->HasLimits());
    const ClientKey* intern = keys.Admit("intern-secret");
    ASSERT_NE(intern, nullptr);
    EXPECT_EQ(intern->Name, "intern");
    EXPECT_EQ(intern->Models, (std::vector<std::string>{"gpt-4o-mini", "claude-3-*"}));
    EXPECT_EQ(intern->RequestsPerMinute, 10);
    EXPECT_EQ(intern->MaxStreams, 2);
    EXPECT_TRUE(intern->Enabled);
    // A disabled key is in the table but admits nobody.
    ASSERT_NE(keys.Find(Sha256("gone-secret")), nullptr);
    EXPECT_FALSE(keys.Find(Sha256("gone-secret"))->Enabled);
    EXPECT_EQ(keys.Admit("gone-secret"), nullptr);
    // None of these is a key of the table: server.key is kept apart from it, a key must match in
    // full without a missing letter or an added space, and a client's name does not serve as its
    // key.
    for (std::string_view other : {"main-key", "alice-secre", "alice-secret ", "", "intern"}) {
        EXPECT_EQ(keys.Admit(other), nullptr) << other;
    }
    // A copied configuration keeps a sound table.
    const Config copy = *config;
    ASSERT_NE(copy.Keys.Admit("alice-secret"), nullptr);
    EXPECT_EQ(copy.Keys.Admit("alice-secret")->Name, "alice");
    // A "keys:" line with nothing after it is a null value and gives the same empty table as
    // leaving the section out.
    EXPECT_TRUE(Read("keys:\n")->Keys.empty());
    EXPECT_TRUE(Read("server: {key: k}\n")->Keys.empty());
}

TEST(ClientKeys, MistakesAreRefusedWithClearErrors) {
    // The digest of a key that another entry writes in plain text. It lets the table below show
    // that duplicates are found by digest, however each of the two keys was written.
    const std::string hash = Sha256Hex(Sha256("b-secret"));
    struct Case {
        std::string yaml;
        std::string error;
    };
    // The line in a message is that of the offending entry, and for a duplicate that is the later
    // one. In the second bad hash, hash.substr(1) + "x" is still 64 characters long, so a length
    // check alone would let it through. The clash with server.key is reported without a line.
    const Case cases[] = {
        {"keys:\n  - {name: a, key: x}\n  - {name: a, key: y}\n",
         "yaml: line 3: keys[1].name \"a\" is already the name of keys[0]"},
        {"keys:\n  - {name: a, key: x}\n  - {name: b, key: x}\n",
         "yaml: line 3: keys[1] (\"b\") has the same key as keys[0] (\"a\")"},
        {"keys:\n  - {name: a, key: b-secret}\n  - {name: b, key_sha256: " + hash + "}\n",
         "yaml: line 3: keys[1] (\"b\") has the same key as keys[0] (\"a\")"},
        {"keys:\n  - {name: a, key_sha256: abc}\n",
         "yaml: line 2: keys[0].key_sha256 must be 64 hexadecimal digits"},
        {"keys:\n  - {name: a, key_sha256: " + hash.substr(1) + "x}\n",
         "yaml: line 2: keys[0].key_sha256 must be 64 hexadecimal digits"},
        {"keys:\n  - {name: a, key: x, requests_per_minute: -1}\n",
         "yaml: line 2: keys[0].requests_per_minute must be 0 to 1000000, not -1"},
        {"keys:\n  - {name: a, key: x, max_streams: -3}\n",
         "yaml: line 2: keys[0].max_streams must be 0 to 1000000, not -3"},
        {"keys:\n  - {key: x}\n", "yaml: line 2: keys[0].name is required"},
        {"keys:\n  - {name: a}\n", "yaml: line 2: keys[0] (\"a\") needs key or key_sha256"},
        {"keys:\n  - {name: a, key: x, key_sha256: " + hash + "}\n",
         "yaml: line 2: keys[0] (\"a\") has both key and key_sha256; write one of them"},
        {"keys:\n  - {name: default, key: x}\n",
         "yaml: line 2: keys[0].name \"default\" is how server.key is shown; choose another"},
        {"keys:\n  - {name: a, key: x, models: [m, \"\"]}\n",
         "yaml: line 2: keys[0].models[1] is empty"},
        {"keys:\n  - {name: a, key: x, models: m}\n",
         "yaml: line 2: cannot unmarshal `m` into []string"},
        {"keys:\n  - {name: a, key: x, enabled: perhaps}\n",
         "yaml: line 2: cannot unmarshal `perhaps` into bool"},
        {"keys: {name: a}\n", "yaml: line 1: cannot unmarshal !!map into []ClientKey"},
        {"keys:\n  - just-a-key\n", "yaml: line 2: cannot unmarshal `just-a-key` into ClientKey"},
        {"server: {key: shared}\nkeys:\n  - {name: a, key: shared}\n",
         "keys[0] (\"a\") has the same key as server.key"},
    };
    // The whole message is compared, so rewording an error or changing its line number in the
    // reader fails here and the table has to follow.
    for (const Case& c : cases) {
        Result<Config> config = Read(c.yaml);
        ASSERT_FALSE(config) << c.yaml;
        EXPECT_EQ(config.error().message, "解析配置文件失败: " + c.error) << c.yaml;
        // A key never shows in an error.
        EXPECT_EQ(config.error().message.find("shared}"), std::string::npos);
    }
}

}  // namespace
}  // namespace tavro
