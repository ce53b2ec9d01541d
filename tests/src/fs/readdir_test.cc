// Directory handles and listing over real stores and the emulator: offsets,
// pages, continued and backward listings, local entries, and the inodes and
// lookups that readdirplus hands out.

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "src/common/fuse_api.h"
#include "src/common/zelfs_log.h"
#include "tests/src/fs/fs_log_capture.h"
#include "tests/src/fs/zelsim_fs_fixture.h"

namespace ZelFileSystem {
namespace {

using testing::TreeFs;

// What one readdir reply holds; `room` entries fit into its buffer.
struct Reply {
    // One delivered entry; `next` is the offset from which a later call goes on behind it.
    struct Entry {
        uint64_t ino;
        std::string name;
        struct stat st;
        off_t next;
    };
    explicit Reply(size_t room = SIZE_MAX) : room(room) {}
    static int fill(void* ctx, uint64_t ino, const char* name, const struct stat* st, off_t next) {
        auto* reply = static_cast<Reply*>(ctx);
        // The refused entry is not stored, so the listing has to offer it again at the same offset
        // in the next call.
        if (reply->entries.size() >= reply->room) return -ENOSPC;
        // Name and attributes are copied, so a reply can be examined after the call that filled
        // it.
        reply->entries.push_back({ino, name, *st, next});
        return 0;
    }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& e : entries) out.push_back(e.name);
        return out;
    }
    size_t room;
    std::vector<Entry> entries;
};

// A directory opened on a file system over the emulator.
class OpenDir {
public:
    OpenDir(TreeFs& fs, uint64_t nodeid) : fs_(fs), nodeid_(nodeid) {
        fuse_file_info fi{};
        result = fs.opendir(nodeid, &fi);
        fh_ = fi.fh;
    }
    ~OpenDir() { close(); }
    void close() {
        // A handle of 0 counts as none. Clearing it below lets a test close early without the
        // destructor releasing the same handle again.
        if (fh_) fs_.releasedir(nodeid_, fh_);
        fh_ = 0;
    }

    // One readdir call from `off`; `interrupted` answers the probe.
    int read(off_t off, Reply& reply, bool plus, bool interrupted = false) {
        // The lambda captures nothing, so it converts to a plain function pointer; the flag
        // reaches it through the context pointer, which stays valid for the length of this call.
        auto probe = [](void* ctx) { return int(*static_cast<bool*>(ctx)); };
        return fs_.readdir(nodeid_, off, fh_, &Reply::fill, &reply, probe, plus, &interrupted);
    }
    // Reads on as the kernel does, `room` entries per call, until a reply
    // comes back empty; every entry in order.
    std::vector<Reply::Entry> read_all(bool plus, size_t room = SIZE_MAX, off_t off = 0) {
        std::vector<Reply::Entry> all;
        // Bounded, so that a listing whose offsets stop advancing ends in a failed comparison and
        // not in an endless loop.
        for (int calls = 0; calls < 1000; ++calls) {
            Reply reply(room);
            const int r = read(off, reply, plus);
            // -ENOSPC is the ordinary answer when `room` cuts a reply short; the entries that did
            // fit are still good.
            EXPECT_TRUE(r == 0 || r == -ENOSPC) << r;
            if (reply.entries.empty()) break;
            all.insert(all.end(), reply.entries.begin(), reply.entries.end());
            // Taken from the last delivered entry, since the handle and not the caller defines how
            // offsets grow.
            off = reply.entries.back().next;
        }
        return all;
    }

    int result = 0;

private:
    TreeFs& fs_;
    uint64_t nodeid_;
    uint64_t fh_ = 0;
};

std::vector<std::string> names(const std::vector<Reply::Entry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.name);
    return out;
}

// "f00" ... for n files.
std::vector<std::string> numbered(int n) {
    std::vector<std::string> out;
    // Padded to two digits so that, up to n = 100, byte order and number order agree. Tests can
    // then compare a listing with this vector directly.
    for (int i = 0; i < n; ++i) out.push_back(std::string(i < 10 ? "f0" : "f") + std::to_string(i));
    return out;
}

