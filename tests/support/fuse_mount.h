#pragma once
// A real FUSE mount of a given IFileSystemFuseLL inside the test process:
// a fresh temporary mount point, the bridge's operations table and the
// session loop in a background thread, so tests reach the file system
// through ordinary system calls and can still read its counters. Teardown
// always unmounts (lazily, and aborts the connection so that a hung request
// cannot keep the loop alive) and removes the mount point; nothing stays
// mounted after a failed test. Before it unmounts, it lets the file system
// take the releases of files closed just before (see take_queued_releases).
// The connection's control files come from a
// private instance of the fuse control file system, so tests need not rely
// on the machine having one mounted. The bridge's values are process-wide,
// so one mount at a time per process.

#include <pthread.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "front/fuse_ll.h"
#include "front/fuse_session_setup.h"

namespace zelfs::testing {

struct FuseMountOptions {
    FuseLLOptions bridge;
    int threads = 4;
    // The HDFS-mode table: extended attributes and flock reach the file system.
    bool xattr_and_lock = false;
    // An empty directory (from FuseMount::make_dir) to mount on instead of a
    // fresh one, for a file system that must know its mount point before it
    // serves; removed at the end all the same.
    std::string dir;
};

class FuseMount {
public:
    explicit FuseMount(IFileSystemFuseLL* fs, const FuseMountOptions& options = {})
        : fs_(fs), saved_ops_(*get_fuse_ll_oper()) {
        char ctl[] = "/tmp/zelfs2-fusectl-XXXXXX";
        if (mkdtemp(ctl)) {
            if (::mount("fusectl", ctl, "fusectl", 0, nullptr) == 0) {
                ctl_path_ = ctl;
            } else {
                rmdir(ctl);
            }
        }
        path_ = options.dir.empty() ? make_dir() : options.dir;
        if (path_.empty()) return;
        set_fuse_ll_options(options.bridge);
        set_fuse_ll_fs(fs);
        if (options.xattr_and_lock) enable_fuse_ll_xattr_and_lock();
        char arg0[] = "zelfs2-test";
        char* argv[] = {arg0, nullptr};
        fuse_args args = FUSE_ARGS_INIT(1, argv);
        session_ = new_zelfs_fuse_session(&args, fs);
        fuse_opt_free_args(&args);
        if (!session_) return;
        if (mount_zelfs_fuse_session(session_, path_.c_str()) != 0) {
            discard_zelfs_fuse_session(session_);
            session_ = nullptr;
            return;
        }
        loop_ = std::thread([this, threads = options.threads] {
            loop_result_ = serve_zelfs_fuse_session(session_, fs_, threads);
            loop_done_.store(true);
        });
        struct stat st;
        if (::stat(path_.c_str(), &st) == 0) conn_ = minor(st.st_dev);
    }

    ~FuseMount() {
        if (loop_.joinable()) {
            if (!loop_done_.load()) {
                std::thread statfs = take_queued_releases();
                umount2(path_.c_str(), MNT_DETACH);
                abort_connection();
                statfs.join();
            }
            loop_.join();
        }
        if (session_) end_zelfs_fuse_session(session_, fs_, path_.c_str());
        // An aborted connection leaves its mount behind; a plain directory refuses this.
        if (!path_.empty()) {
            umount2(path_.c_str(), MNT_DETACH);
            rmdir(path_.c_str());
        }
        if (!ctl_path_.empty()) {
            umount2(ctl_path_.c_str(), MNT_DETACH);
            rmdir(ctl_path_.c_str());
        }
        *get_fuse_ll_oper() = saved_ops_;
        set_fuse_ll_fs(nullptr);
        set_fuse_ll_options(FuseLLOptions{});
    }

    FuseMount(const FuseMount&) = delete;
    FuseMount& operator=(const FuseMount&) = delete;

    // Mounted and served: the mount point's root answered a stat.
    bool ok() const { return conn_ != 0; }
    // A fresh temporary mount point, or "" when none can be made.
    static std::string make_dir() {
        char tmpl[] = "/tmp/zelfs2-mnt-XXXXXX";
        return mkdtemp(tmpl) ? tmpl : "";
    }

    const std::string& path() const { return path_; }
    std::string path(std::string_view rel) const { return path_ + "/" + std::string(rel); }
    // The connection's directory of control files (max_background, abort, ...).
    std::string conn_dir() const {
        return (ctl_path_.empty() ? std::string("/sys/fs/fuse/connections") : ctl_path_) + "/" +
               std::to_string(conn_);
    }

    // For a test about to end its process with requests stuck in the file
    // system: the connection aborted and both mounts detached.
    void abandon() const {
        abort_connection();
        umount2(path_.c_str(), MNT_DETACH);
        if (!ctl_path_.empty()) umount2(ctl_path_.c_str(), MNT_DETACH);
    }

    // Fails every request of the connection at once, as the kernel's abort file does.
    void abort_connection() const { write_conn_file("abort", "1"); }
    bool write_conn_file(const char* name, const char* value) const {
        FILE* f = fopen((conn_dir() + "/" + name).c_str(), "w");
        if (!f) return false;
        const bool ok = fputs(value, f) >= 0;
        return fclose(f) == 0 && ok;
    }
    std::string read_conn_file(const char* name) const {
        std::string out;
        if (FILE* f = fopen((conn_dir() + "/" + name).c_str(), "r")) {
            char buf[64];
            while (fgets(buf, sizeof(buf), f)) out += buf;
            fclose(f);
        }
        while (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    }

    // The thread that runs the session loop and takes libfuse's signals.
    pthread_t loop_thread() { return loop_.native_handle(); }
    // Waits for the session loop to end by itself; its result.
    int wait_loop() {
        if (loop_.joinable()) loop_.join();
        return loop_result_;
    }

private:
    // The kernel sends the release of a closed file without waiting for it,
    // and an aborted connection drops every request the file system has not
    // read yet: a file closed just before the teardown would keep its handle
    // for good. The kernel hands requests over in the order they came, so
    // once a statfs sent now is answered, every earlier release has been
    // read, and the session loop finishes it before it ends. A file system
    // that does not answer within 10 s is left to the abort, which also
    // ends the statfs; the caller joins the returned thread after it.
    std::thread take_queued_releases() const {
        auto answered = std::make_shared<std::atomic<bool>>(false);
        std::thread statfs([path = path_, answered] {
            struct statvfs st;
            ::statvfs(path.c_str(), &st);
            answered->store(true);
        });
        for (int i = 0; i < 1000 && !answered->load(); ++i) ::usleep(10'000);
        return statfs;
    }

    IFileSystemFuseLL* fs_;
    fuse_lowlevel_ops saved_ops_;
    std::string ctl_path_;
    std::string path_;
    fuse_session* session_ = nullptr;
    std::thread loop_;
    std::atomic<bool> loop_done_{false};
    int loop_result_ = -1;
    unsigned conn_ = 0;
};

}  // namespace zelfs::testing
