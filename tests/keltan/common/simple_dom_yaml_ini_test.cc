/*
 * Checks the YAML and INI sides of the DOM parser, which give the same Node tree as the other
 * formats. The YAML tests cover scalar styles, aliases, streams of several documents and the
 * nesting limit. The INI tests cover how sections are merged and which lines are dropped or
 * refused. Failures show as an empty Node plus a message in the captured log.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "keltan/common/simple_dom.h"
#include "tests/keltan/common/simple_dom_test_util.h"

using namespace keltan::SimpleDOM;
using namespace simple_dom_test;

TEST(SimpleDomYaml, MappingsAndSequences) {
    auto root = parse_copy("a: 1\nb:\n  - x\n  - y\nc: {d: e}\n", YAML);
    ASSERT_TRUE(root);
    EXPECT_EQ(root.num_children(), 3u);
    EXPECT_EQ(root["a"].value(), "1");
    auto b = root["b"];
    EXPECT_EQ(child_values(b), (std::vector<std::string>{"x", "y"}));
    EXPECT_TRUE(b.get(0).key().empty());
    EXPECT_FALSE(b["x"]);
    EXPECT_EQ(root["c"]["d"].value(), "e");
    // Plain scalars are not classified: 1 is a STRING here, while the JSON parser reports a
    // NUMBER.
    EXPECT_EQ(root["a"].type(), STRING);
}

TEST(SimpleDomYaml, ScalarsAsFiltered) {
    auto root = parse_copy(
        "dq: \"a\\tb \\u00e9\"\nsq: 'it''s'\nblock: |\n  line1\n  line2\nfolded: >\n  one\n  two\n"
        "empty:\nlong: \"\\L\\L\\L\\L\\L\\L\\L\\L\"\n",
        YAML);
    ASSERT_TRUE(root);
    EXPECT_EQ(root["dq"].value(), "a\tb \xC3\xA9");
    EXPECT_EQ(root["sq"].value(), "it's");
    EXPECT_EQ(root["block"].value(), "line1\nline2\n");
    EXPECT_EQ(root["folded"].value(), "one two\n");
    EXPECT_TRUE(root["empty"]);
    EXPECT_EQ(root["empty"].value(), "");
    // Decoding can make a scalar longer than its source: each two-byte \L becomes a line separator
    // of three UTF-8 bytes, so 16 bytes grow to 24.
    EXPECT_EQ(root["long"].value().size(), 8u * 3);
}

TEST(SimpleDomYaml, AliasesStayUnresolved) {
    auto root = parse_copy("base: &anchor {k: v}\nref: *anchor\n", YAML);
    ASSERT_TRUE(root);
    EXPECT_EQ(root["base"]["k"].value(), "v");
    EXPECT_EQ(root["ref"].value(), "*anchor");
    EXPECT_EQ(root["ref"].num_children(), 0u);
}

TEST(SimpleDomYaml, EveryDocumentOfAStreamIsAChild) {
    auto root = parse_copy("---\na: 1\n---\n- x\n---\nplain\n", YAML);
    ASSERT_TRUE(root);
    // With several documents the root holds one child for each, in stream order. A single document
    // is the root itself, which is why the other tests look up its keys directly.
    ASSERT_EQ(root.num_children(), 3u);
    EXPECT_EQ(root.get(0)["a"].value(), "1");
    EXPECT_EQ(root.get(1).get(0).value(), "x");
    EXPECT_EQ(root.get(2).value(), "plain");
    EXPECT_EQ(parse_copy("# only a comment\n", YAML).num_children(), 0u);
}

TEST(SimpleDomYaml, RejectedDocuments) {
    for (const char* text : {"a: [1, 2\n", "a: b: c\n", "[a, b]: c\n", "{a: 1\n", ",*: "}) {
        Node root;
        errno = 0;
        auto log = logged([&] { root = parse_copy(text, YAML); });
        EXPECT_FALSE(root) << text;
        EXPECT_NE(log.find("yaml parsing failed with "), std::string::npos) << text << " logged " << log;
        EXPECT_NE(log.find("parsing failed and exception caught"), std::string::npos) << log;
    }
}

TEST(SimpleDomYaml, NestingDepthIsLimited) {
    auto nested = [](int levels) {
        return "a: " + std::string(levels, '[') + std::string(levels, ']') + "\n";
    };
    ASSERT_TRUE(parse_copy(nested(200), YAML));
    Node deep;
    auto log = logged([&] { deep = parse_copy(nested(20000), YAML); });
    EXPECT_FALSE(deep);
    EXPECT_NE(log.find("nesting deeper than 256 levels"), std::string::npos) << log;
}

TEST(SimpleDomIni, SectionsEntriesAndComments) {
    auto root = parse_copy(
        "top=x\n# comment\n; comment\n\n[sec]\na = 1 ; note\r\nb:2\nkey=\n[ other ]\nc = "
        "d;e\n[sec]\nz=last\n",
        INI);
    ASSERT_TRUE(root);
    // The second [sec] is merged into the first, so z joins a and b, and there is no further
    // sibling of that name. The entry "key=" has no value and leaves no node. A semicolon after a
    // space starts a comment, as in "1 ; note", while the one in "d;e" belongs to the value.
    ASSERT_EQ(root.num_children(), 3u);
    EXPECT_EQ(root[""]["top"].value(), "x");
    auto sec = root["sec"];
    EXPECT_EQ(sec.num_children(), 3u);
    EXPECT_EQ(sec["a"].value(), "1");
    EXPECT_EQ(sec["b"].value(), "2");
    EXPECT_EQ(sec["z"].value(), "last");
    EXPECT_FALSE(sec["key"]);
    EXPECT_EQ(root["other"]["c"].value(), "d;e");
    EXPECT_FALSE(sec.next_same_key());
}

TEST(SimpleDomIni, OnlyIllFormedLinesFail) {
    Node root;
    errno = 0;
    auto log = logged([&] { root = parse_copy("[broken\nnovalue\n", INI); });
    EXPECT_FALSE(root);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_NE(log.find("ini_parse_string_length() failed: -2"), std::string::npos) << log;

    auto comments_only = parse_copy("# nothing\n\n", INI);
    ASSERT_TRUE(comments_only);
    EXPECT_EQ(comments_only.num_children(), 0u);
}
