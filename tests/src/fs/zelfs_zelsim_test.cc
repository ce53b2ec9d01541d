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
#include "tests/src/fs/fs_log_capture.h"
#include "tests/src/fs/zelsim_fs_fixture.h"

namespace ZelFileSystem {
namespace {

using zelfs::testing::FaultRule;

class ZelFsZelsimTest : public testing::ZelsimFsTest {
protected:
    // Bucket creations of that bucket logged so far.
    int bucket_puts(const std::string& of_bucket) const {
        int n = 0;
        for (const auto& r : zelsim->requests()) {
            if (r.method == "PUT" && r.host.starts_with(of_bucket + ".") && r.target.ends_with("/")) ++n;
        }
        return n;
    }
    // Stores of another bucket of the emulator.
    BackgroundVCpuEnv stores_of(const std::string& of_bucket, bool auto_create, int stores) {
        ObjStoreOptions o = options("", true);
        o.bucket = of_bucket;
        o.auto_create_bucket = auto_create;
        return make_store_env(o, stores);
    }
};

TEST_F(ZelFsZelsimTest, BucketCheckAgainstTheService) {
    struct Case {
        const char* name;
        std::string bucket;  // a suffix of the test's bucket; "" for the test's own
        bool auto_create;
        bool refuse_once;  // the service answers 403 AccessDenied to the check
        int want;
        int want_creates;
    };
    const std::vector<Case> cases = {
        {"existing bucket", "", false, false, 0, 0},
        {"missing bucket", "-absent", false, false, -ENOENT, 0},
        {"missing bucket created", "-fresh", true, false, 0, 1},
        {"existing bucket not created again", "", true, false, 0, 0},
        {"refused", "", false, true, -EACCES, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = bucket + c.bucket;
        const int creates_before = bucket_puts(name);
        if (c.refuse_once) {
            ASSERT_EQ(zelsim->add_fault(FaultRule("error")
                                            .method("GET")
                                            .count(1)
                                            .number("status", 403)
                                            .text("code", "AccessDenied")),
                      200);
        }
        ZelFs fs(ZelFsOptions{}, stores_of(name, c.auto_create, 2), create_heap_id_manager());
        CaptureLogOutput capture;
        testing::ScopedProgramLog scoped{&capture};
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
        EXPECT_EQ(bucket_puts(name) - creates_before, c.want_creates);
        if (c.auto_create) {
            // The bucket now exists for a check that may not create it.
            ZelFs second(ZelFsOptions{}, stores_of(name, false, 1), create_heap_id_manager());
            EXPECT_EQ(second.init(), 0);
        }
    }
}

// A refusal comes back on the thread that waited, with its errno, and the
// next call through the same offload reaches the service again.
TEST_F(ZelFsZelsimTest, RefusalReachesTheCallingThread) {
    ZelFs& fs = make_fs();
    ASSERT_EQ(fs.init(), 0);
    ASSERT_EQ(
        zelsim->add_fault(
            FaultRule("error").method("HEAD").count(1).number("status", 403).text("code", "AccessDenied")),
        200);
    struct stat st;
    std::string etag;
    errno = 0;
    EXPECT_EQ(fs.call_store([&](IObjStore* store) { return store->stat("/a", &st, &etag); }), -EACCES);
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(fs.call_store([&](IObjStore* store) { return store->stat("/a", &st, &etag); }), -ENOENT);
}

// getattr with attr_timeout 0 asks the service each time; an object deleted
// there makes the file vanish and then refuse path-locked calls; a file
// whose name became a directory there is gone as a file.
TEST_F(ZelFsZelsimTest, ObjectsChangedBehindTheMount) {
    ZelFsOptions options;
    options.attr_timeout = 0;
    testing::TreeFs& fs = make_fs(options);
    ASSERT_EQ(fs.init(), 0);
    put("f", "12345");
    put("g", "x");
    Inode* f = fs.add(fs.root(), "f", INODE_FILE);
    Inode* g = fs.add(fs.root(), "g", INODE_FILE);

    struct stat st {};
    const size_t mark = request_mark();
    ASSERT_EQ(fs.getattr(f->nodeid, &st), 0);
    EXPECT_EQ(st.st_size, 5);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    put("f", "1234567");
    ASSERT_EQ(fs.getattr(f->nodeid, &st), 0);
    EXPECT_EQ(st.st_size, 7);
    EXPECT_EQ(requests_after(mark, "HEAD").size(), 2u);

    ASSERT_TRUE(remove("f"));
    EXPECT_EQ(fs.getattr(f->nodeid, &st), -ENOENT);
    EXPECT_TRUE(f->stale);
    EXPECT_EQ(fs.getattr(f->nodeid, &st), -ESTALE);

    ASSERT_TRUE(remove("g"));
    put("g/inner", "y");
    EXPECT_EQ(fs.getattr(g->nodeid, &st), -ENOENT);
    EXPECT_TRUE(g->stale);
}

}  // namespace
}  // namespace ZelFileSystem
