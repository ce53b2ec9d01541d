/*
 * Checks the pure helpers behind the requests, with no client or emulator: the content type for a
 * key, escaping text for XML, telling whether XML can hold a text at all, and the Base64 MD5 of a
 * body given in pieces. Most are tables of input and expected result.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "keltan/net/base64.h"
#include "store/zel_request_helpers.h"

namespace keltan::objstore_from_keltan {
namespace {

TEST(LookupMimeType, ByExtension) {
    // Case is ignored, and the part after the last dot decides: a.tar.gz is looked up as gz, which
    // has no type here. In dir.v2/readme that part is "v2/readme", so a dot in a directory name
    // finds nothing.
    struct Case {
        std::string_view key, type;
    } cases[] = {
        {"a/b.JPG", "image/jpeg"},
        {"x.doc", "application/msword"},
        {"zip", "application/zip"},  // no dot: the whole key
        {"a.tar.gz", ""},
        {"ends.with.", ""},
        {"dir.v2/readme", ""},
        {"a.3gp", "video/3gpp"},
        {"a.zip", "application/zip"},  // the first and last rows
        {"a.jardiff", "application/x-java-archive-diff"},
        {"a.jardiffs", ""},  // compared by its first eight: "jardiffs"
        {"a.XHTML5", ""},
        {"a.jardif", ""},
        {"a.Ts", "video/MP2T"},
        {std::string_view("a.pdf\0x", 7), "application/pdf"},  // a NUL ends the extension
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(lookup_mime_type(c.key), c.type) << c.key;
}

TEST(XmlEscape, ReplacesMarkupAndControlBytes) {
    EXPECT_EQ(xml_escape("a<b&'\""), "a&lt;b&amp;&apos;&quot;");
    EXPECT_EQ(xml_escape("t\tl\nr\r>"), "t&#x9;l&#xA;r&#xD;&gt;");
    // NUL and 0xff pass through unchanged, so escaping does not make every text fit for XML;
    // xml_can_carry tells that. The length is given because the literal starts with a NUL.
    EXPECT_EQ(xml_escape(std::string_view("\0\xff plain", 8)), std::string("\0\xff plain", 8));
}

TEST(XmlCanCarry, UnicodeOfCharactersXmlAllows) {
    struct Case {
        std::string_view text;
        bool carried;
    } cases[] = {
        {"", true},
        {"plain/a&b<c>", true},
        {"t\tl\nr\r", true},
        {"del\x7f", true},
        {"\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", true},  // é, €, an emoji
        {"\xef\xbf\xbd", true},                                   // U+FFFD, the last one allowed below U+10000
        {"\xf4\x8f\xbf\xbf", true},                               // U+10FFFF
        {"a\x01b", false},
        {"\x1f", false},
        {std::string_view("nul\0", 4), false},
        {"\xff", false},
        {"\xc3", false},              // cut short
        {"\xc3(", false},             // not a continuation byte
        {"\xc0\xaf", false},          // overlong "/"
        {"\xed\xa0\x80", false},      // a surrogate
        {"\xef\xbf\xbe", false},      // U+FFFE
        {"\xf4\x90\x80\x80", false},  // past U+10FFFF
    };
    for (const Case& c : cases) EXPECT_EQ(xml_can_carry(c.text), c.carried) << c.text;
}

// Hashes one unbroken string, as a reference for md5_base64.
std::string md5_of(std::string_view bytes) {
    unsigned char digest[16];
    unsigned int size = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_md5(), nullptr);
    std::string out;
    net::Base64Encode({reinterpret_cast<char*>(digest), size}, out);
    return out;
}

TEST(Md5Base64, DigestOfTheBytesInOrder) {
    EXPECT_EQ(md5_base64({}), "1B2M2Y8AsgTpgAmY7PhCfg==");
    // The empty buffer in the middle adds nothing and must not end the walk over the pieces.
    std::string a = "hello ", b = "", c = "world";
    iovec iov[] = {{a.data(), a.size()}, {b.data(), b.size()}, {c.data(), c.size()}};
    const std::string value = md5_base64({iov, 3});
    EXPECT_EQ(value, md5_of("hello world"));
    // 16 bytes make six groups of up to three, each written as four characters: 24 with the
    // padding.
    EXPECT_EQ(value.size(), 24u);
}

}  // namespace
}  // namespace keltan::objstore_from_keltan