// The listing requests that ask for a first page: those without a marker.
size_t listings_from_the_start(const std::vector<testing::BucketRequest>& gets) {
    size_t n = 0;
    for (const auto& r : gets) {
        // The key of a listing request carries its query. Both ways of continuing a listing are
        // looked for, so a follow-up page is not taken for a first one.
        const bool listing = r.key.find("prefix=") != std::string::npos;
        const bool marked = r.key.find("marker=") != std::string::npos ||
                            r.key.find("continuation-token=") != std::string::npos;
        n += listing && !marked ? 1 : 0;
    }
    return n;
}

bool captured(CaptureLogOutput& capture, std::string_view text) {
    for (const auto& line : capture.texts()) {
        if (line.find(text) != std::string::npos) return true;
    }
    return false;
}

// The paging tests pass 3 here and again as the last argument of make_fs, so that about a dozen
// files already span several pages.
ZelFsOptions fs_options(int32_t tail = 100) {
    ZelFsOptions o;
    o.max_list_ret_count = tail;
    return o;
}

class ReaddirTest : public testing::ZelsimFsTest {
protected:
    // Puts every key under "d/" and looks "d" up; its nodeid.
    uint64_t seed_dir(const std::vector<std::string>& names, const std::string& data = "x") {
        // Nothing creates an object for "d" itself: it exists as the prefix of these keys, so they
        // have to be stored before the lookup.
        for (const auto& n : names) put("d/" + n, data);
        return nodeid(kMountPointNodeId, "d");
    }
};

TEST_F(ReaddirTest, AnEmptyDirectoryHasOnlyItsDots) {
    TreeFs& fs = make_fs(fs_options());
    // An object named like the directory makes it exist without content. It must not turn up in
    // its own listing.
    put("e/");
    const uint64_t e = nodeid(kMountPointNodeId, "e");
    for (bool plus : {false, true}) {
        SCOPED_TRACE(plus ? "plus" : "plain");
        OpenDir dir(fs, e);
        ASSERT_EQ(dir.result, 0);
        Reply reply;
        ASSERT_EQ(dir.read(0, reply, plus), 0);
        ASSERT_EQ(reply.names(), (std::vector<std::string>{".", ".."}));
        EXPECT_EQ(reply.entries[0].ino, e);
        // The dots take offsets 0 and 1, so the first real entry of a directory is at offset 2.
        EXPECT_EQ(reply.entries[0].next, 1);
        EXPECT_EQ(reply.entries[1].ino, kMountPointNodeId);
        EXPECT_EQ(reply.entries[1].next, 2);
        EXPECT_TRUE(S_ISDIR(reply.entries[1].st.st_mode));
        Reply past;
        // Offset 2 is where this listing ends. 3 lies beyond anything that was handed out and is
        // refused, not taken for the end.
        EXPECT_EQ(dir.read(3, past, plus), -EINVAL);
        EXPECT_TRUE(past.entries.empty());
    }

    // A buffer that takes only "." answers ENOSPC; offset 1 goes on from "..".
    OpenDir dir(fs, e);
    Reply one(1);
    EXPECT_EQ(dir.read(0, one, false), -ENOSPC);
    EXPECT_EQ(one.names(), (std::vector<std::string>{"."}));
    Reply rest;
    EXPECT_EQ(dir.read(1, rest, false), 0);
    EXPECT_EQ(rest.names(), (std::vector<std::string>{".."}));
}

TEST_F(ReaddirTest, TheRootListsTheBucket) {
    TreeFs& fs = make_fs(fs_options());
    put("a");
    put("b/c");
    for (bool plus : {false, true}) {
        SCOPED_TRACE(plus ? "plus" : "plain");
        OpenDir dir(fs, kMountPointNodeId);
        ASSERT_EQ(dir.result, 0);
        const auto all = dir.read_all(plus);
        // "b" has no object of its own; it is listed because the key "b/c" makes it a directory.
        ASSERT_EQ(names(all), (std::vector<std::string>{".", "..", "a", "b"}));
        EXPECT_EQ(all[0].ino, kMountPointNodeId);
        // The root has no parent within the file system, so its ".." names the root itself.
        EXPECT_EQ(all[1].ino, kMountPointNodeId);
        EXPECT_TRUE(S_ISDIR(all[3].st.st_mode));
    }
    uint64_t b = 0;
    ASSERT_EQ(lookup(kMountPointNodeId, "b", &b), 0);
    // The lookup counted by readdirplus outlives the directory handle, while the plain pass added
    // none.
    EXPECT_EQ(fs.find(b)->lookup_cnt, 2u);  // one from readdirplus, one now
}

