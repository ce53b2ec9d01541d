/*
 * Checks how the client lists a bucket: the query it sends, the entries it hands to the delegate,
 * and when it goes on to another page or gives up. The fixture stores small objects, or a fault
 * rule makes the emulator answer with a page written by the test; list_objects then feeds a Seen,
 * which turns entries into short strings to compare. A caller that passes a marker gets one page
 * per call and finds the next marker in it, empty at the end. With a null marker one call follows
 * the pages itself. Most tests cover both forms of the listing request, version 1 with markers and
 * version 2 with continuation tokens.
 */
#include <string>
#include <vector>

#include "tests/store/zel_client_call.h"

namespace keltan::objstore_from_keltan {
namespace {

using testing::LogCapture;
using zelfs::testing::FaultRule;

// What the delegate saw, one line per entry.
struct Seen {
    std::vector<std::string> lines;
    int stop_at = -1;  // the entry whose call returns -1

    // An object becomes "O l/a 1 Normal t e": kind, key, size, type, t for a time above zero (else
    // 0), and e if there is an ETag. A common prefix gives "P l/d/ 0  0", with two spaces where
    // the type is empty. The stop test compares with the number of entries taken so far, so 0
    // refuses the first entry and -1 matches none.
    int add(const ListObjectsCBParameters& p) {
        if (static_cast<int>(lines.size()) == stop_at) return -1;
        lines.push_back((p.is_common_prefix ? "P " : "O ") + std::string(p.key) + " " + std::to_string(p.size) +
                        " " + std::string(p.type) + (p.mtime > 0 ? " t" : " 0") + (p.etag.empty() ? "" : " e"));
        return 0;
    }
    // The delegate points to this object, so a Seen must stay alive and in place while
    // list_objects runs.
    ListObjectsDelegate delegate() { return ListObjectsDelegate::make<&Seen::add>(this); }
};

class ListingTest : public testing::ClientSuite {
protected:
    void SetUp() override {
        ClientSuite::SetUp();
        ClientOptions o = plain_options();
        // A low limit makes paging show with a handful of keys. It caps a larger max_keys and
        // stands in for one of 0, as the query test checks.
        o.max_list_ret_count = 3;
        make_client(o);
    }
    // ASSERT_EQ returns from this helper alone, which is why it must be void. After a failed
    // upload the calling test goes on, with the failure recorded.
    void put_keys(const std::vector<std::string>& keys) {
        for (const auto& k : keys) {
            std::string data = "x";
            iovec iov{data.data(), 1};
            ObjectUploadOptions none;
            // put_object returns the number of bytes stored, here the single byte of data.
            ASSERT_EQ(client->put_object(k, &iov, 1, none), 1) << k;
        }
    }
    // The query of the last listing request.
    static std::string last_query() {
        // logged has to be kept in a variable because t refers into it. At least one request must
        // have been sent, or back() has nothing to refer to.
        const auto logged = zelsim->requests();
        const std::string& t = logged.back().target;
        const size_t q = t.find('?');
        return q == std::string::npos ? "" : t.substr(q + 1);
    }
};

TEST_F(ListingTest, PagesOfBothVersions) {
    // With the delimiter, l/d/x and l/e/y fold into the prefixes l/d/ and l/e/, which count
    // towards max_keys like objects. Six entries thus make three pages of two. The key with &, <
    // and quotes checks that XML escapes are undone.
    put_keys({"l/a", "l/b", "l/c&<'\"", "l/d/x", "l/e/y", "l/f"});
    for (uint8_t version : {1, 2}) {
        SCOPED_TRACE(int(version));
        ListObjectsParameters params;
        params.version = version;
        params.delimiter = true;
        params.max_keys = 2;
        // One page per call with a marker.
        Seen paged;
        std::string marker;
        std::vector<size_t> page_sizes;
        // The empty marker asks for the first page, and list_objects replaces it with the one for
        // the next page. The loop ends when it comes back empty, and the ASSERT leaves the loop if
        // a call fails.
        do {
            const size_t before = paged.lines.size();
            ASSERT_EQ(client->list_objects("l/", paged.delegate(), params, &marker), 0);
            page_sizes.push_back(paged.lines.size() - before);
        } while (!marker.empty());
        EXPECT_EQ(page_sizes, (std::vector<size_t>{2, 2, 2}));
        // Every page in one call without one; objects before prefixes on each page.
        Seen all;
        ASSERT_EQ(client->list_objects("l/", all.delegate(), params, nullptr), 0);
        // The last page holds l/e/ and l/f. The object is reported first although its key sorts
        // after the prefix, so the order is by key within each kind on a page and not across the
        // two.
        const std::vector<std::string> expected = {"O l/a 1 Normal t e", "O l/b 1 Normal t e",
                                                   "O l/c&<'\" 1 Normal t e", "P l/d/ 0  0",
                                                   "O l/f 1 Normal t e", "P l/e/ 0  0"};
        EXPECT_EQ(all.lines, expected);
        EXPECT_EQ(paged.lines, expected);
    }
}

TEST_F(ListingTest, QueryOnTheWire) {
    put_keys({"q/a b", "q/c"});
    // Parameters go out sorted by name. A max_keys of 5,000 is cut to the limit of 3 and 0 becomes
    // 3; an empty prefix is sent as a bare name. The caller's marker is sent as marker in version
    // 1 and as continuation-token in version 2, where it takes the place of start-after: the last
    // case sets both and sends just the token.
    struct Case {
        const char* name;
        std::string prefix;
        ListObjectsParameters params;
        std::string marker;
        std::string query;
    } cases[] = {
        {"v1", "q/", {1, true, 2, {}}, "", "delimiter=%2F&max-keys=2&prefix=q%2F"},
        {"v1 marker", "q/", {1, false, 5000, {}}, "q/a b", "marker=q%2Fa%20b&max-keys=3&prefix=q%2F"},
        {"v1 default size", "", {1, false, 0, {}}, "", "max-keys=3&prefix"},
        {"v2 start", "q/", {2, false, 2, "q/a"}, "", "list-type=2&max-keys=2&prefix=q%2F&start-after=q%2Fa"},
        {"v2 all", "q/", {2, true, 2, "q/a"}, "cT8=", "continuation-token=cT8%3D&delimiter=%2F&list-type=2&max-keys=2&prefix=q%2F"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        Seen seen;
        std::string marker = c.marker;
        // Passing a marker keeps this to one page, so the last logged request is the one the case
        // describes.
        ASSERT_EQ(client->list_objects(c.prefix, seen.delegate(), c.params, &marker), 0);
        EXPECT_EQ(last_query(), c.query);
    }
}

TEST_F(ListingTest, MalformedPages) {
    const std::string entry =
        "<Contents><Key>k</Key><Size>SIZE</Size><LastModified>DATE</LastModified><ETag>\"e\"</ETag>TYPE</Contents>";
    // Fills the three upper-case placeholders in a copy of entry, so the template can be used
    // again. An empty type leaves the element out altogether.
    auto page = [&](std::string size, std::string date, std::string type) {
        std::string e = entry;
        e.replace(e.find("SIZE"), 4, size);
        e.replace(e.find("DATE"), 4, date);
        e.replace(e.find("TYPE"), 4, type);
        return "<?xml version=\"1.0\"?><ListBucketResult>" + e + "</ListBucketResult>";
    };
    const std::string good_date = "2024-05-01T12:00:03.000Z";
    // The object before the broken prefix is well formed. It reaches the delegate before the call
    // fails, so a result of -1 does not mean that nothing was delivered.
    std::string with_bad_prefix = page("1", good_date, "");
    with_bad_prefix.insert(with_bad_prefix.find("</ListBucketResult>"), "<CommonPrefixes><X/></CommonPrefixes>");
    // A date in another form does not cost the entry: it is listed with mtime 0 and an ERROR line.
    // A missing required field, a missing result element or broken XML fails the call. The first
    // size is 2^50, the largest that is accepted.
    struct Case {
        const char* name;
        std::string body;
        int result;
        std::vector<std::string> seen;
        const char* log;
    } cases[] = {
        {"largest size", page("1125899906842624", good_date, "<Type>Normal</Type>"), 0,
         {"O k 1125899906842624 Normal t e"}, nullptr},
        {"milliseconds", page("1", "2024-05-01T12:00:03.123Z", ""), 0, {"O k 1  0 e"}, "invalid lastmodified time: 2024-05-01T12:00:03.123Z"},
        {"no milliseconds", page("1", "2024-05-01T12:00:03Z", ""), 0, {"O k 1  0 e"}, "invalid lastmodified time: 2024-05-01T12:00:03Z"},
        {"no key", "<ListBucketResult><Contents><Size>1</Size><LastModified>x</LastModified><ETag>e</ETag></Contents></ListBucketResult>",
         -1, {}, "unexpected response: missing required fields"},
        {"prefix without Prefix", with_bad_prefix, -1, {"O k 1  t e"}, "unexpected response: missing required fields"},
        {"no result", "<Other><a>1</a></Other>", -1, {}, "unexpected empty response"},
        {"not xml", "<a><b></a>", -1, {}, "failed to parse xml resp_body"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(zelsim->add_fault(FaultRule("respond").method("GET").count(1).text("body", c.body)), 200);
        Seen seen;
        LogCapture log;
        errno = 0;
        std::string marker;
        // The listing prefix is empty so that the key k lies inside it and is not left out for
        // that reason.
        EXPECT_EQ(client->list_objects("", seen.delegate(), {}, &marker), c.result);
        if (c.result < 0) {
            EXPECT_EQ(errno, EIO);  // the request failed, not what was asked
        }
        EXPECT_EQ(seen.lines, c.seen);
        EXPECT_EQ(marker, "") << "no next marker: the listing ends";
        if (c.log) {
            EXPECT_EQ(log.count(ALOG_ERROR, c.log), 1u) << log.all();
        }
    }
    // The accepted form has exactly .000 for the milliseconds. Noon and three seconds on that day
    // is 19,844 days of 86,400 seconds plus 43,203.
    EXPECT_EQ(get_list_lastmodified("2024-05-01T12:00:03.000Z"), 1714564803);
}

// Entries that cannot be those of the listing asked for are left out, each
// with a WARN naming it, and the rest of the page is listed.
TEST_F(ListingTest, EntriesThatCannotBeTheListingsAreLeftOut) {
    auto object = [](std::string key, std::string size = "1") {
        return "<Contents><Key>" + key + "</Key><Size>" + size +
               "</Size><LastModified>2024-05-01T12:00:03.000Z</LastModified><ETag>e</ETag></Contents>";
    };
    auto common = [](std::string prefix) { return "<CommonPrefixes><Prefix>" + prefix + "</Prefix></CommonPrefixes>"; };
    // The listing is of h/. hxfile shares the h but not the slash, so it lies outside. Sizes from
    // 0 to 2^50 are accepted, which makes 1125899906842625 the first one too large. Where the bad
    // entry is the only one on the page, the delegate sees nothing and the call still succeeds.
    struct Case {
        const char* name;
        std::string entries;
        std::vector<std::string> seen;
        std::string warning;
    } cases[] = {
        {"key twice", object("h/a") + object("h/a") + object("h/b"), {"O h/a 1  t e", "O h/b 1  t e"},
         "left out key h/a, listed twice"},
        {"prefix twice", common("h/d/") + common("h/d/"), {"P h/d/ 0  0"}, "left out prefix h/d/, listed twice"},
        {"key outside", object("hxfile") + object("h/a"), {"O h/a 1  t e"},
         "left out key hxfile, which lies outside it"},
        {"key of a sibling", object("g/zz") + object("h/a"), {"O h/a 1  t e"}, "left out key g/zz"},
        {"prefix outside", common("outside/") + common("h/d/"), {"P h/d/ 0  0"},
         "left out prefix outside/, which lies outside it"},
        {"NUL in a key", object("h/a&#0;b") + object("h/a"), {"O h/a 1  t e"},
         "left out key h/a\\x00b, which holds a NUL"},
        {"size not a number", object("h/a", "abc") + object("h/b"), {"O h/b 1  t e"},
         "left out key h/a, listed with size abc, no size of 0 to 2^50 bytes"},
        {"digits then text", object("h/a", "12abc"), {}, "listed with size 12abc"},
        {"empty size", object("h/a", ""), {}, "listed with size , no size"},
        {"negative size", object("h/a", "-5"), {}, "listed with size -5"},
        {"size past 2^50", object("h/a", "1125899906842625"), {}, "listed with size 1125899906842625"},
        {"size of 2^63-1", object("h/a", "9223372036854775807"), {}, "listed with size 9223372036854775807"},
        {"size past 64 bits", object("h/a", "99999999999999999999"), {}, "listed with size 99999999999999999999"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string body = "<ListBucketResult>" + c.entries + "</ListBucketResult>";
        ASSERT_EQ(zelsim->add_fault(FaultRule("respond").method("GET").count(1).text("body", body)), 200);
        Seen seen;
        LogCapture log;
        std::string marker;
        ListObjectsParameters params;
        // The delimiter is set because some of the pages contain common prefixes.
        params.delimiter = true;
        EXPECT_EQ(client->list_objects("h/", seen.delegate(), params, &marker), 0);
        EXPECT_EQ(seen.lines, c.seen);
        // One WARN for each entry left out: a key listed twice is delivered the first time and
        // reported the second.
        EXPECT_EQ(log.count(ALOG_WARN, c.warning), 1u) << log.all();
    }
}

TEST_F(ListingTest, MarkersDecideThePaging) {
    put_keys({"m/1", "m/2", "m/3", "m/4"});
    // An empty page that names a next marker goes on to the next page.
    ASSERT_EQ(zelsim->add_fault(FaultRule("respond").method("GET").count(1).text(
                  "body", "<ListBucketResult><NextMarker>m/2</NextMarker></ListBucketResult>")),
              200);
    Seen seen;
    // The second request carries m/2 and gets past the used-up rule, so the emulator answers it
    // from the stored keys with those after m/2.
    ASSERT_EQ(client->list_objects("m/", seen.delegate(), {1, false, 2, {}}, nullptr), 0);
    EXPECT_EQ(seen.lines, (std::vector<std::string>{"O m/3 1 Normal t e", "O m/4 1 Normal t e"}));

    // A page that says it is truncated but names no next marker fails the
    // listing in both versions, for a caller that takes every page at once
    // and for one that pages itself: the rest cannot be found.
    for (uint8_t version : {1, 2}) {
        SCOPED_TRACE(int(version));
        for (bool paging : {false, true}) {
            // Four keys and a max_keys of 2 make the first page a truncated one, from which the
            // rule takes the next marker.
            ASSERT_EQ(zelsim->add_fault(FaultRule("missing_next_marker").count(1)), 200);
            LogCapture log;
            Seen cut;
            std::string marker;
            errno = 0;
            EXPECT_EQ(client->list_objects("m/", cut.delegate(), {version, false, 2, {}},
                                           paging ? &marker : nullptr),
                      -1);
            EXPECT_EQ(errno, EIO);
            EXPECT_EQ(marker, "");
            // The text stops after "names no ", so one string serves both versions.
            EXPECT_EQ(log.count(ALOG_ERROR, "listing of prefix m/ is truncated but names no "), 1u)
                << log.all();
        }
    }

    // A delegate that stops on the second page's first entry: no third request.
    const size_t before = zelsim->requests().size();
    Seen stopped;
    // With one key per page, m/1 is taken from the first page and m/2 refused on the second, which
    // accounts for the two requests.
    stopped.stop_at = 1;
    EXPECT_EQ(client->list_objects("m/", stopped.delegate(), {1, false, 1, {}}, nullptr), -1);
    EXPECT_EQ(zelsim->requests().size(), before + 2);
    std::string marker = "kept";
    Seen failing;
    failing.stop_at = 0;
    EXPECT_EQ(client->list_objects("m/", failing.delegate(), {}, &marker), -1);
    // A failed call leaves the caller's marker as it was, so the same page can be asked for again.
    EXPECT_EQ(marker, "kept");
}

// A page that names the very marker or token it was asked with would be
// asked for again for ever: the listing ends with EIO, in both versions, for
// a caller that pages itself and for one that takes every page at once.
TEST_F(ListingTest, APageThatRepeatsItsMarkerEndsTheListing) {
    put_keys({"r/1", "r/2"});
    struct Case {
        uint8_t version;
        const char* page;
    } cases[] = {
        {1, "<ListBucketResult><Contents><Key>r/1</Key><Size>1</Size><LastModified>2024-05-01T12:00:03.000Z"
            "</LastModified><ETag>e</ETag></Contents><NextMarker>r/1</NextMarker></ListBucketResult>"},
        {2, "<ListBucketResult><NextContinuationToken>r/1</NextContinuationToken></ListBucketResult>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        LogCapture log;
        // The first page is asked from the start and names r/1; so does the second.
        ASSERT_EQ(zelsim->add_fault(FaultRule("respond").method("GET").count(2).text("body", c.page)), 200);
        Seen all;
        const size_t before = zelsim->requests().size();
        // The first request carries no marker and is told r/1. The second asks with r/1 and is
        // told r/1 again, which ends the listing. A third request would get past the rule's count
        // of 2 and show in the number of requests.
        EXPECT_EQ(client->list_objects("r/", all.delegate(), {c.version, false, 1, {}}, nullptr), -1);
        EXPECT_EQ(errno, EIO);
        EXPECT_EQ(zelsim->requests().size(), before + 2);
        EXPECT_EQ(log.count(ALOG_ERROR, "listing of prefix r/ does not advance"), 1u);

        ASSERT_EQ(zelsim->add_fault(FaultRule("respond").method("GET").count(1).text("body", c.page)), 200);
        // Here the caller already holds r/1, so a single page that names it is enough to fail, and
        // the marker is left unchanged.
        std::string marker = "r/1";
        Seen one;
        EXPECT_EQ(client->list_objects("r/", one.delegate(), {c.version, false, 1, {}}, &marker), -1);
        EXPECT_EQ(errno, EIO);
        EXPECT_EQ(marker, "r/1");
    }
}

// Pages that lead round in a circle (A names B, B names A) are no more an
// advance than a page that names itself.
TEST_F(ListingTest, PagesThatLeadRoundInACircleEndTheListing) {
    for (uint8_t version : {1, 2}) {
        SCOPED_TRACE(int(version));
        const std::string name = version == 2 ? "NextContinuationToken" : "NextMarker";
        // Three rules of one answer each are used in the order they were added: the start leads to
        // A, A to B, and B back to A.
        for (const char* next : {"A", "B", "A"}) {
            const std::string page = "<ListBucketResult><" + name + ">" + next + "</" + name + "></ListBucketResult>";
            ASSERT_EQ(zelsim->add_fault(FaultRule("respond").method("GET").count(1).text("body", page)), 200);
        }
        LogCapture log;
        Seen all;
        const size_t before = zelsim->requests().size();
        // The third page names A after being asked with B, so comparing a page with just its own
        // marker would miss the repeat. Names from earlier pages have to count too.
        EXPECT_EQ(client->list_objects("c/", all.delegate(), {version, false, 1, {}}, nullptr), -1);
        EXPECT_EQ(errno, EIO);
        EXPECT_EQ(zelsim->requests().size(), before + 3);
        EXPECT_EQ(log.count(ALOG_ERROR, "listing of prefix c/ does not advance: the page after B names A again"), 1u)
            << log.all();
        // If a listing ended early, rules left over would answer the first requests of the next
        // version and upset its sequence.
        zelsim->clear_faults();
    }
}

}  // namespace
}  // namespace keltan::objstore_from_keltan
