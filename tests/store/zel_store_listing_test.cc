// ZelStore: directory pages, emptiness and descendants.

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "tests/store/zel_store_suite.h"

namespace ZelFileSystem {
namespace {

using testing::FaultRule;
using testing::LogCapture;

// One entry as "name type size", with "t" when it has a time and "e" when it has an ETag.
std::string describe(const ObjDirent& e) {
    // The type prints as its number: in Linux's dirent.h 8 is DT_REG, 10 is DT_LNK and 4 is
    // DT_DIR. A 3-byte file f with a time and an ETag reads "f 8 3 t e", a directory without
    // either "sub 4 0".
    return std::string(e.name, e.name_len) + " " + std::to_string(int(e.type)) + " " + std::to_string(e.size) +
           (e.mtime.tv_sec > 0 ? " t" : "") + (e.etag.empty() ? "" : " e");
}

class ZelStoreListingTest : public testing::ZelStoreLayoutTest {
protected:
    // Every page of the directory; the page sizes in `pages` when given.
    int list_all(ZelStore* s, const std::string& path, std::vector<ObjDirent>& entries,
                 std::vector<size_t>* pages = nullptr) {
        // An empty marker asks for the first page. list_dir replaces it with the place to go on
        // from, and an empty one after a call means the listing is done, so the call has to come
        // before the test of the loop.
        std::string marker;
        do {
            // list_dir appends to entries, so the size of a page is the growth over this count.
            const size_t before = entries.size();
            if (int r = on([&] { return s->list_dir(path, entries, &marker); }); r < 0) return r;
            if (pages) pages->push_back(entries.size() - before);
        } while (!marker.empty());
        return 0;
    }
    std::vector<std::string> described(const std::vector<ObjDirent>& entries) {
        std::vector<std::string> out;
        for (const auto& e : entries) out.push_back(describe(e));
        return out;
    }
};

TEST_P(ZelStoreListingTest, EntriesOfADirectory) {
    ZelStore* s = store();
    // Link targets are stored with the bucket prefix and its slash, so a link seeded behind the
    // store's back must carry them too.
    const std::string prefix = GetParam().prefix.empty() ? "" : GetParam().prefix + "/";
    // 255 bytes is the longest name that becomes an entry; 256 is one too many.
    const std::string name255(255, 'n'), name256(256, 'm');
    put(key("d/"), "");
    put(key("d/f"), "123");
    put(key("d/sub/x"));
    // Grouped at the next slash, this key would give a directory named "..", and d/. below would
    // give a file named ".". Neither may reach a caller that reads directory entries, so both are
    // dropped with a warning.
    put(key("d/../x"));
    put(key("d/."));
    put(key("d/" + name255));
    put(key("d/" + name256));
    put_link(key("d/l"), prefix + "0123456789");
    put(key("dx"));  // beside the directory, not in it

    std::vector<ObjDirent> entries;
    LogCapture log;
    ASSERT_EQ(list_all(s, "/d", entries), 0);
    // Objects come ahead of subdirectories here. The link's 13 is the 10 bytes after the prefix
    // plus 3 for one "../", as /d lies one level below the root. sub is derived from the key
    // d/sub/x, so it has no time or ETag.
    const std::vector<std::string> expected = {"f 8 3 t e", "l 10 13 t e", name255 + " 8 1 t e", "sub 4 0"};
    EXPECT_EQ(described(entries), expected);
    for (const auto& e : entries) {
        EXPECT_EQ(e.name[e.name_len], '\0');
        EXPECT_EQ(e.mtime.tv_nsec, 0);
        EXPECT_EQ(e.mode, 0u);
    }
    const std::string k = key("d/");
    EXPECT_EQ(log.count(ALOG_WARN, "skipped dir obj " + k + "../ in list results under prefix " + k), 1u);
    EXPECT_EQ(log.count(ALOG_WARN, "skipped file obj " + k + ". in list results under prefix " + k), 1u);
    EXPECT_EQ(log.count(ALOG_WARN, "skipped file obj " + k + name256 + " in list results under prefix " + k), 1u);
    // The directory's own object goes without a word.
    EXPECT_EQ(log.count(ALOG_WARN, "skipped"), 3u);

    // A trailing "/" names the same directory; without links a link is a file.
    std::vector<ObjDirent> again;
    ASSERT_EQ(list_all(store(false), "/d/", again), 0);
    ASSERT_EQ(again.size(), entries.size());
    // With links off the size is the stored one, prefix included: under p/q that is 4 + 10 = 14.
    EXPECT_EQ(describe(again[1]), "l 8 " + std::to_string(prefix.size() + 10) + " t e");
}

TEST_P(ZelStoreListingTest, RootAndLinkDepth) {
    ZelStore* s = store();
    const std::string prefix = GetParam().prefix.empty() ? "" : GetParam().prefix + "/";
    put_link(key("l"), prefix + "0123456789");
    put_link(key("a/b/l"), prefix + "0123456789");
    std::vector<ObjDirent> root, deep;
    ASSERT_EQ(list_all(s, "/", root), 0);
    // A link at the root needs no "../", so its size stays 10. In /a/b, two levels down, it
    // becomes 10 + 2 * 3 = 16.
    EXPECT_EQ(described(root), (std::vector<std::string>{"l 10 10 t e", "a 4 0"}));
    ASSERT_EQ(list_all(s, "/a/b", deep), 0);
    EXPECT_EQ(described(deep), (std::vector<std::string>{"l 10 16 t e"}));
}

TEST_P(ZelStoreListingTest, PagesFollowTheMarker) {
    ObjStoreOptions o = options(GetParam().prefix, GetParam().v2);
    o.max_list_ret_count = 2;
    ZelStore* s = make_store(o);
    // c/x and e/y are listed as the directories c and e, so there are five entries, and pages of
    // two give 2, 2 and 1.
    for (std::string n : {"a", "b", "c/x", "d", "e/y"}) put(key("d/" + n));
    std::vector<ObjDirent> entries;
    std::vector<size_t> pages;
    ASSERT_EQ(list_all(s, "/d", entries, &pages), 0);
    EXPECT_EQ(pages, (std::vector<size_t>{2, 2, 1}));
    std::vector<std::string> names;
    for (const auto& e : entries) names.emplace_back(e.name);
    // Objects may come ahead of directories within a page, so the order of arrival need not be key
    // order. Sorting leaves the check to what matters: no name lost or doubled where pages meet.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c", "d", "e"}));
    // Room for one page is made before the first.
    std::vector<ObjDirent> fresh;
    std::string marker;
    ASSERT_EQ(on([&] { return s->list_dir("/d", fresh, &marker); }), 0);
    EXPECT_GE(fresh.capacity(), 2u);
    EXPECT_FALSE(marker.empty());
}

TEST_P(ZelStoreListingTest, ListingFailureKeepsEarlierEntries) {
    ObjStoreOptions o = options(GetParam().prefix, GetParam().v2);
    o.max_list_ret_count = 2;
    ZelStore* s = make_store(o);
    for (std::string n : {"a", "b", "c"}) put(key("d/" + n));
    std::vector<ObjDirent> entries;
    std::string marker;
    ASSERT_EQ(on([&] { return s->list_dir("/d", entries, &marker); }), 0);
    // count(1) limits the fault to the next GET, which is the request for the second page.
    // add_fault returns an HTTP status, so 200 means the rule is in place.
    ASSERT_EQ(zelsim->add_fault(FaultRule("error").method("GET").count(1).number("status", 403).text(
                  "code", "AccessDenied")),
              200);
    EXPECT_EQ(on([&] { return s->list_dir("/d", entries, &marker); }), -EACCES);
    EXPECT_EQ(entries.size(), 2u);
}

TEST_P(ZelStoreListingTest, Emptiness) {
    ZelStore* s = store();
    put(key("own/"), "");
    put(key("full/"), "");
    put(key("full/x"));
    put(key("noobj/x"));
    put(key("nested/"), "");
    put(key("nested/sub/"), "");
    // A directory's own object does not count as content, but the object of a subdirectory does,
    // so /nested is not empty. /missing is reported as empty with result 0: the call does not tell
    // a missing directory from an empty one.
    const struct {
        std::string path;
        bool empty;
    } cases[] = {
        {"/own", true}, {"/own/", true},    {"/full", false}, {"/noobj", false},
        {"/nested", false}, {"/nested/sub", true}, {"/missing", true},
    };
    for (const auto& c : cases) {
        // Starts as the opposite of the expected answer, so a call that leaves the output alone
        // fails the check.
        bool empty = !c.empty;
        EXPECT_EQ(on([&] { return s->is_dir_empty(c.path, empty); }), 0) << c.path;
        EXPECT_EQ(empty, c.empty) << c.path;
    }
    ASSERT_EQ(zelsim->add_fault(FaultRule("error").method("GET").count(1).number("status", 403).text(
                  "code", "AccessDenied")),
              200);
    bool empty = false;
    EXPECT_EQ(on([&] { return s->is_dir_empty("/full", empty); }), -EACCES);
}

TEST_P(ZelStoreListingTest, Descendants) {
    ObjStoreOptions o = options(GetParam().prefix, GetParam().v2);
    o.max_list_ret_count = 2;  // every page is walked
    ZelStore* s = make_store(o);
    for (std::string k : {"t/", "t/a", "t/b/", "t/b/c", "t/b/d/e", "t/f", "u/x"}) put(key(k), "");
    put(key("n/a"));
    put(key("n/b"));
    put(key("n/c"));

    // The name already present shows that results are appended and the vector is not cleared.
    std::vector<std::string> names = {"kept"};
    bool has_dir = false;
    ASSERT_EQ(on([&] { return s->list_dir_descendants("/t", names, nullptr, &has_dir); }), 0);
    // Names are relative to the directory and cover the whole tree below it. b/ keeps its slash,
    // which is what makes has_dir true; t/ itself is left out.
    EXPECT_EQ(names, (std::vector<std::string>{"kept", "a", "b/", "b/c", "b/d/e", "f"}));
    EXPECT_TRUE(has_dir);

    // Stopped on the third call: two names, success.
    names.clear();
    // Set to true beforehand, so the false expected below must have been written by the call.
    has_dir = true;
    int calls = 0;
    // The callback returns true for calls 1 and 2 and false for call 3, so c is not added although
    // it exists. Stopping this way is not an error.
    ASSERT_EQ(on([&] { return s->list_dir_descendants("/n", names, [&] { return ++calls < 3; }, &has_dir); }), 0);
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
    EXPECT_FALSE(has_dir);
    EXPECT_EQ(calls, 3);

    names.clear();
    ASSERT_EQ(on([&] { return s->list_dir_descendants("/t/", names, [] { return true; }, nullptr); }), 0);
    EXPECT_EQ(names.size(), 5u);
    ASSERT_EQ(zelsim->add_fault(FaultRule("error").method("GET").count(1).number("status", 403).text(
                  "code", "AccessDenied")),
              200);
    EXPECT_EQ(on([&] { return s->list_dir_descendants("/t", names, nullptr, nullptr); }), -EACCES);
}

// Every walk over listing pages (emptiness before rmdir, the descendants of
// a directory rename, directory pages) ends with EIO on a page that names
// the marker it was asked with, instead of asking for it again for ever.
TEST_P(ZelStoreListingTest, APageThatRepeatsItsMarkerFailsEveryWalk) {
    ZelStore* s = store();
    const std::string marker = key("loop/x");
    // The body names the marker in both the v1 and the v2 element, so one page serves either
    // listing version.
    const std::string page = "<ListBucketResult><NextMarker>" + marker + "</NextMarker><NextContinuationToken>" +
                             marker + "</NextContinuationToken></ListBucketResult>";
    // The first page is asked from the start and names the marker; so does the second.
    auto repeat = [&](int pages) {
        return zelsim->add_fault(FaultRule("respond").method("GET").count(pages).text("body", page));
    };
    // Two pages are needed: the first request carries no marker, so being sent to loop/x is
    // progress. The second asks from loop/x and is sent to loop/x again, which is the repeat.
    ASSERT_EQ(repeat(2), 200);
    bool empty = false;
    EXPECT_EQ(on([&] { return s->is_dir_empty("/loop", empty); }), -EIO);
    ASSERT_EQ(repeat(2), 200);
    std::vector<std::string> names;
    EXPECT_EQ(on([&] { return s->list_dir_descendants("/loop", names, nullptr, nullptr); }), -EIO);
    ASSERT_EQ(repeat(1), 200);
    std::vector<ObjDirent> entries;
    // This walk starts at the marker itself, so a single page already repeats it.
    std::string from = marker;
    EXPECT_EQ(on([&] { return s->list_dir("/loop", entries, &from); }), -EIO);
}

INSTANTIATE_TEST_SUITE_P(Layouts, ZelStoreListingTest, testing::kLayouts, testing::layout_name);

}  // namespace
}  // namespace ZelFileSystem