TEST_F(ReaddirTest, PagesFollowEachOtherAndACutListingAsksNothingMore) {
    TreeFs& fs = make_fs(fs_options(3), 2, 3);
    const auto files = numbered(10);
    put("d/sub/x");
    const uint64_t d = seed_dir(files, "abcd");
    std::vector<std::string> want = {".", ".."};
    want.insert(want.end(), files.begin(), files.end());
    // Sorts behind "f09", so the subdirectory comes last in the listing.
    want.push_back("sub");

    size_t whole_listing_requests = 0;
    // The unlimited reply has to come first, as its request count is the measure for the others.
    // Rooms of 4 and 3 cut the listing at different places within and between pages, and a cut
    // must not cost another request.
    for (size_t room : {SIZE_MAX, size_t(4), size_t(3)}) {
        SCOPED_TRACE(room);
        OpenDir dir(fs, d);
        const size_t mark = request_mark();
        const auto all = dir.read_all(false, room);
        EXPECT_EQ(names(all), want);
        const size_t requests = requests_after(mark).size();
        if (room == SIZE_MAX) whole_listing_requests = requests;
        EXPECT_EQ(requests, whole_listing_requests);
        for (size_t i = 2; i < all.size(); ++i) {
            // A plain listing has no nodeid to give for these entries and reports all ones in both
            // places.
            EXPECT_EQ(all[i].ino, ~uint64_t{0});
            EXPECT_EQ(all[i].st.st_ino, ~uint64_t{0});
            // An entry's position is its offset: all[2] is "f00", delivered from offset 2 and
            // followed by offset 3.
            EXPECT_EQ(all[i].next, off_t(i + 1));
        }
        EXPECT_EQ(all[2].st.st_mode, S_IFREG | 0644u);
        EXPECT_EQ(all[2].st.st_size, 4);
        EXPECT_EQ(all.back().st.st_mode, S_IFDIR | 0755u);
    }
    EXPECT_GE(whole_listing_requests, 4u);  // eleven entries in pages of three
}

// A listing's pages follow one another on one kept-alive connection, as a
// client fetching them in turn would, rather than opening one per page on
// the store executors in turn.
TEST_F(ReaddirTest, ThePagesOfOneListingComeOverOneConnection) {
    TreeFs& fs = make_fs(fs_options(3), 4, 3);
    const uint64_t d = seed_dir(numbered(12));
    for (bool plus : {false, true}) {
        SCOPED_TRACE(plus ? "plus" : "plain");
        OpenDir dir(fs, d);
        const size_t mark = request_mark();
        // Two dots and twelve files. The listing must be complete before the connections of its
        // pages are worth comparing.
        ASSERT_EQ(dir.read_all(plus).size(), 2u + 12u);
        const auto pages = requests_after(mark, "GET");
        ASSERT_GE(pages.size(), 4u);  // twelve entries in pages of three
        // Compared with the first page's peer, so a single page fetched over another connection
        // fails the test and is named by its key.
        for (const auto& page : pages) EXPECT_EQ(page.peer, pages.front().peer) << page.key;
    }
}

