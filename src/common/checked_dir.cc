#include "src/common/checked_dir.h"

#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>

namespace {

// As many links as the kernel follows in one lookup.
constexpr int kMaxLinks = 40;
constexpr mode_t kParentMode = 0755;
constexpr int kDirFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// A descriptor closed when replaced or destroyed.
class OwnedFd {
public:
    explicit OwnedFd(int fd) : fd_(fd) {}
    ~OwnedFd() { reset(-1); }
    OwnedFd(const OwnedFd&) = delete;
    OwnedFd& operator=(const OwnedFd&) = delete;
    void reset(int fd) {
        if (fd_ >= 0) close(fd_);
        fd_ = fd;
    }
    int get() const { return fd_; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

bool trusted_owner(uid_t uid) { return uid == 0 || uid == getuid(); }

// Another user may add, rename or remove entries: a group holds more
// users than the owner.
bool writable_by_others(const struct stat& st) { return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0; }

std::string child_of(const std::string& dir, const std::string& name) {
    return dir == "/" ? "/" + name : dir + "/" + name;
}

std::string parent_of(const std::string& dir) {
    const size_t slash = dir.rfind('/');
    return slash == 0 || slash == std::string::npos ? "/" : dir.substr(0, slash);
}

// Puts the components of `path` in front of those still to walk.
void push_front_components(std::deque<std::string>& todo, std::string_view path) {
    std::deque<std::string> parts;
    for (size_t at = 0; at < path.size();) {
        const size_t slash = std::min(path.find('/', at), path.size());
        if (slash > at) parts.emplace_back(path.substr(at, slash - at));
        at = slash + 1;
    }
    todo.insert(todo.begin(), parts.begin(), parts.end());
}

// One walk to the directory `target`, which reports in its name.
class Walk {
public:
    Walk(const std::string& target, const DirRule& rule) : target_(target), rule_(rule) {}

    // Walks `rel` from the checked directory `start_fd` at `at`; the
    // descriptor of the directory reached, or -1 after saying why.
    int run(int start_fd, const std::string& at, std::string_view rel) {
        OwnedFd fd(openat(start_fd, ".", kDirFlags));
        const bool opened = fd.get() >= 0 || refuse_errno(at, "cannot be opened");
        return opened && walk(fd, at, rel) ? fd.release() : -1;
    }

    // The walk that starts at "/", which is checked like any other.
    int run_from_root() {
        OwnedFd root(-1);
        return open_root(root) ? run(root.get(), "/", target_) : -1;
    }

private:
    bool open_root(OwnedFd& fd) {
        fd.reset(open("/", kDirFlags));
        if (fd.get() < 0) return refuse_errno("/", "cannot be opened");
        return check_open(fd.get(), "/", false);
    }

    bool walk(OwnedFd& fd, std::string at, std::string_view rel) {
        std::deque<std::string> todo;
        push_front_components(todo, rel);
        int links = 0;
        while (!todo.empty()) {
            const std::string name = todo.front();
            todo.pop_front();
            if (name == ".") continue;
            const std::string where = name == ".." ? parent_of(at) : child_of(at, name);
            const bool last = todo.empty();
            struct stat st;
            if (!stat_or_make(fd.get(), name, where, last, st)) return false;
            if (S_ISLNK(st.st_mode)) {
                std::string to;
                if (!read_link(fd.get(), name, where, st, ++links, to)) return false;
                push_front_components(todo, to);
                if (to.starts_with('/')) {
                    if (!open_root(fd)) return false;
                    at = "/";
                }
                continue;
            }
            if (!S_ISDIR(st.st_mode)) return refuse(where, "is not a directory");
            OwnedFd next(openat(fd.get(), name.c_str(), kDirFlags));
            if (next.get() < 0) return refuse_errno(where, "cannot be opened");
            if (!check_open(next.get(), where, last)) return false;
            fd.reset(next.release());
            at = where;
        }
        // A walk may end on "." or ".." or a link's target: what it reached
        // is the directory asked for.
        if (!check_open(fd.get(), at, true)) return false;
        if (faccessat(fd.get(), ".", R_OK | W_OK | X_OK, 0) != 0) return refuse_errno(at, "is not accessible");
        return true;
    }

    // `name` in `dir_fd` without following a link; a missing one is made.
    bool stat_or_make(int dir_fd, const std::string& name, const std::string& where, bool last, struct stat& st) {
        if (fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
        if (errno != ENOENT) return refuse_errno(where, "cannot be read");
        const mode_t mode = last ? rule_.mode : kParentMode;
        if (mkdirat(dir_fd, name.c_str(), mode) == 0) {
            // mkdir applied the umask: the directory itself gets its mode exactly.
            if (last && fchmodat(dir_fd, name.c_str(), mode, 0) != 0) return refuse_errno(where, "cannot be made");
        } else if (errno != EEXIST) {
            return refuse_errno(where, "cannot be made");
        }
        if (fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return refuse_errno(where, "cannot be read");
        return true;
    }

    // The target of the link `name`, the `links`-th of the walk, when the
    // rule lets it be followed.
    bool read_link(int dir_fd, const std::string& name, const std::string& where, const struct stat& st, int links,
                   std::string& to) {
        if (!rule_.follow_links) return refuse(where, "is a symbolic link");
        if (!trusted_owner(st.st_uid))
            return refuse(where, "is a symbolic link of another user (" + user_name_or_id(st.st_uid) + ")");
        char target[PATH_MAX];
        const ssize_t n = readlinkat(dir_fd, name.c_str(), target, sizeof target);
        if (n == static_cast<ssize_t>(sizeof target)) errno = ENAMETOOLONG;
        if (links > kMaxLinks) errno = ELOOP;
        if (n < 0 || n == static_cast<ssize_t>(sizeof target) || links > kMaxLinks)
            return refuse_errno(where, "cannot be followed");
        to.assign(target, static_cast<size_t>(n));
        return true;
    }

    // The rules for the open directory `fd` at `where`; `last` when it is
    // the directory asked for.
    bool check_open(int fd, const std::string& where, bool last) {
        struct stat st;
        if (fstat(fd, &st) != 0) return refuse_errno(where, "cannot be read");
        if (last && rule_.own && st.st_uid != getuid()) return refuse(where, "is not owned by the mount's user");
        if (!trusted_owner(st.st_uid)) return refuse(where, "is owned by another user (" + user_name_or_id(st.st_uid) + ")");
        if (!writable_by_others(st)) return true;
        if (last && !rule_.shared) return refuse(where, "is writable by others");
        if (!(st.st_mode & S_ISVTX)) return refuse(where, "is writable by others and not sticky");
        return true;
    }

    bool refuse(const std::string& where, const std::string& why) const {
        const int label = static_cast<int>(rule_.label.size()), option = static_cast<int>(rule_.option.size());
        if (where == target_) {
            fprintf(stderr, "ERROR: %.*s %s %s; choose another with --%.*s\n", label, rule_.label.data(),
                    target_.c_str(), why.c_str(), option, rule_.option.data());
        } else {
            fprintf(stderr, "ERROR: %.*s %s: %s %s; choose another with --%.*s\n", label, rule_.label.data(),
                    target_.c_str(), where.c_str(), why.c_str(), option, rule_.option.data());
        }
        return false;
    }

    bool refuse_errno(const std::string& where, const char* what) const {
        return refuse(where, std::string(what) + ": " + strerror(errno));
    }

    const std::string& target_;
    const DirRule& rule_;
};

}  // namespace

bool others_can_change(const struct stat& st) { return !trusted_owner(st.st_uid) || writable_by_others(st); }

int open_checked_dir(const std::string& path, const DirRule& rule) { return Walk(path, rule).run_from_root(); }

int open_checked_subdir(int parent_fd, const std::string& parent, const std::string& name, const DirRule& rule) {
    const std::string target = child_of(parent, name);
    return Walk(target, rule).run(parent_fd, parent, name);
}

std::string user_name_or_id(uid_t uid) {
    passwd entry;
    passwd* found = nullptr;
    char buf[4096];
    if (getpwuid_r(uid, &entry, buf, sizeof buf, &found) == 0 && found && found->pw_name[0]) return found->pw_name;
    return std::to_string(uid);
}
