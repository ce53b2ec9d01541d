#pragma once
// A credential command that holds a mount in its start-up until the test lets
// it go: it writes the pid of the process that ran it (the mount), then waits
// for the test's word and fails, as every later run does at once.

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "tests/front/run_zelfs.h"
#include "tests/support/process_end.h"

namespace zelfs::testing {

class WaitingCredentialCommand {
public:
    // The files are `user`'s too, for a mount run as that user.
    explicit WaitingCredentialCommand(uid_t user = 0) {
        ::chmod(dir_.path().c_str(), 0755);
        ::mkdir(box().c_str(), 0755);
        if (::chown(box().c_str(), user, user) != 0) ::chmod(box().c_str(), 0777);
        std::ofstream(path()) << "#!/bin/sh\n[ -e " << released() << " ] && exit 1\necho $PPID > " << box()
                              << "/pid.new\nmv " << box() << "/pid.new " << box() << "/pid\nwhile [ ! -e "
                              << released() << " ]; do sleep 0.1; done\nexit 1\n";
        ::chmod(path().c_str(), 0755);
    }
    ~WaitingCredentialCommand() { release(); }
    WaitingCredentialCommand(const WaitingCredentialCommand&) = delete;
    WaitingCredentialCommand& operator=(const WaitingCredentialCommand&) = delete;

    std::string path() const { return dir_.sub("creds.sh"); }
    // The pid of the mount once it runs the command; 0 when it did not.
    pid_t wait_for_mount() const {
        const std::string pid_file = box() + "/pid";
        if (!wait_until([&] { return ::access(pid_file.c_str(), F_OK) == 0; })) return 0;
        return static_cast<pid_t>(std::atol(read_file(pid_file).c_str()));
    }
    void release() const { std::ofstream(released()) << ""; }

private:
    std::string box() const { return dir_.sub("box"); }
    std::string released() const { return box() + "/released"; }

    TempDir dir_;
};

}  // namespace zelfs::testing