TEST_F(ReaddirTest, BackwardStepsWithinTheKeptEntriesAskNothing) {
    TreeFs& fs = make_fs(fs_options(3), 2, 3);
    const auto files = numbered(12);
    const uint64_t d = seed_dir(files);
    OpenDir dir(fs, d);
    // f00..f04 delivered: the current page holds f03..f05, the kept tail f00..f02.
    Reply first(7);
    // ".", ".." and five files fill the seven places, and "f05" is refused.
    ASSERT_EQ(dir.read(0, first, false), -ENOSPC);
    ASSERT_EQ(first.entries.back().name, "f04");

    // One backward read and what it should cost. File fNN is at offset 2 + NN, and the log lines
    // count without the two dots: offset 6 is "Jump backwards to 4".
    struct Step {
        const char* what;
        off_t off;
        size_t room;
        const char* want_first;
        const char* line;  // null: no re-listing either
        bool relists;      // asks for the listing's first page again
    };
    // The steps build on each other. After the second has delivered f01, offset 4 simply continues
    // with f02, so the third logs nothing. Its five entries f02..f06 move the handle on to the
    // next page, which pushes f01 out of the kept tail and makes the fourth step list again.
    const std::vector<Step> steps = {
        {"within the page", 2 + 4, 1, "f04", "[cur_list_res] Jump backwards to 4", false},
        {"into the kept tail", 2 + 1, 1, "f01", "[last_response] Jump backwards to 1", false},
        {"on into the next page", 2 + 2, 5, "f02", nullptr, false},
        // The current page holds f06..f08 and the tail f03..f05.
        {"too far back", 2 + 1, 1, "f01", "readdir out of order!", true},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.what);
        CaptureLogOutput capture;
        const size_t mark = request_mark();
        Reply reply(s.room);
        {
            testing::ScopedProgramLog scoped{&capture};
            // Each step stops before the end of the listing, so each one reports a full buffer.
            EXPECT_EQ(dir.read(s.off, reply, false), -ENOSPC);
        }
        ASSERT_EQ(reply.entries.size(), s.room);
        EXPECT_EQ(reply.entries[0].name, s.want_first);
        EXPECT_EQ(reply.entries[0].next, s.off + 1);
        if (s.line) {
            EXPECT_TRUE(captured(capture, s.line));
        } else {
            // A step without an expected line must at least not have started over.
            EXPECT_FALSE(captured(capture, "readdir out of order!"));
        }
        // The page after the current one is fetched in the background,
        // whenever it is: only a listing from the start tells a re-listing.
        EXPECT_EQ(listings_from_the_start(requests_after(mark, "GET")), s.relists ? 1u : 0u);
    }
    // Continuing from there yields the rest of the listing exactly once.
    const auto rest = dir.read_all(false, 3, 2 + 2);
    std::vector<std::string> want(files.begin() + 2, files.end());
    EXPECT_EQ(names(rest), want);
}

TEST_F(ReaddirTest, AListingThatCannotGoOnSaysWhy) {
    TreeFs& fs = make_fs(fs_options(3), 2, 3);
    const uint64_t d = seed_dir(numbered(12));
    {
        OpenDir dir(fs, d);
        Reply head(10);  // f00..f07: the tail kept holds f03..f05
        ASSERT_EQ(dir.read(0, head, false), -ENOSPC);
        CaptureLogOutput capture;
        Reply reply;
        {
            testing::ScopedProgramLog scoped{&capture};
            // Offset 3 asks for f01, which is neither in the current page nor in the tail. The
            // call has to list from the start again, and the probe that reports an interrupt ends
            // it before any entry is delivered.
            EXPECT_EQ(dir.read(2 + 1, reply, false, true), -EINTR);
        }
        EXPECT_TRUE(captured(capture, "readdir interrupted! path: /d, current offset: 2"));
        EXPECT_TRUE(reply.entries.empty());
    }
    // A failed page fetch is the call's answer; the next call tries again.
    OpenDir dir(fs, d);
    // Set after the directory was opened, so it is the page fetch that meets the error and not
    // opendir.
    ASSERT_EQ(zelsim->add_fault(zelfs::testing::FaultRule("error").method("GET").number("status", 503)), 200);
    Reply failed;
    const int r = dir.read(0, failed, true);
    EXPECT_LT(r, 0);
    // -ENOSPC would look like a full buffer, and a reader such as read_all would take the failure
    // for the end of the listing.
    EXPECT_NE(r, -ENOSPC);
    ASSERT_EQ(zelsim->clear_faults(), 200);
    // Read through the same handle from offset 0: the failed fetch must leave nothing behind that
    // hides or repeats an entry.
    EXPECT_EQ(names(dir.read_all(true)).size(), 2u + 12u);
}

TEST_F(ReaddirTest, ADirectoryMovedAfterOpendirIsStale) {
    TreeFs& fs = make_fs(fs_options());
    const uint64_t d = seed_dir({"a"});
    OpenDir dir(fs, d);
    Reply before;
    // Reads to the end, so "a" has already been fetched when the directory moves.
    ASSERT_EQ(dir.read(0, before, false), 0);
    fs.rename_in_place(fs.find(d), "moved");
    // Offset 2 is the entry "a" and offset 3 the end of the listing. Both are refused, so neither
    // fetched entries nor a known end are served for a directory that has moved.
    for (off_t off : {2, 3}) {
        Reply reply;
        EXPECT_EQ(dir.read(off, reply, false), -ESTALE);
        EXPECT_EQ(dir.read(off, reply, true), -ESTALE);
    }
}

