// Attributes, locks, extended attributes and symbolic links of the HDFS
// store over the stand-in SDK, in a child process.

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "store/hdfs_store.h"
#include "tests/support/hdfs_child_store.h"

namespace ZelFileSystem {
namespace {

namespace fs = std::filesystem;
using zelfs::testing::has_text;
using zelfs::testing::HdfsChildStore;
using zelfs::testing::morvasdk_live;

// The store writes each link target as a full URI, and this is the part before the path. It is
// made of the bucket "b" and the endpoint "e" plus the HDFS suffix, the same values the last child
// test sets by hand.
const std::string ROOT_URI = "zel://b.e" + std::string(HDFS_ENDPOINT_SUFFIX);

// Reads the link from the backing directory with the system call, so the stored text is seen and
// not the relative form get_symlink makes of it. readlink adds no NUL, so the string takes its
// length from n; a failed read gives an empty string.
std::string link_text(const HdfsChildStore& child, const std::string& path) {
    char buf[8192];
    const ssize_t n = readlink(child.local(path).c_str(), buf, sizeof(buf));
    return n < 0 ? "" : std::string(buf, size_t(n));
}

// GoogleTest skips names that begin with DISABLED_ in an ordinary run. The test
// EmptyObjectsSizePermissionOwnerAndTimes below starts this one by name in a child process and
// looks for its log lines and final counts.
TEST(HdfsStoreAttrsTest, DISABLED_ChildAttributes) {
    HdfsChildStore child;
    ZelHdfsStore& store = child.store();
    ASSERT_TRUE(store.initialised());

    // Empty files and directories only; a directory request ignores its data.
    char byte = 'x';
    // Three kinds of data: none, one real byte, and a length of 7 with no memory behind it. The
    // last is taken as empty too, so the put of /n succeeds.
    const iovec empty{nullptr, 0}, one{&byte, 1}, null_base{nullptr, 7};
    EXPECT_EQ(store.put_object("/d/", &one, 1, nullptr, 0750), 0);
    EXPECT_TRUE(fs::is_directory(child.local("/d")));
    EXPECT_EQ(store.put_object("/e", &empty, 1, nullptr, 0640), 0);
    EXPECT_EQ(fs::file_size(child.local("/e")), 0u);
    EXPECT_EQ(store.put_object("/n", &null_base, 1, nullptr, 0640), 0);
    // Real data for a file is refused before a file appears. The parent test expects the log
    // message for this exactly once, so the directory request above, which also carries a byte,
    // must not log it.
    EXPECT_EQ(store.put_object("/x", &one, 1, nullptr, 0640), -EOPNOTSUPP);
    EXPECT_FALSE(fs::exists(child.local("/x")));

    // The size can go both ways: the empty file grows to 5 bytes and is then cut to 2.
    EXPECT_EQ(store.truncate_object("/e", 5), 0);
    EXPECT_EQ(fs::file_size(child.local("/e")), 5u);
    EXPECT_EQ(store.truncate_object("/e", 2), 0);
    EXPECT_EQ(fs::file_size(child.local("/e")), 2u);
    EXPECT_EQ(store.truncate_object("/missing", 3), -ENOENT);

    // The permission bits and the sticky bit reach the service.
    EXPECT_EQ(store.set_permission("/e", S_IFREG | S_ISUID | S_ISVTX | 0755), 0);
    struct stat st;
    ASSERT_EQ(::stat(child.local("/e").c_str(), &st), 0);
    // The mask keeps the permission bits with setuid, setgid and sticky. Of what was asked, 01000
    // and 0755 arrive, giving 01755; setuid and the file type are dropped.
    EXPECT_EQ(st.st_mode & 07777, 01755u);
    // The armed failure carries a service code and a message. The caller gets the errno, here
    // -EACCES for 4108, while the code and the message go to the log line that the parent looks
    // for. Arming an empty string afterwards ends the failure.
    child.arm("fail mrv_setPermission 1 4108 - denied\n");
    EXPECT_EQ(store.set_permission("/e", 0700), -EACCES);
    child.arm("");

    // Owners by name: a selector picks what changes; an id without a local
    // name fails the whole change, and nothing to change reaches no SDK call.
    const passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    const uid_t user = nobody->pw_uid;
    const gid_t group = nobody->pw_gid;
    const unsigned unknown = 3999999;
    // The refusals below rest on this number having no account; if the machine had one, the name
    // lookup would succeed and the change would go through.
    ASSERT_EQ(getpwuid(unknown), nullptr);
    child.clear_calls();
    // The last argument selects by bits: 1 for the user, 2 for the group, 3 for both. An id of -1
    // means leave it alone, so selector 0, or selector 1 with user -1, leaves nothing to change
    // and gives -EINVAL.
    EXPECT_EQ(store.set_owner("/e", user, group, 0), -EINVAL);
    EXPECT_EQ(store.set_owner("/e", unsigned(-1), group, 1), -EINVAL);
    EXPECT_EQ(store.set_owner("/e", unknown, group, 1), -EINVAL);
    EXPECT_EQ(store.set_owner("/e", unknown, unknown, 3), -EINVAL);
    EXPECT_EQ(store.set_owner("/e", unknown, group, 3), -EINVAL);
    EXPECT_EQ(store.set_owner("/e", user, unknown, 3), -EINVAL);
    EXPECT_EQ(store.set_owner("/e", unsigned(-1), unknown, 2), -EINVAL);
    EXPECT_EQ(child.calls(""), 0);
    // The rows build on each other, since each starts from the owners the row before left. The
    // second gives uid 0 but selects the group, so the user stays; the last selects both but
    // passes group -1, so the group set by the third row stays.
    const struct {
        unsigned uid, gid;
        int which;
        unsigned want_uid, want_gid;
    } owners[] = {
        {user, group, 3, user, group},
        {0, 0, 2, user, 0},          // group only
        {0, group, 2, user, group},
        {0, unsigned(-1), 3, 0, group},
    };
    for (const auto& o : owners) {
        EXPECT_EQ(store.set_owner("/e", o.uid, o.gid, o.which), 0) << o.which;
        ASSERT_EQ(store.stat("/e", &st, nullptr), 0);
        EXPECT_EQ(st.st_uid, o.want_uid) << o.uid << " " << o.gid << " " << o.which;
        EXPECT_EQ(st.st_gid, o.want_gid) << o.uid << " " << o.gid << " " << o.which;
    }
    // Id 0 has a local name, so this request gets past the name lookup and the answer is the
    // service's own.
    EXPECT_EQ(store.set_owner("/missing", 0, 0, 3), -ENOENT);

    // Times are in milliseconds, modification first and access second: 1000500 becomes 1000
    // seconds and 500000000 nanoseconds.
    EXPECT_EQ(store.set_times("/e", 1000500, 2000000), 0);
    ASSERT_EQ(::stat(child.local("/e").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 500000000);
    EXPECT_EQ(st.st_atim.tv_sec, 2000);
    child.arm("fail mrv_setTimes 1 1007 - broken\n");
    EXPECT_EQ(store.set_times("/e", 1, 1), -EIO);
    child.arm("");
    // The parent wants both counts at zero, so a context or lock record kept by one of the failed
    // calls above would show here.
    printf("live ctx %ld lock %ld\n", morvasdk_live("ctx"), morvasdk_live("lock"));
}

TEST(HdfsStoreAttrsTest, DISABLED_ChildLocks) {
    HdfsChildStore child;
    ZelHdfsStore& store = child.store();
    child.write_file("/f", "data");
    const long pid = getpid();
    // The last argument is the lock's owner. Every lock in this test carries the same pid, so the
    // conflicts come from the owner and not from the process.
    EXPECT_EQ(store.set_lock("/f", 0, 0, F_WRLCK, pid, 1), 0);
    // A lock held elsewhere is worth trying again, any other refusal is not.
    EXPECT_EQ(store.set_lock("/f", 0, 0, F_RDLCK, pid, 2), -EAGAIN);
    child.arm("fail mrv_setLock 1 1007 - broken\n");
    // The failed unlock leaves owner 1's write lock in place, and the get_lock check below depends
    // on finding it.
    EXPECT_EQ(store.set_lock("/f", 0, 0, F_UNLCK, pid, 1), -EIO);
    child.arm("");
    EXPECT_EQ(store.set_lock("/missing", 0, 0, F_WRLCK, pid, 1), -EIO);

    off_t start = 0, length = 0;
    short type = F_WRLCK;
    long who = 77;
    // The arguments go in as the lock owner 2 would like and come back as the lock in its way. The
    // pid starts as 77 so that the real one can be seen to replace it.
    EXPECT_EQ(store.get_lock("/f", start, length, type, who, 2), 0);
    EXPECT_EQ(type, F_WRLCK);  // owner 1's lock
    EXPECT_EQ(who, pid);
    EXPECT_EQ(store.set_lock("/f", 0, 0, F_UNLCK, pid, 1), 0);
    // The same read lock was refused above; it is granted now that owner 1 has let go.
    EXPECT_EQ(store.set_lock("/f", 0, 0, F_RDLCK, pid, 2), 0);
    // No conflict: the stand-in answers an unlocked record.
    start = 5, length = 6, type = F_RDLCK, who = 77;
    // Owner 2 holds a read lock and owner 3 asks about another. Read locks share, so there is no
    // conflict.
    EXPECT_EQ(store.get_lock("/f", start, length, type, who, 3), 0);
    EXPECT_EQ(type, F_UNLCK);
    // No record at all: the arguments stay as they were.
    child.arm("fail mrv_getLock 1 0 - none\n");
    start = 5, length = 6, type = F_WRLCK, who = 77;
    EXPECT_EQ(store.get_lock("/f", start, length, type, who, 3), 0);
    EXPECT_EQ(start, 5);
    EXPECT_EQ(length, 6);
    EXPECT_EQ(type, F_WRLCK);
    EXPECT_EQ(who, 77);
    child.arm("fail mrv_getLock 1 4126 - odd\n");
    EXPECT_EQ(store.get_lock("/f", start, length, type, who, 3), -EIO);
    child.arm("");
    printf("live ctx %ld lock %ld\n", morvasdk_live("ctx"), morvasdk_live("lock"));
}

TEST(HdfsStoreAttrsTest, DISABLED_ChildXattrs) {
    HdfsChildStore child;
    ZelHdfsStore& store = child.store();
    child.write_file("/f", "data");
    // The last argument is the flags: 0 creates or replaces, 1 must create, 2 must replace.
    EXPECT_EQ(store.set_xattr("/f", "user.a", "1", 1, 0), 0);
    EXPECT_EQ(store.set_xattr("/f", "user.bc", "22X", 2, 1), 0);  // exactly `size` bytes

    char buf[64];
    // With no buffer the call answers the size needed. Each name counts with its NUL: 7 bytes for
    // user.a and 8 for user.bc make 15.
    EXPECT_EQ(store.list_xattr("/f", nullptr, 0), 15);
    // The filler shows where writing stops: the sixteenth byte must still be '#' after a list of
    // 15.
    memset(buf, '#', sizeof(buf));
    EXPECT_EQ(store.list_xattr("/f", buf, 15), 15);
    EXPECT_EQ(std::string(buf, 16), std::string("user.a\0user.bc\0#", 16));
    EXPECT_EQ(store.list_xattr("/f", buf, 14), -ERANGE);

    EXPECT_EQ(store.get_xattr("/f", "user.bc", nullptr, 0), 2);
    EXPECT_EQ(store.get_xattr("/f", "user.bc", buf, 1), -ERANGE);
    memset(buf, '#', sizeof(buf));
    EXPECT_EQ(store.get_xattr("/f", "user.bc", buf, sizeof(buf)), 2);
    EXPECT_EQ(std::string(buf, 3), "22#");  // no terminating NUL
    // user.b is the beginning of user.bc but not a name of its own, so a match on a prefix would
    // wrongly find a value here.
    EXPECT_EQ(store.get_xattr("/f", "user.b", buf, sizeof(buf)), -ENODATA);

    // Refusals made before any SDK call.
    const std::string name254 = "user." + std::string(249, 'n');
    // Both strings are as long as the store accepts: "user." and 249 letters make 254 bytes, and
    // the value has 65535. The table adds one byte to each to be refused, and later the two are
    // stored together.
    const std::string value65535(65535, 'v');
    const struct {
        const char* what;
        std::string name;
        std::string value;
        int flags;
        int result;
    } refused[] = {
        {"create of an existing name", "user.a", "x", 1, -EEXIST},
        {"replace of a missing name", "user.zz", "x", 2, -ENODATA},
        {"flags 3", "user.a", "x", 3, -EINVAL},
        {"flags -1", "user.a", "x", -1, -EINVAL},
        {"255-byte name", name254 + "n", "x", 0, -ERANGE},
        {"65536-byte value", "user.a", value65535 + "v", 0, -ERANGE},
        {"a NUL inside the value", "user.a", std::string("a\0b", 3), 0, -EINVAL},
    };
    for (const auto& r : refused) {
        child.clear_calls();
        EXPECT_EQ(store.set_xattr("/f", r.name.c_str(), r.value.data(), r.value.size(), r.flags), r.result)
            << r.what;
        // Just the setting call is counted, because finding out whether a name exists takes a
        // fetch of the attribute list first.
        EXPECT_EQ(child.calls("mrv_setXAttr"), 0) << r.what;
    }
    child.clear_calls();
    EXPECT_EQ(store.set_xattr("/f", "user.a", "a\0b", 3, 0), -EINVAL);
    EXPECT_EQ(child.calls(""), 0);  // not even the list
    // The value from the start of the test is still there, so none of the refused calls changed
    // it.
    EXPECT_EQ(store.get_xattr("/f", "user.a", buf, sizeof(buf)), 1);
    EXPECT_EQ(buf[0], '1');
    EXPECT_EQ(store.set_xattr("/f", name254.c_str(), value65535.data(), value65535.size(), 0), 0);
    EXPECT_EQ(store.get_xattr("/f", name254.c_str(), nullptr, 0), 65535);
    EXPECT_EQ(store.set_xattr("/f", "user.a", "2", 1, 2), 0);
    EXPECT_EQ(store.get_xattr("/f", "user.a", buf, sizeof(buf)), 1);
    EXPECT_EQ(buf[0], '2');

    child.clear_calls();
    // A missing name is noticed in the fetched list, so the service is not asked to remove it.
    EXPECT_EQ(store.remove_xattr("/f", "user.zz"), -ENODATA);
    EXPECT_EQ(child.calls("mrv_removeXAttr"), 0);
    EXPECT_EQ(store.remove_xattr("/f", name254.c_str()), 0);
    // With the long name gone the list is back to the two names of 15 bytes.
    EXPECT_EQ(store.list_xattr("/f", nullptr, 0), 15);

    // Attributes of another namespace are listed but neither read nor removed.
    child.arm("namespace mrv_getXAttrs 3 5 -\n");
    EXPECT_EQ(store.list_xattr("/f", nullptr, 0), 15);
    EXPECT_EQ(store.get_xattr("/f", "user.a", buf, sizeof(buf)), -ENODATA);
    EXPECT_EQ(store.remove_xattr("/f", "user.a"), -ENODATA);

    // A failed list fetch, or one without a list, answers for every operation.
    const struct {
        const char* rule;
        int result;
    } fetches[] = {
        {"fail mrv_getXAttrs 4 3001 - gone\n", -ENOENT},
        {"fail mrv_getXAttrs 4 4126 - odd\n", -EIO},
        {"fail mrv_getXAttrs 4 0 - nothing\n", -EIO},
    };
    for (const auto& f : fetches) {
        child.arm(f.rule);
        // Flags 0 need no check for an existing name, yet a failed fetch of the list fails the set
        // as well.
        EXPECT_EQ(store.set_xattr("/f", "user.q", "1", 1, 0), f.result) << f.rule;
        EXPECT_EQ(store.get_xattr("/f", "user.a", buf, sizeof(buf)), f.result) << f.rule;
        EXPECT_EQ(store.list_xattr("/f", buf, sizeof(buf)), f.result) << f.rule;
        EXPECT_EQ(store.remove_xattr("/f", "user.a"), f.result) << f.rule;
    }
    child.arm("fail mrv_setXAttr 1 1003 - full\nfail mrv_removeXAttr 1 1007 - broken\n");
    // Here the list is fetched without trouble and the failure comes from the change itself. The
    // removal gets that far because user.a is still present: the earlier attempts to remove it
    // were all refused.
    EXPECT_EQ(store.set_xattr("/f", "user.q", "1", 1, 0), -ENOSPC);
    EXPECT_EQ(store.remove_xattr("/f", "user.a"), -EIO);
    child.arm("");
    EXPECT_EQ(store.set_xattr("/missing", "user.q", "1", 1, 0), -ENOENT);
    printf("live ctx %ld xattr %ld xattr_list %ld\n", morvasdk_live("ctx"), morvasdk_live("xattr"),
           morvasdk_live("xattr_list"));
}

TEST(HdfsStoreAttrsTest, DISABLED_ChildSymlinks) {
    HdfsChildStore child(true);
    ZelHdfsStore& store = child.store();
    fs::create_directories(child.local("/a/b"));
    // A relative text is resolved from the link's directory, stored as a path from the root, and
    // made relative again when shown. From /a/b, ../c/d is stored as /a/c/d. The text x/./y comes
    // back as x/y, hence 3 and not 5. From /a, ../../x would climb above the root and is refused.
    const struct {
        const char* link;
        const char* text;
        ssize_t result;
        const char* stored;  // after the root URI
        const char* shown;   // null: reading fails
    } links[] = {
        // The result is the size the link shows: the length of what reading it gives.
        {"/a/b/l", "../c/d", 6, "/a/c/d", "../c/d"},
        {"/l", "x/./y", 3, "/x/y", "x/y"},
        {"/a/l2", "..", 2, "/.", ".."},
        // Absolute: kept, but shown it cannot be; its size counts it from /a.
        {"/a/l3", "/x/y", 6, "//x/y", nullptr},
        {"/a/l4", "../../x", -EINVAL, nullptr, nullptr},
    };
    for (const auto& l : links) {
        // Success returns a length and not 0, so callers must test for a negative result.
        EXPECT_EQ(store.put_symlink(l.link, l.text), l.result) << l.link;
        if (!l.stored) {
            // symlink_status looks at the link itself. Following it would report a link with an
            // unreachable target as absent, and the check would pass even if the link had been
            // made.
            EXPECT_FALSE(fs::exists(fs::symlink_status(child.local(l.link)))) << l.link;
            continue;
        }
        EXPECT_EQ(link_text(child, l.link), ROOT_URI + l.stored) << l.link;
        std::string shown = "unchanged";
        // On failure the output string must keep what it held, which the word put there beforehand
        // shows.
        EXPECT_EQ(store.get_symlink(l.link, shown), l.shown ? 0 : -EIO) << l.link;
        EXPECT_EQ(shown, l.shown ? l.shown : "unchanged") << l.link;
    }
    // The store's stat and its listing give a link that size too.
    struct stat st {};
    ASSERT_EQ(store.stat("/a/b/l", &st, nullptr), 0);
    // The stored text is a whole URI and much longer; 6 is the length of ../c/d, so a caller that
    // sizes its buffer from stat gets what reading the link returns.
    EXPECT_EQ(st.st_size, 6);
    std::vector<ObjDirent> entries;
    std::string marker;
    ASSERT_EQ(store.list_dir("/a/b", entries, &marker), 0);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].size, 6);

