#pragma once
// The file system proper. Every live inode sits in its inode table; requests
// reach them through scoped references with path locks.
//
// Lock order, outermost first:
//  1. path locks, through the references below (all or nothing: an attempt
//     that cannot take everything holds nothing while it waits);
//  2. inode rwlocks, a parent's before a child's; the two parents of a rename
//     by depth from the root first (fewer path components), then by nodeid,
//     so that an ancestor always comes before its descendant;
//  3. a directory handle's mutex and the cache locks;
//  4. the inode-table mutex, held only for short table and counter updates.
// A path-lock waiter blocks its OS thread on a condition variable of the
// inode-table mutex. That suits a FUSE worker, whose vCPU runs only that
// request; never take a path lock on a store executor's vCPU, where the
// blocked OS thread would stall every request of that vCPU.

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <unordered_set>
#include <vector>

#include "keltan/thread/semaphore.h"
#include "keltan/thread/spinlock.h"
#include "options/zel_fs_options.h"
#include "src/common/bg_vcpu_env.h"
#include "src/credentials/credentials_provider.h"
#include "src/fs/ifilesystem_fusell.h"
#include "src/fs/inode.h"
#include "src/fs/inode_number_table.h"
#include "src/fs/inode_ref.h"
#include "src/fs/read/mem_pool.h"
#include "src/fs/negative_cache.h"
#include "src/fs/staged_inode_cache.h"
#include "src/fs/zel_dir_handle.h"
#include "store/store_time_budget.h"

namespace ZelFileSystem {

class ICache;

// A directory entry the eviction pass asks to drop; `name` lives only as
// long as the call it is handed to.
struct DentryView {
    uint64_t parent_nodeid;
    uint64_t nodeid;
    std::string_view name;
};

class ZelFs : public IFileSystemFuseLL {
public:
    // How files opened for writing reach the store.
    enum WriterMode : uint8_t {
        WRITER_STREAMING = 0,
        WRITER_APPENDABLE = 1,
        WRITER_RANDOM = 2,  // through staging files
    };

    // The strength of an InodeRef.
    enum InodeRefPathType : int {
        INODE_REF_PIN = 0,    // the inode stays in memory
        INODE_REF_READ = 1,   // and it and its ancestors are read-locked
        INODE_REF_WRITE = 2,  // and the inode itself is write-locked
    };

    // Builds everything that needs no thread and no store call: the root,
    // the pools, the semaphores and the caches the options switch on.
    ZelFs(const ZelFsOptions& options, BackgroundVCpuEnv env, std::unique_ptr<IIdManager> id_manager);
    // Stops and joins the threads that init started and frees every inode.
    ~ZelFs() override;
    ZelFs(const ZelFs&) = delete;
    ZelFs& operator=(const ZelFs&) = delete;

    // Checks the bucket (creating it when the store's options allow); once,
    // on the main thread, after the constructor. 0 or a negative errno.
    int init();
    // A new data cache for one file, over the shared read pool.
    std::shared_ptr<ICache> create_inode_cache();

    // Runs op(store) on a background store vCPU picked round robin while the
    // caller sleeps, and hands back its result with errno as the store left
    // it; on the HDFS backend op runs here on the first store. No timeout of
    // its own: the store's request timeout bounds the wait, and the time
    // budget of the file-system request the caller serves, which the call
    // carries along, all of that request's calls. Once that is spent a call
    // whose result is a signed number (0 or -errno) does not run: -ETIMEDOUT,
    // errno ETIMEDOUT.
    template <typename Op>
    std::invoke_result_t<Op&, IObjStore*> call_store(Op&& op) {
        return call_store_on(nullptr, std::forward<Op>(op));
    }
    // call_store on the executor of `ctx` rather than the round-robin pick
    // (when ctx is null): calls that follow one another there share its
    // kept-alive connections.
    template <typename Op>
    std::invoke_result_t<Op&, IObjStore*> call_store_on(const BGVCpuObjStoreEnv::EnvContext* ctx, Op&& op) {
        using Result = std::invoke_result_t<Op&, IObjStore*>;
        if constexpr (std::is_integral_v<Result> && std::is_signed_v<Result>) {
            if (const StoreTimeBudget* budget = StoreTimeBudget::current(); budget && budget->spent()) {
                errno = ETIMEDOUT;
                return Result(-ETIMEDOUT);
            }
        }
        if (options_.backend_type == ZelFsOptions::kHdfsBackend) {
            return op(obj_store_env_->get_obj_store_env(0).store);
        }
        Result result{};
        run_on_store_vcpu(ctx ? *ctx : obj_store_env_->get_obj_store_env_next(),
                          [&](IObjStore* store) { result = op(store); });
        return result;
    }
    // Runs fn(store) on the context's executor, under the caller's store
    // time budget; errno comes back with it.
    static void run_on_store_vcpu(const BGVCpuObjStoreEnv::EnvContext& ctx,
                                  const std::function<void(IObjStore*)>& fn);

