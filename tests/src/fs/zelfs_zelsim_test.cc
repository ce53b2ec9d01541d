// The file system against a real bucket: its calls go through the real
// object store on background executors to zelsim, and what the service
// answers (a missing bucket, a refusal, objects that change behind the
// mount's back) comes back as the file system's results.

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "src/common/zelfs_log.h"
#include "src/fs/zelfs.h"
#include "tests/keltan/common/alog_test_util.h"
#include "tests/src/fs/inode_tree_fixture.h"
#include "tests/src/fs/zelsim_store_env.h"

namespace ZelFileSystem {
namespace {

using testing::ZelsimStoreEnv;
using testing::zelsim_args;
using zelfs::testing::FaultRule;
using zelfs::testing::Zelsim;

int bucket_puts(const Zelsim& zelsim, const std::string& bucket) {
    int n = 0;
    for (const auto& r : zelsim.requests()) {
        if (r.method == "PUT" && r.host.starts_with(bucket + ".") && r.target.ends_with("/")) ++n;
    }
    return n;
}

TEST(ZelFsZelsimInitTest, BucketCheckAgainstTheService) {
    struct Case {
        const char* name;
        std::string bucket;
        bool auto_create;
        bool refuse_once;  // the service answers 403 AccessDenied to the check
        int want;
        int want_creates;
    };
    const std::vector<Case> cases = {
        {"existing bucket", "demo", false, false, 0, 0},
        {"missing bucket", "absent", false, false, -ENOENT, 0},
        {"missing bucket created", "fresh", true, false, 0, 1},
        {"existing bucket not created again", "demo", true, false, 0, 0},
        {"refused", "demo", false, true, -EACCES, 0},
    };
    Zelsim zelsim(zelsim_args({"demo"}));
    ASSERT_TRUE(zelsim.started());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.refuse_once) {
            ASSERT_EQ(zelsim.add_fault(
                          FaultRule("error").method("GET").count(1).number("status", 403).text("code", "AccessDenied")),
                      200);
        }
        ZelsimStoreEnv stores(zelsim, c.bucket, 2);
        stores.options.auto_create_bucket = c.auto_create;
        ZelFs fs(ZelFsOptions{}, stores.env(), create_heap_id_manager());
        CaptureLogOutput capture;
        ScopedLogger scoped{*zelfs_logger_ptr, &capture, ALOG_DEBUG};
        errno = 0;
        EXPECT_EQ(fs.init(), c.want);
        if (c.want != 0) {
            EXPECT_EQ(errno, -c.want);
            // The timing line comes first, then the failure.
            std::vector<std::string> texts;
            for (const auto& line : capture.lines()) {
                if (line.text.find("[MountTiming] bucket validation completed in ") != std::string::npos)
                    texts.push_back("timing");
                if (line.text.ends_with("fail to check bucket with error " + std::to_string(c.want) + "\n"))
                    texts.push_back("error");
            }
            EXPECT_EQ(texts, (std::vector<std::string>{"timing", "error"}));
        }
        EXPECT_EQ(bucket_puts(zelsim, c.bucket), c.want_creates);
        if (c.auto_create) {
            // The bucket now exists for a check that may not create it.
            ZelsimStoreEnv again(zelsim, c.bucket, 1);
            ZelFs second(ZelFsOptions{}, again.env(), create_heap_id_manager());
            EXPECT_EQ(second.init(), 0);
        }
    }
}

// A refusal comes back on the thread that waited, with its errno, and the
// next call through the same offload reaches the service again.
TEST(ZelFsZelsimInitTest, RefusalReachesTheCallingThread) {
    Zelsim zelsim(zelsim_args({"demo"}));
    ASSERT_TRUE(zelsim.started());
    ZelsimStoreEnv stores(zelsim, "demo", 2);
    ZelFs fs(ZelFsOptions{}, stores.env(), create_heap_id_manager());
    ASSERT_EQ(fs.init(), 0);
    ASSERT_EQ(zelsim.add_fault(FaultRule("error").method("HEAD").count(1).number("status", 403).text("code",
                                                                                                    "AccessDenied")),
              200);
    struct stat st;
    std::string etag;
    errno = 0;
    EXPECT_EQ(fs.call_store([&](IObjStore* store) { return store->stat("/a", &st, &etag); }), -EACCES);
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(fs.call_store([&](IObjStore* store) { return store->stat("/a", &st, &etag); }), -ENOENT);
}

int put(ZelFs& fs, const std::string& path, std::string data) {
    iovec iov{data.data(), data.size()};
    return static_cast<int>(
        fs.call_store([&](IObjStore* store) { return store->put_object(path, &iov, 1, nullptr, 0644); }));
}
int remove(ZelFs& fs, const std::string& path) {
    return fs.call_store([&](IObjStore* store) { return store->delete_object(path); });
}
int heads(const Zelsim& zelsim) {
    int n = 0;
    for (const auto& r : zelsim.requests()) n += r.method == "HEAD";
    return n;
}

// getattr with attr_timeout 0 asks the service each time; an object deleted
// there makes the file vanish and then refuse path-locked calls; a file
// whose name became a directory there is gone as a file.
TEST(ZelFsZelsimGetattrTest, ObjectsChangedBehindTheMount) {
    Zelsim zelsim(zelsim_args({"demo"}));
    ASSERT_TRUE(zelsim.started());
    ZelsimStoreEnv stores(zelsim, "demo", 2);
    ZelFsOptions options;
    options.attr_timeout = 0;
    testing::TreeFs fs(options, stores.env());
    ASSERT_EQ(fs.init(), 0);
    ASSERT_EQ(put(fs, "/f", "12345"), 5);
    ASSERT_EQ(put(fs, "/g", "x"), 1);
    Inode* f = fs.add(fs.root(), "f", INODE_FILE);
    Inode* g = fs.add(fs.root(), "g", INODE_FILE);

    struct stat st {};
    const int before = heads(zelsim);
    ASSERT_EQ(fs.getattr(f->nodeid, &st), 0);
    EXPECT_EQ(st.st_size, 5);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    ASSERT_EQ(put(fs, "/f", "1234567"), 7);
    ASSERT_EQ(fs.getattr(f->nodeid, &st), 0);
    EXPECT_EQ(st.st_size, 7);
    EXPECT_EQ(heads(zelsim) - before, 2);

    ASSERT_EQ(remove(fs, "/f"), 0);
    EXPECT_EQ(fs.getattr(f->nodeid, &st), -ENOENT);
    EXPECT_TRUE(f->stale);
    EXPECT_EQ(fs.getattr(f->nodeid, &st), -ESTALE);

    ASSERT_EQ(remove(fs, "/g"), 0);
    ASSERT_EQ(put(fs, "/g/inner", "y"), 1);
    EXPECT_EQ(fs.getattr(g->nodeid, &st), -ENOENT);
    EXPECT_TRUE(g->stale);
}

}  // namespace
}  // namespace ZelFileSystem
