/*
 * Implements the low-level FUSE operations over a map of nodes keyed by inode number, where each
 * directory maps child names to further inode numbers. An operation takes mu_, records itself
 * through call(), finds its node, changes or reads it, and answers 0, a byte count or a negative
 * errno. Those that can be held then drop mu_ and pass gate(), which has its own mutex, so the
 * counters and the tree stay usable meanwhile. A test arms the gate, starts the operation on
 * another thread, waits for it to enter, and releases it. Nodes are never erased, only their
 * names.
 */
#pragma once
// A small in-memory file system behind the bridge, for tests of what the
// bridge itself does: it counts every call, keeps lookup counts per inode,
// fails chosen operations on chosen names, and can hold one operation at a
// gate until the test lets it go.

#include <sys/stat.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "src/common/fuse_api.h"
#include "src/fs/ifilesystem_fusell.h"

namespace zelfs::testing {

class MemFuseFs : public IFileSystemFuseLL {
public:
    // The name and parent repeat what the parent's children map says, so rename() has to update
    // both sides.
    struct Node {
        uint64_t ino = 0;
        uint64_t parent = 0;
        std::string name;
        mode_t mode = 0;  // with the type bits
        uid_t uid = 0;
        gid_t gid = 0;
        std::string data;  // file bytes or link target
        std::map<std::string, uint64_t> children;
        std::map<std::string, std::string> xattrs;
        // Goes up by one for each entry handed out by lookup, creat, mkdir, symlink or
        // readdirplus, and down by the amount given to forget(). Reaching zero does not erase the
        // node.
        int64_t lookups = 0;
    };

    // The root is inode 1, the number FUSE reserves for it, and its own parent, so ".." in the
    // root lists the root again.
    MemFuseFs() { nodes_[1] = make_node(1, 1, "", S_IFDIR | 0755, {}, 0, 0); }

    // The mode must carry the type bits and the parent must already exist. Adding counts as no
    // call and leaves the lookup count at zero, so test setup does not disturb what is measured.
    uint64_t add(uint64_t parent, const std::string& name, mode_t mode, std::string data = {}, uid_t uid = 0,
                 gid_t gid = 0) {
        std::lock_guard lock(mu_);
        return add_locked(parent, name, mode, std::move(data), uid, gid);
    }
    uint64_t add_file(const std::string& name, std::string data = {}, uid_t uid = 0, gid_t gid = 0) {
        return add(1, name, S_IFREG | 0644, std::move(data), uid, gid);
    }
    uint64_t add_dir(const std::string& name, uint64_t parent = 1) { return add(parent, name, S_IFDIR | 0755); }

    // The operation `op` on `name` answers -err from now on.
    void fail(const std::string& op, const std::string& name, int err) {
        std::lock_guard lock(mu_);
        // Takes a positive errno; 0 turns the failure off again. It works for lookup, rename (by
        // old name), open, create, read, opendir, mkdir, symlink, unlink and rmdir. The other
        // operations pass an empty name to call() and ignore its answer.
        failures_[op + ":" + name] = err;
    }
    // Returned by fsync() unchanged, so an error is given as a negative errno here, unlike in
    // fail().
    void set_fsync_result(int r) { fsync_result_ = r; }

    int calls(const std::string& op) const {
        std::lock_guard lock(mu_);
        auto it = calls_.find(op);
        // The key is the string passed to call(): "create" for creat(), "readdirplus" for a
        // readdir() with plus set, and "write" for both write() and write_buf().
        return it == calls_.end() ? 0 : it->second;
    }
    int64_t lookups(uint64_t ino) const {
        std::lock_guard lock(mu_);
        auto it = nodes_.find(ino);
        // An unlinked inode still reports its count, because its node stays in the map; -1 is the
        // answer for a number that was never given out.
        return it == nodes_.end() ? -1 : it->second.lookups;
    }
    uint64_t ino_of(const std::string& name, uint64_t parent = 1) const {
        std::lock_guard lock(mu_);
        const Node* p = find(parent);
        if (!p) return 0;
        auto it = p->children.find(name);
        return it == p->children.end() ? 0 : it->second;
    }
    int open_files() const {
        std::lock_guard lock(mu_);
        return open_files_;
    }
    int open_dirs() const {
        std::lock_guard lock(mu_);
        return open_dirs_;
    }

