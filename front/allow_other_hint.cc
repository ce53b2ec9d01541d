#include "front/allow_other_hint.h"

#include <unistd.h>

#include <fstream>

#include "options/zelfs_flags.h"
#include "src/common/utils.h"

namespace {

// As the mount helper reads it: the word on a line of its own.
bool allows_other(const char* fuse_conf) {
    std::ifstream conf(fuse_conf);
    for (std::string line; std::getline(conf, line);) {
        if (trim_string_view(line, is_white_space) == "user_allow_other") return true;
    }
    return false;
}

}  // namespace

std::string allow_other_hint(const char* fuse_conf, const char* fuse_device) {
    // Without the device libfuse fails before the helper looks at the options.
    if (geteuid() == 0 || !FLAGS_allow_other || access(fuse_device, R_OK | W_OK) != 0 || allows_other(fuse_conf))
        return {};
    return "; allow_other (on by default) needs user_allow_other in /etc/fuse.conf when another user than root "
           "mounts, or --allow_other=false";
}
