#pragma once
// In-memory inodes: every name the kernel knows on a mount is one of these.
// The inode table of ZelFs owns them; parent pointers and per-directory child
// maps link them into a tree.

#include <sys/stat.h>
#include <time.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

class IFileHandleFuseLL;

namespace ZelFileSystem {

class ICache;
class RandomWriteContext;

enum InodeType : uint8_t {
    INODE_FILE = 0,
    INODE_DIR = 1,
    INODE_SYMLINK = 2,
};

// The mount point; the id manager never hands it out.
inline constexpr uint64_t kMountPointNodeId = 1;

// A snapshot of an inode's size and mtime, taken before a store request so
// that the answer can tell whether another request refreshed the inode in
// between; also home of the process-wide stat defaults, set once when the
// file system is built.
struct Attribute {
    static inline uint64_t DEFAULT_BLKSIZE = 4096;
    static inline uint32_t DEFAULT_FILE_MODE = 0644;
    static inline uint32_t DEFAULT_DIR_MODE = 0755;
    static inline uint32_t DEFAULT_UID = 0;
    static inline uint32_t DEFAULT_GID = 0;

    int64_t size = 0;
    timespec mtime{};
};

// A modification time a program set (utimensat, cp -p, rsync) where the
// store cannot keep one, and until when it is shown, whatever the store
// reports meanwhile (the upload of a close, a listing).
struct ProgramMtime {
    timespec when{};
    double until = 0;  // wall-clock seconds; 0: none

    bool live() const;
};

// Owner, mode and access time; kept only on the HDFS backend, which has them.
struct PosixExtAttr {
    // The mode bits kept beside the type: the permission bits and the sticky
    // bit, which keeps the files of a shared directory to their owners.
    // Set-user-id and set-group-id are dropped: the store keeps neither, and
    // the mount is nosuid.
    static constexpr uint32_t kModeBits = 01777;

    // The type bits and the kept bits of a mode the store reports.
    void set_mode(uint32_t st_mode) { mode = (st_mode & S_IFMT) | (st_mode & kModeBits); }

    uint32_t mode = 0;  // type bits and kept mode bits
    uint32_t uid = 0;
    uint32_t gid = 0;
    timespec atime{};
};

class Inode {
public:
    Inode() = default;
    Inode(const Inode&) = delete;
    Inode& operator=(const Inode&) = delete;
    virtual ~Inode() = default;

    // Attributes younger than `timeout` seconds need no refresh from the store.
    virtual bool is_attr_valid(uint64_t timeout) const;
    // Nothing (kernel, program) holds the inode any more.
    virtual bool can_be_invalidated() const;

    bool is_dir() const { return type == INODE_DIR; }

    // A directory has no size; on the object store it has no times either,
    // and ignores them.
    void update_attr(int64_t new_size, const timespec& new_mtime, const timespec& new_atime);
    // A time a program set, shown for `seconds` from now. A write or a
    // truncation through the mount ends it.
    void keep_program_mtime(const timespec& when, uint64_t seconds);
    void end_program_mtime() { program_mtime = {}; }
    // Writes the fields the kernel sees and leaves the rest of `st` alone.
    void fill_statbuf(struct stat* st) const;
    // Takes back `n` kernel lookups; more than were counted stops the program.
    void decrement_lookupcnt(uint64_t n);

    static InodeType dirent_type_to_inode_type(unsigned char d_type);
    static InodeType mode_to_inode_type(uint32_t mode);
    static const char* inode_type_to_string(InodeType type);
    // Type and permission bits shown for an inode without owner attributes.
    static uint32_t default_mode(InodeType type);

    uint64_t nodeid = 0;
    std::string name;  // empty for the root
    int64_t size = 0;  // always 0 for a directory
    timespec mtime{};
    InodeType type = INODE_FILE;
    // Set with a full fence; the path locks refuse a stale inode.
    std::atomic<bool> stale{false};
    bool hidden = false;
    // The path-lock word and `ref_cnt` change only under the inode-table mutex.
    int32_t pathlock = 0;
    time_t attr_time = 0;  // 0 forces a refresh
    uint64_t lookup_cnt = 0;
    int32_t open_ref_cnt = 0;
    int32_t ref_cnt = 0;
    uint64_t parent_nodeid = 0;
    Inode* parent = nullptr;
    std::shared_mutex rwlock;
    std::unique_ptr<PosixExtAttr> posix_attr;
    ProgramMtime program_mtime;
};

class DirInode : public Inode {
public:
    // The children are owned by the inode table, not by their directory.
    ~DirInode() override = default;

    bool is_attr_valid(uint64_t timeout) const override;
    bool can_be_invalidated() const override;

    Inode* find_child_node(std::string_view child_name) const;
    // Replaces whatever holds the child's name.
    void add_child_node(Inode* child);
    // Keeps whatever already holds the child's name.
    void add_child_node_directly(Inode* child);
    // Only the entry that is still this very inode goes.
    void erase_child_node(std::string_view child_name, uint64_t child_nodeid);
    // Stale children do not count; the first live one's name goes to `first_live`.
    bool is_dir_empty(std::string* first_live = nullptr) const;

    // Keyed by a view of each child's own `name`, which must not change while
    // the child is in the map.
    std::unordered_map<std::string_view, Inode*> children;
    int64_t readdir_cache_time = 0;  // steady-clock ns; 0 = never
};

class FileInode : public Inode {
public:
    ~FileInode() override = default;

    bool is_attr_valid(uint64_t timeout) const override;

    bool is_data_changed(const struct stat& st, std::string_view new_etag) const;
    void invalidate_data_cache_if_needed(const struct stat& st, std::string_view new_etag);

    bool dirty = false;  // while set, this inode's attributes are the truth
    // Created here and not in the store yet: its attributes are the truth too,
    // and the last release stores it empty unless a writer took it over.
    bool unstored = false;
    bool data_changed = false;
    // The writer mode decides which one this word is; the inode owns none of them.
    union {
        IFileHandleFuseLL* dirty_fh = nullptr;  // streaming and appendable writers
        RandomWriteContext* rw_ctx;             // random writer
        int64_t hdfs_dirty_count;               // HDFS backend
    };
    std::string etag;
    std::shared_ptr<ICache> data_cache;
    // Grows each time the file's object moves (a rename of the file or of a
    // directory above it, or its hiding): open handles then learn its path.
    std::atomic<uint32_t> path_generation{0};
};

// Hands out nodeids, never the same one twice.
class IIdManager {
public:
    virtual ~IIdManager() = default;
    virtual uint64_t next_id() = 0;
    virtual uint64_t get_start_id() const = 0;
};

class HeapIdManager : public IIdManager {
public:
    uint64_t next_id() override { return next.fetch_add(1, std::memory_order_relaxed); }
    uint64_t get_start_id() const override { return start_id; }

    std::atomic<uint64_t> next{2};
    const uint64_t start_id = 2;
};

std::unique_ptr<IIdManager> create_heap_id_manager();

}  // namespace ZelFileSystem
