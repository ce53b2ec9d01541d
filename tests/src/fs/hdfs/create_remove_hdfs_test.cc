// Creation and removal on the HDFS backend, where entries carry modes and
// owners: what the store is asked, in order, with which modes and owners.
// The SDK is not loaded here; a recording store answers in its place.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "keltan/executor.h"
#include "tests/src/fs/inode_tree_fixture.h"
#include "tests/store/zel_client_call.h"
#include "tests/support/stub_obj_store.h"

namespace ZelFileSystem {
namespace {

using keltan::objstore_from_keltan::testing::LogCapture;
using testing::TreeFs;

// Runs mknod, mkdir, symlink and unlink on a tree in HDFS mode and compares the exact list of
// store calls each one causes. The recording store turns puts, owner changes, permission checks
// and deletes into lines of text and returns results the test has set beforehand. The store stays
// the same for a whole test while make_fs can replace the file system above it, so both the
// recorded calls and the set results carry over until they are taken or changed.
constexpr uint64_t kRoot = kMountPointNodeId;
// Users and groups of every Debian system, and an id no account has.
constexpr uid_t kDaemon = 1;
constexpr gid_t kBin = 2;
constexpr uid_t kNoName = 65533;

// Answers like an HDFS namespace in which nothing exists yet, and writes
// down every call as text.
class RecordingHdfsStore : public testing::StubObjStore {
public:
    int get_backend_type() const override { return HDFS_BACKEND; }
    // Every name looks free to the file system. Stats are not recorded, so the expected lists hold
    // no line for them.
    int stat(std::string_view, struct stat*, std::string*) override { return -ENOENT; }
    ssize_t put_object(std::string_view path, const iovec*, int iovcnt, uint64_t*, unsigned mode) override {
        record("put " + std::string(path) + " iovcnt " + std::to_string(iovcnt) + " mode " + octal(mode));
        return put_result;
    }
    // The last argument selects which ids apply: the expected calls carry 3 where user and group
    // are both set, and 1 where the user alone is.
    int set_owner(std::string_view path, unsigned uid, unsigned gid, int which) override {
        record("set_owner " + std::string(path) + " " + std::to_string(uid) + ":" + std::to_string(gid) +
               " " + std::to_string(which));
        return owner_result;
    }
    int check_permission(PermOp op, const struct stat* st, unsigned uid, unsigned gid) override {
        record("check " + std::to_string(op) + " mode " + octal(st->st_mode) + " owner " +
               std::to_string(st->st_uid) + " by " + std::to_string(uid) + ":" + std::to_string(gid));
        return permission_result;
    }
    ssize_t put_symlink(std::string_view path, std::string_view target) override {
        record("put_symlink " + std::string(path) + " " + std::string(target));
        // Success is reported as the number of bytes in the target, not as 0.
        return ssize_t(target.size());
    }
    int delete_object(std::string_view path) override {
        record("delete " + std::string(path));
        return 0;
    }

    // Hands over the calls and empties the list in one step under the lock, so each check sees
    // just what happened since the last take.
    std::vector<std::string> take_calls() {
        std::lock_guard lock(mutex_);
        return std::exchange(calls_, {});
    }

    // These results apply to every later call until a test changes them; 0 means success.
    ssize_t put_result = 0;
    int owner_result = 0;
    int permission_result = 0;

private:
    static std::string octal(unsigned mode) {
        char buf[16];
        // Plain octal without a leading zero, so 0640 is recorded as "640". A 32-bit value needs
        // at most 11 digits, which fits the buffer.
        snprintf(buf, sizeof(buf), "%o", mode);
        return buf;
    }
    void record(std::string call) {
        // Calls may be recorded on the executor's side while the test thread takes them, so both
        // go through the lock.
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }
    std::mutex mutex_;
    std::vector<std::string> calls_;
};

class HdfsCreateRemoveTest : public ::testing::Test {
protected:
    HdfsCreateRemoveTest() {
        auto* executor = new keltan::Executor();
        // The store is created on the executor that will serve it. The next line passes the
        // pointer on, so perform has to have run the lambda by then.
        executor->perform([&] { store = new RecordingHdfsStore; });
        env.add_obj_store_env(executor, store);
    }
    TreeFs& make_fs(bool set_owner_on_create) {
        ZelFsOptions o = TreeFs::hdfs();
        o.hdfs_set_owner_on_create = set_owner_on_create;
        o.enable_symlink = true;
        // Replaces the previous file system, so a reference from an earlier make_fs is dead after
        // this, and the new tree starts empty on the same env and store.
        fs = std::make_unique<TreeFs>(o, BackgroundVCpuEnv{&env, nullptr});
        return *fs;
    }