TEST_F(ReaddirTest, ReaddirplusCountsOneLookupPerDeliveredEntry) {
    TreeFs& fs = make_fs(fs_options(3), 2, 3);
    const auto files = numbered(8);
    put("d/sub/x");
    const uint64_t d = seed_dir(files, "xyz");
    // Gives this one file a count of its own beforehand, to show that the listing adds to a count
    // and does not set it.
    const uint64_t known = nodeid(d, "f03");  // one lookup before the listing

    {
        OpenDir dir(fs, d);
        // With room for two, entries are regularly refused and offered again in the next call.
        // That must not count their lookup twice.
        const auto all = dir.read_all(true, 2);
        ASSERT_EQ(all.size(), 2 + files.size() + 1);
        for (size_t i = 2; i < all.size(); ++i) {
            SCOPED_TRACE(all[i].name);
            Inode* inode = fs.find(all[i].ino);
            ASSERT_NE(inode, nullptr);
            EXPECT_EQ(inode->name, all[i].name);
            EXPECT_EQ(all[i].st.st_ino, all[i].ino);
            EXPECT_EQ(inode->lookup_cnt, inode->nodeid == known ? 2u : 1u);
        }
        EXPECT_EQ(all.back().name, "sub");
        EXPECT_TRUE(S_ISDIR(all.back().st.st_mode));
        EXPECT_EQ(all[2].st.st_size, 3);
        // Closing takes nothing back from delivered entries: their lookups now belong to the
        // kernel and end with its forget.
        dir.close();
        for (size_t i = 2; i < all.size(); ++i) {
            EXPECT_EQ(fs.find(all[i].ino)->lookup_cnt, all[i].ino == known ? 2u : 1u);
        }
    }
}

TEST_F(ReaddirTest, LookupsOfEntriesNeverDeliveredGoBackAtReleasedir) {
    TreeFs& fs = make_fs(fs_options(3), 2, 3);
    const uint64_t d = seed_dir(numbered(6));
    const uint64_t known = nodeid(d, "f01");
    OpenDir dir(fs, d);
    // ".", ".." and f00: the whole first page got inodes and lookups.
    Reply reply(3);
    // Inodes are made for a page when it is fetched, not when an entry is delivered: f01 and f02
    // have their lookups although the buffer was full after f00.
    ASSERT_EQ(dir.read(0, reply, true), -ENOSPC);
    const uint64_t delivered = reply.entries[2].ino;
    Inode* undelivered = static_cast<DirInode*>(fs.find(d))->find_child_node("f02");
    ASSERT_NE(undelivered, nullptr);
    // Saved now, because closing the directory removes this inode and leaves the pointer dangling.
    const uint64_t undelivered_id = undelivered->nodeid;
    EXPECT_EQ(undelivered->lookup_cnt, 1u);
    EXPECT_EQ(fs.find(known)->lookup_cnt, 2u);

    dir.close();
    EXPECT_EQ(fs.find(delivered)->lookup_cnt, 1u);  // the kernel's
    EXPECT_EQ(fs.find(known)->lookup_cnt, 1u);      // back to the lookup's own
    EXPECT_EQ(fs.find(undelivered_id), nullptr);    // nobody holds it any more
    // The directory's own open reference goes back together with the unused lookups.
    EXPECT_EQ(fs.find(d)->open_ref_cnt, 0);
}

TEST_F(ReaddirTest, AForgottenEntryComesBackWithItsNodeid) {
    ZelFsOptions o = fs_options();
    // With this option a forgotten inode leaves the tree but is staged in a cache, from which it
    // can return under its old nodeid.
    o.max_inode_cache_count = 100;
    TreeFs& fs = make_fs(o);
    const uint64_t d = seed_dir({"f"});
    const uint64_t f = nodeid(d, "f");
    ASSERT_EQ(fs.forget(f, 1), 0);
    // Gone from the tree, so the nodeid compared below cannot come from an inode that was simply
    // still there.
    ASSERT_EQ(fs.find(f), nullptr);
    OpenDir dir(fs, d);
    const auto all = dir.read_all(true);
    ASSERT_EQ(names(all), (std::vector<std::string>{".", "..", "f"}));
    EXPECT_EQ(all[2].ino, f);
    // The staged entry was moved back into the tree, not copied: nothing of it stays in the cache.
    EXPECT_EQ(fs.staged_cache()->size(), 0u);
}

