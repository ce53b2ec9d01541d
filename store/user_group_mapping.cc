#include "store/user_group_mapping.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace {

constexpr size_t LOOKUP_BUFFER_SIZE = 4096;

// One reentrant lookup (getpwuid_r and its kin) with a fixed buffer; take()
// reads the entry while the buffer its strings point into is alive.
template <typename Entry, typename Lookup, typename Key, typename Result, typename Take>
Result lookup_entry(Lookup lookup, Key key, Result absent, Take take) {
    char buf[LOOKUP_BUFFER_SIZE];
    Entry entry;
    Entry* found = nullptr;
    if (lookup(key, &entry, buf, sizeof(buf), &found) != 0 || found == nullptr) return absent;
    return take(entry);
}

// Is user_name listed among the members of group gid? The buffer grows for
// large groups.
bool is_listed_member(gid_t gid, const std::string& user_name) {
    long size = sysconf(_SC_GETGR_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? size_t(size) : 1024, 0);
    group entry;
    group* found = nullptr;
    int r;
    while ((r = getgrgid_r(gid, &entry, buf.data(), buf.size(), &found)) == ERANGE) {
        buf.assign(buf.size() * 2, 0);
    }
    if (r != 0 || found == nullptr) return false;
    for (char** member = entry.gr_mem; member && *member; ++member) {
        if (user_name == *member) return true;
    }
    return false;
}

}  // namespace

std::string uid_to_username(uint32_t uid) {
    return lookup_entry<passwd>(getpwuid_r, uid_t(uid), std::string(),
                                [](const passwd& e) { return std::string(e.pw_name); });
}

std::string gid_to_groupname(uint32_t gid) {
    return lookup_entry<group>(getgrgid_r, gid_t(gid), std::string(),
                               [](const group& e) { return std::string(e.gr_name); });
}

bool is_group_member(uint32_t uid, uint32_t gid, uint32_t group) {
    if (gid == group) return true;
    const std::string user_name = uid_to_username(uid);
    return !user_name.empty() && is_listed_member(group, user_name);
}

int check_hdfs_access(const struct stat& st, int mask, uint32_t uid, uint32_t gid) {
    if (mask == 0 || uid == 0) return 0;
    const bool member = is_group_member(uid, gid, st.st_gid);
    // Rights as access(2) bits (read 4, write 2, execute 1) of every class
    // the caller belongs to; the owner keeps the owner's bits.
    int usable = st.st_mode & 07;
    if (member) usable |= (st.st_mode >> 3) & 07;
    if (uid == st.st_uid) usable |= (st.st_mode >> 6) & 07;
    return (mask & 07 & ~usable) ? -EACCES : 0;
}

namespace ZelFileSystem {

uint32_t unknown_owner_id() {
    static const uint32_t id = [] {
        uint32_t candidate = uint32_t(-2);
        while (!uid_to_username(candidate).empty() || !gid_to_groupname(candidate).empty()) --candidate;
        return candidate;
    }();
    return id;
}

uint32_t username_to_uid(std::string_view name) {
    if (name.empty()) return unknown_owner_id();
    return lookup_entry<passwd>(getpwnam_r, std::string(name).c_str(), unknown_owner_id(),
                                [](const passwd& e) { return uint32_t(e.pw_uid); });
}

uint32_t groupname_to_gid(std::string_view name) {
    if (name.empty()) return unknown_owner_id();
    return lookup_entry<group>(getgrnam_r, std::string(name).c_str(), unknown_owner_id(),
                               [](const group& e) { return uint32_t(e.gr_gid); });
}

}  // namespace ZelFileSystem