    // IFileSystemFuseLL
    int lookup(uint64_t parent, std::string_view name, uint64_t* ino, struct stat* attr) override;
    int forget(uint64_t ino, uint64_t nlookup) override;
    int getattr(uint64_t ino, struct stat* attr) override;
    int setattr(uint64_t ino, struct stat* attr, int to_set, fuse_file_info* fi, uid_t uid, gid_t gid) override;
    int statfs(struct statvfs* st) override;
    int rename(uint64_t parent, std::string_view name, uint64_t newparent, std::string_view newname,
               unsigned int flags) override;
    int unlink(uint64_t parent, std::string_view name, uid_t uid, gid_t gid) override;
    int open(uint64_t ino, int flags, uint64_t* fh, bool* keep_cache) override;
    int creat(uint64_t parent, std::string_view name, int flags, mode_t mode, uid_t uid, gid_t gid, mode_t umask,
              uint64_t* ino, struct stat* attr, uint64_t* fh) override;
    ssize_t read(uint64_t ino, uint64_t fh, size_t size, off_t off, ReadReply reply) override;
    ssize_t write(uint64_t ino, uint64_t fh, const char* buf, size_t size, off_t off) override;
    ssize_t write_buf(uint64_t ino, uint64_t fh, fuse_bufvec* bufv, off_t off) override;
    int fsync(uint64_t ino, uint64_t fh, bool datasync) override;
    int flush(uint64_t ino, uint64_t fh) override;
    int release(uint64_t ino, uint64_t fh) override;
    int opendir(uint64_t ino, fuse_file_info* fi) override;
    int readdir(uint64_t ino, off_t off, uint64_t fh, DirentFiller filler, void* filler_ctx,
                InterruptProbe interrupted, bool plus, void* interrupted_ctx) override;
    int releasedir(uint64_t ino, uint64_t fh) override;
    int mkdir(uint64_t parent, std::string_view name, mode_t mode, uid_t uid, gid_t gid, mode_t umask,
              uint64_t* ino, struct stat* attr) override;
    int rmdir(uint64_t parent, std::string_view name) override;
    int symlink(uint64_t parent, std::string_view name, std::string_view target, uid_t uid, gid_t gid,
                uint64_t* ino, struct stat* attr) override;
    int readlink(uint64_t ino, char* buf, size_t size) override;
    int mknod(uint64_t parent, std::string_view name, mode_t mode, uid_t uid, gid_t gid, uint64_t* ino,
              struct stat* attr) override;
    int fallocate(uint64_t ino, off_t off, off_t len, uint64_t fh) override;
    int flock(uint64_t ino, uint64_t fh, int op, uint64_t lock_owner) override;
    int setxattr(uint64_t ino, std::string_view name, const char* value, size_t size, int flags) override;
    int getxattr(uint64_t ino, std::string_view name, char* buf, size_t size) override;
    int listxattr(uint64_t ino, char* buf, size_t size) override;
    int removexattr(uint64_t ino, std::string_view name) override;

    // Size changes; the caller holds the inode's rwlock for writing.
    // Replaces the object by an empty one; `to_size` must be 0.
    int truncate_inode_data(Inode* inode, const std::string& path, int64_t to_size);
    // Puts an empty object of the write mode's kind where none is: the bytes
    // stored (0) or a negative errno. Runs on a store vCPU.
    ssize_t put_empty_object(IObjStore* store, const std::string& path);
    // A created file no writer took over becomes an empty object at `path`.
    // The caller holds the inode's rwlock for writing; 0 or a negative errno.
    int store_unstored_file(FileInode* file, const std::string& path);
    // The same for the close of a handle (flush or release) of a file that
    // is not hidden: a failure is final, and the file is no longer shown
    // as current.
    int store_created_file_at_close(FileInode* file, const std::string& path);
    // After a close that failed, the file shows what the bucket holds rather
    // than what the close failed to store: its size, time and ETag are taken
    // from the store, unless a writer still holds changes of it. The caller
    // holds the inode's rwlock for writing; whether the kernel must be told
    // (forget_kernel_view, once the rwlock is released).
    bool show_stored_object(FileInode* file, const std::string& path);
    // Asks the kernel to drop the attributes and pages it keeps of an inode.
    void forget_kernel_view(uint64_t nodeid);
    // Through a temporary random writer, flushed unless open writers hold
    // unflushed data of the file.
    int random_write_truncate(FileInode* inode, const std::string& path, uint64_t new_size);

