/*
 * Looks up, adds and removes names in a tree of nested hash maps. An operation on one name splits
 * the path at its last "/", walks to the parent directory with seek2node, and then works on a
 * single entry of that node's map. A directory belongs to its entry, so erasing the entry frees
 * the whole subtree, while file pointers are merely stored. Nothing here locks, so callers must
 * serialise changes with other use of the tree.
 */
#include "keltan/fs/path_tree.h"

#include <cerrno>

#include "keltan/fs/path.h"

namespace keltan::fs {

namespace {

struct Split {
    std::string_view dir;
    std::string_view name;
};

// Both "a" and "/a" give an empty dir, which seek2node resolves to the starting node. "a//b" gives
// "a/" and "b"; the walk skips the spare "/".
Split split_at_last_slash(std::string_view path) {
    size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return {{}, path};
    return {path.substr(0, slash), path.substr(slash + 1)};
}

// For files: the name is what follows the last "/", which must be something.
bool split_file(std::string_view path, Split* out) {
    if (path.empty() || path.back() == '/') {
        errno = EINVAL;
        return false;
    }
    *out = split_at_last_slash(path);
    return true;
}

// For directories: trailing "/" are dropped first; the name may come out empty
// when the path is made only of "/".
bool split_dir(std::string_view path, Split* out) {
    if (path.empty()) {
        errno = EINVAL;
        return false;
    }
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    *out = split_at_last_slash(path);
    return true;
}

int fail(int err) {
    errno = err;
    return -1;
}

}  // namespace

Tree::Value& Tree::Value::operator=(Value&& rhs) noexcept {
    if (this != &rhs) {
        // The child directory held until now would leak otherwise. Zeroing rhs below takes its
        // directory bit away, so its destructor deletes nothing.
        if (is_dir()) delete dir();
        word_ = rhs.word_;
        rhs.word_ = 0;
    }
    return *this;
}

Tree::Value::~Value() {
    if (is_dir()) delete dir();
}

Tree::Node* Tree::Node::seek2node(std::string_view path, bool create) {
    Node* node = this;
    for (std::string_view part : Path(path)) {
        if (part == "." || part == "..") {
            errno = EINVAL;
            return nullptr;
        }
        auto it = node->find(std::string(part));
        if (it == node->end()) {
            if (!create) {
                errno = ENOENT;
                return nullptr;
            }
            // Directories made here stay in the tree even when a later component fails.
            it = node->emplace(std::string(part), Value(new Node)).first;
        } else if (!it->second.is_dir()) {
            // Also reached when the file is the last component, so chdir to a file gives EEXIST.
            errno = EEXIST;
            return nullptr;
        }
        node = it->second.dir();
    }
    return node;
}

int Tree::Node::creat(std::string_view path, void* value, bool create_parents) {
    Split s;
    if (!split_file(path, &s)) return -1;
    Node* dir = seek2node(s.dir, create_parents);
    if (!dir) return -1;
    // emplace leaves an existing entry alone, file or directory, so creat never replaces a value;
    // write does that.
    if (!dir->emplace(std::string(s.name), Value(value)).second) return fail(EEXIST);
    return 0;
}

Tree::Value* Tree::Node::find_file(std::string_view path) {
    Split s;
    if (!split_file(path, &s)) return nullptr;
    Node* dir = seek2node(s.dir, false);
    if (!dir) return nullptr;
    auto it = dir->find(std::string(s.name));
    if (it == dir->end()) {
        errno = ENOENT;
        return nullptr;
    }
    if (it->second.is_dir()) {
        errno = EISDIR;
        return nullptr;
    }
    return &it->second;
}

int Tree::Node::read(std::string_view path, void** value) {
    Value* v = find_file(path);
    if (!v) return -1;
    *value = v->file();
    return 0;
}

int Tree::Node::write(std::string_view path, void* value) {
    Value* v = find_file(path);
    if (!v) return -1;
    *v = Value(value);
    return 0;
}

int Tree::Node::unlink(std::string_view path) {
    Split s;
    // find_file makes sure that the entry exists and is no directory. It has walked the same
    // parent path, so the second walk below cannot fail and needs no null test.
    if (!split_file(path, &s) || !find_file(path)) return -1;
    seek2node(s.dir, false)->erase(std::string(s.name));
    return 0;
}

int Tree::Node::mkdir(std::string_view path, bool create_parents) {
    Split s;
    if (!split_dir(path, &s)) return -1;
    Node* dir = seek2node(s.dir, create_parents);
    if (!dir) return -1;
    // An empty name means the path was only "/", and this node exists already. When the name is
    // taken, the unused Node is freed with its Value.
    if (s.name.empty() || !dir->emplace(std::string(s.name), Value(new Node)).second) return fail(EEXIST);
    return 0;
}

int Tree::Node::rmdir(std::string_view path) {
    Split s;
    if (!split_dir(path, &s)) return -1;
    if (s.name.empty()) return fail(EINVAL);
    Node* dir = seek2node(s.dir, false);
    if (!dir) return -1;
    auto it = dir->find(std::string(s.name));
    if (it == dir->end()) return fail(ENOENT);
    if (!it->second.is_dir()) return fail(ENOTDIR);
    // Erasing would delete everything beneath, so only an empty directory gets past this line.
    if (!it->second.dir()->empty()) return fail(ENOTEMPTY);
    dir->erase(it);
    return 0;
}

int Tree::Node::stat(std::string_view path) {
    Split s;
    if (!split_dir(path, &s)) return -2;
    if (s.name.empty()) return 2;
    Node* dir = seek2node(s.dir, false);
    if (!dir) return -1;
    auto it = dir->find(std::string(s.name));
    if (it == dir->end()) return fail(ENOENT);
    // split_dir has dropped any trailing "/", so "f/" still gives 1 when f is a file.
    return it->second.is_dir() ? 2 : 1;
}

Tree::Node* Tree::Node::chdir(std::string_view path) {
    if (path.empty()) {
        errno = EINVAL;
        return nullptr;
    }
    return seek2node(path, false);
}

}  // namespace keltan::fs