    // Stored targets from elsewhere, and targets too long to show.
    fs::create_symlink("zel://other.e" + std::string(HDFS_ENDPOINT_SUFFIX) + "/x", child.local("/foreign"));
    // These two links are made directly in the backing directory, since put_symlink would have put
    // the root URI in front. One names another bucket, the other is shorter than the expected
    // prefix.
    fs::create_symlink("zel://", child.local("/short"));
    // Shown from 20 levels down, a target of n bytes takes 60 + n.
    std::string deep, up;
    for (int i = 0; i < 20; ++i) deep += "/d", up += "../";
    fs::create_directories(child.local(deep));
    // Builds a path of exactly n bytes from names short enough for a file system that allows 255
    // bytes a name. For 4036 the loop adds 20 pieces of 201 bytes, 4020 in all, and 16 letters
    // finish it; the last name has between 1 and 201.
    auto target_of_length = [](size_t n) {
        std::string t;
        while (t.size() + 201 < n) t += std::string(200, 'p') + "/";
        return t + std::string(n - t.size(), 'q');
    };
    // The climb of 20 times "../" takes 60 bytes, so the two links show as 4096 and 4097. Both can
    // be created; the limit of 4096 applies when they are read.
    EXPECT_EQ(store.put_symlink(deep + "/l", up + target_of_length(4036)), 4096);
    EXPECT_EQ(store.put_symlink(deep + "/m", up + target_of_length(4037)), 4097);
    std::string shown;
    EXPECT_EQ(store.get_symlink("/foreign", shown), -EIO);
    EXPECT_EQ(store.get_symlink("/short", shown), -EIO);
    ASSERT_EQ(store.get_symlink(deep + "/l", shown), 0);
    EXPECT_EQ(shown, up + target_of_length(4036));
    EXPECT_EQ(shown.size(), 4096u);
    EXPECT_EQ(store.get_symlink(deep + "/m", shown), -EIO);

