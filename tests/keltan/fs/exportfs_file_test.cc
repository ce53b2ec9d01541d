// The facades used from plain OS threads: files, file systems and directory
// streams of the local file system, served by another OS thread's vCPU.

#include <fcntl.h>
#include <sys/ioctl.h>

#include <memory>
#include <set>
#include <string>

#include "exportfs_test_util.h"
#include "keltan/fs/localfs.h"
#include "temp_dir.h"

using keltan::fs::ANSWERED_AT_ONCE;
using keltan::fs::AsyncDIR;
using keltan::fs::IAsyncFile;
using keltan::fs::IAsyncFileSystem;

namespace {

// The facade's vioctl takes a va_list, so this variadic shim builds one from the trailing
// arguments. va_start must name the last fixed parameter, and va_end has to run in the same
// function, which is why the result is held until after it.
int call_vioctl(IAsyncFile* file, int request, ...) {
    va_list args;
    va_start(args, request);
    const int ret = file->vioctl(request, args);
    va_end(args);
    return ret;
}

// Member order matters, because destruction runs backwards. The facade goes first, while the
// serving vCPU is still up to carry out the deferred deletion of the wrapped file system; then the
// vCPU stops, and the directory goes last.
class ExportFsTest : public ::testing::Test {
protected:
    TempDir dir;
    ServingVcpu serving;
    // The directory is the root, so the tests pass names such as "data" relative to it.
    std::unique_ptr<IAsyncFileSystem> fs{export_as_async_fs(new_localfs_adaptor(dir.path().c_str(), 0))};
};

TEST_F(ExportFsTest, PlainThreadOpensWritesReadsAndCloses) {
    // A fatal assertion inside this lambda leaves only the lambda, so the join below still runs
    // and the references it captured stay valid until then.
    std::thread plain([&] {
        ASSERT_EQ(keltan::CURRENT, nullptr);
        Outcome<IAsyncFile*> opened;
        fs->open("data", O_RDWR | O_CREAT, 0644, opened.done());
        ASSERT_EQ(opened.get().error, 0);
        EXPECT_EQ(opened.get().action_id, 64u);
        EXPECT_EQ(opened.get().origin, fs.get());
        // The caller owns the file facade that an open delivers.
        std::unique_ptr<IAsyncFile> file(opened.get().value);
        ASSERT_NE(file, nullptr);
        EXPECT_EQ(file->filesystem(), fs.get());

        const char text[] = "through the facade";
        Outcome<long> written;
        // sizeof counts the terminator, so 19 bytes go to offset 3 and the file ends at 3 + 19 =
        // 22. Reading the same 19 bytes brings the terminator back, which lets the buffer be
        // compared as a C string.
        file->pwrite(text, sizeof(text), 3, written.done());
        EXPECT_EQ(written.get().value, static_cast<long>(sizeof(text)));
        EXPECT_EQ(written.get().action_id, 7u);
        EXPECT_EQ(written.get().origin, file.get());

        char back[sizeof(text)] = {};
        Outcome<long> read;
        file->pread(back, sizeof(back), 3, read.done());
        EXPECT_EQ(read.get().value, static_cast<long>(sizeof(text)));
        EXPECT_STREQ(back, text);

        struct stat st {};
        Outcome<int> stated;
        file->fstat(&st, stated.done());
        EXPECT_EQ(stated.get().value, 0);
        EXPECT_EQ(st.st_size, static_cast<off_t>(3 + sizeof(text)));

        Outcome<int> closed;
        file->close(closed.done());
        EXPECT_EQ(closed.get().value, 0);
        EXPECT_EQ(closed.get().action_id, 12u);
        // The wrapped call ran on the serving vCPU, not here.
        EXPECT_EQ(closed.thread(), serving.os_thread);
    });
    plain.join();
}

TEST_F(ExportFsTest, FailedOpenReportsNullAndTheWrappedErrno) {
    Outcome<IAsyncFile*> opened;
    // This form of open has no mode argument, yet it reports the same action id, 64, as the form
    // with one.
    fs->open("missing", O_RDONLY, opened.done());
    EXPECT_EQ(opened.get().value, nullptr);
    EXPECT_EQ(opened.get().error, ENOENT);
    EXPECT_EQ(opened.get().action_id, 64u);

    Outcome<int> removed;
    fs->unlink("missing", removed.done());
    // Integer operations show failure as -1 with the errno in the record; the pointer result above
    // is null instead.
    EXPECT_EQ(removed.get().value, -1);
    EXPECT_EQ(removed.get().error, ENOENT);
}

TEST_F(ExportFsTest, CreatMkdirStatAndReadlinkReachTheFileSystem) {
    Outcome<IAsyncFile*> created;
    fs->creat("made", 0600, created.done());
    std::unique_ptr<IAsyncFile> file(created.get().value);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(created.get().action_id, 65u);

    Outcome<int> made_dir;
    fs->mkdir("sub", 0755, made_dir.done());
    EXPECT_EQ(made_dir.get().value, 0);

    Outcome<int> linked;
    // The link text is stored as given and is not resolved here. Seen from "sub" it would mean
    // "sub/made", which does not exist, and readlink still has to return it.
    fs->symlink("made", "sub/link", linked.done());
    EXPECT_EQ(linked.get().value, 0);

    char target[32] = {};
    Outcome<long> read_link;
    fs->readlink("sub/link", target, sizeof(target), read_link.done());
    // readlink returns the length, 4 for "made", and adds no terminator. The zeroed buffer
    // supplies the one that the string comparison needs.
    EXPECT_EQ(read_link.get().value, 4);
    EXPECT_STREQ(target, "made");

    struct stat st {};
    Outcome<int> stated;
    fs->stat("made", &st, stated.done());
    EXPECT_EQ(stated.get().value, 0);
    EXPECT_EQ(stated.get().action_id, 78u);
    // The mask drops the file type bits that st_mode carries beside the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ExportFsTest, UnderlayObjectIsTheWrappedFileSystemForEveryArgument) {
    auto* wrapped = fs->get_underlay_object(0);
    ASSERT_NE(wrapped, nullptr);
    // The index is ignored: negative, positive and zero arguments give the same pointer.
    for (int i : {-1, 1, 7}) EXPECT_EQ(fs->get_underlay_object(i), wrapped);
}

TEST_F(ExportFsTest, ExtendedAttributesGoThroughTheView) {
    Outcome<IAsyncFile*> created;
    fs->creat("attrs", 0600, created.done());
    std::unique_ptr<IAsyncFile> file(created.get().value);
    ASSERT_NE(file, nullptr);
    // Attributes are a separate interface of the same facade object, reached by a cross-cast.
    auto* file_xattr = dynamic_cast<keltan::fs::IAsyncFileXAttr*>(file.get());
    ASSERT_NE(file_xattr, nullptr);

    Outcome<int> set;
    file_xattr->fsetxattr("user.k", "v1", 2, 0, set.done());
    // Support for user attributes depends on the file system that holds the temporary directory,
    // so its absence skips the test instead of failing it.
    if (set.get().error == ENOTSUP) GTEST_SKIP() << "no user attributes on this file system";
    EXPECT_EQ(set.get().value, 0);
    EXPECT_EQ(set.get().action_id, 32u);
    // Entered through the attribute interface, the origin is still the file.
    EXPECT_EQ(set.get().origin, file.get());

    char value[8] = {};
    Outcome<long> got;
    // Set through the open file and read back by path, so both interfaces must reach the same
    // wrapped file. The value comes without a terminator, hence the explicit length of 2 below.
    dynamic_cast<keltan::fs::IAsyncFileSystemXAttr*>(fs.get())->getxattr("attrs", "user.k", value,
                                                                         sizeof(value), got.done());
    EXPECT_EQ(got.get().value, 2);
    EXPECT_EQ(got.get().action_id, 90u);
    EXPECT_EQ(std::string(value, 2), "v1");
}

TEST_F(ExportFsTest, DirectoryStreamWalksAndRewinds) {
    for (const char* name : {"a", "b"}) {
        Outcome<int> made;
        fs->mkdir(name, 0755, made.done());
        ASSERT_EQ(made.get().value, 0);
    }
    Outcome<AsyncDIR*> opened;
    fs->opendir(".", opened.done());
    std::unique_ptr<AsyncDIR> stream(opened.get().value);
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(opened.get().action_id, 83u);

    // Collects the names from the current position to the end. get delivers the current entry
    // without moving, and next moves on, answering 1 while there is another entry.
    auto names = [&] {
        std::set<std::string> seen;
        for (;;) {
            Outcome<dirent*> entry;
            stream->get(entry.done());
            if (!entry.get().value) break;
            // The name is copied into the set before next is called, so nothing depends on the
            // entry staying valid after the stream moves.
            seen.insert(entry.get().value->d_name);
            Outcome<int> advanced;
            stream->next(advanced.done());
            // Both the end of the stream and a failure stop the walk, so an error cannot make it
            // loop for ever.
            if (advanced.get().value != 1) break;
        }
        return seen;
    };
    const std::set<std::string> first = names();
    // Only membership is checked, since the stream may also deliver "." and "..".
    EXPECT_TRUE(first.count("a") && first.count("b"));

    Outcome<void> rewound;
    stream->rewinddir(rewound.done());
    EXPECT_EQ(rewound.get().error, 0);
    EXPECT_EQ(rewound.get().action_id, 131u);
    // The first walk left the stream at its end, so an equal set shows that the rewind really
    // moved it.
    EXPECT_EQ(names(), first);

    Outcome<long> told;
    stream->telldir(told.done());
    Outcome<void> sought;
    // A void operation has no value to check; its error field alone tells success from failure.
    stream->seekdir(told.get().value, sought.done());
    EXPECT_EQ(sought.get().error, 0);
    EXPECT_EQ(sought.get().action_id, 132u);

    Outcome<AsyncDIR*> missing;
    fs->opendir("nowhere", missing.done());
    EXPECT_EQ(missing.get().value, nullptr);
    EXPECT_EQ(missing.get().error, ENOENT);
}

// Facades over a file that has no extended attributes and answers vioctl.
class ExportProbeTest : public ::testing::Test {
protected:
    ServingVcpu serving;
    // The facade takes ownership of the probe and deletes it. This raw pointer is kept only so
    // that tests can install hooks while the facade is alive.
    ProbeFile* probe = new ProbeFile;
    std::unique_ptr<IAsyncFile> file{export_as_async_file(probe)};
};

TEST_F(ExportProbeTest, FacadeMadeFromAFileHasNoFileSystem) {
    // Files opened through a file system facade point back to it; one wrapped directly has nothing
    // to point to.
    EXPECT_EQ(file->filesystem(), nullptr);
}

TEST_F(ExportProbeTest, VioctlBlocksUntilTheWrappedCallAnswers) {
    errno = EBADMSG;
    // The probe answers with the request plus its int argument, 40 + 2 = 42. The errno set
    // beforehand must survive a successful call.
    EXPECT_EQ(call_vioctl(file.get(), 40, 2), 42);
    EXPECT_EQ(errno, EBADMSG);
    // The wrapped call's errno reaches the caller only when the call failed.
    auto* unsupported = export_as_async_file(new_localfile_adaptor(open("/dev/null", O_RDONLY), 0));
    errno = 0;
    EXPECT_EQ(call_vioctl(unsupported, FIONREAD, 0), -1);
    EXPECT_EQ(errno, ENOSYS);
    // Deleted while the vCPU still serves, because this thread is no keltan thread and the wrapped
    // file is deleted over there.
    delete unsupported;
}

TEST_F(ExportProbeTest, UnperformedOperationsAnswerAtOnceWithEnosys) {
    // Grouped by result type, because a callback is typed by the result it receives.
    const std::function<void(keltan::fs::Done<long>)> long_ops[] = {
        [&](auto d) { file->pread0c(0, 1, nullptr, d); },
        [&](auto d) { file->pwrite0c(0, nullptr, d); },
        [&](auto d) {
            char v[4];
            // The cast succeeds although the probe has no attributes: the facade has the interface
            // in any case and answers ENOSYS itself.
            dynamic_cast<keltan::fs::IAsyncFileXAttr*>(file.get())->fgetxattr("user.k", v, 4, d);
        },
        [&](auto d) {
            char list[4];
            dynamic_cast<keltan::fs::IAsyncFileXAttr*>(file.get())->flistxattr(list, 4, d);
        },
    };
    const std::function<void(keltan::fs::Done<int>)> int_ops[] = {
        [&](auto d) { file->sync_file_range(0, 1, 0, d); },
        [&](auto d) { file->trim(0, 1, d); },
        [&](auto d) { file->fiemap(nullptr, d); },
        [&](auto d) {
            dynamic_cast<keltan::fs::IAsyncFileXAttr*>(file.get())->fsetxattr("user.k", "v", 1, 0, d);
        },
        [&](auto d) { dynamic_cast<keltan::fs::IAsyncFileXAttr*>(file.get())->fremovexattr("user.k", d); },
    };
    // The second argument serves only as a type tag. Each operation gets a fresh outcome, since a
    // used one is already marked ready and would hide a missing callback.
    auto check = [&](auto& ops, auto outcome_type) {
        for (size_t i = 0; i < std::size(ops); ++i) {
            decltype(outcome_type) outcome;
            ops[i](outcome.done());
            // Answered on this thread before the operation returned.
            EXPECT_EQ(outcome.thread(), std::this_thread::get_id()) << i;
            // These records carry a marker in place of an operation's own id.
            EXPECT_EQ(outcome.get().action_id, ANSWERED_AT_ONCE) << i;
            EXPECT_EQ(outcome.get().error, ENOSYS) << i;
            EXPECT_EQ(outcome.get().value, -1) << i;
            EXPECT_EQ(outcome.get().origin, file.get()) << i;
        }
    };
    check(long_ops, Outcome<long>{});
    check(int_ops, Outcome<int>{});
}

TEST_F(ExportProbeTest, MutableFormsReportTheirPlainCounterpartsIds) {
    char buf[4];
    iovec iov{buf, sizeof(buf)};
    const struct {
        std::function<void(keltan::fs::Done<long>)> issue;
        uint32_t id;
    } cases[] = {
        {[&](auto d) { file->readv_mutable(&iov, 1, d); }, 2},
        {[&](auto d) { file->writev_mutable(&iov, 1, d); }, 4},
        {[&](auto d) { file->preadv_mutable(&iov, 1, 0, d); }, 6},
        {[&](auto d) { file->pwritev_mutable(&iov, 1, 0, d); }, 8},
        {[&](auto d) { file->preadv2_mutable(&iov, 1, 0, 0, d); }, 25},
        {[&](auto d) { file->pwritev2_mutable(&iov, 1, 0, 0, d); }, 26},
    };
    for (const auto& c : cases) {
        Outcome<long> outcome;
        c.issue(outcome.done());
        EXPECT_EQ(outcome.get().action_id, c.id);
        EXPECT_EQ(outcome.get().value, static_cast<long>(sizeof(buf))) << c.id;
    }
}

TEST_F(ExportProbeTest, FailuresCarryTheWrappedErrno) {
    char buf[4];
    Outcome<long> read;
    file->pread(buf, sizeof(buf), -1, read.done());
    EXPECT_EQ(read.get().value, -1);
    EXPECT_EQ(read.get().error, EINVAL);

    // The probe does not override fallocate, so ENOSYS comes from its base class. Unlike the
    // operations answered at once, this one reports its own id.
    Outcome<int> allocated;
    file->fallocate(0, 0, 1, allocated.done());
    EXPECT_EQ(allocated.get().value, -1);
    EXPECT_EQ(allocated.get().error, ENOSYS);
    EXPECT_EQ(allocated.get().action_id, 19u);
}

TEST_F(ExportProbeTest, ActionWithoutCallbackStillRuns) {
    std::atomic<int> preads{0};
    // Installed before the first action is sent, since the serving thread calls the hook. The
    // counter is atomic for the same reason.
    probe->on_pread = [&] { ++preads; };
    char buf[4];
    // An empty callback means that nobody is told about completion, so the test must use a later
    // action to know that this one ran.
    file->pread(buf, sizeof(buf), 0, {});
    // Actions start in the order they were sent: the second read comes after.
    Outcome<long> after;
    file->pread(buf, sizeof(buf), 0, after.done());
    after.get();
    EXPECT_EQ(preads.load(), 2);
}

TEST_F(ExportProbeTest, NegativeCallbackResultCompletesTheAction) {
    std::promise<void> called;
    auto refuse = [&](keltan::fs::AsyncResult<int>*) {
        called.set_value();
        return -5;
    };
    // The callback is a context pointer plus a plain function. The captureless lambda converts to
    // that function and casts the pointer back to the closure, which must outlive the call.
    keltan::fs::Done<int> done(&refuse, [](void* f, keltan::fs::AsyncResult<int>* r) {
        return (*static_cast<decltype(refuse)*>(f))(r);
    });
    file->fsync(done);
    EXPECT_EQ(called.get_future().wait_for(HANG_LIMIT), std::future_status::ready);
    // A second action that completes shows that the negative result did not stop the serving loop.
    Outcome<int> after;
    file->fdatasync(after.done());
    EXPECT_EQ(after.get().value, 0);
}

}  // namespace
