// Inode numbers in listings that carry no attributes (`--readdirplus=false`,
// nothing cached) through `zelfs2 mount` of an HDFS endpoint over the
// stand-in SDK: ls -i shows each entry's stat number and find -inum finds
// it, also after the kernel dropped its caches and forgot the entries.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <sstream>
#include <string>

#include "tests/front/hdfs_mount.h"
#include "tests/support/outside_program.h"

namespace {

using namespace zelfs::testing;

// The numbers `ls -i` lists for the directory's entries, by name.
std::map<std::string, ino_t> listed_numbers(const std::string& dir) {
    std::map<std::string, ino_t> out;
    std::istringstream lines(shell_output("ls -1 -i " + dir));
    ino_t ino;
    std::string name;
    while (lines >> ino >> name) out[name] = ino;
    return out;
}

TEST(HdfsListingNumbersAloneTest, PlainListingsShowTheNumbersStatShows) {
    for (const char* program : {"ls", "find", "grep"}) ASSERT_TRUE(program_installed(program));
    HdfsMount m({"--attr_timeout=0", "--readdirplus=false"});
    ASSERT_EQ(m.mount().start().status, 0) << m.mount().start().err << m.mount().log();
    ASSERT_EQ(::mkdir(m.local("d").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(m.local("d/sub").c_str(), 0755), 0);
    write_file(m.local("d/a"), "a");
    write_file(m.local("d/b"), "b");
    std::map<std::string, ino_t> want;
    for (const char* name : {"a", "b", "sub"}) {
        struct stat st {};
        ASSERT_EQ(::stat(m.path(std::string("d/") + name).c_str(), &st), 0) << name;
        want[name] = st.st_ino;
    }
    const std::string find_b =
        "find " + m.path("d") + " -inum " + std::to_string(want["b"]) + " | grep -qxF " + m.path("d/b");
    for (const char* when : {"known", "forgotten"}) {
        SCOPED_TRACE(when);
        EXPECT_EQ(listed_numbers(m.path("d")), want);
        EXPECT_EQ(shell(find_b), 0);
        ASSERT_EQ(shell("echo 2 > /proc/sys/vm/drop_caches"), 0);
    }
}

}  // namespace
