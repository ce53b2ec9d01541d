// The interface's default bodies and the listing entry.

#include <dirent.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "store/obj_dirent.h"
#include "store/obj_store.h"
#include "tests/support/stub_obj_store.h"

namespace ZelFileSystem {
namespace {

// A backend that provides only what it must keeps the interface's defaults.
TEST(ObjStoreInterfaceTest, SlotsABackendMayLeaveOutAnswerNotProvided) {
    testing::StubObjStore stub;
    IObjStore& store = stub;
    iovec iov{nullptr, 0};
    uint64_t crc = 0;
    std::string etag;
    EXPECT_EQ(store.get_object_range_to_fd("/f", 3, 0, 0, 10), -ENOSYS);
    EXPECT_EQ(store.put_object_from_fd("/f", 3, 0, 10, &crc, &etag), -ENOSYS);
    EXPECT_EQ(store.upload_part_from_fd(&iov, 3, 0, 10, 1, &crc), -ENOSYS);
    EXPECT_EQ(store.delete_bucket(), -ENOSYS);
    EXPECT_EQ(store.set_times("/f", 1000, 2000), -ENOSYS);
}

// Objects carry no owner or mode: without a backend rule every caller may do everything.
TEST(ObjStoreInterfaceTest, DefaultPermissionCheckAllowsEveryOperationToAnyone) {
    testing::StubObjStore stub;
    IObjStore& store = stub;
    struct stat st{};
    st.st_mode = S_IFREG;  // no permission bits, owned by root
    for (PermOp op : {PERM_OP_TRUNCATE, PERM_OP_FTRUNCATE, PERM_OP_CHMOD, PERM_OP_CHOWN,
                      PERM_OP_UTIMES, PERM_OP_UNLINK}) {
        EXPECT_EQ(store.check_permission(op, &st, 1000, 1000), 0) << int(op);
    }
}

TEST(ObjDirentTest, NamesAreCutTo255BytesAndTerminated) {
    struct Case {
        size_t len;
        size_t kept;
    };
    for (Case c : {Case{0, 0}, Case{1, 1}, Case{255, 255}, Case{256, 255}, Case{300, 255}}) {
        std::string name(c.len, 'n');
        if (c.len) name[c.len - 1] = 'z';  // the last byte shows whether the end was kept
        ObjDirent e(name, 7, timespec{5, 0}, DT_REG, "\"e\"");
        EXPECT_EQ(e.name_len, c.kept) << c.len;
        EXPECT_EQ(std::string(e.name), name.substr(0, c.kept)) << c.len;
        EXPECT_EQ(e.name[c.kept], '\0') << c.len;
    }
}

TEST(ObjDirentTest, ShortFormLeavesOwnerModeAndAtimeZero) {
    ObjDirent e("f", 42, timespec{100, 0}, DT_LNK, "\"abc\"");
    EXPECT_EQ(e.size, 42);
    EXPECT_EQ(e.mtime.tv_sec, 100);
    EXPECT_EQ(e.type, DT_LNK);
    EXPECT_EQ(e.etag, "\"abc\"");
    EXPECT_EQ(e.mode, 0u);
    EXPECT_EQ(e.uid, 0u);
    EXPECT_EQ(e.gid, 0u);
    EXPECT_EQ(e.atime.tv_sec, 0);
    EXPECT_EQ(e.atime.tv_nsec, 0);

    ObjDirent full("d", 0, timespec{100, 5}, DT_DIR, "", 0755, 1000, 100, timespec{200, 7});
    EXPECT_EQ(full.mode, 0755u);
    EXPECT_EQ(full.uid, 1000u);
    EXPECT_EQ(full.gid, 100u);
    EXPECT_EQ(full.atime.tv_sec, 200);
    EXPECT_EQ(full.atime.tv_nsec, 7);
    EXPECT_EQ(full.mtime.tv_nsec, 5);
}

}  // namespace
}  // namespace ZelFileSystem
