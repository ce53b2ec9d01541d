#pragma once
// An in-memory tree of names: directories hold names, files hold a caller's
// pointer, which the tree never frees. Operations report failures as -1 (or
// null) with errno, like the file-system calls of the same names.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

namespace keltan::fs {

class Tree {
public:
    class Node;

    // One word: a child directory (owned) when the top bit is set, otherwise
    // a caller's pointer.
    class Value {
    public:
        explicit Value(void* file) : word_(reinterpret_cast<uint64_t>(file)) {}
        explicit Value(Node* dir) : word_(reinterpret_cast<uint64_t>(dir) | kDirBit) {}
        Value(Value&& rhs) noexcept : word_(rhs.word_) { rhs.word_ = 0; }
        Value& operator=(Value&& rhs) noexcept;
        ~Value();

        bool is_dir() const { return word_ & kDirBit; }
        Node* dir() const { return reinterpret_cast<Node*>(word_ & ~kDirBit); }
        void* file() const { return reinterpret_cast<void*>(word_); }

    private:
        static constexpr uint64_t kDirBit = uint64_t(1) << 63;
        uint64_t word_;
    };

    class Node : public std::unordered_map<std::string, Value> {
    public:
        // The directory reached by walking `path` from here (this node for a
        // path without components); missing directories are made when
        // `create` is set. "." and ".." are refused (EINVAL), a file on the
        // way fails with EEXIST, a missing name with ENOENT.
        Node* seek2node(std::string_view path, bool create);

        // Paths of files must not end with "/".
        int creat(std::string_view path, void* value, bool create_parents);
        int read(std::string_view path, void** value);
        int write(std::string_view path, void* value);
        int unlink(std::string_view path);
        // The name is the last component, trailing "/" allowed; a path made
        // only of "/" names this node itself, which always exists and cannot
        // be removed (EINVAL).
        int mkdir(std::string_view path, bool create_parents);
        int rmdir(std::string_view path);
        // 1 for a file, 2 for a directory, -1 when missing, -2 (EINVAL) for
        // an empty path.
        int stat(std::string_view path);
        Node* chdir(std::string_view path);

    private:
        // The file named by `path` inside its directory, or null (errno set).
        Value* find_file(std::string_view path);
    };
};

}  // namespace keltan::fs