    // Random-write staging. Free bytes of the staging file system, from a
    // sample at most 100 ms old less the staging growth since; 0 or -errno.
    int staging_disk_avail(int fd, uint64_t* avail);
    // A staging file went from old_bytes to new_bytes of disk.
    void staging_disk_usage_update(int64_t old_bytes, int64_t new_bytes);
    // A clean file's random-write context learns the size the store reported.
    // The caller holds inode->rwlock for writing.
    void resync_randwrite_remote_size(Inode* inode);
    // Free space writes must leave on the staging file system.
    uint64_t staging_free_reserve() const { return options_.temp_dir_free_bytes; }
    // Disk bytes of all staging files, and bytes reserved by writes in flight.
    std::atomic<int64_t> staging_disk_usage_{0};
    std::atomic<int64_t> randwrite_reserved_bytes_{0};

    // The common body of creat, mkdir, symlink and mknod: checks that the
    // name is free in memory, in the staged cache and in the store, writes
    // what the kind needs, and enters the new inode with one kernel lookup.
    // Only creat passes `handle`, which receives the opened file handle.
    int create_internal(uint64_t parent, std::string_view name, int flags, uint64_t* nodeid, struct stat* attr,
                        IFileHandleFuseLL** handle, InodeType type, std::string_view target, uint32_t mode,
                        uid_t uid, gid_t gid);
    // One more kernel lookup; a name the kernel holds again leaves the staged
    // cache. The caller holds inode->rwlock for writing.
    void increment_inode_lookupcnt(Inode* inode, uint64_t parent_nodeid, std::string_view name);
    // Creations that passed every existence check.
    std::atomic<uint64_t> total_create_cnt_{0};

    int access(uint64_t ino, int mask, uid_t uid, gid_t gid) override;

    // Open files. A new handle that is not opened yet, owned by the caller.
    IFileHandleFuseLL* create_file_handle(std::string_view path, FileInode* inode, int flags, mode_t mode);
    // Gives a file that has a data cache a new, empty one; the old one goes
    // with its last holder. The caller holds inode->rwlock for writing.
    void evict_inode_cache(FileInode* inode);
    // Deletes the object of an unlinked file whose last handle went, unless
    // it was opened again. The caller holds the inode's read path lock.
    void delete_hidden_inode(FileInode* inode, const std::string& path);
    // The HDFS store's verdict on op by the caller; 0 on the object store.
    // The caller holds inode->rwlock.
    int check_permission(PermOp op, Inode* inode, uid_t uid, gid_t gid);

    // Takes back kernel lookups; at zero, fresh attributes are parked in the
    // staged inode cache before the inode may leave the table. 0, -ESTALE,
    // or what try_invalidate_inode answers.
    int forget_and_insert_to_staged_cache(uint64_t nodeid, uint64_t nlookup);
    // The store no longer has the inode's object. Open inodes and directories
    // with live children stay live; `recursive` marks everything below a
    // directory that is not open. The caller holds inode->rwlock for writing.
    void mark_inode_stale_if_needed(Inode* inode, bool recursive);
    // With the inode-table mutex held: marks what is not open below `dir` and
    // then `dir` itself when all of it went; whether `dir` is now stale.
    bool mark_dir_stale_recursively(DirInode* dir, uint64_t& walked, uint64_t& marked);
    // Refreshes an inode from a listing entry unless a writer's view holds.
    // The caller holds inode->rwlock for writing.
    void try_update_inode_attr_from_list(Inode* inode, const struct stat& st, std::string_view etag, uint32_t mode,
                                         uint32_t uid, gid_t gid);

