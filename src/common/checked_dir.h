#pragma once
// The directories the mount writes into (log, disk cache, staging) must not
// be placeable or changeable by a user other than root and the mount's own:
// such a user could otherwise redirect root's files or swap the cached bytes
// that every reader of the mount is served. They are opened one component at
// a time from "/", so that what is checked is what is used.

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <string_view>

// What a directory is checked against, and how a refusal names it.
struct DirRule {
    std::string_view label;   // "log directory"
    std::string_view option;  // the option that chooses it, "log_dir"
    mode_t mode;              // of the directory itself when it is made here
    // Others may write into the directory itself when it is sticky (they
    // can then neither rename nor remove what is not theirs); otherwise
    // nobody but its owner may.
    bool shared;
    // Owned by the mount's user, not root.
    bool own;
    // A symbolic link that root or the mount's user placed is followed (its
    // target is walked with the same checks); otherwise any link is refused.
    bool follow_links;
};

// The mount's directories. The log directory holds one directory per user
// and may be shared: every user may make a directory of their own in one
// that start-up makes, the sticky bit keeping them out of each other's. Staging files get unique
// names and are removed at once, so a sticky directory such as /tmp serves.
// The disk cache's files have names anyone can compute from an object's path
// and ETag: nobody else may add to its directory at all.
inline constexpr DirRule kLogDirRule{"log directory", "log_dir", 01777, true, false, true};
inline constexpr DirRule kUserLogDirRule{"log directory", "log_dir", 0700, false, true, false};
inline constexpr DirRule kDiskCacheDirRule{"disk cache directory", "disk_data_cache_dir", 0700, false, false, true};
inline constexpr DirRule kStagingDirRule{"staging directory", "temp_dir", 0700, true, false, true};

// Opens the absolute, normal directory `path`, making what is missing (the
// directory with rule.mode, those leading to it 0755). Every directory on the
// way must be owned by root or the mount's user and writable by no one else
// unless sticky; a link on the way must be one that root or the mount's user
// placed. Returns an O_PATH descriptor, or -1 after one line on standard
// error that names the directory, what is wrong and the option.
int open_checked_dir(const std::string& path, const DirRule& rule);

// The same for the directory `name` inside the checked directory `parent_fd`
// whose path is `parent`.
int open_checked_subdir(int parent_fd, const std::string& parent, const std::string& name, const DirRule& rule);

// Whether a user other than root and the mount's may add, rename or remove
// entries of the directory `st` describes, sticky or not.
bool others_can_change(const struct stat& st);

// The user's name, or the decimal id when it has none.
std::string user_name_or_id(uid_t uid);