    // Declared before fs, so the file system is destroyed before the env and the store it uses.
    BGVCpuObjStoreEnv env;
    RecordingHdfsStore* store = nullptr;  // owned by env
    std::unique_ptr<TreeFs> fs;
    LogCapture log;
};

using Calls = std::vector<std::string>;

TEST_F(HdfsCreateRemoveTest, MknodMakesRegularFilesOnly) {
    TreeFs& fs = make_fs(false);
    for (mode_t type : {S_IFIFO, S_IFSOCK, S_IFCHR, S_IFBLK, S_IFDIR}) {
        uint64_t nodeid = 0;
        struct stat attr {};
        EXPECT_EQ(fs.mknod(kRoot, "n", type | 0644, 0, 0, &nodeid, &attr), -EOPNOTSUPP) << std::oct << type;
    }
    // The refusal comes before any store call, so nothing has to be undone.
    EXPECT_EQ(store->take_calls(), Calls{});
    // S_IFIFO is 0o10000. The log shows the type bits without the 0644, and the other types print
    // other numbers, so exactly one line matches.
    EXPECT_EQ(log.count(ALOG_WARN, "mknod: unsupported type 0o10000"), 1u);

    struct Case {
        const char* name;
        mode_t mode;
        const char* want_mode;
    };
    // Only the low nine bits survive: 04640 & 0777 gives 0640, which drops the set-user-id bit. A
    // mode without type bits, such as 0604, makes a regular file.
    for (const auto& c : {Case{"r", S_IFREG | 04640, "640"}, Case{"untyped", 0604, "604"}}) {
        SCOPED_TRACE(c.name);
        uint64_t nodeid = 0;
        struct stat attr {};
        ASSERT_EQ(fs.mknod(kRoot, c.name, c.mode, kDaemon, kBin, &nodeid, &attr), 0);
        const std::string path = "/" + std::string(c.name);
        // The caller is daemon:bin, 1:2, and both ids have names, so the owner call follows the
        // put with selector 3. The order matters, as the object must exist before its owner can be
        // set.
        EXPECT_EQ(store->take_calls(), (Calls{"put " + path + " iovcnt 1 mode " + c.want_mode,
                                              "set_owner " + path + " 1:2 3"}));
        EXPECT_EQ(attr.st_mode, S_IFREG | (c.mode & 0777));
        EXPECT_EQ(attr.st_uid, kDaemon);
        EXPECT_EQ(attr.st_gid, kBin);
        EXPECT_EQ(attr.st_size, 0);
    }

    store->put_result = -EIO;
    uint64_t nodeid = 0;
    struct stat attr {};
    EXPECT_EQ(fs.mknod(kRoot, "bad", 0644, 0, 0, &nodeid, &attr), -EIO);
    EXPECT_EQ(log.count(ALOG_ERROR, "mknod: put_object failed, path /bad, r: -5"), 1u);
    // A failed put leaves no inode behind, so the name does not appear to exist.
    EXPECT_EQ(fs.root()->find_child_node("bad"), nullptr);
}

// What another local user creates is given to them; the option decides for
// the mount's own user. Only ids with a local name are sent.
TEST_F(HdfsCreateRemoveTest, OwnersAreSetForOtherUsersAndWhenAsked) {
    // The cases with uid 0 rely on this: under another user, uid 0 would count as somebody else
    // and be sent to the store.
    ASSERT_EQ(geteuid(), 0u) << "the mount's user here is root";
    struct Case {
        const char* name;
        bool set_owner_on_create;
        uid_t uid;
        gid_t gid;
        int owner_result;
        Calls want;
    };
    // User 1 is not the mount's user 0, so the owner is sent even with the option off. Group 65533
    // has no name: the number is still passed, but the selector falls from 3 to 1 so that only the
    // user is set. With neither id named there is no owner call at all.
    const std::vector<Case> cases = {
        {"the mount's user", false, 0, kBin, 0, {"put /d/ iovcnt 1 mode 750"}},
        {"the mount's user as root", true, 0, 0, 0, {"put /d/ iovcnt 1 mode 750"}},
        {"the mount's user in a group, asked", true, 0, kBin, 0,
         {"put /d/ iovcnt 1 mode 750", "set_owner /d 0:2 3"}},
        {"another user", false, kDaemon, kBin, 0, {"put /d/ iovcnt 1 mode 750", "set_owner /d 1:2 3"}},
        {"another user in an unnamed group", false, kDaemon, kNoName, 0,
         {"put /d/ iovcnt 1 mode 750", "set_owner /d 1:65533 1"}},
        {"a caller without a name", false, kNoName, kNoName, 0, {"put /d/ iovcnt 1 mode 750"}},
        {"refused", false, kDaemon, kDaemon, -EACCES, {"put /d/ iovcnt 1 mode 750", "set_owner /d 1:1 3"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case creates the same "d", which needs a tree that does not have it yet.
        TreeFs& fs = make_fs(c.set_owner_on_create);
        // Set in every case, because the store is shared and would otherwise keep the result of
        // the case before.
        store->owner_result = c.owner_result;
        uint64_t nodeid = 0;
        struct stat attr {};
        // The umask is not applied; the mode's permission bits are kept.
        EXPECT_EQ(fs.mkdir(kRoot, "d", 0750, c.uid, c.gid, 077, &nodeid, &attr), 0);
        EXPECT_EQ(store->take_calls(), c.want);
        EXPECT_EQ(attr.st_mode, S_IFDIR | 0750);
        // This holds for the refused case too: a failed owner change is logged, but the directory
        // exists and mkdir still succeeds.
        EXPECT_NE(fs.root()->find_child_node("d"), nullptr);
    }
    // Counted over all cases; only the last one is refused, and -13 is -EACCES.
    EXPECT_EQ(log.count(ALOG_WARN, "set_owner on create failed, path: /d, uid: 1, gid: 1, r: -13"), 1u);

    // A link is never given away: the store would give its target instead.
    TreeFs& fs = make_fs(true);
    uint64_t nodeid = 0;
    struct stat attr {};
    ASSERT_EQ(fs.symlink(kRoot, "l", "d", kDaemon, kDaemon, &nodeid, &attr), 0);
    EXPECT_EQ(store->take_calls(), Calls{"put_symlink /l d"});
}

TEST_F(HdfsCreateRemoveTest, UnlinkNeedsThePermissionCheckFirst) {
    TreeFs& fs = make_fs(false);
    uint64_t nodeid = 0;
    struct stat attr {};
    ASSERT_EQ(fs.mknod(kRoot, "f", 0600, 1000, 1000, &nodeid, &attr), 0);
    // Throws away the put and the owner call of the creation, so the lists below start with
    // unlink.
    store->take_calls();
    Inode* f = fs.root()->find_child_node("f");

    store->permission_result = -EACCES;
    EXPECT_EQ(fs.unlink(kRoot, "f", 2000, 2000), -EACCES);
    // The mode and owner must come from the inode, since this store's stat finds nothing: 100600
    // is a regular file with 0600. After the refusal no delete follows.
    EXPECT_EQ(store->take_calls(), Calls{"check 13 mode 100600 owner 1000 by 2000:2000"});
    EXPECT_FALSE(f->stale);

    store->permission_result = 0;
    EXPECT_EQ(fs.unlink(kRoot, "f", 1000, 1000), 0);
    EXPECT_EQ(store->take_calls(), (Calls{"check 13 mode 100600 owner 1000 by 1000:1000", "delete /f"}));
    // The unlinked inode is still in memory, marked stale, which is why f can be read here.
    EXPECT_TRUE(f->stale);
}

}  // namespace
}  // namespace ZelFileSystem