    // Name lookup. Private results of its road, never returned to the bridge:
    // memory cannot answer (or, after the store request, no live child: the
    // caller creates the inode); a vanished non-empty directory must be
    // marked under its write path lock; the staged cache answered.
    static constexpr int kLookupMiss = -802;
    static constexpr int kLookupRetryLocked = -804;
    static constexpr int kLookupStagedHit = -805;
    // The body of lookup once the parent is read path-locked (on the retry:
    // with the live child `wlocked` write path-locked, or none).
    int lookup_with_inode_ref(DirInode* parent, std::string_view name, const std::string& path, bool is_retry,
                              Inode* wlocked, struct stat* st);
    // With the parent read-locked: 0, -ENOENT or kLookupMiss; on a miss the
    // samples hold the expired child's size, mtime and (files) ETag.
    int lookup_try_local_attr_cache(DirInode* parent, std::string_view name, const std::string& path,
                                    struct stat* st, Attribute* sample, std::string* etag_sample);
    // The store's stat result, or kLookupStagedHit; *attr_time is the second
    // of the answer (of the forgotten inode's last refresh after a staged hit).
    int lookup_get_remote_attr(DirInode* parent, std::string_view name, const std::string& path, struct stat* st,
                               std::string* etag, time_t* attr_time);
    // With the parent write-locked: applies the remote answer to memory.
    int lookup_update_local_cache(DirInode* parent, std::string_view name, bool is_retry, Inode* wlocked,
                                  const std::string& path, const Attribute& sample, const std::string& etag_sample,
                                  int remote, struct stat* st, const std::string& remote_etag);
    // With the parent write-locked: a new child with one lookup; *st becomes
    // its own view.
    void lookup_create_new_inode(DirInode* parent, std::string_view name, const std::string& etag, uint64_t nodeid,
                                 struct stat* st, const time_t* attr_time);
    // The store's answer for an inode of the same type becomes its attributes.
    // The caller holds inode->rwlock for writing.
    void refresh_inode_from_store(Inode* inode, const struct stat& st, const std::string& etag);

    // Directory listing through ZelDirHandle. Offsets the kernel sees: 0 is
    // ".", 1 is "..", listed entry i is i + 2.
    // One store page of the directory at `path` into `page` (cleared first);
    // `marker` moves on to the next page, empty after the last. The first
    // form calls the store as call_store_on(ctx) does (ctx null: the
    // round-robin pick), the second calls `store` from the caller's thread,
    // which runs on that store's vCPU.
    int get_one_list_results(const std::string& path, std::vector<ObjDirent>& page, std::string* marker,
                             const BGVCpuObjStoreEnv::EnvContext* ctx);
    int list_one_page(IObjStore* store, const std::string& path, std::vector<ObjDirent>& page, std::string* marker);
    // Restart the handle's listing; the plus form also gives the first
    // page's entries inodes and lookups.
    int refresh_dir(DirInode* dir, ZelDirHandle* handle);
    int refresh_dir_plus(DirInode* dir, ZelDirHandle* handle);
    // Make the listed entry of that index current.
    int seek_dir(DirInode* dir, ZelDirHandle* handle, int64_t index, InterruptProbe probe, void* probe_ctx);
    int seek_dir_plus(DirInode* dir, ZelDirHandle* handle, int64_t index, InterruptProbe probe, void* probe_ctx);
    // Hand entries to the filler from the current one on: 0 at the end of
    // the listing, the filler's -ENOSPC, or a failed fetch's error.
    int readdir_fill(DirInode* dir, ZelDirHandle* handle, DirentFiller filler, void* ctx);
    // A plain readdir entry's number: its live inode's, else the one its path
    // keeps after its inode left memory, else all bits set. The directory is
    // locked.
    uint64_t listed_entry_number(DirInode* dir, std::string_view name);
    int readdir_fill_plus(DirInode* dir, ZelDirHandle* handle, DirentFiller filler, void* ctx);
    // Every entry of the current page from pos_ on gets an inode and, once
    // per handle, a lookup. The directory is write-locked.
    void construct_inodes_if_needed(DirInode* dir, ZelDirHandle* handle);
    // One readdirplus entry: 0, the filler's result, or -ESTALE when the name
    // has no live inode.
    int remember_inode_if_needed_with_fill(DirInode* dir, std::string_view name, off_t next_off,
                                           ZelDirHandle* handle, DirentFiller filler, void* ctx);
    // After a listing from the start found nothing: file children that are
    // neither open nor dirty are gone from the store.
    void mark_ghost_children_stale(DirInode* dir);
    // The directory's files that only this mount holds (dirty, or created
    // and not stored yet), with its rwlock held. Always 0.
    int get_dirty_children(DirInode* dir, ZelDirHandle::LocalEntries& out);

