// The permission gate of the HDFS backend: the store judges by the inode's
// mode and owner, and its verdict comes back unchanged; access applies the
// mode bits to fresh attributes.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "keltan/executor.h"
#include "tests/src/fs/inode_tree_fixture.h"
#include "tests/support/stub_obj_store.h"

namespace ZelFileSystem {
namespace {

using testing::TreeFs;

// Judges like the HDFS store: mode changes by the owner or root only, owner
// changes always; files the test removed answer ENOENT.
class JudgingHdfsStore : public testing::StubObjStore {
public:
    int get_backend_type() const override { return HDFS_BACKEND; }
    int stat(std::string_view, struct stat*, std::string*) override { return -ENOENT; }
    // Refuses every stream and writes down what was asked.
    int open_object(std::string_view path, int flags, unsigned mode, RawObjHandle**) override {
        std::lock_guard lock(mutex);
        opened.push_back(std::string(path) + " " + std::to_string(flags) + " " + std::to_string(mode));
        return -EACCES;
    }
    int check_permission(PermOp op, const struct stat* st, unsigned uid, unsigned) override {
        std::lock_guard lock(mutex);
        asked.push_back({op, st->st_mode, st->st_uid, uid});
        if (op == PERM_OP_CHMOD && uid != 0 && uid != st->st_uid) return -EPERM;
        return 0;
    }

    struct Asked {
        PermOp op;
        mode_t mode;
        uid_t owner;
        uid_t caller;
        bool operator==(const Asked&) const = default;
    };
    std::mutex mutex;
    std::vector<Asked> asked;
    std::vector<std::string> opened;
};

class PermissionGateTest : public ::testing::Test {
protected:
    PermissionGateTest() {
        auto* executor = new keltan::Executor();
        executor->perform([&] { store = new JudgingHdfsStore; });
        env.add_obj_store_env(executor, store);
        ZelFsOptions o = TreeFs::hdfs();
        o.attr_timeout = 60;
        fs = std::make_unique<TreeFs>(o, BackgroundVCpuEnv{&env, nullptr});
        file = fs->add(fs->root(), "f", INODE_FILE);
        file->posix_attr->mode = S_IFREG | 0640;
        file->posix_attr->uid = 1000;
        file->posix_attr->gid = 1000;
    }

    BGVCpuObjStoreEnv env;
    JudgingHdfsStore* store = nullptr;  // owned by env
    std::unique_ptr<TreeFs> fs;
    Inode* file = nullptr;
};

TEST_F(PermissionGateTest, TheStoreJudgesByTheInodesModeAndOwner) {
    struct Case {
        PermOp op;
        uid_t caller;
        int want;
    };
    const std::vector<Case> cases = {
        {PERM_OP_CHMOD, 1000, 0},       // the owner
        {PERM_OP_CHMOD, 0, 0},          // root
        {PERM_OP_CHMOD, 2000, -EPERM},  // anyone else
        {PERM_OP_CHOWN, 2000, 0},       // this gate refuses no owner change
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.op) + " by " + std::to_string(c.caller));
        store->asked.clear();
        EXPECT_EQ(fs->check_permission(c.op, file, c.caller, 1000), c.want);
        ASSERT_EQ(store->asked.size(), 1u);
        EXPECT_EQ(store->asked[0], (JudgingHdfsStore::Asked{c.op, S_IFREG | 0640, 1000, c.caller}));
    }
}

TEST_F(PermissionGateTest, AccessAppliesTheModeBitsToFreshAttributes) {
    struct Case {
        int mask;
        uid_t uid;
        int want;
    };
    const std::vector<Case> cases = {
        {0, 2000, 0},
        {R_OK | W_OK | X_OK, 0, 0},
        {R_OK | W_OK, 1000, 0},
        {X_OK, 1000, -EACCES},
        {R_OK, 2000, -EACCES},  // others may do nothing
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.mask) + " by " + std::to_string(c.uid));
        EXPECT_EQ(fs->access(file->nodeid, c.mask, c.uid, 2000), c.want);
    }
    EXPECT_TRUE(store->asked.empty());

    // A file that is no longer there answers what getattr answers.
    file->attr_time = 0;
    EXPECT_EQ(fs->access(file->nodeid, 0, 0, 0), -ENOENT);
    EXPECT_EQ(fs->access(987654, 0, 0, 0), -ESTALE);
}

TEST_F(PermissionGateTest, OpenGivesTheHdfsHandleTheFilesModeAndCountsOnlyWhatOpened) {
    uint64_t fh = 0;
    bool keep_cache = false;
    EXPECT_EQ(fs->open(file->nodeid, O_RDONLY, &fh, &keep_cache), -EACCES);
    EXPECT_EQ(file->open_ref_cnt, 0);
    ASSERT_EQ(store->opened.size(), 1u);
    EXPECT_EQ(store->opened[0], "/f " + std::to_string(O_RDONLY) + " " + std::to_string(0640));
}

}  // namespace
}  // namespace ZelFileSystem
