// The bridge and the session loop on a real FUSE mount of a small in-memory
// file system: what reaches the file system, what the caller sees.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "keltan/thread/vcpu.h"
#include "metrics/metrics_collector.h"
#include "tests/front/mem_fuse_fs.h"
#include "tests/support/fuse_mount.h"

namespace {

using zelfs::testing::FuseMount;
using zelfs::testing::FuseMountOptions;
using zelfs::testing::MemFuseFs;

// The fixed seed gives the same bytes on every run, so a failure can be repeated. The contents do
// not repeat in a pattern, so a chunk served twice or from the wrong offset shows up in a
// comparison.
std::string random_bytes(size_t n) {
    std::mt19937_64 gen(42);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen());
    return s;
}

// The whole file through read(2), or the errno of the first failure as a negative value.
std::string slurp(const std::string& path, int* err = nullptr) {
    // The errno is stored in *err as a positive number. On success *err is not touched, so a
    // caller has to set it to 0 first.
    std::string out;
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) {
        if (err) *err = errno;
        return out;
    }
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof(buf))) > 0) out.append(buf, n);
    // A result of 0 is the end of the file and only a negative one is a failure. errno is taken
    // before close, which could overwrite it.
    if (n < 0 && err) *err = errno;
    ::close(fd);
    return out;
}

// -1 with errno turned into the errno; 0 otherwise.
int err_of(int r) {
    // The system call is the argument, so it has finished before errno is read here. Any result
    // that is not negative, such as a descriptor from open, counts as success.
    return r < 0 ? errno : 0;
}

