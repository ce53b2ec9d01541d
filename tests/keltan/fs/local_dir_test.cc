/*
 * Checks the directory stream over a real directory of four files, both through readdir and
 * through the get and next pair beneath the same position. Entry order is up to the file system,
 * so the tests compare sets, or compare one walk with another, and never expect a fixed sequence.
 */
#include "keltan/fs/local_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tests/keltan/fs/temp_dir.h"

namespace {

using keltan::fs::LocalDIR;

class LocalDIRTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : {"a", "b", "c", "d"}) close(creat((dir / name).c_str(), 0644));
    }
    std::unique_ptr<LocalDIR> open_dir() { return std::make_unique<LocalDIR>(::opendir(dir.path().c_str())); }

    static std::vector<std::string> read_all(keltan::fs::DIR* d) {
        std::vector<std::string> names;
        while (dirent* e = d->readdir()) names.push_back(e->d_name);
        return names;
    }

    TempDir dir;
};

TEST_F(LocalDIRTest, ReaddirGivesEveryEntryOnceThenNull) {
    auto d = open_dir();
    auto names = read_all(d.get());
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()),
              (std::set<std::string>{".", "..", "a", "b", "c", "d"}));
    // The set above would hide a repeated entry; the count of 4 files plus "." and ".." exposes
    // it.
    EXPECT_EQ(names.size(), 6u);
    EXPECT_EQ(d->readdir(), nullptr);
    EXPECT_EQ(d->get(), nullptr);
    EXPECT_EQ(d->next(), 0);

    d->rewinddir();
    EXPECT_EQ(read_all(d.get()), names);
}

TEST_F(LocalDIRTest, SeekdirToASavedLocationRepeatsThatEntry) {
    auto d = open_dir();
    d->readdir();
    d->readdir();
    // Taken after two reads, so it marks the third entry.
    long loc = d->telldir();
    std::string third = d->readdir()->d_name;
    d->readdir();
    d->seekdir(loc);
    EXPECT_EQ(d->readdir()->d_name, third);
}

TEST_F(LocalDIRTest, AfterClosedirTheHeldEntryStaysAndNothingIsRead) {
    auto d = open_dir();
    std::string first = d->get()->d_name;
    EXPECT_EQ(d->closedir(), 0);
    EXPECT_EQ(d->closedir(), 0);
    // On a closed stream a 1 does not mean a new entry: get keeps returning the held one.
    EXPECT_EQ(d->next(), 1);
    EXPECT_EQ(d->next(), 1);
    ASSERT_NE(d->get(), nullptr);
    EXPECT_EQ(d->get()->d_name, first);
}

}  // namespace
