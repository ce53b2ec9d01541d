/*
 * Checks how XML becomes the same kind of tree as the other formats: elements turn into children
 * keyed by name, attributes sit apart under a special key, and character data becomes the value.
 * Texts go through parse_copy and are read back by key, by position, or by walking next_same_key.
 * Rejections are recognised by an empty Node and by the captured log text.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "keltan/common/simple_dom.h"
#include "tests/keltan/common/simple_dom_test_util.h"

using namespace keltan::SimpleDOM;
using namespace simple_dom_test;

TEST(SimpleDomXml, ElementsAttributesAndRepeatedNames) {
    auto root = parse_copy(R"(<r a="1" b='x &amp; y'><k>one</k><e/><k>two</k></r>)", XML);
    ASSERT_TRUE(root);
    auto r = root["r"];
    ASSERT_TRUE(r);
    // Only the elements k, e and k are counted. The attributes are reached through the key
    // __attributes__ and take up no position among the children.
    EXPECT_EQ(r.num_children(), 3u);
    // Document order is kept for positions; lookups find the first of a name.
    EXPECT_EQ(r.get(1).key(), "e");
    EXPECT_EQ(same_key_values(r["k"]), (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(r["e"].value(), "");
    EXPECT_FALSE(r["e"].next_same_key());

    auto attributes = r["__attributes__"];
    ASSERT_TRUE(attributes);
    EXPECT_TRUE(attributes.key().empty());
    EXPECT_EQ(attributes["a"].value(), "1");
    EXPECT_EQ(attributes["b"].value(), "x & y");
    EXPECT_FALSE(r["k"]["__attributes__"]);
}

TEST(SimpleDomXml, ValueIsFirstNonBlankCharacterData) {
    // The line break before <b> is blank and is passed over. The next run of text becomes the
    // value with its surrounding white space kept and its references decoded, &#65; to A. The
    // later text "more" is not appended.
    auto root = parse_copy("<a>\n  <b>in b</b>\n  text &lt;here&gt; &#65;\n  <c/>more</a>", XML);
    ASSERT_TRUE(root);
    EXPECT_EQ(root["a"].value(), "\n  text <here> A\n  ");
    EXPECT_EQ(root["a"]["b"].value(), "in b");
    auto cdata = parse_copy("<a><![CDATA[x < y]]></a>", XML);
    ASSERT_TRUE(cdata);
    EXPECT_EQ(cdata["a"].value(), "x < y");
}

TEST(SimpleDomXml, PrologueNamespacesAndByteOrderMark) {
    auto root = parse_copy(
        "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE r [<!ENTITY x \"y\">]>\n"
        "<!-- a comment > -->\n<s:Envelope xmlns:s=\"urn:x\"><s:Body>b</s:Body></s:Envelope>\n",
        XML);
    ASSERT_TRUE(root);
    // The byte order mark, declaration, document type and comment leave no child behind, so the
    // envelope is the only one. Prefixes stay part of the names, and xmlns:s is kept as an
    // ordinary attribute.
    EXPECT_EQ(root.num_children(), 1u);
    EXPECT_EQ(root["s:Envelope"]["s:Body"].value(), "b");
    EXPECT_EQ(root["s:Envelope"]["__attributes__"]["xmlns:s"].value(), "urn:x");
}

// ">" and "}" are ordinary characters in character data and attribute
// values; object keys often hold them.
TEST(SimpleDomXml, AngleBracketsInTextAreNotCounted) {
    auto root = parse_copy(
        "<ListBucketResult><Contents><Key>a>b}c</Key></Contents>"
        "<Contents note=\"x>y\"><Key>&lt;k&gt;</Key></Contents></ListBucketResult>",
        XML);
    ASSERT_TRUE(root);
    auto contents = root["ListBucketResult"]["Contents"];
    EXPECT_EQ(contents["Key"].value(), "a>b}c");
    auto second = contents.next_same_key();
    EXPECT_EQ(second["Key"].value(), "<k>");
    EXPECT_EQ(second["__attributes__"]["note"].value(), "x>y");
}

TEST(SimpleDomXml, RejectedDocuments) {
    // An unclosed comment or attribute value swallows the brackets after it, which upsets the
    // count. Texts such as <r><a></r> are balanced and fail only in the parser itself. An entry
    // without a message marks a text that must parse.
    struct Case {
        const char* text;
        const char* message;
    } cases[] = {
        {"no markup", "no trailer found"},
        {"<r/>x", "illegal character after trailer"},
        {"<r>>", "unbalanced header/trailer"},
        {"<r><!-- open ></r>", "unbalanced header/trailer"},
        {"<r a=\"open></r>", "unbalanced header/trailer"},
        {"x<r></r>", "parsing failed and exception caught"},
        {"<r><a></r>", "parsing failed and exception caught"},
        {"<r a=1></r>", "parsing failed and exception caught"},
        {"<r>&bogus;</r>", ""},  // unknown references are kept, not rejected
    };
    for (auto& c : cases) {
        Node root;
        errno = 0;
        auto log = logged([&] { root = parse_copy(c.text, XML); });
        if (!*c.message) {
            EXPECT_TRUE(root) << c.text;
            continue;
        }
        EXPECT_FALSE(root) << c.text;
        EXPECT_NE(log.find(c.message), std::string::npos) << c.text << " logged " << log;
    }
}

TEST(SimpleDomXml, NestingDepthIsLimited) {
    auto nested = [](int levels) {
        std::string text;
        for (int i = 0; i < levels; ++i) text += "<a>";
        for (int i = 0; i < levels; ++i) text += "</a>";
        return text;
    };
    auto ok = parse_copy(nested(200), XML);
    ASSERT_TRUE(ok);
    EXPECT_TRUE(ok["a"]["a"]["a"]);

    Node deep;
    errno = 0;
    auto log = logged([&] { deep = parse_copy(nested(100000), XML); });
    EXPECT_FALSE(deep);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_NE(log.find("xml elements nested deeper than 256 levels"), std::string::npos) << log;
}

TEST(SimpleDomXml, ListingWalksEveryEntryInOrder) {
    std::string text = "<?xml version=\"1.0\"?><ListBucketResult><Name>b</Name>";
    for (int i = 0; i < 1000; ++i) {
        text += "<Contents><Key>dir/" + std::to_string(i) + "</Key><Size>" + std::to_string(i) +
                "</Size></Contents>";
        // Rounds 0, 100 and so on up to 900 add a prefix entry, ten in all. They stand between the
        // Contents elements, so the walk over equal keys has to step across them.
        if (i % 100 == 0)
            text += "<CommonPrefixes><Prefix>p" + std::to_string(i) + "/</Prefix></CommonPrefixes>";
    }
    text += "<NextMarker>dir/999</NextMarker></ListBucketResult>";
    // The root handle is a temporary that ends with this statement; list alone keeps the document
    // alive from here on.
    auto list = parse_copy(text, XML)["ListBucketResult"];
    ASSERT_TRUE(list);
    int n = 0;
    for (auto c = list["Contents"]; c; c = c.next_same_key(), ++n) {
        ASSERT_EQ(c["Key"].value(), "dir/" + std::to_string(n));
    }
    EXPECT_EQ(n, 1000);
    EXPECT_EQ(same_key_values(list["CommonPrefixes"]).size(), 10u);
    EXPECT_EQ(list["NextMarker"].value(), "dir/999");
}
