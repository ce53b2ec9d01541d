#pragma once
// Waiting for processes that are not the test's own children (daemons,
// grandchildren), which the test cannot wait for with waitpid.

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

namespace zelfs::testing {

// Gone, or a zombie that its new parent has not reaped yet.
inline bool process_ended(pid_t pid) {
    if (::kill(pid, 0) != 0) return true;
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t paren = text.rfind(')');
    return paren == std::string::npos || (paren + 2 < text.size() && text[paren + 2] == 'Z');
}

// Polls `done` every 20 ms for at most `seconds`; whether it came true. The
// default is generous: on a loaded machine with tests running in parallel a
// daemon can take many seconds to start or end, and only a failure waits long.
template <class Done>
bool wait_until(Done&& done, int seconds = 60) {
    for (int i = 0; i < seconds * 50; ++i) {
        if (done()) return true;
        ::usleep(20'000);
    }
    return done();
}

}  // namespace zelfs::testing
