// When a failed mount of a user other than root blames allow_other: only
// when that user can open the FUSE device and the configuration does not
// grant allow_other.
#include "front/allow_other_hint.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "options/zelfs_flags.h"
#include "tests/front/run_zelfs.h"

namespace {

// Whether allow_other_hint, called as `uid`, blames allow_other.
bool blamed_as(uid_t uid, const std::string& conf, const std::string& device) {
    // The user is switched in a child, so that the test process stays root for the next case. The
    // group goes first: after setuid the child could no longer change it.
    const pid_t pid = fork();
    if (pid == 0) {
        if (setgid(uid) != 0 || setuid(uid) != 0) _exit(2);
        _exit(allow_other_hint(conf.c_str(), device.c_str()).empty() ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // Exit status 1 means a hint was given, 0 an empty one; a child that could not switch user
    // exits with 2 and counts as no blame.
    return WIFEXITED(status) && WEXITSTATUS(status) == 1;
}

TEST(AllowOtherHint, BlamesAllowOtherOnlyWhereItIsTheCause) {
    constexpr uid_t kNobody = 65534;
    TempDir dir;
    // The other user must get through this directory to reach the files in it, or even the open
    // device would look closed.
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    const std::string open_device = dir.sub("open_device"), closed_device = dir.sub("closed_device");
    std::ofstream(open_device) << "";
    std::ofstream(closed_device) << "";
    chmod(open_device.c_str(), 0666);
    chmod(closed_device.c_str(), 0600);
    const std::string without = dir.sub("without.conf"), with = dir.sub("with.conf"), commented = dir.sub("c.conf");
    std::ofstream(without) << "mount_max = 1000\n";
    // Spaces around the option must not keep it from being found.
    std::ofstream(with) << "# allows it\n  user_allow_other \n";
    std::ofstream(commented) << "#user_allow_other\n";
    // Each case without blame changes one condition of the first case: the configuration, the
    // flag, the device's mode or the user.
    const struct {
        const char* what;
        uid_t uid;
        bool allow_other;
        std::string conf, device;
        bool blamed;
    } cases[] = {
        {"another user, allow_other not granted", kNobody, true, without, open_device, true},
        {"only a comment grants nothing", kNobody, true, commented, open_device, true},
        {"no configuration at all", kNobody, true, dir.sub("missing.conf"), open_device, true},
        {"granted", kNobody, true, with, open_device, false},
        {"not asked for", kNobody, false, without, open_device, false},
        {"the device is not open to the user", kNobody, true, without, closed_device, false},
        {"root", 0, true, without, open_device, false},
    };
    for (const auto& c : cases) {
        // Set before blamed_as forks, so that the child inherits the value.
        FLAGS_allow_other = c.allow_other;
        EXPECT_EQ(blamed_as(c.uid, c.conf, c.device), c.blamed) << c.what;
    }
    FLAGS_allow_other = true;
}

}  // namespace
