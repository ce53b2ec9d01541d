/*
 * Feeds JSON texts to the DOM parser and checks the tree it builds, how strings and keys are
 * decoded, and which texts it turns down. The tests go through parse_copy, whose heap copy belongs
 * to the document, and read the result through Node handles. A failed parse or lookup gives a Node
 * that tests false, so rejections are told apart by errno, cleared before the call, and by the log
 * text that logged captures.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "keltan/common/simple_dom.h"
#include "tests/keltan/common/simple_dom_test_util.h"

using namespace keltan::SimpleDOM;
using namespace simple_dom_test;

TEST(SimpleDomJson, MembersArraysAndRepeatedKeys) {
    auto root = parse_copy(R"({"a": 1, "b": [true, null, "x"], "a": 2})", JSON);
    ASSERT_TRUE(root);
    EXPECT_EQ(root.num_children(), 3u);

    auto a = root["a"];
    EXPECT_EQ(a.value(), "1");
    EXPECT_EQ(a.type(), NUMBER);
    EXPECT_EQ(same_key_values(a), (std::vector<std::string>{"1", "2"}));

    auto b = root["b"];
    EXPECT_EQ(b.type(), ARRAY);
    // null yields an empty value, so only type() tells it from an empty string.
    EXPECT_EQ(child_values(b), (std::vector<std::string>{"true", "", "x"}));
    EXPECT_EQ(b.get(0).type(), BOOLEAN);
    EXPECT_EQ(b.get(1).type(), NULL_VALUE);
    EXPECT_EQ(b.get(2).type(), STRING);
    EXPECT_TRUE(b.get(0).key().empty());
    EXPECT_FALSE(b["x"]);
    EXPECT_FALSE(b.get(3));
}

TEST(SimpleDomJson, NestedObjectsAndLiterals) {
    auto root =
        parse_copy(R"({"outer": {"inner": {"t": true, "f": false, "n": -1.5e3}}, "e": {}, "s": ""})", JSON);
    ASSERT_TRUE(root);
    auto inner = root["outer"]["inner"];
    EXPECT_EQ(root["outer"].type(), OBJECT);
    EXPECT_EQ(inner["t"].value(), "true");
    EXPECT_EQ(inner["f"].value(), "false");
    EXPECT_EQ(inner["n"].value(), "-1.5e3");
    EXPECT_EQ(root["e"].num_children(), 0u);
    // An empty string is still a member, so its Node tests true. A missing member tests false, and
    // it can be looked into again without a check in between.
    EXPECT_TRUE(root["s"]);
    EXPECT_EQ(root["s"].value(), "");
    EXPECT_FALSE(root["missing"]["deeper"]);
}

TEST(SimpleDomJson, EmptyObjectAndTrailingWhiteSpace) {
    for (const char* text : {"{}", " \n{ }\n\t "}) {
        auto root = parse_copy(text, JSON);
        ASSERT_TRUE(root) << text;
        EXPECT_EQ(root.num_children(), 0u);
        EXPECT_TRUE(root.key().empty());
    }
}

TEST(SimpleDomJson, StringsAreUnescapedInPlace) {
    auto root = parse_copy(R"({"k\"ey": "it\'s \"q\" \\' \u00e9\n", "tab\t": "\/"})", JSON);
    ASSERT_TRUE(root);
    EXPECT_EQ(root["k\"ey"].value(), "it's \"q\" \\' \xC3\xA9\n");
    EXPECT_EQ(root["tab\t"].value(), "/");
    // Invalid UTF-8 is kept as it stands.
    auto raw = parse_copy("{\"a\": \"\xFF\xFE\"}", JSON);
    ASSERT_TRUE(raw);
    EXPECT_EQ(raw["a"].value(), "\xFF\xFE");
}

// Braces inside strings are text, not structure: a listing of such keys must parse.
TEST(SimpleDomJson, BracesInsideStringsAreNotCounted) {
    // Counting raw braces would see three opening and five closing ones here. The escaped quote in
    // the last key must not end the string either, or the brace after it would count as structure.
    auto root = parse_copy(R"({"Key": "dir/}{/file}", "}": "{", "esc\"}": 1})", JSON);
    ASSERT_TRUE(root);
    EXPECT_EQ(root["Key"].value(), "dir/}{/file}");
    EXPECT_EQ(root["}"].value(), "{");
    EXPECT_EQ(root["esc\"}"].value(), "1");
}

TEST(SimpleDomJson, CommentsAndTrailingCommas) {
    // The braces in both comments and the lone quote in the second must be skipped, or the balance
    // would be off and the quote would open a string.
    auto root = parse_copy("{ // first {\n \"a\": 1, /* } \" */ \"b\": [1, 2,], }", JSON);
    ASSERT_TRUE(root);
    EXPECT_EQ(root["a"].value(), "1");
    EXPECT_EQ(child_values(root["b"]), (std::vector<std::string>{"1", "2"}));
}