TEST(FuseBridgeTest, ServesNamesAttributesLinksAndData) {
    MemFuseFs fs;
    // The size needs many read requests and is no multiple of the page size: 48 full buffers of
    // 65536 bytes in slurp and then 123 bytes, so a short last reply is covered too.
    const std::string big = random_bytes(3 * 1024 * 1024 + 123);
    fs.add_file("big", big);
    fs.add_dir("d");
    // 4095 characters is the longest target Linux allows, as PATH_MAX of 4096 counts the closing
    // NUL.
    const std::string target(4095, 't');
    fs.add(1, "link", S_IFLNK | 0777, target);
    FuseMount mount(&fs);
    ASSERT_TRUE(mount.ok());

    struct stat st;
    ASSERT_EQ(::stat(mount.path("big").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_size, static_cast<off_t>(big.size()));
    ASSERT_EQ(::stat(mount.path("d").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));

    EXPECT_EQ(slurp(mount.path("big")), big);

    // At and past the end of the file the kernel gets an empty data reply.
    const int fd = ::open(mount.path("big").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    char c;
    EXPECT_EQ(::pread(fd, &c, 1, static_cast<off_t>(big.size())), 0);
    EXPECT_EQ(::pread(fd, &c, 1, static_cast<off_t>(big.size()) + 4096), 0);
    ::close(fd);

    // The buffer is larger than the target, so a reply that is too long would show in n. readlink
    // adds no NUL, so the string is cut to n before the comparison.
    std::string got(8192, '\0');
    const ssize_t n = ::readlink(mount.path("link").c_str(), got.data(), got.size());
    ASSERT_EQ(n, static_cast<ssize_t>(target.size()));
    got.resize(n);
    EXPECT_EQ(got, target);

    struct statvfs sv;
    ASSERT_EQ(::statvfs(mount.path().c_str(), &sv), 0);
    EXPECT_EQ(sv.f_namemax, 255u);
    EXPECT_EQ(sv.f_blocks, 1u << 20);
}

TEST(FuseBridgeTest, FileSystemErrorsReachTheCallerAsTheirErrno) {
    MemFuseFs fs;
    fs.add_file("f", "data");
    fs.add_file("unreadable", "data");
    fs.add_file("sealed", "data");
    fs.add_file("pinned", "data");
    // The child is what makes the rmdir of this directory fail with ENOTEMPTY below.
    const uint64_t full = fs.add_dir("full");
    fs.add(full, "child", S_IFREG | 0644);
    fs.fail("lookup", "secret", EACCES);
    fs.fail("open", "sealed", EIO);
    fs.fail("read", "unreadable", EIO);
    fs.fail("unlink", "pinned", EPERM);
    fs.fail("mkdir", "nospace", ENOSPC);
    FuseMount mount(&fs);
    ASSERT_TRUE(mount.ok());

    // Each call returns a positive errno, or 0 on success, so that it can be compared with err
    // directly.
    struct Case {
        const char* what;
        std::function<int()> call;
        int err;
    };
    struct stat st;
    // The rows share one mount and run in order, and later steps rely on what they leave. In the
    // EEXIST row the first mkdir returns 0, so ?: goes on to the second one, which fails; d0 stays
    // behind for the rmdir at the end.
    const Case cases[] = {
        {"lookup refused", [&] { return err_of(::stat(mount.path("secret").c_str(), &st)); }, EACCES},
        {"lookup of a missing name", [&] { return err_of(::stat(mount.path("none").c_str(), &st)); }, ENOENT},
        {"open refused", [&] { return err_of(::open(mount.path("sealed").c_str(), O_RDONLY)); }, EIO},
        {"read refused",
         [&] {
             // Starts at 0 because slurp writes it only on failure; a read that wrongly succeeded
             // would then be reported as 0 instead of EIO.
             int err = 0;
             slurp(mount.path("unreadable"), &err);
             return err;
         },
         EIO},
        {"unlink refused", [&] { return err_of(::unlink(mount.path("pinned").c_str())); }, EPERM},
        {"mkdir refused", [&] { return err_of(::mkdir(mount.path("nospace").c_str(), 0755)); }, ENOSPC},
        {"mkdir of an existing name", [&] { return err_of(::mkdir(mount.path("d0").c_str(), 0755) ?: ::mkdir(mount.path("d0").c_str(), 0755)); }, EEXIST},
        {"rmdir of a non-empty directory", [&] { return err_of(::rmdir(mount.path("full").c_str())); }, ENOTEMPTY},
        {"rename flags are passed through",
         [&] {
             // The refused rename must leave f in place, since the hard link row and the plain
             // rename after the table still use it.
             return err_of(static_cast<int>(
                 renameat2(AT_FDCWD, mount.path("f").c_str(), AT_FDCWD, mount.path("g").c_str(), RENAME_NOREPLACE)));
         },
         EINVAL},
        {"mknod is not offered", [&] { return err_of(::mknod(mount.path("fifo").c_str(), S_IFIFO | 0644, 0)); }, ENOSYS},
        // libfuse answers ENOSYS for the empty entry; the kernel shows it as EPERM.
        {"hard links are not offered",
         [&] { return err_of(::link(mount.path("f").c_str(), mount.path("hard").c_str())); }, EPERM},
    };
    for (const Case& c : cases) EXPECT_EQ(c.call(), c.err) << c.what;

    // The plain operations succeed with 0 from the file system.
    EXPECT_EQ(::rename(mount.path("f").c_str(), mount.path("g").c_str()), 0);
    // Works only after the rename has made g, just as the next line needs the d0 of the EEXIST
    // row.
    EXPECT_EQ(::unlink(mount.path("g").c_str()), 0);
    EXPECT_EQ(::rmdir(mount.path("d0").c_str()), 0);
}

TEST(FuseBridgeTest, NegativeEntriesAreCachedOnlyForMissingNames) {
    // The lookup count tells who answered the second stat: 1 means the kernel used its cached
    // negative entry, 2 means it asked the file system again. The EACCES row stays at 2 even with
    // a timeout of 30, as a refusal is not proof that the name is missing.
    struct Case {
        uint64_t negative_timeout;
        const char* name;
        int err;
        int lookups_for_two_stats;
    };
    const Case cases[] = {
        {0, "missing", ENOENT, 2},
        {30, "missing", ENOENT, 1},
        {30, "secret", EACCES, 2},
    };
    for (const Case& c : cases) {
        // A new file system and mount for each row start the call counter at zero and the kernel's
        // name cache empty.
        MemFuseFs fs;
        fs.fail("lookup", "secret", EACCES);
        FuseMountOptions options;
        options.bridge.negative_timeout = c.negative_timeout;
        FuseMount mount(&fs, options);
        ASSERT_TRUE(mount.ok());
        struct stat st;
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(err_of(::stat(mount.path(c.name).c_str(), &st)), c.err) << c.name << " " << c.negative_timeout;
        }
        EXPECT_EQ(fs.calls("lookup"), c.lookups_for_two_stats) << c.name << " " << c.negative_timeout;
    }
}

TEST(FuseBridgeTest, CreatedNamesAreNotCachedButMadeDirectoriesAre) {
    MemFuseFs fs;
    FuseMount mount(&fs);
    ASSERT_TRUE(mount.ok());
    struct stat st;

    const int fd = ::open(mount.path("new").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::close(fd), 0);
    // Taken after the create, because opening with O_CREAT may itself look the name up first.
    int before = fs.calls("lookup");
    ASSERT_EQ(::stat(mount.path("new").c_str(), &st), 0);
    EXPECT_EQ(fs.calls("lookup"), before + 1) << "a created entry carries a zero entry timeout";

    ASSERT_EQ(::mkdir(mount.path("dir").c_str(), 0755), 0);
    // Read again after mkdir for the same reason: only lookups caused by the following stat may
    // count.
    before = fs.calls("lookup");
    ASSERT_EQ(::stat(mount.path("dir").c_str(), &st), 0);
    EXPECT_EQ(fs.calls("lookup"), before) << "a made directory is cached for the entry timeout";
}

// The limit is checked before readdir is called, so exactly `limit` entries are consumed and the
// stream stands right behind the last one returned. The telldir below depends on this.
std::vector<std::string> list_names(DIR* dir, size_t limit = SIZE_MAX) {
    std::vector<std::string> names;
    while (names.size() < limit) {
        errno = 0;
        dirent* e = readdir(dir);
        if (!e) break;
        names.emplace_back(e->d_name);
    }
    return names;
}

TEST(FuseBridgeTest, LargeDirectoriesAreListedWholeAcrossSeveralReplies) {
    for (const int mode : {0, 1}) {
        MemFuseFs fs;
        const uint64_t dir = fs.add_dir("many");
        // Each name has 37 characters; with the 24-byte fuse_dirent header, padded to 8, an entry
        // takes 64 bytes. 2000 of them need 128000 bytes, which is meant to force several replies.
        constexpr int kEntries = 2000;
        for (int i = 0; i < kEntries; ++i) {
            char name[64];
            snprintf(name, sizeof(name), "an-entry-with-a-fairly-long-name-%04d", i);
            fs.add(dir, name, S_IFREG | 0644);
        }
        FuseMountOptions options;
        options.bridge.readdirplus_mode = mode;
        FuseMount mount(&fs, options);
        ASSERT_TRUE(mount.ok());

        DIR* d = opendir(mount.path("many").c_str());
        ASSERT_NE(d, nullptr);
        const std::vector<std::string> first = list_names(d, 1000);
        // The place has to be taken between the two reads: it then marks entry 1001, the first of
        // `ahead`, and seeking back must give those ten names in the same order.
        const long pos = telldir(d);
        const std::vector<std::string> ahead = list_names(d, 10);
        const std::vector<std::string> rest = list_names(d);
        // Back to an earlier place: the same names again.
        seekdir(d, pos);
        EXPECT_EQ(list_names(d, 10), ahead);
        closedir(d);

        std::set<std::string> all(first.begin(), first.end());
        all.insert(ahead.begin(), ahead.end());
        all.insert(rest.begin(), rest.end());
        // 2000 files plus "." and ".." make 2002, read as 1000, 10 and 992. The sum alone would
        // miss one name listed twice while another is lost; the set size on the next line catches
        // that.
        EXPECT_EQ(first.size() + ahead.size() + rest.size(), kEntries + 2u) << "mode " << mode;
        EXPECT_EQ(all.size(), kEntries + 2u) << "mode " << mode;
        EXPECT_TRUE(all.count(".") && all.count("..")) << "mode " << mode;
        const int plain = fs.calls("readdir");
        const int plus = fs.calls("readdirplus");
        EXPECT_GT(plain + plus, 2) << "mode " << mode;
        // Picks the counter of the kind that must not be used: readdirplus in mode 0, plain
        // readdir in mode 1.
        EXPECT_EQ(mode == 0 ? plus : plain, 0) << "mode " << mode;
    }
}

TEST(FuseBridgeTest, FsyncAndFlushReachTheFileSystemOnlyWhenAsked) {
    // fs_fsync_result is what the file system returns, a negative errno, while fsync_err is the
    // positive errno the caller sees.
    struct Case {
        const char* what;
        bool ignore_fsync;
        bool async_upload;
        int fs_fsync_result;
        int open_flags;
        int fsync_err;
        int fsync_calls;
        int flush_calls;
    };
    // The first row lets the file system fail fsync on purpose: the caller still gets 0 and the
    // count stays 0, so the failure was never asked for. The flush counts come from the close: 1
    // for a writer, 0 with async_upload or for a reader.
    const Case cases[] = {
        {"ignored fsync", true, false, -EIO, O_WRONLY, 0, 0, 1},
        {"fsync passed on", false, false, 0, O_WRONLY, 0, 1, 1},
        {"fsync failure", false, false, -EIO, O_WRONLY, EIO, 1, 1},
        {"flush answered at once", true, true, 0, O_WRONLY, 0, 0, 0},
        {"readers never flush", true, false, 0, O_RDONLY, 0, 0, 0},
    };
    for (const Case& c : cases) {
        MemFuseFs fs;
        fs.add_file("f", "data");
        fs.set_fsync_result(c.fs_fsync_result);
        FuseMountOptions options;
        options.bridge.ignore_fsync = c.ignore_fsync;
        options.bridge.async_upload = c.async_upload;
        FuseMount mount(&fs, options);
        ASSERT_TRUE(mount.ok());
        const int fd = ::open(mount.path("f").c_str(), c.open_flags);
        ASSERT_GE(fd, 0) << c.what;
        EXPECT_EQ(err_of(::fsync(fd)), c.fsync_err) << c.what;
        // The kernel sends the flush during close and waits for the answer, so the flush count is
        // final once this returns.
        EXPECT_EQ(::close(fd), 0) << c.what;
        EXPECT_EQ(fs.calls("fsync"), c.fsync_calls) << c.what;
        EXPECT_EQ(fs.calls("flush"), c.flush_calls) << c.what;
    }
}

TEST(FuseBridgeTest, FallocateOffersOnlyTheDefaultMode) {
    MemFuseFs fs;
    fs.add_file("f", "data");
    FuseMount mount(&fs);
    ASSERT_TRUE(mount.ok());
    struct Case {
        int mode;
        int err;
        int calls;
    };
    // The counts add up over the rows on one mount, so the refused modes come first and still see
    // 0. The error must not be ENOSYS: the kernel would remember that and stop sending fallocate,
    // and the last row would fail.
    const Case cases[] = {
        {FALLOC_FL_KEEP_SIZE, EOPNOTSUPP, 0},
        {FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, EOPNOTSUPP, 0},
        {0, 0, 1},
    };
    const int fd = ::open(mount.path("f").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    for (const Case& c : cases) {
        EXPECT_EQ(err_of(::fallocate(fd, c.mode, 0, 4096)), c.err) << c.mode;
        EXPECT_EQ(fs.calls("fallocate"), c.calls) << c.mode;
    }
    ::close(fd);
}

TEST(FuseBridgeTest, ObjectStoreModeKeepsLocksAndXattrsAwayFromTheFileSystem) {
    MemFuseFs fs;
    fs.add_file("f", "data");
    FuseMount mount(&fs);
    ASSERT_TRUE(mount.ok());
    const std::string f = mount.path("f");

    // flock locks belong to the open file description, so two separate opens compete even within
    // one process. A dup of fd1 would share its lock and show no conflict.
    const int fd1 = ::open(f.c_str(), O_RDWR);
    const int fd2 = ::open(f.c_str(), O_RDWR);
    ASSERT_GE(fd1, 0);
    ASSERT_GE(fd2, 0);
    EXPECT_EQ(::flock(fd1, LOCK_EX), 0);
    // LOCK_NB turns the conflict into an error; without it this thread would wait for a lock that
    // only it can release.
    EXPECT_EQ(err_of(::flock(fd2, LOCK_EX | LOCK_NB)), EWOULDBLOCK);
    EXPECT_EQ(::flock(fd1, LOCK_UN), 0);
    EXPECT_EQ(::flock(fd2, LOCK_EX | LOCK_NB), 0);
    // A record lock on bytes 0 to 9. It comes from a separate family of locks, so the flock still
    // held by fd2 does not block it.
    struct flock rec = {};
    rec.l_type = F_WRLCK;
    rec.l_whence = SEEK_SET;
    rec.l_len = 10;
    EXPECT_EQ(::fcntl(fd1, F_SETLK, &rec), 0);
    ::close(fd1);
    ::close(fd2);

    char value[16];
    EXPECT_EQ(::setxattr(f.c_str(), "user.k", "v", 1, 0), -1);
    EXPECT_EQ(errno, EOPNOTSUPP);
    EXPECT_EQ(::getxattr(f.c_str(), "user.k", value, sizeof(value)), -1);
    EXPECT_EQ(errno, EOPNOTSUPP);
    // The locks above worked and conflicted properly although the file system saw no flock call,
    // so the kernel handled them itself.
    for (const char* op : {"flock", "setxattr", "getxattr", "listxattr", "removexattr"}) {
        EXPECT_EQ(fs.calls(op), 0) << op;
    }
}

TEST(FuseBridgeTest, HdfsModeHandsXattrsAndFlockToTheFileSystem) {
    MemFuseFs fs;
    fs.add_file("f", "data");
    FuseMountOptions options;
    options.xattr_and_lock = true;
    options.bridge.enable_flock = true;
    FuseMount mount(&fs, options);
    ASSERT_TRUE(mount.ok());
    const std::string f = mount.path("f");

    ASSERT_EQ(::setxattr(f.c_str(), "user.key", "value", 5, 0), 0);
    // A size of 0 asks only for the length of the value, here 5; the 2-byte buffer that follows is
    // too small and gives ERANGE.
    EXPECT_EQ(::getxattr(f.c_str(), "user.key", nullptr, 0), 5);
    char small[2];
    EXPECT_EQ(::getxattr(f.c_str(), "user.key", small, sizeof(small)), -1);
    EXPECT_EQ(errno, ERANGE);
    // The value comes back as 5 bytes without a NUL, so the zeroed buffer is what ends the string
    // for EXPECT_STREQ.
    char value[16] = {};
    ASSERT_EQ(::getxattr(f.c_str(), "user.key", value, sizeof(value)), 5);
    EXPECT_STREQ(value, "value");
    char list[64] = {};
    // The list holds each name with its closing NUL: 8 characters of "user.key" and 1 more make 9.
    EXPECT_EQ(::listxattr(f.c_str(), nullptr, 0), 9);
    ASSERT_EQ(::listxattr(f.c_str(), list, sizeof(list)), 9);
    EXPECT_STREQ(list, "user.key");
    EXPECT_EQ(::removexattr(f.c_str(), "user.key"), 0);
    EXPECT_EQ(::getxattr(f.c_str(), "user.key", value, sizeof(value)), -1);
    EXPECT_EQ(errno, ENODATA);

    const int fd = ::open(f.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::flock(fd, LOCK_EX), 0);
    EXPECT_GE(fs.calls("flock"), 1);
    ::close(fd);
}

TEST(FuseBridgeTest, ConnectionIsNegotiatedWithTheBackgroundLimits) {
    MemFuseFs fs;
    FuseMount mount(&fs);
    ASSERT_TRUE(mount.ok());
    EXPECT_EQ(mount.read_conn_file("max_background"), "128");
    // 96 is three quarters of 128; from this many background requests on, the kernel regards the
    // connection as congested.
    EXPECT_EQ(mount.read_conn_file("congestion_threshold"), "96");
}

// The metrics collector runs a vCPU of its own once the first metrics node
// exists; it is started first so that the count taken here changes only
// with the workers' runtimes.
int vcpus_besides_workers() {
    ZelFileSystem::Metric::MetricsCollector::instance();
    while (keltan::get_vcpu_num() < 1) std::this_thread::yield();
    return keltan::get_vcpu_num();
}

TEST(FuseSessionLoopTest, AnOutsideUnmountEndsTheLoopWithEveryWorkerJoined) {
    // Taken before the mount, so it holds no worker and can be compared with the count after the
    // loop has ended.
    const int vcpus = vcpus_besides_workers();
    MemFuseFs fs;
    fs.add_file("f", "data");
    FuseMount mount(&fs);
    ASSERT_TRUE(mount.ok());
    EXPECT_EQ(slurp(mount.path("f")), "data");
    // With flags 0 the unmount fails with EBUSY if a file is still open; slurp has closed its
    // descriptor by now.
    ASSERT_EQ(umount2(mount.path().c_str(), 0), 0);
    // Has to come before the count, which is steady only once the loop has returned.
    EXPECT_EQ(mount.wait_loop(), 0);
    EXPECT_EQ(keltan::get_vcpu_num(), vcpus);
}

// Most workers wait in their receive when the signal comes and are
// cancelled there; each still ends its runtime and frees its buffer, so a
// second mount in the same process starts from a clean slate.
TEST(FuseSessionLoopTest, SigtermEndsTheLoopAndASecondMountRunsClean) {
    // Taken once for both rounds, so a vCPU left over from the first round would fail a check
    // instead of becoming part of a new baseline.
    const int vcpus = vcpus_besides_workers();
    for (int round = 0; round < 2; ++round) {
        MemFuseFs fs;
        fs.add_file("f", "data");
        FuseMount mount(&fs);
        ASSERT_TRUE(mount.ok()) << round;
        EXPECT_EQ(slurp(mount.path("f")), "data") << round;
        // Aimed at the loop's own thread; a signal sent to the whole process could be delivered to
        // any thread that does not block it.
        ASSERT_EQ(pthread_kill(mount.loop_thread(), SIGTERM), 0);
        EXPECT_EQ(mount.wait_loop(), 0) << round;
        EXPECT_EQ(keltan::get_vcpu_num(), vcpus) << round;
    }
}

// A reply that the kernel no longer takes gives back what the file system
// handed out for it. The connection is aborted while the operation is held
// inside the file system, so its reply fails.
TEST(FuseBridgeTest, InterruptedRepliesAreRolledBack) {
    // `act` makes the system call that gets held in `op` on `name`; `check` looks at the file
    // system after the loop has ended.
    struct Case {
        const char* op;
        const char* name;
        std::function<void(const FuseMount&)> act;
        std::function<void(const MemFuseFs&)> check;
    };
    const Case cases[] = {
        {"lookup", "f",
         [](const FuseMount& m) {
             struct stat st;
             ::stat(m.path("f").c_str(), &st);
         },
         [](const MemFuseFs& fs) {
             EXPECT_EQ(fs.lookups(fs.ino_of("f")), 0);
             EXPECT_EQ(fs.calls("forget"), 1);
         }},
        {"mkdir", "m", [](const FuseMount& m) { ::mkdir(m.path("m").c_str(), 0755); },
         [](const MemFuseFs& fs) {
             EXPECT_EQ(fs.lookups(fs.ino_of("m")), 0);
             EXPECT_EQ(fs.calls("forget"), 1);
         }},
        {"open", "f", [](const FuseMount& m) { ::close(::open(m.path("f").c_str(), O_RDONLY)); },
         [](const MemFuseFs& fs) {
             EXPECT_EQ(fs.open_files(), 0);
             EXPECT_EQ(fs.calls("release"), 1);
             // The lookup that came before the open was answered normally, so only the open is
             // undone and no forget may follow.
             EXPECT_EQ(fs.calls("forget"), 0);
         }},
        {"create", "n", [](const FuseMount& m) { ::close(::open(m.path("n").c_str(), O_CREAT | O_RDWR, 0644)); },
         [](const MemFuseFs& fs) {
             // A create hands out two things, an open file and a lookup of the new name, and both
             // must be given back.
             EXPECT_EQ(fs.open_files(), 0);
             EXPECT_EQ(fs.calls("release"), 1);
             EXPECT_EQ(fs.lookups(fs.ino_of("n")), 0);
             EXPECT_EQ(fs.calls("forget"), 1);
         }},
        {"opendir", "d",
         [](const FuseMount& m) {
             if (DIR* d = opendir(m.path("d").c_str())) closedir(d);
         },
         [](const MemFuseFs& fs) {
             EXPECT_EQ(fs.open_dirs(), 0);
             EXPECT_EQ(fs.calls("releasedir"), 1);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.op);
        MemFuseFs fs;
        fs.add_file("f", "data");
        fs.add_dir("d");
        FuseMount mount(&fs);
        ASSERT_TRUE(mount.ok());
        fs.arm_gate(c.op, c.name);
        // The call blocks until the connection is aborted, so it needs a thread of its own.
        std::thread caller([&] { c.act(mount); });
        // Without this wait the abort could come before the request reached the file system, and
        // there would be nothing to roll back.
        fs.wait_gate_entered();
        // The result is kept and asserted only after the join. Returning from the test here would
        // destroy a joinable std::thread, which ends the whole process.
        const bool aborted = mount.write_conn_file("abort", "1");
        // The gate opens only after the abort, so the reply is sure to meet a dead connection.
        fs.release_gate();
        caller.join();
        ASSERT_TRUE(aborted);
        // The rollback runs after the failed reply, so the counters are checked only when the loop
        // is over.
        EXPECT_EQ(mount.wait_loop(), 0);
        c.check(fs);
    }
}

}  // namespace
