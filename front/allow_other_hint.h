#pragma once
// allow_other is on by default, and the kernel's mount helper grants it to a
// user other than root only with user_allow_other in /etc/fuse.conf: a failed
// mount of such a user says so.

#include <string>

// "; allow_other ..." to add to the message of a failed mount when that is
// the likely cause: a user other than root, allowed to open the FUSE device,
// asked for allow_other without user_allow_other in the configuration;
// empty otherwise.
std::string allow_other_hint(const char* fuse_conf = "/etc/fuse.conf", const char* fuse_device = "/dev/fuse");