TEST(SimpleDomJson, RejectedDocuments) {
    // The messages tell apart the stages that reject a text. [1, 2] has no closing brace at all,
    // [{"a": 1}] has a bracket after its last one, and an unclosed string or comment hides the
    // final brace from the count. The last case is balanced, but its top value is a string.
    struct Case {
        const char* text;
        const char* message;
    } cases[] = {
        {"[1, 2]", "no trailer found"},
        {"\"text\"", "no trailer found"},
        {"{\"a\": 1} x", "illegal character after trailer"},
        {"[{\"a\": 1}]", "illegal character after trailer"},
        {"{\"a\": 1}}", "unbalanced header/trailer"},
        {"{{\"a\": 1}", "unbalanced header/trailer"},
        {"{\"a\": \"}", "unbalanced header/trailer"},
        {"{\"a\": 1} {\"b\": 2}", "unbalanced header/trailer"},
        {"{\"a\": 1 /* open }", "unbalanced header/trailer"},
        {"{\"a\": 1 // }", "unbalanced header/trailer"},
        {"{\"a\": NaN}", "json parsing failed with error "},
        {"{\"a\": Infinity}", "json parsing failed with error "},
        {"{\"a\" 1}", "json parsing failed with error "},
        {"{\"a\":}", "json parsing failed with error "},
        {"{,}", "json parsing failed with error "},
        {"{\"a\": \"\\x\"}", "json parsing failed with error "},
        {"\"s\" {}", "json document is not an object"},
    };
    for (auto& c : cases) {
        Node root;
        errno = 0;
        auto log = logged([&] { root = parse_copy(c.text, JSON); });
        EXPECT_FALSE(root) << c.text;
        EXPECT_EQ(errno, EINVAL) << c.text;
        EXPECT_NE(log.find(c.message), std::string::npos) << c.text << " logged " << log;
    }
    // The length of 11 is passed because the text holds a zero byte; taken as a plain C string it
    // would end after 8 bytes.
    auto log = logged([] { parse_copy(std::string("{\"a\": \"x\0\"}", 11), JSON); });
    EXPECT_NE(log.find("unexpected '\\\\0'"), std::string::npos) << log;
}

TEST(SimpleDomJson, ReaderErrorNamesCodeOffsetAndSize) {
    auto log = logged([] { parse_copy("{\"a\" 1}", JSON); });
    // Offset 5 is the digit 1, which stands where a colon is due; 7 is the length of the whole
    // text.
    EXPECT_NE(log.find("json parsing failed with error 5 at 5, origin size 7"), std::string::npos) << log;
}

TEST(SimpleDomJson, NestingDepthIsLimited) {
    auto nested = [](int levels) {
        return "{\"a\": " + std::string(levels, '[') + std::string(levels, ']') + "}";
    };
    auto ok = parse_copy(nested(200), JSON);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok["a"].get(0).get(0).type(), ARRAY);

    Node deep;
    errno = 0;
    auto log = logged([&] { deep = parse_copy(nested(100000), JSON); });
    EXPECT_FALSE(deep);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_NE(log.find("json nested deeper than 256 levels"), std::string::npos) << log;
}

TEST(SimpleDomJson, KeyLengthLimit) {
    std::string longest(4095, 'k');
    auto ok = parse_copy("{\"" + longest + "\": 1}", JSON);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok[longest.c_str()].value(), "1");

    errno = 0;
    auto log = logged([&] { EXPECT_FALSE(parse_copy("{\"" + longest + "k\": 1}", JSON)); });
    EXPECT_EQ(errno, EINVAL);
    EXPECT_NE(log.find("key longer than 4095 bytes"), std::string::npos);
    // A value that starts too far after its key cannot be stored either.
    EXPECT_FALSE(parse_copy("{\"k\":" + std::string(5000, ' ') + "1}", JSON));
}

TEST(SimpleDomJson, MembersBeyondTheLimitAreDropped) {
    std::string text = "{";
    // Surplus members do not fail the parse. Of k0 to k69999 the first 65535 stay, so the last one
    // kept is k65534 at index 65534.
    for (int i = 0; i < 70000; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    text += "}";
    auto root = parse_copy(text, JSON);
    ASSERT_TRUE(root);
    EXPECT_EQ(root.num_children(), 65535u);
    EXPECT_EQ(root["k65534"].value(), "65534");
    EXPECT_FALSE(root["k65535"]);
    EXPECT_EQ(root.get(65534).key(), "k65534");
}

// Keys sharing long beginnings, equal up to a length, and repeated: every
// lookup finds the first of its key and the walk visits the rest in order.
TEST(SimpleDomJson, LookupOverKeysWithCommonBeginnings) {
    const char* keys[] = {"abcdefghij", "abcdefgh", "abcdefghi", "abc",       "abcdefgh",
                          "b",          "",         "abcdefghi", "abcdefghiZ"};
    std::string text = "{";
    for (size_t i = 0; i < std::size(keys); ++i)
        text += "\"" + std::string(keys[i]) + "\": " + std::to_string(i) + ",";
    text += "}";
    auto root = parse_copy(text, JSON);
    ASSERT_TRUE(root);
    for (size_t i = 0; i < std::size(keys); ++i) {
        // Built by plain comparison in document order. For abcdefgh, which stands at positions 1
        // and 4, this gives "1" and "4", whichever of the two i points at.
        std::vector<std::string> expected;
        for (size_t j = 0; j < std::size(keys); ++j) {
            if (std::string_view(keys[j]) == keys[i]) expected.push_back(std::to_string(j));
        }
        EXPECT_EQ(same_key_values(root[keys[i]]), expected) << keys[i];
    }
    // The first is a beginning of stored keys, the second a stored key with one more character;
    // neither may match on the common part.
    EXPECT_FALSE(root["abcdefg"]);
    EXPECT_FALSE(root["abcdefghij0"]);
}