    const struct {
        const char* rule;
        int result;
    } reads[] = {
        {"fail mrv_getLinkTarget 1 3001 - gone\n", -ENOENT},
        {"fail mrv_getLinkTarget 1 4126 - odd\n", -EIO},
        {"fail mrv_getLinkTarget 1 0 - nothing\n", -EIO},
    };
    for (const auto& r : reads) {
        child.arm(r.rule);
        shown = "unchanged";
        // A code of 0 without a target counts as a failure and gives -EIO, so a caller does not
        // take an empty string for the link's text.
        EXPECT_EQ(store.get_symlink("/l", shown), r.result) << r.rule;
        EXPECT_EQ(shown, "unchanged") << r.rule;
    }
    child.arm("fail mrv_createSymlink 1 4111 - exists\n");
    EXPECT_EQ(store.put_symlink("/l5", "x"), -EEXIST);
    child.arm("");

    // The constructor's argument switches links on or off. With them off, creating and reading
    // both answer -EOPNOTSUPP.
    HdfsChildStore without_links(false);
    EXPECT_EQ(without_links.store().put_symlink("/l6", "x"), -EOPNOTSUPP);
    EXPECT_EQ(without_links.store().get_symlink("/l", shown), -EOPNOTSUPP);
    printf("live ctx %ld\n", morvasdk_live("ctx"));
}

// Without a backing directory the store never initialises.
TEST(HdfsStoreAttrsTest, DISABLED_ChildNotInitialised) {
    ObjStoreOptions options;
    options.endpoint = "e" + std::string(HDFS_ENDPOINT_SUFFIX);
    options.bucket = "b";
    options.enable_symlink = true;
    // Built directly and not through HdfsChildStore, which would supply the backing directory.
    ZelHdfsStore store("id", "secret", options);
    ASSERT_FALSE(store.initialised());
    off_t start = 0, length = 0;
    short type = 0;
    long pid = 0;
    char buf[8];
    std::string target;
    const iovec empty{nullptr, 0};
    // An empty file is a request the store otherwise accepts, so the -EIO comes from the missing
    // initialisation and not from the arguments.
    EXPECT_EQ(store.put_object("/f", &empty, 1, nullptr, 0644), -EIO);
    EXPECT_EQ(store.truncate_object("/f", 0), -EIO);
    EXPECT_EQ(store.set_permission("/f", 0644), -EIO);
    EXPECT_EQ(store.set_owner("/f", 0, 0, 0), -EIO);  // before the selector test
    EXPECT_EQ(store.set_times("/f", 0, 0), -EIO);
    EXPECT_EQ(store.set_lock("/f", 0, 0, 1, 1, 1), -EIO);
    EXPECT_EQ(store.get_lock("/f", start, length, type, pid, 1), -EIO);
    EXPECT_EQ(store.set_xattr("/f", "user.a", "1", 1, 7), -EIO);  // before the flags test
    EXPECT_EQ(store.get_xattr("/f", "user.a", buf, sizeof(buf)), -EIO);
    EXPECT_EQ(store.list_xattr("/f", buf, sizeof(buf)), -EIO);
    EXPECT_EQ(store.remove_xattr("/f", "user.a"), -EIO);
    EXPECT_EQ(store.put_symlink("/l", "x"), -EIO);
    EXPECT_EQ(store.get_symlink("/l", target), -EIO);
    // Printed last, so the parent can tell that the child got through the calls and did not crash
    // on the way.
    printf("child done\n");
}

using zelfs::testing::count_text;
using zelfs::testing::run_morvasdk_child;

TEST(HdfsStoreAttrsTest, EmptyObjectsSizePermissionOwnerAndTimes) {
    const std::string out = run_morvasdk_child("HdfsStoreAttrsTest.DISABLED_ChildAttributes", {
        "mrv_truncate failed, path: /missing, to_size: 3, ec: 3001",
        "mrv_setPermission failed, path: /e, mode: 0o700, ec: 4108, msg: denied",
        "mrv_setOwner failed, path: /missing, uid: 0, gid: 0, ec: 3001",
        "Failed to set times: /e, ec: 1007, msg: broken",
        "live ctx 0 lock 0",
    });
    EXPECT_EQ(count_text(out, "put_object with data is not supported in HDFS mode"), 1u) << out;
}

TEST(HdfsStoreAttrsTest, LocksAreTakenOnceAndConflictsAskForARetry) {
    // The first text is the read lock refused to owner 2; type 0 is F_RDLCK on Linux. Its code
    // 4122 is the one turned into -EAGAIN, where 1007 became -EIO.
    run_morvasdk_child("HdfsStoreAttrsTest.DISABLED_ChildLocks", {
        "mrv_setLock failed, path: /f, offset: 0, len: 0, type: 0, ec: 4122",
        "mrv_getLock failed, path: /f, ec: 4126, msg: odd",
        "live ctx 0 lock 0",
    });
}

TEST(HdfsStoreAttrsTest, ExtendedAttributesByWholeName) {
    // Lines with "ret" show a failed list fetch already turned into an errno, -2 for ENOENT and -5
    // for EIO on Linux. Lines with "ec" show the service's own code from the change that followed.
    run_morvasdk_child("HdfsStoreAttrsTest.DISABLED_ChildXattrs", {
        "get_xattr: getXAttrs failed, path: /f, ret: -2",
        "set_xattr: getXAttrs failed, path: /f, ret: -5",
        "list_xattr: getXAttrs failed, path: /f, ret: -5",
        "remove_xattr: getXAttrs failed, path: /f, ret: -2",
        "set_xattr: setXAttr failed, path: /f, name: user.q, ec: 1003, msg: full",
        "remove_xattr: removeXAttr failed, path: /f, name: user.a, ec: 1007, msg: broken",
        "live ctx 0 xattr 0 xattr_list 0",
    });
}

TEST(HdfsStoreAttrsTest, SymlinksStoredUnderTheRootAndShownRelative) {
    // The refused link is logged with its resolved path first, ../x as seen from the root, and the
    // text as given in brackets.
    run_morvasdk_child("HdfsStoreAttrsTest.DISABLED_ChildSymlinks", {
        "invalid hdfs symlink target /a/l4 -> ../x(../../x)",
        "symlink target conversion failed: /a/l3 -> " + ROOT_URI + "//x/y",
        "symlink target URI zel:// does not start with expected prefix " + ROOT_URI,
        "Failed to create symlink: /l5 -> x, ec: 4111, msg: exists",
        "Failed to get symlink target: /l, ec: 3001, msg: gone",
        "live ctx 0",
    });
}

TEST(HdfsStoreAttrsTest, StoreThatIsNotInitialisedRefusesEverything) {
    const std::string out = run_morvasdk_child("HdfsStoreAttrsTest.DISABLED_ChildNotInitialised", {"child done"});
    EXPECT_EQ(count_text(out, "Morva SDK not initialized, operation aborted"), 12u) << out;
}

}  // namespace
}  // namespace ZelFileSystem