    // Rename. With both parents and the source write-locked: checks the
    // destination, flushes unflushed data, renames in the store and then
    // moves the inode. move_to_hidden_name uses it to park an open file
    // under a unique hidden name.
    // `hiding`: the source is an open file being removed (see hide_inode).
    int do_rename_locked(DirInode* parent, DirInode* newparent, Inode* src, std::string_view name,
                         std::string_view newname, uint64_t newparent_nodeid, const std::string& parent_path,
                         const std::string& newparent_path, unsigned int flags, bool hiding = false);
    // Removes the name of an open file while its handles go on: the object
    // and the inode take a hidden name until the last release. In random-write
    // mode the file keeps its writes (flushed first); in the other modes what
    // its writers hold or take later is dropped and only the bytes stored at
    // the removal stay readable. The caller holds the parent's and the inode's
    // rwlock for writing.
    int hide_inode(DirInode* parent, Inode* inode, const std::string& parent_path);
    // Moves a file from `parent` to a fresh hidden name in `to` (which may be
    // `parent`) and marks it hidden. The caller holds both directories' and
    // the inode's rwlocks for writing. 0, -EBUSY when every name tried was
    // taken, or the rename's failure.
    int move_to_hidden_name(DirInode* parent, Inode* inode, const std::string& parent_path, DirInode* to,
                            const std::string& to_path);
    // Tries fresh hidden names for `inode` in `to` until `take` gives
    // anything but -EEXIST (a name taken); -EBUSY when every try met one.
    int try_hidden_names(const Inode* inode, const DirInode* to,
                         const std::function<int(const std::string&)>& take);
    // An open file about to be replaced, copied to a free hidden name first.
    struct OpenFileAside {
        std::string name;     // the hidden name in the file's directory
        bool copied = false;  // false: the store held nothing to copy
        std::string etag;     // of the object copied, as it was
    };
    // Copies the open `file` of `dir` to a free hidden name, leaving its
    // name as it is. The caller holds both rwlocks for writing.
    int copy_open_file_aside(DirInode* dir, FileInode* file, const std::string& dir_path,
                             OpenFileAside* aside);
    // After a failed replacing rename: puts the copy's bytes back under
    // `path` when the rename may have changed them, and deletes the copy.
    void take_back_aside(const std::string& path, const std::string& dir_path, const OpenFileAside& aside);
    // After the replacing rename: the file takes its hidden name in memory.
    void hide_set_aside(DirInode* dir, FileInode* file, const std::string& dir_path,
                        const OpenFileAside& aside);
    // In the streaming and appendable modes a hidden file's writer drops
    // what it holds; the file shows what the store kept at `path`.
    void settle_hidden_writer(FileInode* file, const std::string& path);
    // The n-th hidden name of the file: unique to this mount, so that objects
    // an earlier mount left behind never take it.
    std::string hidden_name(uint64_t nodeid, uint32_t n) const;
    // Before a directory is removed: when every live child is a hidden file,
    // they move aside to the mount root, where they live on until their last
    // close. The reference path-locks the directory `name` of ref.parent.
    // 0 or the first failure.
    int move_hidden_files_aside(const ParentRef& ref, std::string_view name);
    // At teardown, for files still open, whose last release will never
    // come: their handles are abandoned (uploads under way aborted) and the
    // objects of hidden ones deleted.
    void end_open_files();
    // Whether a removal of this inode's name hides it rather than deleting it.
    bool hides_when_removed(const Inode* inode) const;
    // Uploads what writers still hold for the source or, for a directory,
    // for every live file below it. 0 or the first failure.
    int flush_dirty_inodes_for_rename(Inode* src, const std::string& src_path);
    // The flush of the handle that holds a streaming or appendable file's
    // unflushed writes; 0 when there is none. The caller holds the file's
    // rwlock for writing.
    int flush_dirty_handle(FileInode* file);
    // A file's object moved inside the store: its open handles will follow,
    // and its version is one the next refresh learns (a stat on every rename
    // would add a request to each). The caller holds the file's rwlock for
    // writing.
    void forget_moved_version(FileInode* file);
    // The same for every file below a directory that moved. The caller holds
    // the directory's rwlock for writing.
    void forget_versions_below(DirInode* dir);
    // The file takes the attributes and ETag of the object at `path`, or no
    // bytes when there is none. The caller holds its rwlock for writing.
    void adopt_stored_object(FileInode* file, const std::string& path);
    // Uploads a staged file through a writer of its own; 0 when clean.
    int flush_random_write_for_rename(FileInode* file);
    int rename_file(const std::string& src, const std::string& dst, bool overwrite);
    int rename_dir(const std::string& src, const std::string& dst, bool overwrite);
    // One store call on backends that rename directories themselves.
    int do_rename_dir(const std::string& src, const std::string& dst, bool overwrite);
    // Server-side copies of every object below the source, then batch
    // deletes; a failed copy phase deletes the copies it made (and the
    // marker copied, unless `overwrite`: the destination directory was there).
    int rename_dir_copy_delete(const std::string& src, const std::string& dst, bool overwrite);
    // One phase of a directory rename: a copy task per name, or a delete
    // task per batch of names under `src_dir`. `copied` (copy phase) gets a
    // mark per name whose copy is in place. 0 or the first task's failure.
    int run_rename_phase(int kind, const std::vector<std::string>& names, const std::string& src_dir,
                         const std::string& dst_dir, std::vector<char>* copied);
    // Tries at naming a hidden file; never reset.
    std::atomic<uint32_t> hide_counter_{0};
    // Random for each mount: a part of every hidden name.
    const uint32_t hide_tag_;

