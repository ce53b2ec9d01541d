/*
 * Holds the default answers of a writer, its change between dirty and clean, and the choice of the
 * writer class by the file system's mode. Truncation and local reads give -EOPNOTSUPP unless a
 * subclass overrides them.
 */
#include "src/fs/write/zel_writer.h"

#include <cerrno>
#include <mutex>

#include "src/common/zelfs_log.h"
#include "src/fs/write/zel_appendable_writer.h"
#include "src/fs/write/zel_random_writer.h"
#include "src/fs/write/zel_streaming_writer.h"
#include "src/fs/zelfs.h"

namespace ZelFileSystem {

int ZelWriter::truncate(uint64_t) { return -EOPNOTSUPP; }

ssize_t ZelWriter::pread_from_local(void*, uint64_t, int64_t) { return -EOPNOTSUPP; }

void ZelWriter::mark_dirty() {
    if (get_is_dirty()) return;
    ZLOG_INFO("file: `, nodeid: ` is marked to dirty", path_, inode_->nodeid);
    inode_->dirty = true;
    inode_->unstored = false;  // the flush stores the file now
    dirty_ = true;
    // The set is shared by the writers of all files, so it needs the file system's mutex; the
    // inode's fields above are changed outside it.
    std::lock_guard lock(fs_->dirty_inodes_mutex_);
    fs_->dirty_inodes_.insert(inode_->nodeid);
}

void ZelWriter::mark_clean() {
    // dirty_ belongs to this writer but the inode is shared: a writer with nothing stored must not
    // expire the attributes or clear dirty_fh.
    if (!get_is_dirty()) return;
    ZLOG_INFO("file: `, nodeid: `, size: ` is marked to clean", path_, inode_->nodeid, inode_->size);
    inode_->data_changed = true;
    inode_->attr_time = 0;
    dirty_ = false;
    inode_->dirty = false;
    inode_->dirty_fh = nullptr;
    std::lock_guard lock(fs_->dirty_inodes_mutex_);
    fs_->dirty_inodes_.erase(inode_->nodeid);
}

std::unique_ptr<IWriter> create_zel_writer(ZelFs* fs, std::string_view path, FileInode* inode, int flags, bool) {
    switch (fs->writer_mode()) {
        // Each writer class adds the mode it serves here.
        case ZelFs::WRITER_STREAMING:
            return std::make_unique<ZelStreamingWriter>(fs, path, inode, flags);
        case ZelFs::WRITER_RANDOM:
            return std::make_unique<ZelRandomWriter>(fs, path, inode, flags);
        case ZelFs::WRITER_APPENDABLE:
            return std::make_unique<ZelAppendableWriter>(fs, path, inode, flags);
        default:
            return nullptr;
    }
}

}  // namespace ZelFileSystem
