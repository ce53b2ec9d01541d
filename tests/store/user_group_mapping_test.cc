// Names and ids through the system's databases, and the access test of the
// HDFS backend, against the real user and group databases.

#include "store/user_group_mapping.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace {

using ZelFileSystem::groupname_to_gid;
using ZelFileSystem::username_to_uid;

// No database entry for these: names are not valid account names, the ids
// lie far above what any system allocates.
constexpr const char* MISSING_NAME = "no such account!";
constexpr uint32_t MISSING_ID = 3999999999u;

TEST(UserGroupMappingTest, NamesAndIdsOfTheSystemDatabases) {
    struct Case {
        std::string name;
        uint32_t uid;
        uint32_t gid;
    };
    for (const Case& c : {Case{"root", 0, 0}, Case{"daemon", 1, 1}}) {
        EXPECT_EQ(uid_to_username(c.uid), c.name);
        EXPECT_EQ(gid_to_groupname(c.gid), c.name);
        EXPECT_EQ(username_to_uid(c.name), c.uid);
        EXPECT_EQ(groupname_to_gid(c.name), c.gid);
    }
    EXPECT_EQ(username_to_uid("nobody"), 65534u);
}

TEST(UserGroupMappingTest, UnknownNamesAndIdsGiveTheFallbacks) {
    // Names without a local id become an id of no local user or group:
    // neither nobody's nor one the kernel takes as invalid.
    const uint32_t unknown = ZelFileSystem::unknown_owner_id();
    EXPECT_NE(unknown, 65534u);
    EXPECT_NE(unknown, uint32_t(-1));
    EXPECT_EQ(uid_to_username(unknown), "");
    EXPECT_EQ(gid_to_groupname(unknown), "");
    for (const char* name : {"", MISSING_NAME}) {
        EXPECT_EQ(username_to_uid(name), unknown) << name;
        EXPECT_EQ(groupname_to_gid(name), unknown) << name;
    }
    EXPECT_EQ(uid_to_username(MISSING_ID), "");
    EXPECT_EQ(gid_to_groupname(MISSING_ID), "");
}

struct stat file_stat(mode_t mode, uid_t uid, gid_t gid) {
    struct stat st{};
    st.st_mode = S_IFREG | mode;
    st.st_uid = uid;
    st.st_gid = gid;
    return st;
}

constexpr int R = R_OK, W = W_OK, X = X_OK;

struct AccessCase {
    const char* what;
    mode_t mode;
    int mask;
    uint32_t uid;
    uint32_t gid;
    int expected;
};

// The file belongs to uid 1000 and gid 1000, neither of which the callers
// below are members of through the group database.
TEST(CheckHdfsAccessTest, ClassesAndBits) {
    const AccessCase cases[] = {
        {"existence test for anyone", 0000, 0, 4321, 4321, 0},
        {"root, execute on 0644", 0644, X, 0, 0, 0},
        {"root, every right on 0000", 0000, R | W | X, 0, 4321, 0},
        {"primary group, read on 0640", 0640, R, 4321, 1000, 0},
        {"primary group, write on 0640", 0640, W, 4321, 1000, -EACCES},
        {"primary group, read on 0604 through the other bits", 0604, R, 4321, 1000, 0},
        {"other, read on 0644", 0644, R, 4321, 4321, 0},
        {"other, write on 0646", 0646, W, 4321, 4321, 0},
        {"other, write on 0664", 0664, W, 4321, 4321, -EACCES},
        {"other, read and execute on 0744 lacks execute", 0744, R | X, 4321, 4321, -EACCES},
        {"owner, read and write on 0600", 0600, R | W, 1000, 4321, 0},
        {"owner, execute on 0600", 0600, X, 1000, 4321, -EACCES},
        {"owner, read on 0060 when not in the group", 0060, R, 1000, 4321, -EACCES},
        {"caller without password entry, read on 0044", 0044, R, MISSING_ID, 4321, 0},
        {"caller without password entry, read on 0040", 0040, R, MISSING_ID, 4321, -EACCES},
    };
    for (const AccessCase& c : cases) {
        EXPECT_EQ(check_hdfs_access(file_stat(c.mode, 1000, 1000), c.mask, c.uid, c.gid), c.expected)
            << c.what;
    }
}

// A throwaway group that lists daemon as a member, removed after the test.
class ListedMemberTest : public ::testing::Test {
protected:
    void SetUp() override {
        name_ = "zelfs_t" + std::to_string(getpid());
        ASSERT_EQ(run("groupadd " + name_), 0);
        added_ = true;
        ASSERT_EQ(run("gpasswd -a daemon " + name_), 0);
        gid_ = groupname_to_gid(name_);
        ASSERT_NE(gid_, ZelFileSystem::unknown_owner_id());
    }
    void TearDown() override {
        if (added_) run("groupdel " + name_);
    }
    static int run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

    std::string name_;
    bool added_ = false;
    uint32_t gid_ = 0;
};

TEST_F(ListedMemberTest, ListedMembersGetTheGroupBits) {
    EXPECT_EQ(gid_to_groupname(gid_), name_);
    const uint32_t daemon_uid = 1, daemon_gid = 1;
    const AccessCase cases[] = {
        {"member, every right on 0070", 0070, R | W | X, daemon_uid, daemon_gid, 0},
        {"member, read on 0604 through the other bits", 0604, R, daemon_uid, daemon_gid, 0},
        {"member, write on 0750", 0750, W, daemon_uid, daemon_gid, -EACCES},
        {"non-member, read on 0070", 0070, R, 2, 2, -EACCES},
    };
    for (const AccessCase& c : cases) {
        EXPECT_EQ(check_hdfs_access(file_stat(c.mode, 1000, gid_), c.mask, c.uid, c.gid), c.expected)
            << c.what;
    }
}

}  // namespace