    // Holds the next `op` on `name`, after it has done its work and before
    // it returns, until release_gate().
    void arm_gate(const std::string& op, const std::string& name) {
        std::lock_guard lock(gate_mu_);
        gate_key_ = op + ":" + name;
        // Clearing both flags keeps an earlier round's release from opening this one. There is one
        // gate, so arming again replaces the key; do it only after a held operation has returned,
        // since that one still waits on gate_open_. Only lookup, open, create, opendir, mkdir and
        // symlink reach gate().
        gate_entered_ = gate_open_ = false;
    }
    void wait_gate_entered() {
        std::unique_lock lock(gate_mu_);
        // Once this returns, the held operation's change is already in the tree. The flag also
        // covers an operation that arrived before the test began to wait.
        gate_cv_.wait(lock, [&] { return gate_entered_; });
    }
    void release_gate() {
        std::lock_guard lock(gate_mu_);
        // If this comes after arming but before the operation arrives, the operation finds the
        // gate open and passes without waiting.
        gate_open_ = true;
        gate_cv_.notify_all();
    }

    int lookup(uint64_t parent, std::string_view name, uint64_t* ino, struct stat* attr) override {
        int r;
        {
            std::lock_guard lock(mu_);
            r = call("lookup", name);
            Node* p = find(parent);
            // A failure set by the test wins over ESTALE, and the call has been counted in either
            // case.
            if (r == 0 && !p) r = -ESTALE;
            if (r == 0) {
                auto it = p->children.find(std::string(name));
                if (it == p->children.end()) {
                    r = -ENOENT;
                } else {
                    Node& n = nodes_[it->second];
                    n.lookups++;
                    *ino = n.ino;
                    fill(n, attr);
                }
            }
        }
        // Runs with mu_ released and the reply already filled in. A test can therefore rename or
        // remove the name while the lookup is held, and the lookup still answers with the earlier
        // state.
        gate("lookup", name);
        return r;
    }
    int forget(uint64_t ino, uint64_t nlookup) override {
        std::lock_guard lock(mu_);
        call("forget", "");
        // An unknown inode is ignored. Two lookups followed by a forget of 2 leave 0, which a test
        // can read through lookups().
        if (Node* n = find(ino)) n->lookups -= static_cast<int64_t>(nlookup);
        return 0;
    }
    int getattr(uint64_t ino, struct stat* attr) override {
        std::lock_guard lock(mu_);
        call("getattr", "");
        Node* n = find(ino);
        if (!n) return -ESTALE;
        fill(*n, attr);
        return 0;
    }
    // attr is both input and output: the wanted values are read before fill() overwrites them with
    // the node's state. Only size and mode are applied; a request for other attributes succeeds
    // and reports them as they were.
    int setattr(uint64_t ino, struct stat* attr, int to_set, fuse_file_info*, uid_t, gid_t) override {
        std::lock_guard lock(mu_);
        call("setattr", "");
        Node* n = find(ino);
        if (!n) return -ESTALE;
        if (to_set & FUSE_SET_ATTR_SIZE) n->data.resize(attr->st_size);
        // The type bits come from the node, so a chmod cannot turn a file into a directory:
        // S_IFREG | 0644 asked for 0600 becomes S_IFREG | 0600.
        if (to_set & FUSE_SET_ATTR_MODE) n->mode = (n->mode & S_IFMT) | (attr->st_mode & 07777);
        fill(*n, attr);
        return 0;
    }
    int statfs(struct statvfs* st) override {
        std::lock_guard lock(mu_);
        call("statfs", "");
        st->f_bsize = st->f_frsize = 4096;
        // 1 << 20 blocks of 4096 bytes make 4 GiB, reported as entirely free whatever is stored.
        st->f_blocks = st->f_bfree = st->f_bavail = 1 << 20;
        st->f_namemax = 255;
        return 0;
    }
    int rename(uint64_t parent, std::string_view name, uint64_t newparent, std::string_view newname,
               unsigned int flags) override {
        std::lock_guard lock(mu_);
        int r = call("rename", name);
        if (r) return r;
        if (flags) return -EINVAL;
        Node* p = find(parent);
        Node* np = find(newparent);
        if (!p || !np) return -ESTALE;
        auto it = p->children.find(std::string(name));
        if (it == p->children.end()) return -ENOENT;
        const uint64_t ino = it->second;
        // Erasing before inserting matters when old and new name are the same entry: the other
        // order would delete the entry just written. The inode number is copied first because the
        // erase ends the iterator.
        p->children.erase(it);
        // An existing target is replaced without a check; its node loses this name but stays
        // reachable by inode number.
        np->children[std::string(newname)] = ino;
        nodes_[ino].parent = newparent;
        // open(), read() and opendir() receive only an inode and match failures by this name, so
        // it has to follow the rename.
        nodes_[ino].name = newname;
        return 0;
    }
    int unlink(uint64_t parent, std::string_view name, uid_t, gid_t) override { return remove(parent, name, false); }
    int rmdir(uint64_t parent, std::string_view name) override { return remove(parent, name, true); }
    int open(uint64_t ino, int, uint64_t* fh, bool* keep_cache) override {
        int r;
        {
            std::lock_guard lock(mu_);
            Node* n = find(ino);
            if (!n) return -ESTALE;
            r = call("open", n->name);
            if (r == 0) {
                *fh = ino;
                *keep_cache = false;
                open_files_++;
            }
        }
        // name_of() locks mu_ itself, so this must stay outside the block above: std::mutex is not
        // recursive. A failed open passes the gate too.
        gate("open", name_of(ino));
        return r;
    }
    int creat(uint64_t parent, std::string_view name, int, mode_t mode, uid_t uid, gid_t gid, mode_t umask,
              uint64_t* ino, struct stat* attr, uint64_t* fh) override {
        int r;
        {
            std::lock_guard lock(mu_);
            r = call("create", name);
            if (r) return r;
            Node* p = find(parent);
            if (!p) return -ESTALE;
            if (p->children.count(std::string(name))) return -EEXIST;
            // The umask is applied here: mode 0666 with umask 022 is stored as 0644.
            Node& n = nodes_[add_locked(parent, std::string(name), S_IFREG | (mode & ~umask & 07777), {}, uid, gid)];
            // A create answers with an entry and an open handle at once, so it raises both the
            // lookup count and open_files_.
            n.lookups++;
            *ino = *fh = n.ino;
            fill(n, attr);
            open_files_++;
        }
        gate("create", name);
        return r;
    }
    ssize_t read(uint64_t ino, uint64_t, size_t size, off_t off, ReadReply reply) override {
        std::lock_guard lock(mu_);
        Node* n = find(ino);
        if (!n) return -ESTALE;
        if (int r = call("read", n->name)) return r;
        // At or past the end this gives 0; otherwise the rest of the file caps it. With 10 bytes
        // stored, a read of 8 at offset 6 yields 4.
        const size_t len = static_cast<size_t>(off) >= n->data.size()
                               ? 0
                               : std::min(size, n->data.size() - static_cast<size_t>(off));
        const iovec piece{n->data.data() + (len ? off : 0), len};
        // The reply runs under mu_ because the piece points into the node's own string, which a
        // concurrent write could reallocate. The callback must therefore not call back into this
        // object.
        reply(&piece, 1);
        return static_cast<ssize_t>(len);
    }
    ssize_t write(uint64_t ino, uint64_t, const char* buf, size_t size, off_t off) override {
        std::lock_guard lock(mu_);
        call("write", "");
        return put(ino, buf, size, off);
    }
    ssize_t write_buf(uint64_t ino, uint64_t, fuse_bufvec* bufv, off_t off) override {
        const size_t size = fuse_buf_size(bufv);
        std::string bytes(size, '\0');
        fuse_bufvec dst = FUSE_BUFVEC_INIT(size);
        dst.buf[0].mem = bytes.data();
        // Copied before taking mu_, since the source may be a file descriptor rather than memory.
        // The copy may come up short, so only the bytes actually received are stored.
        const ssize_t got = fuse_buf_copy(&dst, bufv, FUSE_BUF_NO_SPLICE);
        if (got < 0) return got;
        std::lock_guard lock(mu_);
        call("write", "");
        return put(ino, bytes.data(), static_cast<size_t>(got), off);
    }
    int fsync(uint64_t, uint64_t, bool) override {
        std::lock_guard lock(mu_);
        call("fsync", "");
        return fsync_result_;
    }
    int flush(uint64_t, uint64_t) override {
        std::lock_guard lock(mu_);
        call("flush", "");
        return 0;
    }
    int release(uint64_t, uint64_t) override {
        std::lock_guard lock(mu_);
        call("release", "");
        open_files_--;
        return 0;
    }
    int opendir(uint64_t ino, fuse_file_info* fi) override {
        int r;
        {
            std::lock_guard lock(mu_);
            Node* n = find(ino);
            if (!n) return -ESTALE;
            r = call("opendir", n->name);
            if (r == 0) {
                fi->fh = ino;
                open_dirs_++;
            }
        }
        gate("opendir", name_of(ino));
        return r;
    }
    // Offsets: 0 ".", 1 "..", then the children in name order.
    int readdir(uint64_t ino, off_t off, uint64_t, DirentFiller filler, void* ctx, InterruptProbe, bool plus,
                void*) override {
        std::lock_guard lock(mu_);
        call(plus ? "readdirplus" : "readdir", "");
        Node* d = find(ino);
        if (!d) return -ESTALE;
        std::vector<std::pair<std::string, uint64_t>> entries{{".", d->ino}, {"..", d->parent}};
        for (const auto& [name, child] : d->children) entries.emplace_back(name, child);
        // An offset is the index of the next entry. With children a and b, offset 2 resumes at a,
        // which is handed out with offset 3.
        for (size_t i = static_cast<size_t>(off); i < entries.size(); ++i) {
            Node& n = nodes_[entries[i].second];
            struct stat st;
            memset(&st, 0, sizeof(st));
            fill(n, &st);
            if (int r = filler(ctx, n.ino, entries[i].first.c_str(), &st, static_cast<off_t>(i + 1))) return r;
            // Counted only after the filler took the entry, so one that did not fit leaves no
            // lookup behind. "." and ".." give the kernel no reference and are left out.
            if (plus && i >= 2) n.lookups++;
        }
        return 0;
    }
    int releasedir(uint64_t, uint64_t) override {
        std::lock_guard lock(mu_);
        call("releasedir", "");
        open_dirs_--;
        return 0;
    }
    int mkdir(uint64_t parent, std::string_view name, mode_t mode, uid_t uid, gid_t gid, mode_t umask,
              uint64_t* ino, struct stat* attr) override {
        return make(parent, name, S_IFDIR | (mode & ~umask & 07777), {}, uid, gid, ino, attr);
    }
    int symlink(uint64_t parent, std::string_view name, std::string_view target, uid_t uid, gid_t gid,
                uint64_t* ino, struct stat* attr) override {
        // The target is kept as the node's data, so st_size comes out as the target's length.
        return make(parent, name, S_IFLNK | 0777, std::string(target), uid, gid, ino, attr);
    }
    int readlink(uint64_t ino, char* buf, size_t size) override {
        std::lock_guard lock(mu_);
        call("readlink", "");
        Node* n = find(ino);
        if (!n) return -ESTALE;
        const size_t len = std::min(size, n->data.size());
        memcpy(buf, n->data.data(), len);
        // No terminator is written; the caller gets the length, cut to the buffer size.
        return static_cast<int>(len);
    }
    int fallocate(uint64_t, off_t, off_t, uint64_t) override {
        std::lock_guard lock(mu_);
        call("fallocate", "");
        return 0;
    }
    int flock(uint64_t, uint64_t, int, uint64_t) override {
        std::lock_guard lock(mu_);
        call("flock", "");
        return 0;
    }
    int setxattr(uint64_t ino, std::string_view name, const char* value, size_t size, int) override {
        std::lock_guard lock(mu_);
        call("setxattr", "");
        Node* n = find(ino);
        if (!n) return -ESTALE;
        n->xattrs[std::string(name)].assign(value, size);
        return 0;
    }
    int getxattr(uint64_t ino, std::string_view name, char* buf, size_t size) override {
        std::lock_guard lock(mu_);
        call("getxattr", "");
        Node* n = find(ino);
        if (!n) return -ESTALE;
        auto it = n->xattrs.find(std::string(name));
        if (it == n->xattrs.end()) return -ENODATA;
        return copy_out(it->second, buf, size);
    }
    int listxattr(uint64_t ino, char* buf, size_t size) override {
        std::lock_guard lock(mu_);
        call("listxattr", "");
        Node* n = find(ino);
        if (!n) return -ESTALE;
        std::string list;
        // Each name ends in a NUL, as listxattr(2) lays them out: "user.a" and "user.b" take 14
        // bytes.
        for (const auto& [name, value] : n->xattrs) list.append(name).push_back('\0');
        return copy_out(list, buf, size);
    }
    int removexattr(uint64_t ino, std::string_view name) override {
        std::lock_guard lock(mu_);
        call("removexattr", "");
        Node* n = find(ino);
        if (!n) return -ESTALE;
        return n->xattrs.erase(std::string(name)) ? 0 : -ENODATA;
    }

private:
    // Counts the call; the failure set for it, as a negative errno, or 0.
    int call(const std::string& op, std::string_view name) {
        // Counted before the failure is looked up, so failed calls count too. The caller holds
        // mu_.
        calls_[op]++;
        auto it = failures_.find(op + ":" + std::string(name));
        return it == failures_.end() ? 0 : -it->second;
    }
    void gate(const std::string& op, std::string_view name) {
        std::unique_lock lock(gate_mu_);
        if (gate_key_ != op + ":" + std::string(name)) return;
        // Clearing the key makes the gate hold one operation only: a second one with the same name
        // passes while the first waits. The wait gives up gate_mu_, so release_gate() can get in.
        gate_key_.clear();
        gate_entered_ = true;
        gate_cv_.notify_all();
        gate_cv_.wait(lock, [&] { return gate_open_; });
    }
    // The caller holds mu_. The pointer survives later additions, because std::map does not move
    // its elements.
    Node* find(uint64_t ino) {
        auto it = nodes_.find(ino);
        return it == nodes_.end() ? nullptr : &it->second;
    }
    const Node* find(uint64_t ino) const {
        auto it = nodes_.find(ino);
        return it == nodes_.end() ? nullptr : &it->second;
    }
    std::string name_of(uint64_t ino) {
        std::lock_guard lock(mu_);
        Node* n = find(ino);
        return n ? n->name : std::string();
    }
    static Node make_node(uint64_t ino, uint64_t parent, const std::string& name, mode_t mode, std::string data,
                          uid_t uid, gid_t gid) {
        Node n;
        n.ino = ino;
        n.parent = parent;
        n.name = name;
        n.mode = mode;
        n.uid = uid;
        n.gid = gid;
        n.data = std::move(data);
        return n;
    }
    uint64_t add_locked(uint64_t parent, const std::string& name, mode_t mode, std::string data, uid_t uid,
                        gid_t gid) {
        // Numbers are not reused, so an old inode number cannot reach a newer node.
        const uint64_t ino = next_ino_++;
        nodes_[ino] = make_node(ino, parent, name, mode, std::move(data), uid, gid);
        // Indexing would create an empty node for an unknown parent, so creat() and make() check
        // the parent first.
        nodes_[parent].children[name] = ino;
        return ino;
    }
    int make(uint64_t parent, std::string_view name, mode_t mode, std::string data, uid_t uid, gid_t gid,
             uint64_t* ino, struct stat* attr) {
        int r;
        {
            std::lock_guard lock(mu_);
            const std::string op = S_ISDIR(mode) ? "mkdir" : "symlink";
            r = call(op, name);
            // A set failure, a stale parent or an existing name returns here or just below, before
            // the gate, so an armed gate is not entered by a failed mkdir or symlink.
            if (r) return r;
            Node* p = find(parent);
            if (!p) return -ESTALE;
            if (p->children.count(std::string(name))) return -EEXIST;
            Node& n = nodes_[add_locked(parent, std::string(name), mode, std::move(data), uid, gid)];
            n.lookups++;
            *ino = n.ino;
            fill(n, attr);
        }
        gate(S_ISDIR(mode) ? "mkdir" : "symlink", name);
        return r;
    }
    int remove(uint64_t parent, std::string_view name, bool dir) {
        std::lock_guard lock(mu_);
        if (int r = call(dir ? "rmdir" : "unlink", name)) return r;
        Node* p = find(parent);
        if (!p) return -ESTALE;
        auto it = p->children.find(std::string(name));
        if (it == p->children.end()) return -ENOENT;
        Node& n = nodes_[it->second];
        if (dir && !S_ISDIR(n.mode)) return -ENOTDIR;
        if (!dir && S_ISDIR(n.mode)) return -EISDIR;
        if (dir && !n.children.empty()) return -ENOTEMPTY;
        // Only the directory entry goes. The node keeps its data and lookup count, so a handle
        // opened earlier can still read and write it.
        p->children.erase(it);
        return 0;
    }
    ssize_t put(uint64_t ino, const char* buf, size_t size, off_t off) {
        Node* n = find(ino);
        if (!n) return -ESTALE;
        // Grows but never shrinks: 3 bytes at offset 5 of a 2-byte file make it 8 long, with bytes
        // 2 to 4 zero.
        if (n->data.size() < off + size) n->data.resize(off + size);
        memcpy(n->data.data() + off, buf, size);
        return static_cast<ssize_t>(size);
    }
    static int copy_out(const std::string& value, char* buf, size_t size) {
        // The xattr convention: size 0 asks for the needed length, and a buffer that is too small
        // gets ERANGE instead of a cut value.
        if (size == 0) return static_cast<int>(value.size());
        if (size < value.size()) return -ERANGE;
        memcpy(buf, value.data(), value.size());
        return static_cast<int>(value.size());
    }
    // Sets only these fields, so readdir() zeroes its local struct first.
    static void fill(const Node& n, struct stat* st) {
        st->st_ino = n.ino;
        st->st_mode = n.mode;
        st->st_nlink = S_ISDIR(n.mode) ? 2 : 1;
        st->st_uid = n.uid;
        st->st_gid = n.gid;
        st->st_size = static_cast<off_t>(n.data.size());
        st->st_blksize = 4096;
        // Counted in 512-byte units, rounded up: 512 bytes give 1 block, 513 give 2.
        st->st_blocks = (st->st_size + 511) / 512;
    }

    mutable std::mutex mu_;
    std::map<uint64_t, Node> nodes_;
    uint64_t next_ino_ = 2;
    std::map<std::string, int> failures_;
    std::map<std::string, int> calls_;
    int fsync_result_ = 0;
    int open_files_ = 0;
    int open_dirs_ = 0;

    // Never held together with mu_: an operation waiting at the gate would otherwise block all the
    // others.
    std::mutex gate_mu_;
    std::condition_variable gate_cv_;
    std::string gate_key_;
    bool gate_entered_ = false;
    bool gate_open_ = false;
};

}  // namespace zelfs::testing