    // The staged entry of the name, consumed: st_size, st_mtim, st_mode and
    // st_ino go to *st, the rest of it stays. False when there is none (or
    // the staged cache is off).
    bool lookup_from_staged_cache_if_enabled(uint64_t parent_nodeid, std::string_view name, struct stat* st,
                                             std::string* etag, time_t* attr_time);
    // The nodeid of a new inode for a name that exists: a staged one (0 for
    // none) unless an inode still in the table holds it (forgotten, but its
    // release in flight), else the one the name had before its inode left
    // memory, else a fresh one. The caller holds the parent's rwlock for
    // writing.
    uint64_t nodeid_for_new_inode(uint64_t parent_nodeid, std::string_view name, uint64_t staged_nodeid);
    bool exists_in_staged_cache(uint64_t parent_nodeid, std::string_view name);
    void rm_from_staged_cache_if_needed(uint64_t parent_nodeid, std::string_view name);

    // What the read and write paths share through the file system.
    const ZelFsOptions& options() const { return options_; }
    WriterMode writer_mode() const { return writer_mode_; }
    // A file the streaming writer is writing: its bytes are in upload parts
    // and buffers no reader can reach until the close, so every read of it
    // is refused. The inode is locked.
    bool unreadable_while_written(const FileInode* file) const {
        return options_.backend_type != ZelFsOptions::kHdfsBackend && writer_mode_ == WRITER_STREAMING &&
               file->dirty;
    }
    keltan::semaphore* prefetch_sem() { return prefetch_sem_.get(); }
    keltan::semaphore* upload_sem() { return &upload_sem_; }
    keltan::semaphore* upload_copy_sem() { return &upload_copy_sem_; }
    keltan::semaphore* rename_sem() { return &rename_sem_; }
    // Bytes one file may prefetch ahead, and how far that window may grow.
    uint64_t prefetch_window() const { return prefetch_window_; }
    uint64_t prefetch_window_cap() const { return prefetch_window_cap_; }
    uint64_t random_write_part_size() const { return random_write_part_size_; }
    FixedBlockMemoryPool* write_pool() { return write_pool_.get(); }
    // The background store vCPUs; part tasks of uploads run on them.
    BGVCpuObjStoreEnv* obj_store_env() { return obj_store_env_; }
    // Null when nothing is prefetched.
    const std::shared_ptr<FixedBlockMemoryPool>& read_pool() const { return read_pool_; }
    // Cached readers alive now; the first ones get a reserved cache block.
    std::atomic<uint64_t> live_cached_readers_{0};
    NegativeCache* negative_cache() { return negative_cache_.get(); }
    StagedInodeCache* staged_cache() { return staged_cache_.get(); }

    // Background threads that init starts and the destructor joins.
    // Called after every block refill with its duration in microseconds;
    // transmission control withholds prefetch permits while refills are slow.
    void update_max_refill_range_lat(unsigned long latency);
    int transmission_control();
    int run_health_check();
    // The "[SystemInfo]" lines of one health tick.
    void health_tick();
    // Keeps live inodes plus staged entries under the eviction limit.
    int run_reverse_invalidate();
    using DentryCallback = std::function<int(const DentryView&)>;
    // One eviction pass: trims the staged cache, then hands the most evictable
    // live entries to `callback`. 0, or its -ENOSYS or -EBADF.
    int for_each_evictable_inodes(unsigned long limit, const DentryCallback& callback);
    // Asks the kernel to drop one directory entry; -ENOTCONN without session.
    int reverse_invalidate_kernel_entry(const DentryView& view);
    // The admin socket: `ready` tells init whether it serves.
    int start_uds_server(std::promise<bool>& ready);
    std::string process_uds_request(std::string_view command, std::string_view argument);
    // Fetches, proves and installs role or process credentials; `first_result`
    // receives the first refresh's result.
    int start_creds_refresher(std::promise<int>& first_result);
    // (0 or the validation's negative errno, -EINVAL without one; the delay
    // in microseconds until the next refresh).
    std::pair<int, uint64_t> do_refresh_creds(bool first);
    uint64_t refresh_creds();
    // A bucket check with the credentials on a temporary store.
    int validate_creds(const CredentialParameters& credentials, bool first);
    // Installs them on every background store, one vCPU after another.
    void update_creds(const CredentialParameters& credentials);

