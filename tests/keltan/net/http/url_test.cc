#include "keltan/net/http/url.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/keltan/common/alog_test_util.h"

namespace keltan::net::http {
namespace {

struct UrlCase {
    std::string text;
    bool secure;
    uint16_t port;
    std::string host, host_port, path, query, target;
};

class UrlParse : public ::testing::TestWithParam<UrlCase> {};

TEST_P(UrlParse, SplitsIntoParts) {
    const UrlCase& c = GetParam();
    URL url(c.text);
    EXPECT_EQ(url.secure(), c.secure);
    EXPECT_EQ(url.port(), c.port);
    EXPECT_EQ(url.host(), c.host);
    EXPECT_EQ(url.host_port(), c.host_port);
    EXPECT_EQ(url.path(), c.path);
    EXPECT_EQ(url.query(), c.query);
    EXPECT_EQ(url.target(), c.target);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, UrlParse,
    ::testing::Values(UrlCase{"https://h/c?d=e#f", true, 443, "h", "h", "/c", "d=e", "/c?d=e"},
                      UrlCase{"http://h:8080/x", false, 8080, "h", "h:8080", "/x", "", "/x"},
                      UrlCase{"http://h:80/x", false, 80, "h", "h", "/x", "", "/x"},
                      UrlCase{"http://h:443/x", false, 443, "h", "h:443", "/x", "", "/x"},
                      UrlCase{"https://h:443", true, 443, "h", "h", "/", "", "/"},
                      UrlCase{"http://h:/x", false, 80, "h", "h", "/x", "", "/x"},
                      UrlCase{"HTTPS://h/", false, 80, "h", "h", "/", "", "/"},
                      UrlCase{"ftp://h/", false, 80, "h", "h", "/", "", "/"},
                      UrlCase{"http://h/x@y", false, 80, "h", "h", "/x@y", "", "/x@y"},
                      UrlCase{"h/x", false, 80, "h", "h", "/x", "", "/x"},
                      UrlCase{"/x", false, 80, "", "", "/x", "", "/x"},
                      UrlCase{"http://[::1]:8080/", false, 80, "[", "[", "/:1]:8080/", "", "/:1]:8080/"},
                      UrlCase{"http://h:70000/", false, 4464, "h", "h:70000", "/", "", "/"},
                      UrlCase{"http://h", false, 80, "h", "h", "/", "", "/"},
                      UrlCase{"http://h?x=1", false, 80, "h", "h", "/", "x=1", "/?x=1"},
                      UrlCase{"", false, 80, "", "", "/", "", "/"}));

TEST(Url, UserInformation) {
    URL both("http://alice:s3cret@h:81/p");
    EXPECT_EQ(both.user(), "alice");
    EXPECT_EQ(both.password(), "s3cret");
    EXPECT_EQ(both.host(), "h");
    EXPECT_EQ(both.host_port(), "h:81");
    EXPECT_EQ(both.path(), "/p");

    URL user_only("http://alice@h/p");
    EXPECT_EQ(user_only.user(), "alice");
    EXPECT_EQ(user_only.password(), "");
    EXPECT_EQ(user_only.host(), "h");

    URL none("http://h/x@y");
    EXPECT_EQ(none.user(), "");
    EXPECT_EQ(none.password(), "");
}

TEST(Url, LoggedTextNeverShowsThePassword) {
    CaptureLogOutput out;
    ScopedLogger debug(default_logger, &out, ALOG_DEBUG);
    URL with_password("http://alice:s3cret@proxy:3128/");
    URL user_only("http://bob@proxy/");
    std::string all;
    for (auto& line : out.texts()) all += line;
    EXPECT_EQ(all.find("s3cret"), std::string::npos) << all;
    EXPECT_NE(all.find("[url=http://alice:***@proxy:3128/]"), std::string::npos) << all;
    EXPECT_NE(all.find("[url=http://bob@proxy/]"), std::string::npos) << all;
}

TEST(Url, ParsingAgainForgetsThePreviousText) {
    URL url("http://alice:pw@h");  // target "/" lives in the URL's own buffer
    url.from_string("https://other:8443/a?b");
    EXPECT_EQ(url.user(), "");
    EXPECT_EQ(url.password(), "");
    EXPECT_EQ(url.host_port(), "other:8443");
    EXPECT_EQ(url.target(), "/a?b");
    EXPECT_EQ(url.query(), "b");
}

TEST(Url, TextBeyondTheSpansIsRefused) {
    std::string text = "http://h/" + std::string(URL::kMaxTextSize, 'a');
    URL url(text);
    EXPECT_EQ(url.host(), "");
    EXPECT_EQ(url.target(), "/");

    std::string longest = "?" + std::string(URL::kMaxTextSize - 1, 'a');
    URL fits(longest);
    EXPECT_EQ(fits.target().size(), URL::kMaxTextSize + 1);
    EXPECT_EQ(fits.query().size(), URL::kMaxTextSize - 1);
}

TEST(UrlEscape, EncodesAllButUnreserved) {
    EXPECT_EQ(url_escape("a:b/c~", false), "a%3Ab/c~");
    EXPECT_EQ(url_escape("a:b/c~", true), "a%3Ab%2Fc~");
    EXPECT_EQ(url_escape("a b", false), "a%20b");
    EXPECT_EQ(url_escape("\xE9", false), "%E9");
    EXPECT_EQ(url_escape(std::string("A-z.0_9\0", 8), false), "A-z.0_9%00");
}

TEST(UrlUnescape, DecodesAndKeepsBrokenEscapes) {
    struct {
        std::string in, out;
    } cases[] = {
        {"a%3Ab%2Fc", "a:b/c"}, {"a+b", "a b"},         {"%4", "%4"},
        {"a%", "a%"},           {"%zz", "%zz"},         {"%4z", "%4z"},
        {"%z4", "%z4"},         {"%e9%E9", "\xE9\xE9"}, {"%00", std::string("\0", 1)},
    };
    for (auto& c : cases) EXPECT_EQ(url_unescape(c.in), c.out) << c.in;
}

TEST(UrlUnescape, RoundTripsEveryByte) {
    std::string all;
    for (int c = 0; c < 256; ++c) all += static_cast<char>(c);
    EXPECT_EQ(url_unescape(url_escape(all, true)), all);
}

}  // namespace
}  // namespace keltan::net::http
