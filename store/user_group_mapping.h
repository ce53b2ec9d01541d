#pragma once
// The HDFS service records owners as names, the kernel speaks numeric ids:
// conversions through the system's user and group databases, asked anew on
// every call, and the access test the mount applies on that backend.

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>

// Empty when the database has no entry for the id or the lookup fails.
std::string uid_to_username(uint32_t uid);
std::string gid_to_groupname(uint32_t gid);

// Whether the caller (uid, primary gid) belongs to `group`: its primary
// group, or one that lists the caller's user name as a member.
bool is_group_member(uint32_t uid, uint32_t gid, uint32_t group);

// 0 when every right of mask (access(2) bits) is granted to the caller, else -EACCES.
int check_hdfs_access(const struct stat& st, int mask, uint32_t uid, uint32_t gid);

namespace ZelFileSystem {

// The id that owners and groups without a local name are shown as: one that
// no local user or group has, so that no caller passes an owner's check
// against it but root. The highest id the kernel takes as valid, or the next
// one below that no account has: (uid_t)-1 the kernel marks invalid, and
// refuses every attribute change of such a file, root's too.
uint32_t unknown_owner_id();

// unknown_owner_id() for an empty name, one the database lacks, or a failed lookup.
uint32_t username_to_uid(std::string_view name);
uint32_t groupname_to_gid(std::string_view name);

}  // namespace ZelFileSystem