    // Builds an inode that is in no table and no directory yet.
    Inode* create_new_inode(uint64_t nodeid, std::string_view name, uint64_t size, const timespec& mtime,
                            InodeType type, bool dirty, uint64_t parent_nodeid, Inode* parent,
                            std::string_view etag, uint32_t mode, uint32_t uid, uint32_t gid);

    // A null `inode` (or `parent`) means the nodeid is unknown or a path
    // lock met a stale inode. A write path lock is never asked for the root.
    InodeRef get_inode_ref(uint64_t nodeid, InodeRefPathType type);
    // The directory read-locked and its live child of that name write-locked.
    ParentRef get_inode_ref(uint64_t parent_nodeid, std::string_view name);
    // Both sides of a rename, taken together or not at all.
    ParentRef2 get_inode_ref(uint64_t parent_nodeid1, std::string_view name1, uint64_t parent_nodeid2,
                             std::string_view name2);
    // Failed references may be given back too; they are ignored.
    void return_inode_ref(const InodeRef& ref);
    void return_inode_ref(const ParentRef& ref);
    void return_inode_ref(const ParentRef2& ref);

    // Takes back `n` lookups and removes the inode when nothing holds it any
    // more, then with `recursive` a parent left without references. Called
    // with no lock of the file system held. 0, or -ESTALE for an unknown nodeid.
    int try_invalidate_inode(unsigned long nodeid, unsigned long n, bool recursive);

protected:
    // Sets the stop flag and joins the background threads, newest first.
    void stop_background_threads();
    // Derives the prefetch limits; a configured chunk budget caps the
    // concurrency at a third of it.
    void init_prefetch_options();
    void init_hdfs_root_inode();
    // A memory or disk data cache is configured.
    bool data_cache_enabled() const { return options_.memory_data_cache_size != 0 || options_.disk_cache_enabled; }
    // open from step 3 on, with the inode's read path lock held.
    int open_locked(const std::string& path, FileInode* inode, int flags, uint64_t* fh, bool* keep_cache);
    bool staged_cache_enabled() const { return options_.max_inode_cache_count != 0 && options_.attr_timeout != 0; }
    // getattr with its path lock held; *again asks for the second pass under
    // a write path lock.
    int getattr_locked(const InodeRef& ref, bool second_pass, struct stat* st, bool* again);
    // The bodies of creation and removal with the references held.
    int create_locked(const InodeRef& ref, std::string_view name, int flags, uint64_t* nodeid, struct stat* attr,
                      IFileHandleFuseLL** handle, InodeType type, std::string_view target, uint32_t mode,
                      uid_t uid, gid_t gid);
    // HDFS: gives a new entry of the store to the local user who created it;
    // the inode then shows the owner and group the store holds.
    void give_to_creator(const std::string& path, Inode* inode, uid_t uid, gid_t gid);
    int unlink_locked(const ParentRef& ref, std::string_view name, uid_t uid, gid_t gid);
    int rmdir_locked(const ParentRef& ref, std::string_view name);
    // setattr on the object store with the inode's rwlock held for writing.
    int setattr_locked(const InodeRef& ref, struct stat* stbuf, int to_set);
    int setattr_size_locked(const InodeRef& ref, const struct stat* stbuf);
    // HDFS attribute changes, with the inode's rwlock held for writing. Each
    // step answers 0 or a negative errno; hdfs_setattr runs the steps the
    // mask asks for in order, stops at the first failure and answers with
    // the store's attributes afterwards.
    int hdfs_setattr(const InodeRef& ref, struct stat* stbuf, int to_set, fuse_file_info* fi, uid_t uid, gid_t gid);
    int do_hdfs_setattr_mode(uint64_t nodeid, const std::string& path, mode_t mode, Inode* inode, uid_t uid,
                             gid_t gid);
    int do_hdfs_setattr_uid_gid(uint64_t nodeid, const std::string& path, const struct stat* stbuf, int to_set,
                                Inode* inode, uid_t uid, gid_t gid);
    int do_hdfs_setattr_times(Inode* inode, const std::string& path, const struct stat* stbuf, int to_set, uid_t uid,
                              gid_t gid);
    // A size change by path: growth through a stream's allocation, shrinking
    // by a truncation.
    int do_hdfs_setattr_size(uint64_t nodeid, Inode* inode, const std::string& path, int64_t new_size, uid_t uid,
                             gid_t gid);
    // A size change through the open handle in `fi`, told the file's current
    // path first.
    int do_hdfs_ftruncate(uint64_t nodeid, Inode* inode, const std::string& path, int64_t new_size,
                          fuse_file_info* fi, uid_t uid, gid_t gid);
    // Runs op(ref) with the inode's read path lock and its rwlock held for
    // writing; -ESTALE for an unknown or stale inode.
    template <typename Op>
    int with_inode_write_locked(uint64_t nodeid, Op&& op) {
        InodeRef ref = get_inode_ref(nodeid, INODE_REF_READ);
        if (!ref.inode) return -ESTALE;
        int r;
        {
            std::unique_lock lock(ref.inode->rwlock);
            r = ref.inode->stale ? -ESTALE : op(ref);
        }
        return_inode_ref(ref);
        return r;
    }
    // Runs op(store, path) for an extended-attribute request with the
    // inode's rwlock held, for writing when `write`; a link answers
    // `link_answer` without asking the store.
    template <typename Op>
    int with_xattr_inode(uint64_t nodeid, bool write, int link_answer, Op&& op);