TEST_F(ReaddirTest, DirtyFilesComeFirstAndOnlyOnce) {
    TreeFs& fs = make_fs(fs_options(3), 2, 3);
    const uint64_t d = seed_dir({"a", "m", "z"});
    auto* m = static_cast<FileInode*>(fs.find(nodeid(d, "m")));
    // These two exist in the tree alone, with no object in the store, so they can be listed from
    // nowhere but the local inodes.
    auto* fresh = static_cast<FileInode*>(fs.add(fs.find(d), "new", INODE_FILE));
    auto* fresh2 = static_cast<FileInode*>(fs.add(fs.find(d), "new2", INODE_FILE));
    {
        std::unique_lock lock(m->rwlock);
        m->dirty = true;
        // The store's copy is one byte long, so 777 can come only from the inode.
        m->size = 777;
    }
    fresh->dirty = true;
    fresh2->dirty = true;
    for (bool plus : {false, true}) {
        SCOPED_TRACE(plus ? "plus" : "plain");
        // Room for three makes the second reply run from the local entries "new" and "new2" into
        // the store's "a", so the change of source falls within one call.
        for (size_t room : {SIZE_MAX, size_t(3)}) {
            OpenDir dir(fs, d);
            const auto all = dir.read_all(plus, room);
            // "m" is both dirty and in the store. It is given with the local entries and left out
            // when the store's listing reaches it.
            EXPECT_EQ(names(all), (std::vector<std::string>{".", "..", "m", "new", "new2", "a", "z"}));
            ASSERT_EQ(all.size(), 7u);
            EXPECT_EQ(all[2].st.st_size, 777);  // the writer's view
            if (plus) {
                EXPECT_EQ(all[2].ino, m->nodeid);
            }
        }
    }
    // A backward step while local entries are still given lists again.
    OpenDir dir(fs, d);
    // Holds ".", "..", "m" and "new", so the handle is still among the local entries, with "new2"
    // to come.
    Reply head(4);
    ASSERT_EQ(dir.read(0, head, false), -ENOSPC);
    ASSERT_EQ(head.entries.back().name, "new");
    CaptureLogOutput capture;
    Reply again;
    {
        testing::ScopedProgramLog scoped{&capture};
        // Offset 3 is "new" once more, one step back. The listing starts over but is delivered
        // from the offset asked for, so "m" is not repeated.
        EXPECT_EQ(dir.read(2 + 1, again, false), 0);
    }
    EXPECT_TRUE(captured(capture, "readdir out of order!"));
    EXPECT_EQ(again.names(), (std::vector<std::string>{"new", "new2", "a", "z"}));
}

TEST_F(ReaddirTest, AnEmptyListingFromTheStartRetiresCleanFileChildren) {
    TreeFs& fs = make_fs(fs_options());
    const uint64_t d = seed_dir({"gone", "open", "dirty", "sub/x"});
    Inode* gone = fs.find(nodeid(d, "gone"));
    Inode* opened = fs.find(nodeid(d, "open"));
    auto* dirty = static_cast<FileInode*>(fs.find(nodeid(d, "dirty")));
    Inode* sub = fs.find(nodeid(d, "sub"));
    // Stands in for an open handle on the file, which has to protect it from being marked.
    opened->open_ref_cnt = 1;
    // Deleted behind the file system's back: the inodes stay in the tree while their objects are
    // gone.
    for (const auto& k : {"d/gone", "d/open", "d/dirty", "d/sub/x"}) ASSERT_TRUE(remove(k));
    put("d/");  // the directory itself stays

    // A plain listing marks nothing.
    OpenDir plain(fs, d);
    plain.read_all(false);
    EXPECT_FALSE(gone->stale);
    dirty->dirty = true;  // now it is only here, and listed locally
    OpenDir dir(fs, d);
    EXPECT_EQ(names(dir.read_all(true)), (std::vector<std::string>{".", "..", "dirty"}));
    EXPECT_FALSE(gone->stale);  // a local entry was delivered

    // Clean again, the file is no longer listed locally. The next listing is empty on both sides,
    // which is the condition for marking.
    dirty->dirty = false;
    CaptureLogOutput capture;
    {
        testing::ScopedProgramLog scoped{&capture};
        OpenDir again(fs, d);
        EXPECT_EQ(names(again.read_all(true)), (std::vector<std::string>{".", ".."}));
    }
    // "dirty" goes the same way as "gone" now that it is clean. The file with an open reference
    // and the subdirectory are spared, though their objects are missing too.
    EXPECT_TRUE(gone->stale);
    EXPECT_TRUE(dirty->stale);
    EXPECT_FALSE(opened->stale);
    EXPECT_FALSE(sub->stale);
    EXPECT_TRUE(captured(capture, "mark ghost child gone of dir " + std::to_string(d) + " stale after empty remote listing"));
    // Taken back by hand, since no release will ever match the count set above.
    opened->open_ref_cnt = 0;
}

