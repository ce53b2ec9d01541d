#include "src/fs/inode.h"

#include <dirent.h>

#include <cstring>

#include "src/common/zelfs_log.h"
#include "src/fs/wall_clock.h"

namespace ZelFileSystem {

bool Inode::is_attr_valid(uint64_t timeout) const {
    if (attr_time <= 0) return false;
    return wall_clock_now() - static_cast<double>(attr_time) < static_cast<double>(timeout);
}

bool Inode::can_be_invalidated() const {
    return lookup_cnt == 0 && ref_cnt == 0;
}

void Inode::update_attr(int64_t new_size, const timespec& new_mtime, const timespec& new_atime) {
    if (is_dir()) {
        // An object-store directory is only a key prefix: its times come
        // from nowhere. An HDFS directory has the store's.
        if (!posix_attr) return;
    } else {
        size = new_size;
    }
    mtime = new_mtime;
    if (new_atime.tv_sec != 0 && posix_attr) posix_attr->atime = new_atime;
    attr_time = wall_clock_second();
}

bool ProgramMtime::live() const {
    return until != 0 && until > wall_clock_now();
}

void Inode::keep_program_mtime(const timespec& when, uint64_t seconds) {
    if (is_dir()) return;
    program_mtime = {when, wall_clock_now() + static_cast<double>(seconds)};
}

void Inode::fill_statbuf(struct stat* st) const {
    st->st_ino = nodeid;
    if (posix_attr) {
        st->st_mode = posix_attr->mode;
        st->st_uid = posix_attr->uid;
        st->st_gid = posix_attr->gid;
    } else {
        st->st_mode = default_mode(type);
        st->st_uid = Attribute::DEFAULT_UID;
        st->st_gid = Attribute::DEFAULT_GID;
    }
    // The mode just written decides, so an HDFS record's type bits win.
    if ((st->st_mode & S_IFMT) == S_IFDIR) {
        st->st_nlink = 2;
        st->st_size = 4096;
        st->st_blocks = 8;
    } else {
        // A removed file still open lives on under a hidden name, but no
        // name of the user's links to it any more.
        st->st_nlink = hidden ? 0 : 1;
        st->st_size = size;
        st->st_blocks = size / 512;
    }
    st->st_mtim = program_mtime.live() ? program_mtime.when : mtime;
    st->st_ctim = st->st_mtim;
    st->st_atim = posix_attr ? posix_attr->atime : st->st_mtim;
    st->st_blksize = Attribute::DEFAULT_BLKSIZE;
}

void Inode::decrement_lookupcnt(uint64_t n) {
    if (lookup_cnt < n) {
        ZLOG_ERROR("nodeid: `, lookup_cnt: `, which should be >= `", nodeid, lookup_cnt, n);
    }
    RELEASE_ASSERT(lookup_cnt >= n);
    lookup_cnt -= n;
}

InodeType Inode::dirent_type_to_inode_type(unsigned char d_type) {
    if (d_type == DT_DIR) return INODE_DIR;
    if (d_type == DT_LNK) return INODE_SYMLINK;
    return INODE_FILE;
}

InodeType Inode::mode_to_inode_type(uint32_t mode) {
    if ((mode & S_IFMT) == S_IFDIR) return INODE_DIR;
    if ((mode & S_IFMT) == S_IFLNK) return INODE_SYMLINK;
    return INODE_FILE;
}

uint32_t Inode::default_mode(InodeType type) {
    if (type == INODE_DIR) return S_IFDIR | Attribute::DEFAULT_DIR_MODE;
    if (type == INODE_SYMLINK) return S_IFLNK | 0777;
    return S_IFREG | Attribute::DEFAULT_FILE_MODE;
}

const char* Inode::inode_type_to_string(InodeType type) {
    switch (type) {
        case INODE_FILE:
            return "file";
        case INODE_DIR:
            return "dir";
        case INODE_SYMLINK:
            return "symlink";
    }
    return "unknown";
}

bool DirInode::is_attr_valid(uint64_t timeout) const {
    // The HDFS store stamps a directory whenever an entry is made or removed
    // in it, here or by another client: its attributes are asked for every
    // time the kernel asks, which keeps them for its own attribute timeout
    // and drops them when an entry changes through this mount.
    return !posix_attr && Inode::is_attr_valid(timeout);
}

bool DirInode::can_be_invalidated() const {
    return Inode::can_be_invalidated() && children.empty();
}

Inode* DirInode::find_child_node(std::string_view child_name) const {
    auto it = children.find(child_name);
    return it == children.end() ? nullptr : it->second;
}

void DirInode::add_child_node(Inode* child) {
    children.erase(child->name);
    children.emplace(child->name, child);
}

void DirInode::add_child_node_directly(Inode* child) {
    children.emplace(child->name, child);
}

void DirInode::erase_child_node(std::string_view child_name, uint64_t child_nodeid) {
    auto it = children.find(child_name);
    if (it != children.end() && it->second->nodeid == child_nodeid) children.erase(it);
}

bool DirInode::is_dir_empty(std::string* first_live) const {
    for (const auto& [child_name, child] : children) {
        if (child->stale) continue;
        if (first_live) first_live->assign(child_name);
        return false;
    }
    return true;
}

bool FileInode::is_attr_valid(uint64_t timeout) const {
    // Nobody else changes a hidden file: it is known only here.
    return dirty || unstored || hidden || Inode::is_attr_valid(timeout);
}

bool FileInode::is_data_changed(const struct stat& st, std::string_view new_etag) const {
    return new_etag != etag || st.st_size != size || st.st_mtim.tv_sec != mtime.tv_sec ||
           st.st_mtim.tv_nsec != mtime.tv_nsec;
}

void FileInode::invalidate_data_cache_if_needed(const struct stat& st, std::string_view new_etag) {
    if (is_data_changed(st, new_etag)) data_changed = true;
}

std::unique_ptr<IIdManager> create_heap_id_manager() {
    return std::make_unique<HeapIdManager>();
}

}  // namespace ZelFileSystem
