/*
 * Builds an inode from the attributes passed in and returns it as an owning raw pointer, without
 * entering it in inodes_ or in the parent's children.
 */
#include "src/fs/wall_clock.h"
#include "src/fs/zelfs.h"

namespace ZelFileSystem {

static uint32_t type_bits(InodeType type) {
    if (type == INODE_DIR) return S_IFDIR;
    if (type == INODE_SYMLINK) return S_IFLNK;
    return S_IFREG;
}

Inode* ZelFs::create_new_inode(uint64_t nodeid, std::string_view name, uint64_t size, const timespec& mtime,
                               InodeType type, bool dirty, uint64_t parent_nodeid, Inode* parent,
                               std::string_view etag, uint32_t mode, uint32_t uid, uint32_t gid) {
    std::unique_ptr<Inode> inode;
    if (type == INODE_DIR) {
        inode = std::make_unique<DirInode>();
    } else {
        // Symlinks take this branch too, so a non-directory is always a FileInode.
        auto file = std::make_unique<FileInode>();
        file->size = static_cast<int64_t>(size);
        file->dirty = dirty;
        file->etag = etag;
        inode = std::move(file);
    }
    inode->nodeid = nodeid;
    inode->name = name;
    inode->mtime = mtime;
    inode->type = type;
    inode->attr_time = wall_clock_second();
    inode->parent_nodeid = parent_nodeid;
    inode->parent = parent;
    // This removes the time from the table; an expired one comes back empty, and fill_statbuf then
    // shows mtime.
    inode->program_mtime = inode_numbers_.take_program_mtime(parent_nodeid, name);
    if (options_.backend_type == ZelFsOptions::kHdfsBackend) {
        // The type bits come from `type`, not `mode`: 0104755 for an INODE_FILE is kept as
        // 0100755. The access time starts out as mtime.
        inode->posix_attr = std::make_unique<PosixExtAttr>(
            PosixExtAttr{(mode & PosixExtAttr::kModeBits) | type_bits(type), uid, gid, mtime});
    }
    return inode.release();
}

}  // namespace ZelFileSystem