TEST_F(ReaddirTest, NamesAFileSystemCannotHoldAreNeverListed) {
    TreeFs& fs = make_fs(fs_options());
    // Below "d/" the first two keys would appear as directories named "." and "..", and the third
    // name is one byte over the usual limit of 255.
    const uint64_t d = seed_dir({"./x", "../y", std::string(256, 'n'), "ok"});
    for (bool plus : {false, true}) {
        OpenDir dir(fs, d);
        EXPECT_EQ(names(dir.read_all(plus)), (std::vector<std::string>{".", "..", "ok"}));
    }
    auto* dir_inode = static_cast<DirInode*>(fs.find(d));
    // Checked in the tree as well: the readdirplus pass must not leave inodes behind for names it
    // does not list.
    EXPECT_EQ(dir_inode->children.size(), 1u);  // "ok" alone
}

TEST_F(ReaddirTest, TheKernelKeepsItsListingWithinOnePeriod) {
    ZelFsOptions o = fs_options();
    o.kernel_readdir_cache_timeout = 10;
    TreeFs& fs = make_fs(o);
    const uint64_t d = seed_dir({"a"});
    auto* dir = static_cast<DirInode*>(fs.find(d));
    struct Open {
        int64_t age_s;  // of the period's start before this open; -1: none
        bool keep_cache;
    };
    // The opens share one directory, so their order counts. The first starts a period, the next
    // two fall within its 10 seconds, the fourth at 11 comes too late and starts a new one, and
    // the last finds that new period.
    for (const Open& c : {Open{-1, false}, Open{0, true}, Open{9, true}, Open{11, false}, Open{0, true}}) {
        SCOPED_TRACE(c.age_s);
        // Moves the start of the period back in nanoseconds, so that the test need not wait.
        if (c.age_s > 0) dir->readdir_cache_time -= c.age_s * 1'000'000'000;
        fuse_file_info fi{};
        ASSERT_EQ(fs.opendir(d, &fi), 0);
        EXPECT_TRUE(fi.cache_readdir);
        EXPECT_EQ(bool(fi.keep_cache), c.keep_cache);
        fs.releasedir(d, fi.fh);
        // Undoes the shift of 9 seconds, or the next case would be 20 seconds old and not 11. The
        // expired case needs no such step, because its open sets a new start.
        if (c.age_s == 9) dir->readdir_cache_time += 9'000'000'000;
    }
    // Without the option neither bit is set.
    TreeFs& plain = make_fs(fs_options());
    const uint64_t pd = seed_dir({"a"});
    fuse_file_info fi{};
    ASSERT_EQ(plain.opendir(pd, &fi), 0);
    EXPECT_FALSE(fi.cache_readdir || fi.keep_cache);
    plain.releasedir(pd, fi.fh);
}

TEST_F(ReaddirTest, OpeningWhatIsGoneIsStale) {
    TreeFs& fs = make_fs(fs_options());
    fuse_file_info fi{};
    // No inode has this nodeid, and the answer is the same -ESTALE as for one that is marked
    // stale.
    EXPECT_EQ(fs.opendir(4242, &fi), -ESTALE);
    put("d/");
    const uint64_t d = nodeid(kMountPointNodeId, "d");
    fs.mark_stale(fs.find(d));
    EXPECT_EQ(fs.opendir(d, &fi), -ESTALE);
    // The inode can still be found, but the refused open must not have left a reference on it.
    EXPECT_EQ(fs.find(d)->open_ref_cnt, 0);
}

}  // namespace
}  // namespace ZelFileSystem
