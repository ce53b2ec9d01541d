// ZelStore: keys, credentials, the bucket check and stat.

#include "store/zel_store.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "store/zel_store_call.h"
#include "tests/store/zel_store_suite.h"

namespace ZelFileSystem {
namespace {

using testing::FaultRule;
using testing::LogCapture;

TEST(ZelStoreNamesTest, ListedNamesThatCanBeEntries) {
    // A listed name becomes an entry when it is 1 to 255 bytes long, is neither "." nor ".." and
    // holds no slash or NUL. The last case gives its length of 3 explicitly, as a string built
    // from the bare literal would end at the NUL and be a plain "a".
    const struct {
        std::string name;
        bool valid;
    } cases[] = {
        {"", false},   {".", false},   {"..", false}, {"...", true},
        {"a", true},   {".a", true},   {std::string(255, 'n'), true},
        {std::string(256, 'n'), false}, {"a/b", false}, {"../x", false}, {"a/", false},
        {std::string("a\0b", 3), false},
    };
    // The size is printed as well, since an empty name or one with a NUL cannot be told from the
    // text alone.
    for (const auto& c : cases) EXPECT_EQ(is_obj_name_valid(c.name), c.valid) << c.name.size() << " " << c.name;
}

// A failed client call that left errno 0 must not read as success.
TEST(ZelStoreErrnoTest, FailedCallsBecomeNegativeErrno) {
    CaptureLogOutput out;
    ScopedLogger logger(::default_logger, &out, ALOG_DEBUG);
    // The third case is the one with errno 0: it must become -EFAULT, as negating 0 would read as
    // success. In the last case the errno is left over from elsewhere and a result of 42 passes
    // through untouched.
    const struct {
        long result;
        int error;
        long expected;
    } cases[] = {
        {-1, ENOENT, -ENOENT}, {-1, EACCES, -EACCES}, {-1, 0, -EFAULT}, {0, 0, 0}, {42, EIO, 42},
    };
    for (const auto& c : cases) {
        // Set right before the call, because call_result reads errno and other code in between
        // could change it.
        errno = c.error;
        EXPECT_EQ(zel_store::call_result(c.result), c.expected) << c.result << " " << c.error;
    }
    // The warning belongs to the failed call with errno 0. The case with result 0 and errno 0 is a
    // success and must not log it, so one line is expected.
    size_t warnings = 0;
    for (const auto& l : out.lines()) warnings += l.text.find("Got unexpected errno 0") != std::string::npos;
    EXPECT_EQ(warnings, 1u);
}

// A plain fixture without layouts; the tests below set the prefix and listing version themselves.
class ZelStoreTest : public testing::ZelStoreSuite {};

TEST_F(ZelStoreTest, KeysOfPaths) {
    // The leading slash of the path goes and the prefix with its slash comes in front. object
    // keeps a trailing slash as given, dir ends in exactly one: /a/b gives p/q/a/b and p/q/a/b/.
    // The root without a prefix is the empty key, not "/".
    const struct {
        std::string prefix, path, object, dir;
    } cases[] = {
        {"", "/", "", ""},
        {"", "/a", "a", "a/"},
        {"", "/a/b", "a/b", "a/b/"},
        {"", "/a/b/", "a/b/", "a/b/"},
        {"p/q", "/", "p/q/", "p/q/"},
        {"p/q", "/a/b", "p/q/a/b", "p/q/a/b/"},
        {"p/q", "/a/", "p/q/a/", "p/q/a/"},
    };
    for (const auto& c : cases) {
        ZelStore* s = make_store(options(c.prefix, false));
        EXPECT_EQ(s->object_key(c.path), c.object) << c.prefix << " " << c.path;
        EXPECT_EQ(s->dir_key(c.path), c.dir) << c.prefix << " " << c.path;
    }
}

TEST_F(ZelStoreTest, LinkSizeFromStoredSize) {
    // The shown size is the stored one less the prefix and its slash, plus 3 for each level of
    // depth: 14 - 4 + 2 * 3 = 16. With 4 stored bytes nothing is left after p/q/, so only the 3
    // remain. With 3 the subtraction would wrap below zero, so the size is returned unchanged,
    // without the depth.
    const struct {
        std::string prefix;
        uint64_t stored;
        int depth;
        uint64_t shown;
    } cases[] = {
        {"", 10, 0, 10},  {"", 10, 1, 13},    {"", 0, 2, 6},
        {"p", 12, 1, 13}, {"p/q", 14, 0, 10}, {"p/q", 14, 2, 16},
        {"p/q", 3, 1, 3},  // not even the prefix: taken as it stands
        {"p/q", 4, 1, 3},
    };
    for (const auto& c : cases) {
        ZelStore* s = make_store(options(c.prefix, false));
        EXPECT_EQ(s->symlink_size_with_root_backtrack(c.stored, c.depth), c.shown)
            << c.prefix << " " << c.stored << " " << c.depth;
    }
}

TEST_F(ZelStoreTest, FixedAnswers) {
    ObjStoreOptions o = options("p/q", true);
    o.agentic_bucket = "ag";
    ZelStore* s = make_store(o);
    EXPECT_EQ(s->get_backend_type(), OBJ_STORE_BACKEND);
    ASSERT_NE(s->get_options(), nullptr);
    EXPECT_EQ(s->get_options()->bucket_prefix, "p/q");
    EXPECT_EQ(s->get_options()->agentic_bucket, "ag");
    EXPECT_TRUE(s->get_options()->use_list_obj_v2);
    EXPECT_EQ(s->set_times("/f", 1, 2), -ENOSYS);
    struct stat st{};
    // The zeroed stat grants no permission bits to uid 1000, yet the answer is 0: the mode plays
    // no part in it.
    EXPECT_EQ(s->check_permission(PERM_OP_UNLINK, &st, 1000, 1000), 0);
}

// The file system tests new credentials on a store built with empty keys.
TEST_F(ZelStoreTest, EmptyKeysThenCredentials) {
    // The check fails first, so with the cache on this also shows that the new keys are used after
    // a request has been made with the old ones.
    for (bool cache : {false, true}) {
        ObjStoreOptions o = options("", false);
        o.use_auth_cache = cache;
        // Not built with make_store, which would pass the working keys.
        ZelStore* s = on([&] { return new_zel_store("", "", o); });
        EXPECT_LT(on([&] { return s->check_bucket(false); }), 0) << cache;
        on([&] {
            s->set_credentials(keltan::objstore_from_keltan::testing::key_pair());
            return 0;
        });
        EXPECT_EQ(on([&] { return s->check_bucket(false); }), 0) << cache;
        // The store is not in the list that TearDown deletes, so it is deleted here, on the
        // executor like the others.
        on([&] {
            delete s;
            return 0;
        });
    }
}

TEST_F(ZelStoreTest, BucketCheckOfAnExistingBucket) {
    for (bool v2 : {false, true}) {
        // Nothing lies under the second prefix. An empty listing still proves that the bucket
        // exists, so the check succeeds.
        for (std::string prefix : {"", "nothing/here"}) {
            ZelStore* s = make_store(options(prefix, v2));
            EXPECT_EQ(on([&] { return s->check_bucket(false); }), 0) << v2 << prefix;
        }
    }
    // The probe lists one key under the prefix.
    const auto logged = zelsim->requests();
    ASSERT_FALSE(logged.empty());
    EXPECT_NE(logged.back().target.find("max-keys=1"), std::string::npos) << logged.back().target;
    EXPECT_NE(logged.back().target.find("prefix=nothing%2Fhere%2F"), std::string::npos) << logged.back().target;
}

TEST_F(ZelStoreTest, BucketCheckOfAMissingBucket) {
    // Creation needs both the option and the caller's consent; with one of them absent the bucket
    // stays missing.
    const struct {
        bool auto_create, may_create;
        int result;
        bool created;
    } cases[] = {
        {false, false, -ENOENT, false},
        {false, true, -ENOENT, false},
        {true, false, -ENOENT, false},
        {true, true, 0, true},
    };
    int n = 0;
    for (const auto& c : cases) {
        // The listing version follows may_create, so a missing bucket is met in both versions.
        ObjStoreOptions o = options("p", /*v2=*/c.may_create);
        // Each case has a bucket name of its own, so the one created in the last case cannot
        // affect another.
        o.bucket = bucket + "-missing-" + std::to_string(n++);
        o.auto_create_bucket = c.auto_create;
        o.agentic_bucket = "agentic-value";
        ZelStore* s = make_store(o);
        LogCapture log;
        EXPECT_EQ(on([&] { return s->check_bucket(c.may_create); }), c.result) << n;
        EXPECT_EQ(log.count(ALOG_INFO, "bucket " + o.bucket + " not found, auto creating (agentic_bucket=agentic-value)"),
                  c.created ? 1u : 0u);
        // Created or not, the next check tells.
        EXPECT_EQ(on([&] { return s->check_bucket(false); }), c.created ? 0 : -ENOENT) << n;
    }
    // The value of agentic_bucket has to reach the service as a header of a PUT, not just appear
    // in the log line.
    bool agentic_sent = false;
    for (const auto& r : zelsim->requests()) {
        const std::string* h = r.header("x-zel-agentic-bucket");
        if (r.method == "PUT" && h && *h == "agentic-value") agentic_sent = true;
    }
    EXPECT_TRUE(agentic_sent);
}

TEST_F(ZelStoreTest, BucketCreationAnswers) {
    // An answer that the bucket already exists counts as success and logs no error, as another
    // client may have created it between the listing and the PUT. The other two return the errno
    // of the answer and log it.
    const struct {
        int status;
        const char* code;
        int result;
        bool error_line;
    } cases[] = {
        {409, "BucketAlreadyExists", 0, false},
        {403, "AccessDenied", -EACCES, true},
        {400, "InvalidBucketName", -EINVAL, true},
    };
    for (const auto& c : cases) {
        ObjStoreOptions o = options("", false);
        // This bucket was never created, so the listing finds it missing and the check goes on to
        // the PUT that the fault answers.
        o.bucket = bucket + "-answer-" + std::to_string(c.status);
        o.auto_create_bucket = true;
        ZelStore* s = make_store(o);
        ASSERT_EQ(zelsim->add_fault(FaultRule("error").method("PUT").count(1).number("status", c.status).text(
                      "code", c.code)),
                  200);
        LogCapture log;
        EXPECT_EQ(on([&] { return s->check_bucket(true); }), c.result) << c.status;
        EXPECT_EQ(log.count(ALOG_ERROR, "failed to auto create bucket " + o.bucket + ", error " +
                                            std::to_string(c.result)),
                  c.error_line ? 1u : 0u)
            << c.status;
    }
}

// A bucket that answers listings is reported missing: creation meets the
// existing bucket, which counts as success.
TEST_F(ZelStoreTest, BucketCheckFaultPoint) {
    // The option stays off for the first store, so it returns -ENOENT even though the caller
    // allows creation. The second store differs in that option alone.
    ObjStoreOptions o = options("", false);
    ZelStore* plain = make_store(o);
    o.auto_create_bucket = true;
    ZelStore* creating = make_store(o);
    arm(FI_Check_Bucket_List_Not_Found);
    EXPECT_EQ(on([&] { return plain->check_bucket(true); }), -ENOENT);
    // arm sets the point for one run and the check above has used it, so it is armed again.
    arm(FI_Check_Bucket_List_Not_Found);
    // Without this count a result of 0 could also mean that the fault point had no effect; one
    // more PUT proves that creation was tried.
    const uint64_t puts = testing::ZelStoreSuite::zel_metric("zel_put_bucket").count;
    EXPECT_EQ(on([&] { return creating->check_bucket(true); }), 0);
    EXPECT_EQ(testing::ZelStoreSuite::zel_metric("zel_put_bucket").count, puts + 1);
}

class ZelStoreStatTest : public testing::ZelStoreLayoutTest {};

TEST_P(ZelStoreStatTest, FilesDirectoriesAndLinks) {
    ZelStore* s = store();
    put(key("d/f"), "12345");
    put(key("d/obj/"), "");
    put(key("only/child"));
    const std::string stored = GetParam().prefix.empty() ? "0123456789" : GetParam().prefix + "/" + "0123456789";
    put_link(key("a/l"), stored);
    put_link(key("top"), stored);

    // times is true where the path names an object: /d/obj/ has the object d/obj/. /d/obj has none
    // under that exact key and is found as a directory by listing, which brings no times or ETag.
    // /a/l is 10 + 3 = 13 for its one level of depth.
    const struct {
        std::string path;
        mode_t mode;
        off_t size;
        bool times;  // the object's times, else left as they were
    } cases[] = {
        {"/d/f", S_IFREG | 0755, 5, true},
        {"/d", S_IFDIR | 0755, 0, false},
        {"/d/", S_IFDIR | 0755, 0, false},  // no object d/: the listing finds d/f
        {"/d/obj/", S_IFDIR | 0755, 0, true},
        {"/d/obj", S_IFDIR | 0755, 0, false},
        {"/only", S_IFDIR | 0755, 0, false},
        {"/a/l", S_IFLNK | 0777, 13, true},
        {"/top", S_IFLNK | 0777, 10, true},
    };
    for (const auto& c : cases) {
        struct stat st{};
        // These values are marks to show which fields stat writes: 7 seconds must remain for a
        // directory found by listing, and 42 links must remain for all cases.
        st.st_mtim = {7, 8};
        st.st_atim = st.st_ctim = {1, 1};
        st.st_nlink = 42;
        std::string etag = "unchanged";
        ASSERT_EQ(on([&] { return s->stat(c.path, &st, &etag); }), 0) << c.path;
        EXPECT_EQ(st.st_mode, c.mode) << c.path;
        EXPECT_EQ(st.st_size, c.size) << c.path;
        EXPECT_EQ(st.st_nlink, 42u) << c.path;
        if (c.times) {
            EXPECT_GT(st.st_mtim.tv_sec, 1'600'000'000) << c.path;
            // Only the seconds of the modification time are set, so the 8 stays. The other two
            // times are then equal to it in full, which replaces their own 1.
            EXPECT_EQ(st.st_mtim.tv_nsec, 8) << c.path;
            EXPECT_EQ(st.st_atim.tv_sec, st.st_mtim.tv_sec) << c.path;
            EXPECT_EQ(st.st_ctim.tv_nsec, st.st_mtim.tv_nsec) << c.path;
            EXPECT_TRUE(etag.starts_with("\"")) << c.path << " " << etag;
        } else {
            EXPECT_EQ(st.st_mtim.tv_sec, 7) << c.path;
            EXPECT_EQ(etag, "unchanged") << c.path;
        }
    }

    // Without links, a link object is a regular file of its stored size.
    ZelStore* no_links = store(false);
    struct stat st{};
    ASSERT_EQ(on([&] { return no_links->stat("/a/l", &st, nullptr); }), 0);
    EXPECT_EQ(st.st_mode, S_IFREG | 0755);
    // With links off the prefix is not taken away: under p/q the size is 4 + 10 = 14.
    EXPECT_EQ(st.st_size, off_t(stored.size()));
    // Null outputs are allowed.
    EXPECT_EQ(on([&] { return s->stat("/d/f", nullptr, nullptr); }), 0);
    EXPECT_EQ(on([&] { return s->stat("/d", nullptr, nullptr); }), 0);
}

TEST_P(ZelStoreStatTest, MissingPathsAndFailures) {
    ZelStore* s = store();
    put(key("d/f"));
    struct stat st{};
    // A mark that must survive each failed call below: stat leaves the output alone when it
    // returns an error.
    st.st_mode = 1;
    const uint64_t listings = zel_metric("zel_list_objects").count;
    EXPECT_EQ(on([&] { return s->stat("/missing", &st, nullptr); }), -ENOENT);
    // A path below a file gives -ENOENT, not -ENOTDIR, since keys have no parent to be checked.
    EXPECT_EQ(on([&] { return s->stat("/d/f/g", &st, nullptr); }), -ENOENT);
    // One probe of one key each.
    EXPECT_EQ(zel_metric("zel_list_objects").count, listings + 2);
    EXPECT_EQ(st.st_mode, 1u);

    // A failure of the object's stat other than "missing" is final.
    ASSERT_EQ(zelsim->add_fault(FaultRule("error").method("HEAD").count(1).number("status", 403).text(
                  "code", "AccessDenied")),
              200);
    EXPECT_EQ(on([&] { return s->stat("/d", &st, nullptr); }), -EACCES);
    // /d would be found by listing, but the refused HEAD ends the call before that, so the count
    // has not moved.
    EXPECT_EQ(zel_metric("zel_list_objects").count, listings + 2);
    // A failure of the directory probe is returned.
    ASSERT_EQ(zelsim->add_fault(FaultRule("error").method("GET").count(1).number("status", 403).text(
                  "code", "AccessDenied")),
              200);
    // Here the HEAD finds no object d, so the call goes on to the listing, and that GET meets the
    // fault.
    EXPECT_EQ(on([&] { return s->stat("/d", &st, nullptr); }), -EACCES);
    EXPECT_EQ(st.st_mode, 1u);
}

INSTANTIATE_TEST_SUITE_P(Layouts, ZelStoreStatTest, testing::kLayouts, testing::layout_name);

}  // namespace
}  // namespace ZelFileSystem