    // Runs the attempt and, when it must wait, parks it in the wait list
    // until a release lets it through. Called with the inode-table mutex
    // held. On failure *last1 (*last2 for a second side) tells whether the
    // directory it started from was left without references.
    int lock_paths(LockQueueElement& attempt, std::unique_lock<std::mutex>& table_lock, bool* last1,
                   bool* last2 = nullptr);
    // Retries every parked attempt; after every release of path locks.
    void wake_lock_waiters();
    // Releases one side under the table mutex; returns the nodeid left
    // without references that should be invalidated, or 0.
    uint64_t release_parent_ref(const ParentRef& ref);
    // Drops a reference taken directly on the counter, without wake-ups.
    void drop_ref(Inode* inode);

    ZelFsOptions options_;
    WriterMode writer_mode_;
    BGVCpuObjStoreEnv* obj_store_env_;
    BGVCpuDiskCacheEnv* disk_cache_env_;
    DirInode* root_ = nullptr;
    std::unique_ptr<StagedInodeCache> staged_cache_;
    std::unique_ptr<NegativeCache> negative_cache_;
    // Nodeids of entries whose inodes left memory without being removed.
    InodeNumberTable inode_numbers_;
    std::unique_ptr<IIdManager> id_manager_;
    std::map<uint64_t, Inode*> inodes_;
    // Guards inodes_, every pathlock and ref_cnt, and the lock wait list.
    std::mutex inodes_mutex_;
    LockQueueElement* lock_wait_list_ = nullptr;

    std::unique_ptr<keltan::semaphore> prefetch_sem_;
    uint64_t prefetch_window_ = 0;
    uint64_t prefetch_window_cap_ = 0;
    // Every background thread polls it.
    std::atomic<bool> stop_{false};
    keltan::semaphore upload_sem_;
    keltan::semaphore upload_copy_sem_;
    keltan::semaphore rename_sem_;
    std::unique_ptr<FixedBlockMemoryPool> write_pool_;
    std::shared_ptr<FixedBlockMemoryPool> read_pool_;
    uint64_t random_write_part_size_;
    // The last free-space sample of the staging file system, under the lock.
    keltan::spinlock staging_sample_lock_;
    uint64_t staging_sample_free_ = 0;
    int64_t staging_sample_usage_ = 0;
    int64_t staging_sample_time_ns_ = 0;  // steady clock; 0 = none yet

    // The largest refill latency since the last control cycle, under a
    // one-byte spin lock: refills report from many OS threads.
    keltan::spinlock refill_lat_lock_;
    uint64_t max_refill_range_lat_ = 0;
    std::unique_ptr<CredentialsProvider> creds_provider_;
    std::thread tc_thread_, health_thread_, evict_thread_, admin_thread_, creds_thread_;

    // The object-store handles opened and not released yet, which the
    // mount's end abandons.
    std::mutex open_handles_mutex_;
    std::unordered_set<IFileHandleFuseLL*> open_handles_;
    void track_open_handle(IFileHandleFuseLL* handle);
    void untrack_open_handle(IFileHandleFuseLL* handle);

public:
    // Files with unflushed writes; the writers keep it, rename reads it.
    std::mutex dirty_inodes_mutex_;
    std::unordered_set<uint64_t> dirty_inodes_;
};

}  // namespace ZelFileSystem
