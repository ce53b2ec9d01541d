// Directory handles and listing: opendir, readdir (plain and plus) and
// releasedir. Readdirplus hands the kernel an inode and a lookup with every
// entry, so on that road the listing makes or refreshes inodes page by page;
// lookups taken for entries the kernel never receives go back at releasedir.

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "src/common/fuse_api.h"
#include "src/common/fault_injector.h"
#include "src/common/zelfs_log.h"
#include "src/fs/zelfs.h"

namespace ZelFileSystem {

namespace {

// What a listed entry shows before it has an inode.
struct stat dirent_stat(const ObjDirent& entry) {
    struct stat st {};
    st.st_mode = Inode::default_mode(Inode::dirent_type_to_inode_type(entry.type));
    st.st_size = entry.size;
    st.st_mtim = entry.mtime;
    return st;
}

// The number of a plain readdir entry whose path the mount has never numbered.
constexpr uint64_t kNoIno = ~uint64_t{0};

int64_t steady_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

int ZelFs::opendir(uint64_t nodeid, fuse_file_info* fi) {
    InodeRef ref = get_inode_ref(nodeid, INODE_REF_READ);
    if (!ref.inode) return -ESTALE;
    RELEASE_ASSERT(ref.inode->is_dir());
    auto* dir = static_cast<DirInode*>(ref.inode);
    {
        std::unique_lock lock(dir->rwlock);
        if (dir->stale) {
            lock.unlock();
            return_inode_ref(ref);
            return -ESTALE;
        }
        const int64_t timeout = options_.kernel_readdir_cache_timeout;
        if (timeout > 0) {
            // Opens within one period let the kernel keep the listing it cached.
            fi->cache_readdir = 1;
            const int64_t now = steady_ns();
            if (dir->readdir_cache_time != 0 && (now - dir->readdir_cache_time) / 1'000'000'000 < timeout) {
                fi->keep_cache = 1;
            } else {
                dir->readdir_cache_time = now;
            }
        }
        ++dir->open_ref_cnt;
    }
    // The handle holds no path lock; its path tells a later readdir whether
    // the directory moved.
    auto* handle = new ZelDirHandle(this, dir, ref.path, uint64_t(options_.max_list_ret_count));
    ZLOG_INFO("open dir: ` nodeid: `", ref.path, nodeid);
    fi->fh = reinterpret_cast<uint64_t>(handle);
    return_inode_ref(ref);
    return 0;
}

// "." at offset 0 and ".." at offsets 0 and 1.
static int fill_dot_entries(ZelFs* fs, DirInode* root, uint64_t nodeid, off_t off,
                            IFileSystemFuseLL::DirentFiller filler, void* ctx) {
    InodeRef pin = fs->get_inode_ref(nodeid, ZelFs::INODE_REF_PIN);
    if (!pin.inode) return -ESTALE;
    uint64_t parent_nodeid;
    {
        std::shared_lock lock(pin.inode->rwlock);
        if (pin.inode->stale) {
            ZLOG_ERROR("readdir: ` is stale", nodeid);
            lock.unlock();
            fs->return_inode_ref(pin);
            return -ESTALE;
        }
        if (off == 0) {
            struct stat st {};
            pin.inode->fill_statbuf(&st);
            if (const int r = filler(ctx, nodeid, ".", &st, 1)) {
                lock.unlock();
                fs->return_inode_ref(pin);
                return r;
            }
        }
        parent_nodeid = nodeid == kMountPointNodeId ? kMountPointNodeId : pin.inode->parent_nodeid;
    }
    fs->return_inode_ref(pin);

    InodeRef parent_pin;
    Inode* parent = root;
    if (parent_nodeid != kMountPointNodeId) {
        parent_pin = fs->get_inode_ref(parent_nodeid, ZelFs::INODE_REF_PIN);
        if (!parent_pin.inode) return -ESTALE;
        parent = parent_pin.inode;
    }
    int r;
    {
        std::shared_lock lock(parent->rwlock);
        struct stat st {};
        parent->fill_statbuf(&st);
        r = filler(ctx, parent_nodeid, "..", &st, 2);
    }
    fs->return_inode_ref(parent_pin);
    return r;
}

int ZelFs::readdir(uint64_t nodeid, off_t off, uint64_t fh, DirentFiller filler, void* filler_ctx,
                   InterruptProbe interrupted, bool plus, void* interrupted_ctx) {
    auto* handle = reinterpret_cast<ZelDirHandle*>(fh);
    // Every page this request fetches shares one time budget.
    RequestTimeBudget budget;
    if (off < 2) {
        if (const int r = fill_dot_entries(this, root_, nodeid, off, filler, filler_ctx)) return r;
    }
    const int64_t index = off < 2 ? 0 : off - 2;

    InodeRef ref = get_inode_ref(nodeid, INODE_REF_READ);
    if (!ref.inode) return -ESTALE;
    if (!ref.inode->is_dir()) ZLOG_ERROR("readdir: nodeid ` is not a dir", nodeid);
    RELEASE_ASSERT(ref.inode->is_dir());
    auto* dir = static_cast<DirInode*>(ref.inode);
    const bool moved = handle->path != ref.path;  // since opendir
    // The locks below wait for other listings of the directory: for the
    // store, on this request's time.
    start_store_clock();
    int r = -ESTALE;
    if (!moved && plus) {
        std::unique_lock lock(dir->rwlock);
        if (!dir->stale) {
            r = seek_dir_plus(dir, handle, index, interrupted, interrupted_ctx);
            if (r == 0) r = readdir_fill_plus(dir, handle, filler, filler_ctx);
            // A listing from its start that found nothing at all.
            if (r == 0 && index == 0 && handle->fill_cnt == 0) mark_ghost_children_stale(dir);
        }
    } else if (!moved) {
        std::shared_lock lock(dir->rwlock);
        if (!dir->stale) {
            std::lock_guard handle_lock(handle->mutex);
            r = seek_dir(dir, handle, index, interrupted, interrupted_ctx);
            if (r == 0) {
                ZELFS_FAULT_POINT(FI_Readdir_Delay_Noplus, [] { ::usleep(500'000); });
                r = readdir_fill(dir, handle, filler, filler_ctx);
            }
        }
    }
    return_inode_ref(ref);
    return r;
}

int ZelFs::releasedir(uint64_t nodeid, uint64_t fh) {
    auto* handle = reinterpret_cast<ZelDirHandle*>(fh);
    ZLOG_INFO("release dir: ` nodeid: `", handle->path, nodeid);
    {
        DirInode* dir_inode = handle->dir;
        std::unique_lock lock(dir_inode->rwlock);
        if (dir_inode->open_ref_cnt <= 0) {
            ZLOG_ERROR("dir nodeid `, open_ref_cnt `, which should be > 0", nodeid, dir_inode->open_ref_cnt);
        }
        RELEASE_ASSERT(dir_inode->open_ref_cnt > 0);
        --dir_inode->open_ref_cnt;
    }
    std::unordered_set<uint64_t> remembered;
    {
        std::lock_guard lock(handle->mutex);
        remembered.swap(handle->remembered_nodeids);
    }
    // Lookups taken for entries the kernel never received go back.
    for (uint64_t id : remembered) try_invalidate_inode(id, 1, false);
    delete handle;
    return 0;
}

// A failed page ends the listing: the one line that says why.
static int logged_page_result(const std::string& path, int r) {
    if (r < 0) ZLOG_ERROR("[readdir] fail to list ` from cloud with error `", path, r);
    return r;
}

int ZelFs::get_one_list_results(const std::string& path, std::vector<ObjDirent>& page, std::string* marker,
                                const BGVCpuObjStoreEnv::EnvContext* ctx) {
    page.clear();
    return logged_page_result(
        path, call_store_on(ctx, [&](IObjStore* store) { return store->list_dir(path, page, marker); }));
}

int ZelFs::list_one_page(IObjStore* store, const std::string& path, std::vector<ObjDirent>& page,
                         std::string* marker) {
    page.clear();
    return logged_page_result(path, store->list_dir(path, page, marker));
}

int ZelFs::refresh_dir(DirInode* dir, ZelDirHandle* handle) {
    ZelDirHandle::LocalEntries local;
    get_dirty_children(dir, local);
    return handle->refresh_dir(local);
}

int ZelFs::refresh_dir_plus(DirInode* dir, ZelDirHandle* handle) {
    const int r = refresh_dir(dir, handle);
    if (r != 0) return r;
    ZELFS_FAULT_POINT(FI_Readdir_Delay_Before_Construct, [] { ::sleep(3); });
    construct_inodes_if_needed(dir, handle);
    ZELFS_FAULT_POINT(FI_Readdir_Delay_After_Construct_Inodes, [] { ::usleep(500'000); });
    return 0;
}

// Both seeks: a listing read from its start is always fetched anew; any
// other index is served by the handle when it can, else by listing again
// from the start and stepping forward.
static int seek_in_listing(ZelFs* fs, DirInode* dir, ZelDirHandle* handle, int64_t index,
                           IFileSystemFuseLL::InterruptProbe probe, void* probe_ctx, bool plus) {
    auto restart = [&] { return plus ? fs->refresh_dir_plus(dir, handle) : fs->refresh_dir(dir, handle); };
    if (index == 0) return restart();
    bool repositioned = false;
    if (!handle->out_of_order(index, &repositioned)) {
        if (plus && repositioned) fs->construct_inodes_if_needed(dir, handle);
        return 0;
    }
    ZLOG_WARN("readdir out of order! dir nodeid: `, dir path: `, current offset: `, offset in handle: `", dir->nodeid,
              handle->path, index, handle->fill_cnt);
    if (const int r = restart(); r < 0) return r;
    if (!handle->current()) return -EINVAL;  // the listing is empty
    for (;;) {
        if (probe && probe(probe_ctx)) {
            ZLOG_WARN("readdir interrupted! path: `, current offset: `", handle->path, handle->fill_cnt + 2);
            return -EINTR;
        }
        ++handle->fill_cnt;
        bool fetched = false;
        const int r = handle->next(&fetched);
        if (r < 0) return r;
        if (r == 0) return -EINVAL;  // the listing ended before the index
        if (plus && fetched) fs->construct_inodes_if_needed(dir, handle);
        if (handle->fill_cnt == index) return 0;
    }
}

int ZelFs::seek_dir(DirInode* dir, ZelDirHandle* handle, int64_t index, InterruptProbe probe, void* probe_ctx) {
    return seek_in_listing(this, dir, handle, index, probe, probe_ctx, false);
}

int ZelFs::seek_dir_plus(DirInode* dir, ZelDirHandle* handle, int64_t index, InterruptProbe probe,
                         void* probe_ctx) {
    return seek_in_listing(this, dir, handle, index, probe, probe_ctx, true);
}

uint64_t ZelFs::listed_entry_number(DirInode* dir, std::string_view name) {
    if (const Inode* child = dir->find_child_node(name); child && !child->stale) return child->nodeid;
    const uint64_t kept = inode_numbers_.peek(dir->nodeid, name);
    return kept != 0 ? kept : kNoIno;
}

int ZelFs::readdir_fill(DirInode* dir, ZelDirHandle* handle, DirentFiller filler, void* ctx) {
    for (const ObjDirent* entry = handle->current(); entry; entry = handle->current()) {
        struct stat st = dirent_stat(*entry);
        // The number stat shows, so that ls -i and find -inum agree with it.
        st.st_ino = listed_entry_number(dir, ZelDirHandle::name_of(*entry));
        // On a full buffer the entry stays current for the next call.
        if (const int r = filler(ctx, st.st_ino, entry->name, &st, handle->fill_cnt + 3)) return r;
        ++handle->fill_cnt;
        if (const int r = handle->next(nullptr); r != 1) return r;
    }
    return 0;
}

int ZelFs::readdir_fill_plus(DirInode* dir, ZelDirHandle* handle, DirentFiller filler, void* ctx) {
    for (const ObjDirent* entry = handle->current(); entry; entry = handle->current()) {
        int r = remember_inode_if_needed_with_fill(dir, ZelDirHandle::name_of(*entry), handle->fill_cnt + 3, handle,
                                                   filler, ctx);
        if (r == 0) {
            ++handle->fill_cnt;
        } else if (r != -ESTALE) {  // an entry without a live inode takes no offset
            return r;
        }
        bool fetched = false;
        if ((r = handle->next(&fetched)) != 1) return r;
        if (fetched) {
            construct_inodes_if_needed(dir, handle);
            ZELFS_FAULT_POINT(FI_Readdir_Delay_After_Construct_Inodes, [] { ::usleep(500'000); });
        }
    }
    return 0;
}

int ZelFs::remember_inode_if_needed_with_fill(DirInode* dir, std::string_view name, off_t next_off,
                                              ZelDirHandle* handle, DirentFiller filler, void* ctx) {
    if (Inode* child = dir->find_child_node(name)) {
        std::unique_lock lock(child->rwlock);
        if (!child->stale) {
            struct stat st {};
            child->fill_statbuf(&st);
            const int r = filler(ctx, child->nodeid, child->name.c_str(), &st, next_off);
            // The lookup counted when the page was prepared now belongs to
            // the kernel's entry.
            if (r == 0 && handle->remembered_nodeids.erase(child->nodeid) == 0) {
                increment_inode_lookupcnt(child, dir->nodeid, name);
            }
            return r;
        }
    }
    ZLOG_INFO("parent `, child name ` is stale, can't be filled, skip it", dir->nodeid, name);
    return -ESTALE;
}

void ZelFs::construct_inodes_if_needed(DirInode* dir, ZelDirHandle* handle) {
    // Nothing changes the page during the call, so it is walked in place.
    for (size_t i = handle->pos_; i < handle->cur_list_res.size(); ++i) {
        const ObjDirent& entry = handle->cur_list_res[i];
        const std::string_view name = ZelDirHandle::name_of(entry);
        const struct stat st = dirent_stat(entry);
        const InodeType type = Inode::dirent_type_to_inode_type(entry.type);
        if (Inode* child = dir->find_child_node(name)) {
            std::unique_lock lock(child->rwlock);
            if (child->type != type) {
                ZLOG_ERROR("inode type changed for `:` from ` to `", dir->nodeid, name,
                           Inode::inode_type_to_string(child->type), Inode::inode_type_to_string(type));
                mark_inode_stale_if_needed(child, false);
            }
            if (!child->stale) {
                try_update_inode_attr_from_list(child, st, entry.etag, entry.mode, entry.uid, entry.gid);
                if (handle->remembered_nodeids.insert(child->nodeid).second) {
                    increment_inode_lookupcnt(child, dir->nodeid, name);
                }
                continue;
            }
            std::lock_guard table(inodes_mutex_);
            dir->erase_child_node(child->name, child->nodeid);
        }
        // A name forgotten a moment ago gets its nodeid back when the kind matches.
        struct stat staged {};
        uint64_t nodeid = 0;
        if (lookup_from_staged_cache_if_enabled(dir->nodeid, name, &staged, nullptr, nullptr) &&
            S_ISDIR(staged.st_mode) == (type == INODE_DIR)) {
            nodeid = staged.st_ino;
        }
        nodeid = nodeid_for_new_inode(dir->nodeid, name, nodeid);
        timespec mtime = entry.mtime;
        // A key prefix has no modification time of its own.
        if (type == INODE_DIR && options_.backend_type == ZelFsOptions::kObjStoreBackend) {
            clock_gettime(CLOCK_REALTIME, &mtime);
        }
        Inode* inode = create_new_inode(nodeid, name, entry.size, mtime, type, false, dir->nodeid, dir, entry.etag,
                                        entry.mode, entry.uid, entry.gid);
        {
            std::lock_guard table(inodes_mutex_);
            inodes_[nodeid] = inode;
            dir->add_child_node_directly(inode);
        }
        if (handle->remembered_nodeids.insert(nodeid).second) increment_inode_lookupcnt(inode, dir->nodeid, name);
    }
}

void ZelFs::mark_ghost_children_stale(DirInode* dir) {
    for (auto& [name, child] : dir->children) {
        if (child->type != INODE_FILE) continue;  // directories and links stay
        auto* file = static_cast<FileInode*>(child);
        std::unique_lock lock(file->rwlock);
        if (file->stale || file->open_ref_cnt != 0 || file->dirty || file->unstored) continue;
        ZLOG_INFO("mark ghost child ` of dir ` stale after empty remote listing", name, dir->nodeid);
        std::lock_guard table(inodes_mutex_);
        file->stale = true;
    }
}

int ZelFs::get_dirty_children(DirInode* dir, ZelDirHandle::LocalEntries& out) {
    out.clear();
    for (auto& [name, child] : dir->children) {
        if (child->is_dir()) continue;
        auto* file = static_cast<FileInode*>(child);
        std::shared_lock lock(file->rwlock);
        if (file->stale || (!file->dirty && !file->unstored)) continue;
        out.try_emplace(estring(name), name, file->size, file->mtime, uint8_t(DT_REG),
                        file->type == INODE_FILE ? file->etag : std::string());
    }
    return 0;
}

}  // namespace ZelFileSystem
