// Stores, statuses, listings and namespace changes of the stand-in.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <vector>

#include "tests/tools/morvasdk/morvasdk_fixture.h"

namespace morvasdk_test {
namespace {

// Drives the library through MorvaSDK and checks its answers against the backing directory, which
// the tests also read and write directly. Calls go through StandInTest::call, which gives each one
// a context of its own and returns that context's error code, compared here with the enumerators.
// An object has two names: uri() for the library and local() for the same object on disk, so what
// one side writes the other can inspect. The fixture supplies a fresh directory and a store
// initialised as alice for each test.
enum : int { OK = 0, INVALID = 1000, NOT_FOUND = 3001, ACCESS = 4108, NOT_EMPTY = 4109, EXISTS = 4111 };

// The temporary stream closes at the end of the statement, so the bytes are in the file before the
// next library call looks at it.
void write_file(const std::string& path, const std::string& data) {
    std::ofstream(path, std::ios::binary) << data;
}

// Reads by iterator, not by line or C string, so zero bytes survive; the fallocate check needs
// that. A missing file reads as empty.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Holds copies, so it outlives the library's record. After a failed call only code means anything;
// the rest stays empty or zero.
struct Status {
    int code;
    std::string path, user, group;
    int type = 0, perm = 0;
    int64_t size = 0, mtime = 0;
};

// Takes a complete URI and does not add the root itself, so tests can pass malformed or foreign
// ones.
Status stat_of(mrv_store* s, const std::string& path, bool follow = true) {
    Status st{};
    st.code = StandInTest::call(s, [&](mrv_ctx* c) {
        mrv_file_status* f = (follow ? MorvaSDK::getFileStatus : MorvaSDK::getFileLinkStatus)(c, path.c_str(), nullptr);
        // Leaving the lambda early loses nothing: call reads the error code from the context
        // afterwards.
        if (!f) return;
        st.path = MorvaSDK::getFileStatusPath(f);
        st.user = MorvaSDK::getFileStatusUser(f);
        st.group = MorvaSDK::getFileStatusGroup(f);
        st.type = MorvaSDK::getFileStatusType(f);
        st.perm = MorvaSDK::getFileStatusPerm(f);
        st.size = MorvaSDK::getFileStatusSize(f);
        st.mtime = MorvaSDK::getFileStatusMtime(f);
        MorvaSDK::freeFileStatus(f);
    });
    return st;
}

using StandInStoreTest = StandInTest;

TEST_F(StandInStoreTest, InitNeedsABackingDirectoryAndTheKeyFilesPair) {
    const std::string key_file = dir_ + "/.keys";
    write_file(key_file, "id1:secret1\n");
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> options;
        int code;
    };
    // The last case gives a key id and no secret, and still succeeds because no key file is set to
    // check it against.
    const Case cases[] = {
        {"no backing directory", {}, INVALID},
        {"missing backing directory", {{"fs.zel.local.dir", dir_ + "/missing"}}, NOT_FOUND},
        {"other keys than the key file's",
         {{"fs.zel.local.dir", dir_}, {"fs.zel.local.keyFile", key_file}, {"fs.zel.accessKeyId", "id1"},
          {"fs.zel.accessKeySecret", "wrong"}},
         ACCESS},
        {"the key file's keys",
         {{"fs.zel.local.dir", dir_}, {"fs.zel.local.keyFile", key_file}, {"fs.zel.accessKeyId", "id1"},
          {"fs.zel.accessKeySecret", "secret1"}},
         OK},
        {"any keys without a key file", {{"fs.zel.local.dir", dir_}, {"fs.zel.accessKeyId", "x"}}, OK},
    };
    // Each case builds its own store by hand, since make_store takes an initializer list and
    // cannot be given a vector.
    for (const Case& c : cases) {
        mrv_options* o = MorvaSDK::createOptions();
        for (auto& [k, v] : c.options) MorvaSDK::setOption(o, k.c_str(), v.c_str());
        mrv_store* s = MorvaSDK::createStore(o, ROOT_URI.c_str());
        EXPECT_EQ(init(s, "alice"), c.code) << c.what;
        // A store that did not initialise refuses every call.
        if (c.code != OK) {
            // The refusal is INVALID whatever stopped init: the wrong-keys case fails with 4108
            // there and with 1000 here.
            EXPECT_EQ(stat_of(s, uri("/")).code, INVALID) << c.what;
        }
        free_store(s);
        MorvaSDK::freeOptions(o);
    }
}

TEST_F(StandInStoreTest, StatusOfFilesDirectoriesAndLinks) {
    mkdir(local("/d").c_str(), 0750);
    write_file(local("/d/f"), "12345");
    // Sets the mode explicitly, because the one a new file gets depends on the umask of the test
    // process.
    chmod(local("/d/f").c_str(), 0640);
    // The target comes first and the link second.
    ASSERT_EQ(call([&](mrv_ctx* c) { MorvaSDK::createSymlink(c, uri("/d/f").c_str(), uri("/l").c_str(), 0, nullptr); }), OK);

    const Status file = stat_of(store_, uri("/d/f"));
    EXPECT_EQ(file.code, OK);
    EXPECT_EQ(file.path, uri("/d/f"));
    EXPECT_EQ(file.type, 2);
    EXPECT_EQ(file.perm, 0640);
    EXPECT_EQ(file.size, 5);
    EXPECT_EQ(file.user, "alice");  // the user the store was initialised with
    // Tells the unit apart: the present time is above 10^12 in milliseconds but only about 1.7 *
    // 10^9 in seconds.
    EXPECT_GT(file.mtime, int64_t(1'000'000'000'000));  // milliseconds

    EXPECT_EQ(stat_of(store_, uri("/d")).type, 1);
    EXPECT_EQ(stat_of(store_, uri("/d")).size, 0);
    // The root URI without a trailing slash names the root directory too.
    EXPECT_EQ(stat_of(store_, uri("")).type, 1);
    EXPECT_EQ(stat_of(store_, uri("/l"), false).type, 3);
    EXPECT_EQ(stat_of(store_, uri("/l"), true).size, 5);  // followed to the file

    char* target = nullptr;
    ASSERT_EQ(call([&](mrv_ctx* c) { target = MorvaSDK::getLinkTarget(c, uri("/l").c_str(), nullptr); }), OK);
    EXPECT_EQ(std::string(target), uri("/d/f"));
    // The caller owns the target string and releases it with free.
    free(target);

    struct Refused {
        std::string path;
        int code;
    };
    // The path with ".." is refused although it would lead to an existing file. uri("x") ends in
    // "prefixx": it starts with the root's characters but is not below the root.
    for (const Refused& r : {Refused{uri("/nope"), NOT_FOUND}, Refused{uri("/d/../d/f"), INVALID},
                             Refused{"zel://other.bucket/d/f", INVALID}, Refused{uri("x"), INVALID}}) {
        EXPECT_EQ(stat_of(store_, r.path).code, r.code) << r.path;
    }
    // A link must point into the store.
    EXPECT_EQ(call([&](mrv_ctx* c) { MorvaSDK::createSymlink(c, "/etc/passwd", uri("/bad").c_str(), 0, nullptr); }), INVALID);
}

// Five names created out of order come back sorted, two to a page: a b, c d, then e, so three
// pages.
TEST_F(StandInStoreTest, ListingPagesFollowTheMarker) {
    for (const char* name : {"e", "a", "c", "b", "d"}) write_file(local(std::string("/") + name), name);
    std::vector<std::string> names;
    std::string marker;
    int pages = 0;
    do {
        mrv_options* o = MorvaSDK::createOptions();
        MorvaSDK::setOption(o, "MRV_LIST_OPTS_MAX_KEYS", "2");
        MorvaSDK::setOption(o, "MRV_LIST_OPTS_MARKER", marker.c_str());
        ASSERT_EQ(call([&](mrv_ctx* c) {
                      mrv_list_result* r = MorvaSDK::listDir(c, uri("/").c_str(), false, o);
                      for (int64_t i = 0; i < MorvaSDK::getListDirResultSize(r); ++i) {
                          std::string p = MorvaSDK::getFileStatusPath(MorvaSDK::getListDirFileStatus(r, i));
                          names.push_back(p.substr(p.rfind('/') + 1));
                      }
                      const char* next = MorvaSDK::getListDirResultNextMarker(r);
                      // The marker is copied before the result that holds it is freed. A page that
                      // is not truncated leaves it empty, which ends the loop.
                      marker = MorvaSDK::isListDirResultTruncated(r) && next ? next : "";
                      MorvaSDK::freeListDirResult(r);
                  }),
                  OK);
        MorvaSDK::freeOptions(o);
        // The cap of ten pages keeps a marker that never runs out from looping forever; the count
        // below then fails.
        ++pages;
    } while (!marker.empty() && pages < 10);
    EXPECT_EQ(pages, 3);
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c", "d", "e"}));
    EXPECT_EQ(call([&](mrv_ctx* c) { MorvaSDK::listDir(c, uri("/none").c_str(), false, nullptr); }), NOT_FOUND);
}

// The steps build on one another: /a/f becomes /h, is resized and given attributes there, and ends
// as /a/h.
TEST_F(StandInStoreTest, NamespaceChanges) {
    // mkdir makes the missing parents; an existing directory is no failure.
    ASSERT_EQ(call([&](mrv_ctx* c) { MorvaSDK::mkdir(c, uri("/a/b/c").c_str(), 1, 0700, nullptr); }), OK);
    EXPECT_EQ(call([&](mrv_ctx* c) { MorvaSDK::mkdir(c, uri("/a/b").c_str(), 1, 0700, nullptr); }), OK);
    EXPECT_EQ(stat_of(store_, uri("/a/b/c")).perm, 0700);
    write_file(local("/a/f"), "data");
    write_file(local("/g"), "other");

    // Renames never replace; removal takes only empty directories.
    EXPECT_EQ(call([&](mrv_ctx* c) { MorvaSDK::rename(c, uri("/a/f").c_str(), uri("/g").c_str(), nullptr); }), EXISTS);
    // Works only if the refused rename above left /a/f where it was.
    EXPECT_EQ(call([&](mrv_ctx* c) { MorvaSDK::rename(c, uri("/a/f").c_str(), uri("/h").c_str(), nullptr); }), OK);
    EXPECT_EQ(read_file(local("/h")), "data");
    // /a still holds b after f has moved away.
    EXPECT_EQ(call([&](mrv_ctx* c) { MorvaSDK::remove(c, uri("/a").c_str(), 0, nullptr); }), NOT_EMPTY);
    EXPECT_EQ(call([&](mrv_ctx* c) { MorvaSDK::remove(c, uri("/a/b/c").c_str(), 0, nullptr); }), OK);
    EXPECT_EQ(call([&](mrv_ctx* c) { MorvaSDK::remove(c, uri("/a/b/c").c_str(), 0, nullptr); }), NOT_FOUND);

    // Sizes: truncate sets, fallocate only extends, with zeros.
    EXPECT_EQ(call([&](mrv_ctx* c) { MorvaSDK::truncate(c, uri("/h").c_str(), 2, nullptr); }), OK);
    EXPECT_EQ(read_file(local("/h")), "da");
    // The range ends at 3 + 2 = 5, so the two-byte file grows by three zeros. The later call's
    // range ends at 0 + 1 = 1, inside the file, and changes nothing.
    EXPECT_EQ(call([&](mrv_ctx* c) { MorvaSDK::fallocate(c, uri("/h").c_str(), 3, 2, 0, nullptr); }), OK);
    // The explicit length keeps the zeros, at which a plain literal would end.
    EXPECT_EQ(read_file(local("/h")), std::string("da\0\0\0", 5));
    EXPECT_EQ(call([&](mrv_ctx* c) { MorvaSDK::fallocate(c, uri("/h").c_str(), 0, 1, 0, nullptr); }), OK);
    EXPECT_EQ(stat_of(store_, uri("/h")).size, 5);

    // Attributes: mode bits, owner names (a null one kept), times in milliseconds (-1 kept).
    EXPECT_EQ(call([&](mrv_ctx* c) { MorvaSDK::setPermission(c, uri("/h").c_str(), 0604, nullptr); }), OK);
    EXPECT_EQ(call([&](mrv_ctx* c) { MorvaSDK::setOwner(c, uri("/h").c_str(), "bob", nullptr, nullptr); }), OK);
    EXPECT_EQ(call([&](mrv_ctx* c) { MorvaSDK::setOwner(c, uri("/h").c_str(), nullptr, "staff", nullptr); }), OK);
    EXPECT_EQ(call([&](mrv_ctx* c) { MorvaSDK::setTimes(c, uri("/h").c_str(), 1'600'000'000'123, -1, nullptr); }), OK);
    // Read once after all four changes, so a call that undid an earlier one would show, such as a
    // null user clearing "bob".
    Status h = stat_of(store_, uri("/h"));
    EXPECT_EQ(h.perm, 0604);
    EXPECT_EQ(h.user, "bob");
    EXPECT_EQ(h.group, "staff");
    EXPECT_EQ(h.mtime, 1'600'000'000'123);
    // The owner goes with a rename and not to a new file of the old name.
    EXPECT_EQ(call([&](mrv_ctx* c) { MorvaSDK::rename(c, uri("/h").c_str(), uri("/a/h").c_str(), nullptr); }), OK);
    EXPECT_EQ(stat_of(store_, uri("/a/h")).user, "bob");
    // Written straight to disk, so the library has no owner recorded for it and answers with the
    // store's user.
    write_file(local("/h"), "");
    EXPECT_EQ(stat_of(store_, uri("/h")).user, "alice");
}

}  // namespace
}  // namespace morvasdk_test
